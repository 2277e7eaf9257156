// A room that drains on a stop request where no service manager keeps it: its players play on
// with nothing lost, newcomers are refused and readiness is withdrawn at once, and the process
// ends with exit code 0 when the last player has left or the time is up. Without [Drain], and
// on a second request, a stop ends the room at once as it always has.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <thread>

#include "integration/status_support.h"

namespace kavo_test {
namespace {

// One connection attempt to the relay: whether the system refused it (nothing listens). A
// connection that is made is closed again at once.
bool ConnectionRefused(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                       errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

class Drain : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KAVO_TEST_LAUNCHER") != nullptr) {
      GTEST_SKIP() << "a drain is asked for by SIGTERM or SIGUSR1, which a Windows console "
                      "program does not get: Ctrl+C and closing its window end it as before";
    }
  }

  // A room with a status service and `drain` as its [Drain] section.
  void StartRoom(const std::string& drain) {
    ASSERT_TRUE(StartStatusServer(server_, &statusPort_, "\n" + drain + "\n"));
  }

  // Connects `count` players, each into its own session.
  void Connect(std::vector<std::unique_ptr<TestClient>>& players, int count) {
    for (int i = 0; i < count; ++i) {
      players.push_back(std::make_unique<TestClient>());
      ASSERT_EQ(ConnectSession(server_, *players.back()), i);
    }
  }

  // Every player sends `frames` broadcasts in turn; every player gets every one, in order.
  testing::AssertionResult EveryFrameArrives(std::vector<std::unique_ptr<TestClient>>& players,
                                             int frames, const std::string& tag) {
    for (std::size_t sender = 0; sender < players.size(); ++sender) {
      for (int i = 0; i < frames; ++i) {
        const std::string text = tag + " " + std::to_string(sender) + "/" + std::to_string(i);
        if (!players[sender]->Send('U', 0, text)) {
          return testing::AssertionFailure() << "player " << sender << " cannot send";
        }
        for (auto& receiver : players) {
          const auto frame = receiver->ReceiveFrame(3000ms);
          if (!frame.has_value() || frame->command != 'u' || frame->payload != ToBytes(text)) {
            return testing::AssertionFailure()
                   << "expected '" << text << "', got "
                   << (frame.has_value() ? frame->Describe() : std::string("nothing"));
          }
        }
      }
    }
    for (auto& player : players) {
      if (player->sequenceErrors() != 0 || player->peerClosed()) {
        return testing::AssertionFailure() << "a player's stream broke";
      }
    }
    return testing::AssertionSuccess();
  }

  // Waits (at most `limit`) until `probe` answers `status`; the time it took, or -1.
  long long MillisUntil(const std::string& probe, int status, Millis limit) {
    const auto start = Clock::now();
    for (int i = 0; i < 1000 && Clock::now() - start < limit; ++i) {
      if (HttpGet(statusPort_, probe).status == status) return MillisSince(start);
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  // Waits (at most `limit`) until a newcomer's connection is refused; the time it took, or -1.
  long long MillisUntilRefused(Millis limit) {
    const auto start = Clock::now();
    for (int i = 0; i < 1000 && Clock::now() - start < limit; ++i) {
      if (ConnectionRefused(server_.port)) return MillisSince(start);
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  LoopbackServer server_;
  std::uint16_t statusPort_ = 0;
};

TEST_F(Drain, PlayersPlayOnWithNothingLostAndTheRoomEndsWhenTheLastHasLeft) {
  StartRoom("[Drain]\nTimeout=600");
  std::vector<std::unique_ptr<TestClient>> players;
  Connect(players, 8);
  ASSERT_TRUE(EveryFrameArrives(players, 3, "before"));

  EXPECT_EQ(HttpGet(statusPort_, "/servingz").status, 200);
  const std::size_t from = server_->LineCount();
  ::kill(server_->pid(), SIGTERM);
  const long long readyGone = MillisUntil("/readyz", 503, 1000ms);
  const long long refused = MillisUntilRefused(1000ms);
  Figure("readyz_503_ms", readyGone);
  Figure("newcomer_refused_ms", refused);
  EXPECT_GE(readyGone, 0) << "/readyz still ready a second after the request";
  EXPECT_GE(refused, 0) << "a newcomer was still let in a second after the request";
  EXPECT_TRUE(server_->WaitForLine(Equals("Drain: 8 players play on, no newcomers, at most 600 s"),
                                   3000ms, Stream::Out, from))
      << server_->DescribeOutput();
  EXPECT_EQ(HttpGet(statusPort_, "/healthz").status, 200);
  EXPECT_EQ(HttpGet(statusPort_, "/servingz").status, 503);
  const HttpResult ready = HttpGet(statusPort_, "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining: 8 players left\n");
  const std::string metrics = HttpGet(statusPort_, "/metrics").body;
  EXPECT_EQ(MetricValue(metrics, "kavo_draining"), "1");
  EXPECT_EQ(MetricValue(metrics, "kavo_drain_players_left"), "8");
  const std::string json = HttpGet(statusPort_, "/status.json").body;
  EXPECT_NE(json.find(R"("drain":{"draining":true,"playersLeft":8,)"), std::string::npos) << json;

  // Nothing is lost while the room drains, nor as players leave one by one.
  ASSERT_TRUE(EveryFrameArrives(players, 5, "during"));
  while (players.size() > 1) {
    ASSERT_TRUE(Disconnect(*players.back()));
    players.pop_back();
    ASSERT_TRUE(EveryFrameArrives(players, 1, "fewer"));
    EXPECT_TRUE(server_->Running()) << "the room ended with players in it";
  }
  ASSERT_TRUE(Disconnect(*players.back()));
  const auto lastLeft = Clock::now();
  EXPECT_EQ(server_->WaitForExit(2000ms), 0) << server_->DescribeOutput();
  Figure("exit_after_last_left_ms", MillisSince(lastLeft));
  EXPECT_TRUE(server_->WaitForLine(StartsWith("Drain: the last player left after "), 3000ms));
}

TEST_F(Drain, AtTheDeadlineThePlayersThatStayAreClosedAndTheRoomEnds) {
  StartRoom("[Drain]\nTimeout=5");
  std::vector<std::unique_ptr<TestClient>> players;
  Connect(players, 3);
  const auto requested = Clock::now();
  ::kill(server_->pid(), SIGTERM);
  ASSERT_TRUE(server_->WaitForLine(StartsWith("Drain: 3 players play on"), 3000ms));
  ASSERT_TRUE(EveryFrameArrives(players, 2, "during"));
  // Bounded, not timed: how soon after its deadline the room ends is a figure (about 20 ms
  // here), and a sanitizer or a busy machine stretches it; a room that ended before its
  // deadline would be a fault, one that never ends too.
  const auto code = server_->WaitForExit(10000ms);
  const auto lasted = MillisSince(requested);
  Figure("deadline_exit_ms", lasted);
  EXPECT_EQ(code, 0) << server_->DescribeOutput();
  EXPECT_GE(lasted, 5000) << "the room ended before its 5 s were up";
  for (auto& player : players) EXPECT_TRUE(player->WaitForClose(1000ms));
  EXPECT_TRUE(server_->WaitForLine(Equals("Drain: 5 s passed, 3 players closed"), 3000ms))
      << server_->DescribeOutput();
}

// What ends the room at once, as a stop always did: no [Drain] (or one that is off or
// mistyped), SIGINT, and a second SIGTERM during a drain.
TEST_F(Drain, StopsThatEndTheRoomAtOnce) {
  struct Case {
    const char* name;
    const char* drain;
    std::vector<int> signals;
    int exitCode;
    const char* startLine;  // the start-up line of [Drain], if any
  };
  const Case cases[] = {
      {"no [Drain]", "", {SIGTERM}, 128 + SIGTERM, nullptr},
      {"Timeout=0", "[Drain]\nTimeout=0", {SIGTERM}, 128 + SIGTERM, nullptr},
      {"Timeout mistyped",
       "[Drain]\nTimeout=10min",
       {SIGTERM},
       128 + SIGTERM,
       "Drain: Timeout=10min ignored (a whole number from 0 to 86400 expected): a stop ends the "
       "room at once"},
      {"SIGINT", "[Drain]\nTimeout=600", {SIGINT}, 128 + SIGINT, "Drain: Timeout=600"},
      {"a second SIGTERM",
       "[Drain]\nTimeout=600",
       {SIGTERM, SIGTERM},
       128 + SIGTERM,
       "Drain: Timeout=600"},
      {"SIGUSR1, then SIGTERM",
       "[Drain]\nTimeout=600",
       {SIGUSR1, SIGTERM},
       128 + SIGTERM,
       "Drain: Timeout=600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    std::uint16_t statusPort = 0;
    ASSERT_TRUE(StartStatusServer(server, &statusPort, std::string("\n") + c.drain + "\n"));
    TestClient player;
    ASSERT_EQ(ConnectSession(server, player), 0);
    for (std::size_t k = 0; k < c.signals.size(); ++k) {
      if (k > 0) {
        // The first request started a drain; the next one comes while it runs.
        ASSERT_TRUE(server->WaitForLine(StartsWith("Drain: 1 players play on"), 3000ms))
            << server->DescribeOutput();
        EXPECT_TRUE(player.Send('U', 0, "still here"));
        EXPECT_TRUE(player.ReceiveFrame(3000ms).has_value());
      }
      ::kill(server->pid(), c.signals[k]);
    }
    EXPECT_EQ(server->WaitForExit(1000ms), c.exitCode) << server->DescribeOutput();
    EXPECT_TRUE(player.WaitForClose(1000ms));
    std::vector<std::string> drainLines;
    for (const std::string& line : server->Lines()) {
      if (line.rfind("Drain: ", 0) == 0) drainLines.push_back(line);
    }
    ASSERT_FALSE(drainLines.size() > c.signals.size()) << server->DescribeOutput();
    // A room that does not drain says nothing of a drain but what its settings made of it.
    if (c.startLine == nullptr) {
      EXPECT_TRUE(drainLines.empty()) << server->DescribeOutput();
    } else {
      EXPECT_EQ(drainLines.at(0), c.startLine);
    }
  }
}

}  // namespace
}  // namespace kavo_test
