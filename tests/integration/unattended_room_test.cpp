// A room left alone on the internet, against the real server: a client that takes nothing is
// closed however busy the room is, a client that sends a burst and goes loses none of it, a
// flooder gets its fair share and no more, and the operator bans a player or changes a limit
// by editing the settings file, without a restart. Figures are printed; bounds asserted are the
// limits themselves with a margin for a loaded machine.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <thread>

#include "integration/test_support.h"

namespace kavo_test {
namespace {

constexpr auto kMargin = 1500ms;  // a loaded machine

// Bytes the client's system has not yet had acknowledged by the server's system.
int UnsentBytes(TestClient& client) {
  int held = 0;
  return ::ioctl(client.fd(), SIOCOUTQ, &held) == 0 ? held : 0;
}

// A tunnelled frame to every other client.
Bytes Broadcast(std::size_t length, std::uint8_t from) {
  Bytes payload(length, 'x');
  for (int i = 0; i < 6; ++i) payload[static_cast<std::size_t>(i)] = 0xFF;
  const std::uint8_t source[6] = {0x02, 0, 0, 0, 0x22, from};
  for (int i = 0; i < 6; ++i) payload[static_cast<std::size_t>(6 + i)] = source[i];
  return payload;
}

// Reads whatever comes, `bytesPerTurn` every `pause`, until told to stop; counts what it took.
struct SlowReader {
  SlowReader(TestClient& reading, std::size_t perTurn, Millis between)
      : client(reading), bytesPerTurn(perTurn), pause(between) {}
  TestClient& client;
  std::size_t bytesPerTurn;
  Millis pause;
  std::atomic<bool> stop{false};
  std::atomic<long long> frames{0};
  std::thread thread;

  void Start() {
    thread = std::thread([this] {
      while (!stop) {
        for (std::size_t taken = 0; taken < bytesPerTurn && !stop;) {
          const auto frame = client.ReceiveFrame(50ms);
          if (!frame.has_value()) break;
          ++frames;
          taken += frame->payload.size() + 16;
        }
        std::this_thread::sleep_for(pause);
      }
    });
  }
  ~SlowReader() {
    stop = true;
    if (thread.joinable()) thread.join();
  }
};

// A client that reads nothing while another floods the room is closed within StallTimeout and
// one keepalive period of its queue filling, although the system's send buffer keeps taking
// bytes for it; two slow readers that take a little all the time keep their sessions.
TEST(UnattendedRoom, ClientThatTakesNothingIsClosedInAFloodedRoom) {
  constexpr int kStall = 4;
  LoopbackServer server;
  ASSERT_TRUE(
      StartLoopbackServer(server, "[Limits]\nStallTimeout=" + std::to_string(kStall) + "\n"));
  TestClient stuck, slowA, slowB, flooder;
  stuck.SetReceiveBuffer(4096);
  slowA.SetReceiveBuffer(4096);
  slowB.SetReceiveBuffer(4096);
  ASSERT_EQ(ConnectSession(server, stuck), 0);
  ASSERT_EQ(ConnectSession(server, slowA), 1);
  ASSERT_EQ(ConnectSession(server, slowB), 2);
  ASSERT_EQ(ConnectSession(server, flooder), 3);
  SlowReader readerA{slowA, 8192, 200ms};
  SlowReader readerB{slowB, 8192, 200ms};
  readerA.Start();
  readerB.Start();

  // Broadcasts of 4000 bytes as fast as the server takes them, for twice the limit and more.
  // The stuck client's queue is full once a copy for it is refused.
  const Bytes payload = Broadcast(4000, 3);
  const auto start = Clock::now();
  const std::string fullLine = text::ForwardFailedLine(3, 0, 4000);
  const std::string closeLine =
      "0:送信停滞切断しました(StallTimeout " + std::to_string(kStall) + "秒)";
  std::optional<Clock::time_point> full;
  std::optional<std::size_t> closed;
  while (Clock::now() - start < Millis(kStall * 1000 * 2 + 4000) && !closed.has_value()) {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(flooder.Send('T', 0, payload));
    if (!full.has_value() && server->WaitForLine(Equals(fullLine), 0ms).has_value()) {
      full = Clock::now();
    }
    closed = server->WaitForLineIndex(Equals(closeLine), 0ms);
  }
  ASSERT_TRUE(full.has_value()) << "the stuck client's queue never filled";
  const long long closedAfter = MillisSince(*full);
  Figure("stuck_closed_after_full_ms", closedAfter);
  ASSERT_TRUE(closed.has_value()) << "the client that takes nothing kept its session";
  // Under an emulator (Wine) the system does not tell what a client acknowledged; the server
  // then counts what its socket took, and closes only once the socket's buffer stops growing.
  const char* launcher = std::getenv("KAVO_TEST_LAUNCHER");
  if (launcher == nullptr || *launcher == '\0') {
    EXPECT_LE(closedAfter, kStall * 1000 + 3000 + kMargin.count());
  } else {
    ReportNotMeasured("the close within StallTimeout + 3 s (no acknowledgements to read here)");
  }
  EXPECT_TRUE(stuck.WaitForClose(2000ms));
  readerA.stop = true;
  readerB.stop = true;
  readerA.thread.join();
  readerB.thread.join();
  Figure("slow_reader_frames", readerA.frames + readerB.frames);
  EXPECT_FALSE(server->WaitForLine(Contains(":送信停滞切断しました"), 0ms, Stream::Out, *closed + 1)
                   .has_value())
      << "a slow reader was closed\n"
      << server->DescribeOutput();
  // What waits for them is read, and they are served.
  for (TestClient* slow : {&slowA, &slowB}) {
    while (slow->ReceiveFrame(300ms).has_value()) {
    }
    EXPECT_TRUE(PingRoundTrip(*slow, "still here"));
  }
}

// A client writes a burst larger than the server's receive ring in one write and closes once
// its system has handed every byte over (the server's system holds them): the copies relayed
// back to it fail, and yet every frame reaches the watcher. (A client whose own system still
// holds unsent bytes when it closes with unread data loses them itself: its close is a reset.)
TEST(UnattendedRoom, BurstThenCloseLosesNothing) {
  constexpr int kRounds = 20;
  constexpr int kFrames = 5000;
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server));
  TestClient watcher;
  ASSERT_EQ(ConnectSession(server, watcher), 0);
  long long lost = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TestClient sender;
    ASSERT_TRUE(sender.Connect(server.port));
    Bytes burst;
    for (int i = 0; i < kFrames; ++i) {
      const Bytes frame =
          sender.NextFrame('U', 0, Bytes(14, static_cast<std::uint8_t>('a' + i % 26)));
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(sender.SendRaw(burst));
    for (int i = 0; i < 200 && UnsentBytes(sender) > 0; ++i) std::this_thread::sleep_for(10ms);
    sender.Close();
    int received = 0;
    while (received < kFrames) {
      const auto frame = watcher.ReceiveFrame(3000ms);
      if (!frame.has_value()) break;
      if (frame->command == 'u') ++received;
    }
    lost += kFrames - received;
    EXPECT_EQ(received, kFrames) << server->DescribeOutput();
  }
  Figure("burst_frames_lost", lost);
  EXPECT_EQ(watcher.sequenceErrors(), 0);
}

// A client that writes as fast as it can is read at its share (plus about a second of burst)
// and loses nothing; everyone else is served meanwhile.
TEST(UnattendedRoom, FlooderIsHeldToItsShareAndLosesNothing) {
  constexpr long long kRate = 1000000;
  constexpr auto kFlood = 4000ms;
  LoopbackServer server;
  ASSERT_TRUE(
      StartLoopbackServer(server, "[Limits]\nMaxBytesPerSecond=" + std::to_string(kRate) + "\n"));
  EXPECT_TRUE(server
                  ->WaitForLine(Equals("Limits: IdleTimeout=0 StallTimeout=0 "
                                       "MaxSessionsPerAddress=0 MaxBytesPerSecond=1000000"),
                                0ms)
                  .has_value())
      << server->DescribeOutput();
  TestClient flooder, watcher, player;
  ASSERT_EQ(ConnectSession(server, flooder), 0);
  ASSERT_EQ(ConnectSession(server, watcher), 1);
  ASSERT_EQ(ConnectSession(server, player), 2);
  // The watcher's station, so that the flood goes to it alone.
  const Bytes watcherStation = {0x02, 0, 0, 0, 0x33, 0x01};
  ASSERT_TRUE(watcher.Send('T', 0, Concat({Bytes(6, 0xFF), watcherStation})));
  ASSERT_TRUE(flooder.ReceiveFrame(2000ms).has_value());
  ASSERT_TRUE(player.ReceiveFrame(2000ms).has_value());

  std::atomic<long long> received{0};
  std::atomic<long long> receivedBytes{0};
  std::atomic<bool> stopWatching{false};
  std::thread watching([&] {
    while (!stopWatching) {
      const auto frame = watcher.ReceiveFrame(100ms);
      if (frame.has_value() && frame->command == 't') {
        ++received;
        receivedBytes += static_cast<long long>(frame->payload.size());
      }
    }
  });
  std::atomic<long long> sent{0};
  std::atomic<bool> stopFlooding{false};
  const Bytes payload =
      Concat({watcherStation, Bytes{0x02, 0, 0, 0, 0x33, 0x02}, Bytes(3988, 'f')});
  std::thread flooding([&] {
    while (!stopFlooding && flooder.Send('T', 0, payload)) ++sent;
  });
  const auto start = Clock::now();
  int pings = 0;
  int slowPings = 0;
  while (Clock::now() - start < kFlood) {
    const auto asked = Clock::now();
    EXPECT_TRUE(PingRoundTrip(player, "meanwhile", 1000ms)) << "a player was not served";
    if (Clock::now() - asked > 1000ms) ++slowPings;
    ++pings;
    std::this_thread::sleep_for(200ms);
  }
  const long long relayedInFlood = receivedBytes.load();
  const long long floodMs = MillisSince(start);
  stopFlooding = true;
  // The blocked write ends when the server takes it.
  flooding.join();
  Figure("flood_relayed_bytes", relayedInFlood);
  Figure("flood_ms", floodMs);
  Figure("player_pings", pings);
  EXPECT_EQ(slowPings, 0);
  // A second of burst, the rate for the time the flood ran, and a frame's slack.
  EXPECT_LE(relayedInFlood, kRate + kRate * floodMs / 1000 + 8192);
  EXPECT_GE(relayedInFlood, kRate * floodMs / 1000 / 2) << "the flooder was held back too much";
  // Everything it sent still arrives, at its share.
  const long long total = sent.load();
  const auto drainStart = Clock::now();
  while (received < total && Clock::now() - drainStart < 20s) std::this_thread::sleep_for(50ms);
  stopWatching = true;
  watching.join();
  Figure("flood_frames_sent", total);
  EXPECT_EQ(received.load(), total) << "frames were lost";
  EXPECT_TRUE(server->WaitForLine(Equals("0:受信を抑えています(MaxBytesPerSecond 1000000)"), 0ms)
                  .has_value())
      << server->DescribeOutput();
}

// An operator bans a player by adding its address to Deny: its session is closed within the
// next look at the file, and it cannot come back until the address is taken out again. A
// value that cannot be read on a re-read keeps the old one and says so.
TEST(UnattendedRoom, EditingTheSettingsBansAPlayerAndChangesLimitsWithoutARestart) {
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server, "[Limits]\nIdleTimeout=100\n"));
  TestClient banned, other;
  const int bannedSession = ConnectFrom(server, banned, "127.0.0.5");
  ASSERT_GE(bannedSession, 0);
  ASSERT_GE(ConnectFrom(server, other, "127.0.0.6"), 0);

  std::size_t from = server->LineCount();
  const auto edited = Clock::now();
  ASSERT_TRUE(RewriteSettings(server, "[Limits]\nIdleTimeout=100\n[Access]\nDeny=127.0.0.5\n"));
  ASSERT_TRUE(
      server
          ->WaitForLine(Equals(std::to_string(bannedSession) + ":接続拒否により切断しました(Deny)"),
                        7000ms, Stream::Out, from)
          .has_value())
      << server->DescribeOutput();
  Figure("ban_took_ms", MillisSince(edited));
  EXPECT_TRUE(banned.WaitForClose(2000ms));
  EXPECT_TRUE(
      server->WaitForLine(Equals("Settings reloaded: Deny - -> 127.0.0.5"), 0ms, Stream::Out, from)
          .has_value())
      << server->DescribeOutput();
  EXPECT_TRUE(PingRoundTrip(other, "not banned"));

  // Back again: refused at once, one line for the address.
  from = server->LineCount();
  TestClient again;
  again.SetLocalAddress("127.0.0.5");
  ASSERT_TRUE(again.Connect(server.port));
  EXPECT_TRUE(again.WaitForClose(3000ms));
  EXPECT_TRUE(
      server->WaitForLine(Equals("127.0.0.5:接続拒否しました(Deny) 1件"), 3000ms, Stream::Out, from)
          .has_value())
      << server->DescribeOutput();

  // A bad value keeps the one in force; taking the address out lets it back in.
  from = server->LineCount();
  ASSERT_TRUE(RewriteSettings(server, "[Limits]\nIdleTimeout=soon\n[Access]\nDeny=\n"));
  EXPECT_TRUE(server
                  ->WaitForLine(Equals("Settings: IdleTimeout=soon ignored (a whole number "
                                       "from 0 to 1000000 expected): 100 kept"),
                                7000ms, Stream::Out, from)
                  .has_value())
      << server->DescribeOutput();
  EXPECT_TRUE(
      server
          ->WaitForLine(Equals("Settings reloaded: Deny 127.0.0.5 -> -"), 7000ms, Stream::Out, from)
          .has_value())
      << server->DescribeOutput();
  TestClient welcome;
  EXPECT_GE(ConnectFrom(server, welcome, "127.0.0.5"), 0);
  EXPECT_TRUE(PingRoundTrip(welcome, "back in"));
}

// A banned client is cut off at its kick line: of the chat it keeps flooding, nothing but the
// frame being relayed at that moment reaches the room after the line, with or without a byte
// limit (the console has one writer, so a chat line after the kick is a frame relayed after it).
TEST(UnattendedRoom, ABannedClientIsNotHeardAfterItsKick) {
  for (const std::string& limits :
       {std::string(), std::string("[Limits]\nMaxBytesPerSecond=1000000\n")}) {
    SCOPED_TRACE(limits.empty() ? "no byte limit" : "MaxBytesPerSecond=1000000");
    LoopbackServer server;
    ASSERT_TRUE(StartLoopbackServer(server, limits + "[Access]\nDeny=\n"));
    TestClient banned, other;
    const int session = ConnectFrom(server, banned, "127.0.0.5");
    ASSERT_GE(session, 0);
    ASSERT_GE(ConnectFrom(server, other, "127.0.0.6"), 0);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
      for (int i = 0; !stop.load() && banned.Send('C', 0, "flood " + std::to_string(i)); ++i) {
      }
    });
    std::this_thread::sleep_for(500ms);
    const std::size_t from = server->LineCount();
    const bool rewritten = RewriteSettings(server, limits + "[Access]\nDeny=127.0.0.5\n");
    const std::string kick = std::to_string(session) + ":接続拒否により切断しました(Deny)";
    const auto kicked = rewritten
                            ? server->WaitForLineIndex(Equals(kick), 7000ms, Stream::Out, from)
                            : std::nullopt;
    const bool closed = kicked.has_value() && banned.WaitForClose(3000ms);
    // The flood ends before any check can leave the test, so no thread outlives it.
    stop.store(true);
    flood.join();
    ASSERT_TRUE(rewritten);
    ASSERT_TRUE(kicked.has_value()) << server->DescribeOutput();
    EXPECT_TRUE(closed);
    std::this_thread::sleep_for(500ms);  // whatever was to follow has been printed
    const std::string chat = std::to_string(session) + ": flood ";
    int after = 0;
    const auto lines = server->Lines();
    for (std::size_t i = *kicked + 1; i < lines.size(); ++i) {
      if (lines[i].rfind(chat, 0) == 0) ++after;
    }
    Figure("chat_lines_after_the_kick", after);
    EXPECT_LE(after, 1) << "frames of a banned client were relayed after its kick";
  }
}

}  // namespace
}  // namespace kavo_test
