// The limits an operator can turn on in [Limits], against the real server: each attack that
// held the room without them (connections that never send, a client that never reads, one
// address queueing connections for every freed slot) no longer keeps a good client out, and
// the clients the limits must leave alone (one that only answers pings, one that reads slowly
// but steadily) are never closed. Times are printed as figures; the bounds asserted are only
// the limit, the keepalive period and the slot poll, with a wide margin.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "integration/test_support.h"

namespace kavo_test {
namespace {

constexpr int kSlots = 64;
constexpr auto kKeepalivePeriod = 3000ms;
constexpr auto kSlotPoll = 5000ms;
constexpr auto kMargin = 6000ms;  // a loaded machine, Wine's start-up of threads

std::string IdleLine(int session, int seconds) {
  return std::to_string(session) + ":受信なし切断しました(IdleTimeout " + std::to_string(seconds) +
         "秒)";
}
std::string StallLine(int session, int seconds) {
  return std::to_string(session) + ":送信停滞切断しました(StallTimeout " + std::to_string(seconds) +
         "秒)";
}
std::string RefusalPrefix(const std::string& address, int cap) {
  return address + ":接続拒否しました(MaxSessionsPerAddress " + std::to_string(cap) + ") ";
}

std::size_t CountLines(ServerProcess& server, const LineMatcher& matcher, std::size_t from = 0) {
  std::size_t count = 0;
  const auto lines = server.Lines();
  for (std::size_t i = from; i < lines.size(); ++i) count += matcher(lines[i]) ? 1 : 0;
  return count;
}

// A broadcast tunnelled frame: every other client is a target, and a copy that does not fit
// its target's queue is reported with the forward failure line.
Bytes BroadcastPayload(std::size_t length) {
  Bytes payload(length, 'x');
  for (int i = 0; i < 6; ++i) payload[static_cast<std::size_t>(i)] = 0xFF;
  const std::uint8_t source[6] = {0x02, 0, 0, 0, 0x11, 0x01};
  for (int i = 0; i < 6; ++i) payload[static_cast<std::size_t>(6 + i)] = source[i];
  return payload;
}

TEST(Limits, StartUpLineShowsWhatIsOnAndUnusableValuesAreTurnedOff) {
  struct Case {
    const char* name;
    std::string section;
    std::vector<std::string> lines;
  };
  const std::string expected = " ignored (a whole number from 0 to 1000000 expected): off";
  const Case cases[] = {
      {"all on, with comments",
       "[Limits]\nIdleTimeout=120   ; seconds\nStallTimeout=30\nMaxSessionsPerAddress=8\n",
       {"Limits: IdleTimeout=120 StallTimeout=30 MaxSessionsPerAddress=8"}},
      {"unusable values",
       "[Limits]\nIdleTimeout=2m\nStallTimeout=-5\nMaxSessionsPerAddress=4\n",
       {"Limits: IdleTimeout=2m" + expected, "Limits: StallTimeout=-5" + expected,
        "Limits: IdleTimeout=0 StallTimeout=0 MaxSessionsPerAddress=4"}},
      {"all off", "[limits]\nIdleTimeout=0\nStallTimeout=\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server;
    ASSERT_TRUE(StartLoopbackServer(server, c.section));
    const auto lines = server->Lines();
    // Banner, an empty line, the limits' lines, then the listener.
    ASSERT_GE(lines.size(), 4 + c.lines.size()) << server->DescribeOutput();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3,
                                       lines.begin() + 3 + static_cast<long>(c.lines.size())),
              c.lines);
    EXPECT_EQ(lines[3 + c.lines.size()], text::kInitialising) << server->DescribeOutput();
  }
}

// 64 connections that never send a byte take every slot; a 65th, well-behaved client waits in
// the listen queue. Each silent session is closed once it has been idle for the limit, and the
// waiting client is served within the limit, the keepalive period and the slot poll.
TEST(Limits, SilentConnectionsLoseTheirSlotsAndAWaitingClientIsServed) {
  constexpr int kIdle = 4;  // the smallest the key takes
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server, "[Limits]\nIdleTimeout=" + std::to_string(kIdle) + "\n"));
  std::vector<std::unique_ptr<TestClient>> silent;
  for (int i = 0; i < kSlots; ++i) {
    silent.push_back(std::make_unique<TestClient>());
    ASSERT_EQ(ConnectSession(server, *silent.back()), i);
  }
  const std::size_t from = server->LineCount();
  TestClient good;
  ASSERT_TRUE(good.Connect(server.port, 3000ms));
  const auto queuedAt = Clock::now();
  const int session =
      WaitForSessionOf(*server, good.localPort(),
                       Millis(kIdle * 1000) + kKeepalivePeriod + kSlotPoll + kMargin, from);
  const long long served = MillisSince(queuedAt);
  ASSERT_GE(session, 0) << server->DescribeOutput();
  EXPECT_TRUE(PingRoundTrip(good, "served"));
  Figure("idle_attack_good_client_served_ms", served);

  for (int i = 0; i < kSlots; ++i) {
    EXPECT_TRUE(server->WaitForLine(Equals(IdleLine(i, kIdle)), 5000ms).has_value()) << i;
    EXPECT_TRUE(silent[static_cast<std::size_t>(i)]->WaitForClose(3000ms)) << i;
  }
  EXPECT_EQ(CountLines(*server, StartsWith(IdleLine(session, kIdle)), from), 1u)
      << "the silent client closed in that slot, not the good one";
  EXPECT_TRUE(UnexpectedLines(*server, from,
                              {Contains(":受信なし切断しました(IdleTimeout 4秒)"),
                               StartsWith(text::kSessionPrefix), StartsWith(text::kClientPrefix),
                               Equals(text::kWaiting)})
                  .empty())
      << server->DescribeOutput();
}

// A client that stops reading while frames keep coming for it: its queue fills and stays full.
// It is closed once the queue has not moved for the limit, and a client waiting for a slot of
// the full room is served.
TEST(Limits, ClientThatStopsReadingLosesItsSlot) {
  constexpr int kStall = 3;
  LoopbackServer server;
  ASSERT_TRUE(
      StartLoopbackServer(server, "[Limits]\nStallTimeout=" + std::to_string(kStall) + "\n"));
  TestClient hog;
  hog.SetReceiveBuffer(4096);
  ASSERT_EQ(ConnectSession(server, hog), 0);
  std::vector<std::unique_ptr<TestClient>> others;
  for (int i = 1; i < kSlots; ++i) {
    others.push_back(std::make_unique<TestClient>());
    ASSERT_EQ(ConnectSession(server, *others.back()), i);
  }
  const std::size_t from = server->LineCount();
  TestClient waiting;
  ASSERT_TRUE(waiting.Connect(server.port, 3000ms));

  // Pings whose answers fill the socket and then the send ring: far more than both hold.
  constexpr int kPings = 1500;
  const Bytes payload(4000, 'a');
  const auto floodStart = Clock::now();
  for (int i = 0; i < kPings; ++i) ASSERT_TRUE(hog.Send('P', 0, payload)) << i;
  const auto floodEnd = Clock::now();
  const auto line = server->WaitForLineIndex(Equals(StallLine(0, kStall)),
                                             Millis(kStall * 1000) + kKeepalivePeriod + kMargin,
                                             Stream::Out, from);
  ASSERT_TRUE(line.has_value()) << server->DescribeOutput();
  const long long closedAfter = MillisSince(floodEnd);
  const int session = WaitForSessionOf(*server, waiting.localPort(), kSlotPoll + kMargin, from);
  const long long served = MillisSince(floodEnd);
  EXPECT_EQ(session, 0) << server->DescribeOutput();
  EXPECT_TRUE(PingRoundTrip(waiting, "served"));
  EXPECT_TRUE(hog.WaitForClose(10000ms)) << "the stalled client sees its connection end";
  EXPECT_TRUE(PingRoundTrip(*others.back(), "others untouched"));
  EXPECT_EQ(CountLines(*server, Contains("切断しました(StallTimeout"), from), 1u)
      << server->DescribeOutput();
  Figure("stall_attack_flood_ms",
         std::chrono::duration_cast<Millis>(floodEnd - floodStart).count());
  Figure("stall_attack_closed_after_ms", closedAfter);
  Figure("stall_attack_good_client_served_ms", served);
}

// One address holds its share of a full room and has 200 more connections queued; a good client
// from another address queues behind them. When slots come free, every queued connection of the
// capped address is refused without taking one, and the good client gets the first; a fresh
// connection from the capped address is refused at once even with slots free.
TEST(Limits, QueuedConnectionsOfACappedAddressDoNotTakeFreedSlots) {
  constexpr int kCap = 4;
  constexpr int kQueued = 200;
  constexpr int kFreed = 5;
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(
      server, "[Limits]\nMaxSessionsPerAddress=" + std::to_string(kCap) + "\n"));
  std::vector<std::unique_ptr<TestClient>> attacker;
  for (int i = 0; i < kCap; ++i) {
    attacker.push_back(std::make_unique<TestClient>());
    ASSERT_GE(ConnectFrom(server, *attacker.back(), "127.0.0.1"), 0) << i;
  }
  std::vector<std::unique_ptr<TestClient>> fillers;
  for (int i = kCap; i < kSlots; ++i) {
    fillers.push_back(std::make_unique<TestClient>());
    const std::string address = "127.0.0." + std::to_string(10 + i);
    ASSERT_GE(ConnectFrom(server, *fillers.back(), address), 0) << address;
  }
  const std::size_t from = server->LineCount();
  std::set<std::uint16_t> queuedPorts;
  for (int i = 0; i < kQueued; ++i) {
    attacker.push_back(std::make_unique<TestClient>());
    attacker.back()->SetLocalAddress("127.0.0.1");
    ASSERT_TRUE(attacker.back()->Connect(server.port, 3000ms)) << i;
    queuedPorts.insert(attacker.back()->localPort());
  }
  TestClient good;
  good.SetLocalAddress("127.0.0.2");
  ASSERT_TRUE(good.Connect(server.port, 3000ms));

  for (int i = 0; i < kFreed; ++i) ASSERT_TRUE(Disconnect(*fillers[static_cast<std::size_t>(i)]));
  const auto freedAt = Clock::now();
  const int session =
      WaitForSessionOf(*server, good.localPort(), kSlotPoll + kMargin, from, "127.0.0.2");
  const long long served = MillisSince(freedAt);
  ASSERT_GE(session, 0) << server->DescribeOutput();
  EXPECT_TRUE(PingRoundTrip(good, "served"));
  Figure("address_attack_good_client_served_ms", served);

  // Every queued connection of the capped address was closed without a session.
  int closed = 0;
  for (std::size_t i = kCap; i < attacker.size(); ++i) closed += attacker[i]->WaitForClose(3000ms);
  EXPECT_EQ(closed, kQueued);
  EXPECT_TRUE(
      server->ExpectNoLine(StartsWith(text::kClientPrefix + "127.0.0.1:"), 0ms, Stream::Out, from))
      << server->DescribeOutput();
  // One line a second for the run of refusals, each counting the refusals since the one before.
  const std::string prefix = RefusalPrefix("127.0.0.1", kCap);
  const std::size_t refusalLines = CountLines(*server, StartsWith(prefix), from);
  Figure("address_attack_refusal_lines", static_cast<long long>(refusalLines));
  EXPECT_GE(refusalLines, 1u);
  EXPECT_LE(refusalLines, 1u + static_cast<std::size_t>(MillisSince(freedAt) / 1000));

  // With slots free, a fresh connection from the capped address is still refused at once, and
  // the loop goes on serving others.
  const std::size_t later = server->LineCount();
  TestClient more;
  more.SetLocalAddress("127.0.0.1");
  ASSERT_TRUE(more.Connect(server.port, 3000ms));
  const auto refusedFrom = Clock::now();
  EXPECT_TRUE(more.WaitForClose(3000ms));
  Figure("address_refusal_ms", MillisSince(refusedFrom));
  TestClient another;
  EXPECT_GE(ConnectFrom(server, another, "127.0.0.3"), 0);
  EXPECT_TRUE(server->ExpectNoLine(StartsWith(text::kClientPrefix + "127.0.0.1:"), 0ms, Stream::Out,
                                   later));
  EXPECT_TRUE(PingRoundTrip(*attacker.front(), "the capped address keeps its sessions"));
}

// A client that sends nothing but answers each keepalive ping stays as long as it likes; a silent
// one beside it is closed. Every clock of a session starts when its client arrives, so the same
// holds for the first client after a quiet spell longer than the limit, while the accept loop
// had its slot ready and waiting.
TEST(Limits, ClientThatOnlyAnswersPingsIsNotIdle) {
  // Written below what a client can meet (it is first pinged after 3 s): raised to the smallest
  // the key takes, and a client that answers its pings stays at that.
  constexpr int kWritten = 3;
  constexpr int kIdle = 4;
  for (const auto quietSpell : {0ms, Millis(kIdle * 1000 + 2000)}) {
    SCOPED_TRACE("arriving after " + std::to_string(quietSpell.count()) + " ms");
    LoopbackServer server;
    ASSERT_TRUE(
        StartLoopbackServer(server, "[Limits]\nIdleTimeout=" + std::to_string(kWritten) + "\n"));
    EXPECT_TRUE(server
                    ->WaitForLine(Equals("Limits: IdleTimeout=3 raised to 4 (a quiet client is "
                                         "first pinged after 3 seconds, and answers then)"),
                                  0ms)
                    .has_value())
        << server->DescribeOutput();
    std::this_thread::sleep_for(quietSpell);
    TestClient quiet, silent;
    ASSERT_EQ(ConnectSession(server, quiet), 0);
    ASSERT_EQ(ConnectSession(server, silent), 1);
    const auto start = Clock::now();
    int answered = 0;
    while (Clock::now() - start < 20000ms) {
      const auto frame = quiet.ReceiveFrame(500ms, false);
      if (frame.has_value() && frame->IsKeepalive()) {
        ASSERT_TRUE(quiet.Send('p', 0, ""));
        ++answered;
      }
    }
    EXPECT_GE(answered, 5);
    EXPECT_TRUE(server->WaitForLine(Equals(IdleLine(1, kIdle)), 0ms).has_value())
        << server->DescribeOutput();
    EXPECT_FALSE(server->WaitForLine(Equals(IdleLine(0, kIdle)), 0ms).has_value())
        << server->DescribeOutput();
    EXPECT_TRUE(PingRoundTrip(quiet, "still here"));
    EXPECT_TRUE(silent.WaitForClose(1000ms));
  }
}

// A client that reads slowly but keeps reading, while another sends it more than it takes: its
// queue stays full for far longer than the limit, yet it takes bytes all the time and is never
// closed, and what it gets is whole and in order.
TEST(Limits, SlowButSteadyReaderIsNotStalled) {
  constexpr int kStall = 3;
  LoopbackServer server;
  ASSERT_TRUE(
      StartLoopbackServer(server, "[Limits]\nStallTimeout=" + std::to_string(kStall) + "\n"));
  TestClient reader, sender;
  reader.SetReceiveBuffer(4096);
  ASSERT_EQ(ConnectSession(server, reader), 0);
  ASSERT_EQ(ConnectSession(server, sender), 1);
  const Bytes payload = BroadcastPayload(4000);
  const std::string refused = text::ForwardFailedLine(1, 0, 4000);
  // First the sockets on the way and then the queue fill up, until a copy is refused.
  const std::size_t fillFrom = server->LineCount();
  for (int i = 0; !server->WaitForLine(Equals(refused), 0ms, Stream::Out, fillFrom); ++i) {
    ASSERT_LT(i, 5000) << "the reader's queue never filled";
    ASSERT_TRUE(sender.Send('T', 0, payload));
    if (i % 100 == 99) std::this_thread::sleep_for(10ms);
  }
  const std::size_t from = server->LineCount();
  const auto start = Clock::now();
  const auto until = start + Millis(kStall * 3000);
  std::atomic<bool> stop{false};
  std::thread pusher([&] {
    while (!stop.load() && Clock::now() < until) {
      if (!sender.Send('T', 0, payload)) return;
      std::this_thread::sleep_for(20ms);
    }
  });
  int frames = 0;
  while (Clock::now() < until) {
    // About 40 KB a second, a fifth of what comes for it.
    if (reader.ReceiveFrame(200ms).has_value()) ++frames;
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  pusher.join();
  // Refusals are folded into one count a second while they go on: count those too.
  WaitForRefusalCounts(*server, from);
  const auto failures = static_cast<std::size_t>(CountRefusals(server->Lines(), 1, 0, 4000, from));
  Figure("slow_reader_frames_read", frames);
  Figure("slow_reader_copies_refused", static_cast<long long>(failures));
  EXPECT_GT(failures, 0u) << "the reader's queue did not stay full";
  EXPECT_FALSE(server->WaitForLine(Contains("StallTimeout"), 0ms, Stream::Out, from).has_value())
      << server->DescribeOutput();
  EXPECT_FALSE(reader.peerClosed());
  EXPECT_EQ(reader.sequenceErrors(), 0);
  while (reader.ReceiveFrame(300ms).has_value()) {
  }
  EXPECT_TRUE(PingRoundTrip(reader, "still here", 5000ms));
}

}  // namespace
}  // namespace kavo_test
