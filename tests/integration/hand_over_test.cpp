// A room kept across processes by a service manager (a stand-in for systemd that holds the
// descriptors the server gives it and hands them to the next process): a planned restart and a
// crash keep every client connected with its numbering and its learned stations; a record that
// cannot be read closes its connections cleanly; a connection the room closes, and a stop, end
// for the client at once.
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "integration/service_manager.h"
#include "integration/status_support.h"
#include "integration/test_support.h"

namespace kavo_test {
namespace {

using Mac = std::uint8_t[6];
constexpr Mac kBroadcast = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Mac kStationA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
constexpr Mac kStationB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
constexpr Mac kStationC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0C};

Bytes Tunnelled(const Mac& destination, const Mac& source, const std::string& data) {
  Bytes payload;
  for (const std::uint8_t byte : destination) payload.push_back(byte);
  for (const std::uint8_t byte : source) payload.push_back(byte);
  payload.insert(payload.end(), data.begin(), data.end());
  return payload;
}

class HandOver : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KAVO_TEST_LAUNCHER") != nullptr) {
      GTEST_SKIP() << "a service manager keeps rooms on Linux only";
    }
    ASSERT_TRUE(manager_.ok());
    port_ = PickFreePort();
    ASSERT_NE(port_, 0);
  }

  // A server started by the manager, with whatever its store holds; ready once it said so.
  std::unique_ptr<ServerProcess> StartManaged(const std::string& more = "") {
    return StartManagedOn("127.0.0.1", port_, more);
  }
  std::unique_ptr<ServerProcess> StartManagedOn(const std::string& server, std::uint16_t port,
                                                const std::string& more = "") {
    auto process = std::make_unique<ServerProcess>();
    EXPECT_TRUE(
        process->Start(SettingsText(server, std::to_string(port)) + more, manager_.StartFor()))
        << process->error();
    EXPECT_TRUE(manager_.WaitUntil([&] { return manager_.Ready(); }, 10000ms))
        << process->DescribeOutput();
    return process;
  }

  // Asks the server to stop, as the manager does for a restart or a stop, and waits for it.
  static void Stop(ServerProcess& process) {
    ::kill(process.pid(), SIGTERM);
    EXPECT_EQ(process.WaitForExit(10000ms), 0) << process.DescribeOutput();
  }

  int Connect(ServerProcess& process, TestClient& client,
              const std::string& address = "127.0.0.1") {
    const std::size_t from = process.LineCount();
    if (address != "127.0.0.1") client.SetLocalAddress(address);
    if (!client.Connect(port_)) return -1;
    return WaitForSessionOf(process, client.localPort(), 5000ms, from, address);
  }

  FakeServiceManager manager_;
  std::uint16_t port_ = 0;
};

// Every client gets `payload` from `sender` as `command`, and nothing else arrives.
testing::AssertionResult EveryoneGets(std::vector<TestClient*> clients, char command, int sender,
                                      const Bytes& payload) {
  for (TestClient* client : clients) {
    const auto frame = client->ReceiveFrame(3000ms);
    if (!frame.has_value() || frame->command != command || frame->source != sender ||
        frame->payload != payload) {
      return testing::AssertionFailure()
             << "expected '" << command << "' from " << sender << ", got "
             << (frame.has_value() ? frame->Describe() : std::string("nothing"));
    }
  }
  return testing::AssertionSuccess();
}

TEST_F(HandOver, PlannedRestartKeepsEveryClientItsNumberingAndItsStations) {
  auto first = StartManaged();
  TestClient a, b, c;
  ASSERT_EQ(Connect(*first, a), 0);
  ASSERT_EQ(Connect(*first, b), 1);
  ASSERT_EQ(Connect(*first, c), 2);
  // The count is told at the accept loop's next turn, a moment after the session's line.
  const std::string threePlayers =
      "listening on 127.0.0.1:" + std::to_string(port_) + ", 3 of 64 players";
  EXPECT_TRUE(manager_.WaitUntil([&] { return manager_.Status() == threePlayers; }, 3000ms))
      << manager_.Status();
  // Each learns its station from a broadcast, and frames go both ways.
  ASSERT_TRUE(a.Send('T', 0, Tunnelled(kBroadcast, kStationA, "hello from A")));
  ASSERT_TRUE(EveryoneGets({&b, &c}, 't', 0, Tunnelled(kBroadcast, kStationA, "hello from A")));
  ASSERT_TRUE(b.Send('T', 0, Tunnelled(kBroadcast, kStationB, "hello from B")));
  ASSERT_TRUE(EveryoneGets({&a, &c}, 't', 1, Tunnelled(kBroadcast, kStationB, "hello from B")));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.Send('U', 0, "before " + std::to_string(i)));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(EveryoneGets({&a, &b, &c}, 'u', 2, ToBytes("before " + std::to_string(i))));
  }

  Stop(*first);
  EXPECT_TRUE(
      first->WaitForLine(StartsWith("Hand-over: 3 sessions left to the next process"), 3000ms))
      << first->DescribeOutput();
  auto second = StartManaged();
  EXPECT_TRUE(second->WaitForLine(StartsWith("Resume: 3 sessions taken over in"), 3000ms))
      << second->DescribeOutput();
  EXPECT_TRUE(second->WaitForLine(Contains("(handed over whole)"), 3000ms));

  // The stations learned before: a frame for A reaches A alone.
  ASSERT_TRUE(c.Send('T', 0, Tunnelled(kStationA, kStationC, "to A")));
  ASSERT_TRUE(EveryoneGets({&a}, 't', 2, Tunnelled(kStationA, kStationC, "to A")));
  EXPECT_TRUE(NoFrameArrives({&b}));
  // The numbering goes on both ways: the clients' frames follow their last ones without a
  // break, and the server's copies follow theirs.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(a.Send('U', 0, "after " + std::to_string(i)));
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(EveryoneGets({&a, &b, &c}, 'u', 0, ToBytes("after " + std::to_string(i))));
  }
  for (TestClient* client : {&a, &b, &c}) {
    EXPECT_EQ(client->sequenceErrors(), 0);
    EXPECT_EQ(client->lengthErrors(), 0);
    EXPECT_FALSE(client->peerClosed());
  }
  EXPECT_FALSE(second->WaitForLine(StartsWith("LostSendCount"), 0ms)) << second->DescribeOutput();
  EXPECT_EQ(manager_.Status(), threePlayers + "; 3 kept at the last hand-over");
}

// Killed in the middle of traffic: every connection goes on with its numbering; at most the
// frames in flight at that instant are lost, and none arrives damaged or twice.
TEST_F(HandOver, CrashKeepsEveryConnectionAndItsNumbering) {
  auto first = StartManaged();
  TestClient a, b;
  ASSERT_EQ(Connect(*first, a), 0);
  ASSERT_EQ(Connect(*first, b), 1);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (!stop.load() && a.Send('U', 0, "n" + std::to_string(sent.load()))) {
      sent.fetch_add(1);
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(300ms);
  ::kill(first->pid(), SIGKILL);
  first->WaitForExit(5000ms);
  std::this_thread::sleep_for(100ms);
  auto second = StartManaged();
  std::this_thread::sleep_for(300ms);
  stop.store(true);
  sender.join();
  EXPECT_TRUE(second->WaitForLine(StartsWith("Resume: 2 sessions taken over in"), 3000ms))
      << second->DescribeOutput();
  EXPECT_TRUE(second->WaitForLine(Contains("(after a crash)"), 3000ms));

  // What each got of A's frames: each once, in order; what is missing is no more than was in
  // flight.
  for (TestClient* client : {&a, &b}) {
    int last = -1;
    int received = 0;
    while (const auto frame = client->ReceiveFrame(1000ms)) {
      if (frame->command != 'u') continue;
      const int n = std::stoi(frame->PayloadText().substr(1));
      EXPECT_GT(n, last) << "a frame twice or out of order";
      last = n;
      ++received;
    }
    Figure("crash_frames_received", received);
    EXPECT_GE(received, sent.load() - 64) << "more than the frames in flight were lost";
    EXPECT_EQ(client->sequenceErrors(), 0);
    EXPECT_EQ(client->lengthErrors(), 0);
    EXPECT_FALSE(client->peerClosed());
  }
  Figure("crash_frames_sent", sent.load());
  EXPECT_TRUE(PingRoundTrip(a, "after the crash"));
  EXPECT_TRUE(PingRoundTrip(b, "after the crash"));
}

// A record of another layout (here its fingerprint changed) is not trusted: its connections are
// closed with a line each, and the room serves new clients.
TEST_F(HandOver, RecordOfAnotherLayoutClosesItsConnectionsCleanly) {
  auto first = StartManaged();
  TestClient a;
  ASSERT_EQ(Connect(*first, a), 0);
  Stop(*first);
  const int state = manager_.Stored("state");
  ASSERT_GE(state, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(state, &info), 0);
  void* memory = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ | PROT_WRITE,
                        MAP_SHARED, state, 0);
  ASSERT_NE(memory, MAP_FAILED);
  std::uint64_t fingerprint = 0;
  std::memcpy(&fingerprint, static_cast<char*>(memory) + 8, sizeof fingerprint);
  ++fingerprint;
  std::memcpy(static_cast<char*>(memory) + 8, &fingerprint, sizeof fingerprint);
  ::munmap(memory, static_cast<std::size_t>(info.st_size));

  auto second = StartManaged();
  EXPECT_TRUE(second->WaitForLine(
      Equals("Resume: the state record cannot be read: it has another layout"), 0ms))
      << second->DescribeOutput();
  EXPECT_TRUE(second->WaitForLine(
      Equals("Resume: s00c1 closed: the state record does not describe it"), 0ms))
      << second->DescribeOutput();
  EXPECT_TRUE(a.WaitForClose(2000ms));
  TestClient fresh;
  ASSERT_EQ(Connect(*second, fresh), 0);
  EXPECT_TRUE(PingRoundTrip(fresh, "served"));
}

// A connection the room closes leaves the store at once, so its client sees the end then, not
// when the room stops; a stop ends every other connection.
TEST_F(HandOver, ClosedConnectionsLeaveTheStoreAndAStopEndsTheRest) {
  auto first = StartManaged("[Access]\nDeny=\n");
  TestClient stays, banned;
  ASSERT_EQ(Connect(*first, stays), 0);
  ASSERT_EQ(Connect(*first, banned, "127.0.0.5"), 1);
  EXPECT_TRUE(manager_.WaitUntil([&] { return manager_.Stored("s01c1") >= 0; }, 2000ms));
  std::string name = ServerProcess::ExecutablePath();
  name = name.substr(name.find_last_of('/') + 1);
  const std::string path = first->folder() + "/" + name.substr(0, name.size() - 3) + "ini";
  {
    std::ofstream out(path, std::ios::trunc);
    out << SettingsText("127.0.0.1", std::to_string(port_)) << "[Access]\nDeny=127.0.0.5\n";
  }
  ::kill(first->pid(), SIGHUP);
  EXPECT_TRUE(banned.WaitForClose(3000ms));
  EXPECT_TRUE(manager_.WaitUntil([&] { return manager_.Stored("s01c1") < 0; }, 2000ms));
  EXPECT_GE(manager_.Stored("s00c1"), 0);

  Stop(*first);
  manager_.DropStore();
  const auto dropped = Clock::now();
  EXPECT_TRUE(stays.WaitForClose(1000ms));
  Figure("stop_end_seen_ms", MillisSince(dropped));
}

// A ban written just before a restart holds for the connection the next process takes over,
// before that connection relays anything; the others play on.
TEST_F(HandOver, BanWrittenBeforeARestartClosesTheResumedConnection) {
  auto first = StartManaged();
  TestClient stays, other, banned;
  ASSERT_EQ(Connect(*first, stays), 0);
  ASSERT_EQ(Connect(*first, other), 1);
  ASSERT_EQ(Connect(*first, banned, "127.0.0.5"), 2);
  Stop(*first);
  ASSERT_TRUE(banned.Send('U', 0, "sent while no process ran"));
  const std::uint16_t statusPort = PickFreePort();
  ASSERT_NE(statusPort, 0);
  auto second =
      StartManaged("[Access]\nDeny=127.0.0.5\n[Status]\nPort=" + std::to_string(statusPort) + "\n");
  EXPECT_TRUE(second->WaitForLine(Equals("2:接続拒否により切断しました(Deny)"), 3000ms))
      << second->DescribeOutput();
  EXPECT_TRUE(banned.WaitForClose(3000ms));
  ASSERT_TRUE(stays.Send('U', 0, "still here"));
  // The banned client's chat never came through: the first frame is the one sent after.
  ASSERT_TRUE(EveryoneGets({&other}, 'u', 0, ToBytes("still here")));
  EXPECT_FALSE(other.peerClosed());
  EXPECT_FALSE(stays.peerClosed());
  // The hand-over is counted where a scraper looks: all three taken over, one then kicked.
  const HttpResult json = HttpGet(statusPort, "/status.json");
  EXPECT_EQ(JsonNumber(json.body, kServerObject, "handOvers.planned"), 1) << json.body;
  EXPECT_EQ(JsonNumber(json.body, kServerObject, "handOvers.afterCrash"), 0);
  EXPECT_EQ(JsonNumber(json.body, kServerObject, "connectionsResumed"), 3);
  EXPECT_EQ(JsonNumber(json.body, kServerObject, "connectionsNotResumed"), 0);
  const HttpResult metrics = HttpGet(statusPort, "/metrics");
  EXPECT_EQ(MetricValue(metrics.body, "kavo_handovers_total{kind=\"planned\"}"), "1");
  EXPECT_EQ(MetricValue(metrics.body, "kavo_connections_resumed_total"), "3");
  EXPECT_EQ(MetricValue(metrics.body, "kavo_sessions_closed_total{cause=\"denied\"}"), "1");
}

// The listener moves with the settings and the players stay: to another address on the same
// port (the one before is let go first, or the new one could not bind), and to a port another
// program holds (the room stays on the listener it had, says so, and moves once it can).
TEST_F(HandOver, ListenerMovesWithoutDroppingThePlayers) {
  auto first = StartManaged();
  TestClient a, b;
  ASSERT_EQ(Connect(*first, a), 0);
  ASSERT_EQ(Connect(*first, b), 1);
  Stop(*first);

  auto second = StartManagedOn("0.0.0.0", port_);
  EXPECT_TRUE(second->WaitForLine(StartsWith("Resume: 2 sessions taken over in"), 3000ms))
      << second->DescribeOutput();
  EXPECT_TRUE(PingRoundTrip(a, "after the move"));
  TestClient c;
  ASSERT_EQ(Connect(*second, c, "127.0.0.7"), 2);
  Stop(*second);

  // A port that another program holds.
  const std::uint16_t taken = PickFreePort();
  ASSERT_NE(taken, 0);
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(taken);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  auto third = StartManagedOn("0.0.0.0", taken);
  const std::string wanted = "0.0.0.0:" + std::to_string(taken);
  const std::string before = "0.0.0.0:" + std::to_string(port_);
  EXPECT_TRUE(third->WaitForLine(StartsWith("Listener: " + wanted + " cannot be opened: "), 3000ms))
      << third->DescribeOutput();
  EXPECT_TRUE(third->WaitForLine(Contains("; the room stays on " + before), 3000ms));
  EXPECT_TRUE(manager_.WaitUntil(
      [&] { return manager_.Status().rfind("listening on " + before + " (" + wanted, 0) == 0; },
      3000ms))
      << manager_.Status();
  for (TestClient* client : {&a, &b, &c}) EXPECT_TRUE(PingRoundTrip(*client, "kept"));
  TestClient d;
  ASSERT_EQ(Connect(*third, d), 3);  // on the listener it had
  ::close(holder);
  EXPECT_TRUE(third->WaitForLine(Equals("Listener: listening on " + wanted + " now"), 8000ms))
      << third->DescribeOutput();
  TestClient e;
  const std::size_t from = third->LineCount();
  ASSERT_TRUE(e.Connect(taken));
  EXPECT_EQ(WaitForSessionOf(*third, e.localPort(), 5000ms, from), 4);
  EXPECT_TRUE(manager_.WaitUntil(
      [&] { return manager_.Status().rfind("listening on " + wanted + ", 5 of", 0) == 0; }, 3000ms))
      << manager_.Status();
}

// A stop told to end the service (no restart follows) ends every connection itself, each with
// its end counted, and leaves nothing for a next process.
TEST_F(HandOver, StopThatEndsTheServiceEndsEveryConnection) {
  auto server = StartManaged();
  TestClient a, b;
  ASSERT_EQ(Connect(*server, a), 0);
  ASSERT_EQ(Connect(*server, b), 1);
  ::kill(server->pid(), SIGUSR2);
  // Told first and asked second, as the units do; the notice alone changes nothing.
  EXPECT_TRUE(PingRoundTrip(a, "still served"));
  Stop(*server);
  EXPECT_TRUE(server->WaitForLine(StartsWith("Stop: 2 sessions ended with the room in"), 3000ms))
      << server->DescribeOutput();
  EXPECT_FALSE(server->WaitForLine(StartsWith("Hand-over:"), 0ms));
  EXPECT_TRUE(a.WaitForClose(1000ms));
  EXPECT_TRUE(b.WaitForClose(1000ms));
  EXPECT_TRUE(manager_.WaitUntil([&] { return manager_.Stored("s00c1") < 0; }, 2000ms));
}

// The watchdog's signs come while the relay makes progress; once the accept loop freezes they
// stop, and the thread that gives them says which thread is stuck.
TEST_F(HandOver, WatchdogNamesAFrozenAcceptLoopAndFallsSilent) {
  manager_.SetWatchdogMs(2000);
  auto server = StartManaged();
  EXPECT_TRUE(manager_.WaitUntil([&] { return manager_.Watchdogs() >= 2; }, 3000ms));
  std::string name = ServerProcess::ExecutablePath();
  name = name.substr(name.find_last_of('/') + 1);
  const std::string path = server->folder() + "/" + name.substr(0, name.size() - 3) + "ini";
  {
    std::ofstream out(path, std::ios::trunc);
    out << SettingsText("127.0.0.1", std::to_string(port_)) << "[Debug]\nFreezeAcceptLoop=1\n";
  }
  ::kill(server->pid(), SIGHUP);
  ASSERT_TRUE(server->WaitForLine(StartsWith("Debug: FreezeAcceptLoop=1"), 5000ms))
      << server->DescribeOutput();
  EXPECT_TRUE(server->WaitForLine(Equals("Watchdog: the accept loop makes no progress"), 15000ms))
      << server->DescribeOutput();
  const int given = manager_.Watchdogs();
  // Two of its periods' worth of signs would have come by now.
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(manager_.Watchdogs(), given);
}

// Under the manager a stop hands the room over with [Drain] set too; SIGUSR1 asks for the
// drain: the listener leaves the store, the status says so, the players play on, and a stop
// meanwhile still hands them over to the next process, which serves as usual.
TEST_F(HandOver, WithDrainAStopStillHandsOverAndSigusr1Drains) {
  const std::string drain = "[Drain]\nTimeout=600\n";
  auto first = StartManaged(drain);
  TestClient a, b;
  ASSERT_EQ(Connect(*first, a), 0);
  Stop(*first);
  EXPECT_TRUE(first->WaitForLine(StartsWith("Hand-over: 1 session left"), 3000ms))
      << first->DescribeOutput();
  EXPECT_FALSE(first->WaitForLine(StartsWith("Drain: 1"), 0ms).has_value());

  auto second = StartManaged(drain);
  ASSERT_TRUE(second->WaitForLine(StartsWith("Resume: 1 session taken over"), 3000ms));
  ASSERT_EQ(Connect(*second, b), 1);
  ::kill(second->pid(), SIGUSR1);
  ASSERT_TRUE(
      second->WaitForLine(Equals("Drain: 2 players play on, no newcomers, at most 600 s"), 3000ms))
      << second->DescribeOutput();
  EXPECT_TRUE(manager_.WaitUntil([&] { return manager_.Stored("listener") < 0; }, 2000ms));
  EXPECT_TRUE(
      manager_.WaitUntil([&] { return manager_.Status() == "draining, 2 players left"; }, 2000ms))
      << manager_.Status();
  TestClient newcomer;
  EXPECT_FALSE(newcomer.Connect(port_, 500ms)) << "a newcomer was let into a draining room";
  ASSERT_TRUE(a.Send('U', 0, "while draining"));
  ASSERT_TRUE(EveryoneGets({&a, &b}, 'u', 0, ToBytes("while draining")));

  Stop(*second);
  EXPECT_TRUE(second->WaitForLine(StartsWith("Hand-over: 2 sessions left"), 3000ms))
      << second->DescribeOutput();
  auto third = StartManaged(drain);
  EXPECT_TRUE(third->WaitForLine(StartsWith("Resume: 2 sessions taken over"), 3000ms))
      << third->DescribeOutput();
  ASSERT_TRUE(b.Send('U', 1, "after"));
  ASSERT_TRUE(EveryoneGets({&a, &b}, 'u', 1, ToBytes("after")));
  TestClient c;
  EXPECT_EQ(Connect(*third, c), 2) << "the next process did not take newcomers again";

  // A drain asked for there ends the process by itself once its players have left.
  ::kill(third->pid(), SIGUSR1);
  ASSERT_TRUE(third->WaitForLine(StartsWith("Drain: 3 players play on"), 3000ms));
  for (TestClient* client : {&a, &b, &c}) ASSERT_TRUE(Disconnect(*client));
  EXPECT_EQ(third->WaitForExit(2000ms), 0) << third->DescribeOutput();
  EXPECT_TRUE(third->WaitForLine(StartsWith("Drain: the last player left after"), 3000ms));
}

}  // namespace
}  // namespace kavo_test
