// A room kept across processes by a service manager (a stand-in for systemd that holds the
// descriptors the server gives it and hands them to the next process): a planned restart and a
// crash keep every client connected with its numbering and its learned stations; a record that
// cannot be read closes its connections cleanly; a connection the room closes, and a stop, end
// for the client at once.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "integration/service_manager.h"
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
    auto process = std::make_unique<ServerProcess>();
    EXPECT_TRUE(process->Start(SettingsText("127.0.0.1", std::to_string(port_)) + more,
                               manager_.StartFor()))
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
  EXPECT_TRUE(first->WaitForLine(StartsWith("Hand-over: 3 sessions left to the next process"), 0ms))
      << first->DescribeOutput();
  auto second = StartManaged();
  EXPECT_TRUE(second->WaitForLine(StartsWith("Resume: 3 sessions taken over in"), 0ms))
      << second->DescribeOutput();
  EXPECT_TRUE(second->WaitForLine(Contains("(handed over whole)"), 0ms));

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
  EXPECT_EQ(manager_.Status(), threePlayers);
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
  EXPECT_TRUE(second->WaitForLine(StartsWith("Resume: 2 sessions taken over in"), 0ms))
      << second->DescribeOutput();
  EXPECT_TRUE(second->WaitForLine(Contains("(after a crash)"), 0ms));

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

// A record of another layout version is not trusted: its connections are closed with a line
// each, and the room serves new clients.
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
  std::uint32_t version = 0;
  std::memcpy(&version, static_cast<char*>(memory) + 8, sizeof version);
  ++version;
  std::memcpy(static_cast<char*>(memory) + 8, &version, sizeof version);
  ::munmap(memory, static_cast<std::size_t>(info.st_size));

  auto second = StartManaged();
  EXPECT_TRUE(second->WaitForLine(
      Equals("Resume: the state record cannot be read: it has another layout version"), 0ms))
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

// Under the manager a stop hands the room over with [Drain] set too; SIGUSR1 asks for the
// drain: the listener leaves the store, the status says so, the players play on, and a stop
// meanwhile still hands them over to the next process, which serves as usual.
TEST_F(HandOver, WithDrainAStopStillHandsOverAndSigusr1Drains) {
  const std::string drain = "[Drain]\nTimeout=600\n";
  auto first = StartManaged(drain);
  TestClient a, b;
  ASSERT_EQ(Connect(*first, a), 0);
  Stop(*first);
  EXPECT_TRUE(first->WaitForLine(StartsWith("Hand-over: 1 sessions left"), 0ms))
      << first->DescribeOutput();
  EXPECT_FALSE(first->WaitForLine(StartsWith("Drain: 1"), 0ms).has_value());

  auto second = StartManaged(drain);
  ASSERT_TRUE(second->WaitForLine(StartsWith("Resume: 1 sessions taken over"), 0ms));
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
  EXPECT_TRUE(second->WaitForLine(StartsWith("Hand-over: 2 sessions left"), 0ms))
      << second->DescribeOutput();
  auto third = StartManaged(drain);
  EXPECT_TRUE(third->WaitForLine(StartsWith("Resume: 2 sessions taken over"), 0ms))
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
  EXPECT_TRUE(third->WaitForLine(StartsWith("Drain: the last player left after"), 0ms));
}

}  // namespace
}  // namespace kavo_test
