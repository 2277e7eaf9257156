// The client tool against the real server: ping that tells a full room apart, health through
// the status service, chat that other clients see, watch printing what a client receives (and
// staying in a room with an idle limit), and the exit codes around them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "integration/cli_process.h"
#include "integration/status_support.h"
#include "integration/test_support.h"

namespace kavo_test {
namespace {

std::string Endpoint(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::string Describe(const CliResult& result) {
  return "exit " + std::to_string(result.exitCode) + "\nstdout:\n" + result.out + "stderr:\n" +
         result.err;
}

// A run that fails: its exit code, a part of its message on stderr, and nothing on stdout.
struct Failure {
  std::string name;
  std::vector<std::string> arguments;
  int exitCode;
  std::string message;
};

void ExpectFailures(const std::vector<Failure>& failures) {
  for (const Failure& c : failures) {
    const CliResult result = RunCli(c.arguments);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << "\n" << Describe(result);
    EXPECT_NE(result.err.find(c.message), std::string::npos) << c.name << "\n" << Describe(result);
    EXPECT_TRUE(result.out.empty()) << c.name << "\n" << Describe(result);
  }
}

// A loopback listener that accepts connections into its backlog and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(Cli, PingAnswersWhenServedAndFailsClearlyOtherwise) {
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server));
  const CliResult answered = RunCli({"ping", Endpoint(server.port)});
  EXPECT_EQ(answered.exitCode, 0) << Describe(answered);
  EXPECT_EQ(answered.out.rfind("answer from " + Endpoint(server.port) + ": time=", 0), 0u)
      << Describe(answered);

  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::vector<Failure> failures = {
      {"nothing listens", {"ping", Endpoint(PickFreePort())}, 1, "Connection refused"},
      {"listener never answers",
       {"ping", "--timeout", "300ms", Endpoint(silent.port())},
       3,
       "no answer from " + Endpoint(silent.port()) + " within 300 ms: connected, but not served"},
  };
  ExpectFailures(failures);
}

// A full room: every further connection waits in the listen queue, unserved. ping says so with
// its own exit code; health asks the status service instead and finds the room healthy.
TEST(Cli, PingTellsAFullRoomApartAndHealthFindsItHealthy) {
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(StartStatusServer(server, &status));
  std::vector<std::unique_ptr<TestClient>> players;
  for (int i = 0; i < 64; ++i) {
    players.push_back(std::make_unique<TestClient>());
    ASSERT_EQ(ConnectSession(server, *players.back()), i);
  }
  const CliResult ping = RunCli({"ping", "--timeout", "1", Endpoint(server.port)});
  EXPECT_EQ(ping.exitCode, 3) << Describe(ping);
  EXPECT_NE(ping.err.find("connected, but not served"), std::string::npos) << Describe(ping);
  const std::string url = "http://127.0.0.1:" + std::to_string(status);
  const CliResult health = RunCli({"health", url + "/healthz"});
  EXPECT_EQ(health.exitCode, 0) << Describe(health);
  const CliResult ready = RunCli({"health", url + "/readyz"});
  EXPECT_EQ(ready.exitCode, 1) << Describe(ready);
  EXPECT_EQ(ready.err, "kavo-cli: " + url + "/readyz: 503 full: 64 of 64 slots taken\n")
      << Describe(ready);
}

// health is an HTTP request to the status service: it never takes a session, the console
// shows nothing of it, and its exit code tells a healthy answer, another answer and none.
TEST(Cli, HealthAsksTheStatusServiceAndTakesNoSession) {
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(StartStatusServer(server, &status));
  const std::size_t lines = server->LineCount();
  const std::string url = "http://127.0.0.1:" + std::to_string(status);
  const CliResult healthy = RunCli({"health", url + "/healthz"});
  EXPECT_EQ(healthy.exitCode, 0) << Describe(healthy);
  EXPECT_EQ(healthy.out, url + "/healthz: 200 ok\n") << Describe(healthy);
  const CliResult ready = RunCli({"health", "127.0.0.1:" + std::to_string(status) + "/readyz"});
  EXPECT_EQ(ready.exitCode, 0) << Describe(ready);
  EXPECT_EQ(ready.out, url + "/readyz: 200 ready: 0 of 64 slots taken\n") << Describe(ready);

  SilentListener silent;
  ASSERT_NE(silent.port(), 0);
  const std::vector<Failure> failures = {
      {"another answer", {"health", url + "/nope"}, 1, url + "/nope: 404 404 Not Found"},
      {"nothing listens",
       {"health", "http://127.0.0.1:" + std::to_string(PickFreePort())},
       2,
       "Connection refused"},
      {"listener never answers",
       {"health", "--timeout", "300ms", "http://127.0.0.1:" + std::to_string(silent.port())},
       2,
       "no answer within 300 ms"},
  };
  ExpectFailures(failures);
  EXPECT_EQ(server->LineCount(), lines) << server->DescribeOutput();
  const std::string json = HttpGet(status, "/status.json").body;
  EXPECT_EQ(JsonNumber(json, kServerObject, "sessionsAccepted"), 0) << json;
}

// The debugging switch freezes the accept loop as a hung one would. Once the loop has missed its
// turns for 10 s the room is unhealthy, though its status service answers and the players in it
// are still relayed: /healthz says which thread is stuck, and health exits with 1.
TEST(Cli, HealthFindsARoomWhoseAcceptLoopFroze) {
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(StartStatusServer(server, &status));
  TestClient player;
  ASSERT_EQ(ConnectSession(server, player), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(status) + "/healthz";
  ASSERT_EQ(RunCli({"health", url}).exitCode, 0);
  ASSERT_TRUE(
      RewriteSettings(server, "\n[Status]\nServer=127.0.0.1\nPort=" + std::to_string(status) +
                                  "\n\n[Debug]\nFreezeAcceptLoop=1\n"));
  ASSERT_TRUE(server->WaitForLine(StartsWith("Debug: FreezeAcceptLoop=1"), 10000ms))
      << server->DescribeOutput();
  HttpResult health;
  for (int i = 0; i < 300 && health.status != 503; ++i) {
    health = HttpGet(status, "/healthz");
    if (health.status != 503) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(health.status, 503) << health.head;
  EXPECT_EQ(health.body, "stuck: accept loop\n");
  const CliResult unhealthy = RunCli({"health", url});
  EXPECT_EQ(unhealthy.exitCode, 1) << Describe(unhealthy);
  EXPECT_EQ(unhealthy.err, "kavo-cli: " + url + ": 503 stuck: accept loop\n")
      << Describe(unhealthy);
  EXPECT_TRUE(PingRoundTrip(player, "still relayed"));
}

TEST(Cli, BadArgumentsGiveAUsageLineAndExitCodeTwo) {
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"frobnicate"},
                                                       {"ping"},
                                                       {"ping", "127.0.0.1"},
                                                       {"chat", "127.0.0.1:1"},
                                                       {"watch", "--count", "0", "127.0.0.1:1"}};
  for (const auto& arguments : cases) {
    const CliResult result = RunCli(arguments);
    std::string shown;
    for (const auto& a : arguments) shown += " " + a;
    EXPECT_EQ(result.exitCode, 2) << shown << "\n" << Describe(result);
    EXPECT_NE(result.err.find("\nusage: kavo-cli"), std::string::npos) << shown << "\n"
                                                                       << Describe(result);
  }
  const CliResult help = RunCli({"chat", "--help"});
  EXPECT_EQ(help.exitCode, 0) << Describe(help);
  EXPECT_EQ(help.out.rfind("usage: kavo-cli chat", 0), 0u) << Describe(help);
}

TEST(Cli, ChatIsSeenByAnotherClientAndLoggedByTheServer) {
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server));
  TestClient other;
  ASSERT_EQ(ConnectSession(server, other), 0);

  const CliResult result = RunCli({"chat", Endpoint(server.port), "hello from the tool"});
  EXPECT_EQ(result.exitCode, 0) << Describe(result);
  EXPECT_EQ(result.out, "sent to " + Endpoint(server.port) + " as session 1\n") << Describe(result);

  const auto frame = other.ReceiveFrame(5000ms);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->command, 'c');
  EXPECT_EQ(frame->source, 1);
  EXPECT_EQ(frame->PayloadText(), "hello from the tool");
  EXPECT_TRUE(server->WaitForLine(Contains("1: hello from the tool ("), 5000ms))
      << server->DescribeOutput();
}

TEST(Cli, WatchPrintsATunnelledFrameWithBothStationAddresses) {
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server));
  CliProcess watch;
  ASSERT_TRUE(watch.Start({"watch", "--count", "1", "--no-keepalive", Endpoint(server.port)}))
      << watch.error();
  ASSERT_TRUE(server->WaitForLine(Equals(text::SessionLine(0)), 20000ms))
      << server->DescribeOutput();

  TestClient sender;
  ASSERT_EQ(ConnectSession(server, sender), 1);
  Bytes payload = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x0A, 0x1B, 0xC3, 0xF4};
  const Bytes data = ToBytes("game data");
  payload.insert(payload.end(), data.begin(), data.end());
  ASSERT_TRUE(sender.Send('T', 0, payload));

  const std::optional<int> code = watch.Finish(20000ms);
  const std::string out = watch.Out();
  ASSERT_EQ(code, 0) << "stdout:\n" << out << "stderr:\n" << watch.Err();
  EXPECT_EQ(out, "t source=1 seq=1 ack=0 bytes=21 to=FF:FF:FF:FF:FF:FF from=02:00:0A:1B:C3:F4\n")
      << watch.Err();
}

// A watcher sends nothing of its own: only its answers to the server's keepalive pings keep it
// inside the idle limit, and each answer must carry the next number of its direction, or the
// server closes it for a break in the sequence.
TEST(Cli, WatchAnswersKeepalivePingsAndOutlastsTheIdleLimit) {
  // Above the keepalive period: the limit is checked when the ping is due, so with a limit of
  // one period a client is closed before its first ping, however well it answers.
  constexpr int kIdle = 4;
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(StartStatusServer(server, &status,
                                "\n[Limits]\nIdleTimeout=" + std::to_string(kIdle) + "\n"));
  CliProcess watch;
  ASSERT_TRUE(watch.Start({"watch", Endpoint(server.port)})) << watch.error();
  ASSERT_TRUE(server->WaitForLine(Equals(text::SessionLine(0)), 20000ms))
      << server->DescribeOutput();
  const std::size_t from = server->LineCount();

  EXPECT_TRUE(
      server->ExpectNoLine(StartsWith("0:受信なし切断しました"), 10000ms, Stream::Out, from))
      << server->DescribeOutput();
  const std::string json = HttpGet(status, "/status.json").body;
  EXPECT_GE(JsonNumber(json, 0, "pingRoundTripMs").value_or(-1), 0) << json;
  // Each keepalive is the only frame queued to the watcher, so its k-th answer is frame k of
  // the watcher's direction and acknowledges k frames; the server's ping line shows both.
  for (int k = 1; k <= 2; ++k) {
    EXPECT_TRUE(server->WaitForLine(Equals(text::PingLine(0, k, k, k, k)), 0ms).has_value())
        << k << "\n"
        << server->DescribeOutput();
  }
  EXPECT_FALSE(watch.Finish(0ms).has_value()) << "the watcher ended\nstdout:\n"
                                              << watch.Out() << "stderr:\n"
                                              << watch.Err();
}

}  // namespace
}  // namespace kavo_test
