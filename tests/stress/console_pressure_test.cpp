// The console and the end of a connection under pressure: senders that close right after
// sending, a flood of chat lines against a fast, a slow and a stuck console, a flood of frames
// for a client that does not read, and an accept loop whose process has run out of descriptors.
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "stress/stress_support.h"

namespace kavo_test::stress {
namespace {

// User plus system CPU time of a process, in clock ticks; -1 when /proc cannot tell.
long CpuTicks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t end = text.rfind(')');
  if (end == std::string::npos) return -1;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

int CountLines(ServerProcess& server, std::size_t from, const std::string& prefix) {
  int count = 0;
  const std::vector<std::string> lines = server.Lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) ++count;
  }
  return count;
}

TEST(ConsolePressure, SendersThatCloseRightAfterSendingLoseNothing) {
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server));
  TestClient observer;
  ASSERT_EQ(ConnectSession(server, observer), 0);
  const int baseline = ServerThreadCount(*server);
  const int rounds = ScaledCount(20, 5);
  long long sent = 0, lost = 0;
  for (int burst : {5, 200}) {
    for (int round = 0; round < rounds; ++round) {
      TestClient sender;
      const int session = ConnectSession(server, sender);
      ASSERT_GE(session, 1);
      Bytes bytes;
      for (int i = 0; i < burst; ++i) {
        const char command = i % 2 == 0 ? 'C' : 'U';
        const Bytes frame = sender.NextFrame(command, 0, ToBytes(Body({session, round, i}, 40)));
        bytes.insert(bytes.end(), frame.begin(), frame.end());
      }
      ASSERT_TRUE(sender.SendRaw(bytes));
      sender.Close();
      int received = 0;
      while (received < burst) {
        const auto frame = observer.ReceiveFrame(3000ms);
        if (!frame.has_value()) break;
        const auto tag = ParseBody(frame->payload.data(), frame->payload.size());
        if (tag.has_value() && tag->counter == received && tag->connection == round) ++received;
      }
      sent += burst;
      lost += burst - received;
      ASSERT_TRUE(WaitForThreadsAtMost(*server, baseline));  // the sender's slot is free again
    }
  }
  EXPECT_EQ(lost, 0);
  Figures figures("SendersThatClose");
  figures.Add("frames_sent_before_close", sent);
  figures.Add("frames_lost", lost);
  figures.Publish();
}

// One client sends chats as fast as it can (each prints a console line); another counts them.
// The pace must not depend on how fast the console is read.
TEST(ConsolePressure, ChatFloodKeepsItsPaceWhateverTheConsole) {
  struct Mode {
    const char* name;
    long rate;
  };
  const Mode modes[] = {{"fast", -1}, {"256KBps", 256 * 1024}, {"unread", 0}};
  const int chats = ScaledCount(20000, 2000);
  Figures figures("ChatFlood");
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    LoopbackServer server;
    ASSERT_TRUE(StartLoopbackServer(server));
    TestClient sender, reader;
    ASSERT_EQ(ConnectSession(server, sender), 0);
    ASSERT_EQ(ConnectSession(server, reader), 1);
    server->SetOutputReadRate(mode.rate);
    const std::size_t fromBytes = server->OutputBytes();

    std::atomic<int> echoes{0};
    std::thread drain([&] {  // the sender takes its own copies, as a client does
      while (echoes < chats && sender.ReceiveFrame(5000ms).has_value()) ++echoes;
    });
    const auto start = Clock::now();
    std::thread send([&] {
      for (int i = 0; i < chats; i += 100) {
        Bytes bytes;
        for (int k = i; k < i + 100 && k < chats; ++k) {
          const Bytes frame = sender.NextFrame('C', 0, ToBytes(Body({0, 0, k}, 100)));
          bytes.insert(bytes.end(), frame.begin(), frame.end());
        }
        if (!sender.SendRaw(bytes)) return;
      }
    });
    int received = 0;
    while (received < chats) {
      const auto frame = reader.ReceiveFrame(10000ms);
      if (!frame.has_value()) break;
      ++received;
    }
    const auto elapsed = std::chrono::duration_cast<Millis>(Clock::now() - start).count();
    // A server that stopped relaying must not hold the sending thread for ever.
    if (received < chats) sender.ShutdownSend();
    send.join();
    drain.join();
    EXPECT_EQ(received, chats) << "chats relayed";
    const std::size_t duringFlood = server->OutputBytes() - fromBytes;
    // The console catches up once it is read again, and says how much it had to drop.
    server->SetOutputReadRate(-1);
    long long dropped = 0;
    if (server->WaitForLine(Contains("行を省略しました"), 3000ms).has_value()) {
      for (const std::string& line : server->Lines()) {
        long long count = 0;
        if (std::sscanf(line.c_str(), "コンソール出力が追いつかず %lld", &count) == 1) {
          dropped += count;
        }
      }
    }
    const std::string key = mode.name;
    figures.Add(key + "_ms", static_cast<long long>(elapsed));
    figures.Add(key + "_console_bytes_during_flood", duringFlood);
    figures.Add(key + "_lines_dropped", dropped);
  }
  figures.Add("chats", chats);
  figures.Publish();
}

TEST(ConsolePressure, FloodForAClientThatDoesNotReadWritesLittleLog) {
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server));
  TestClient sender, stuck;
  stuck.SetReceiveBuffer(4096);
  ASSERT_EQ(ConnectSession(server, sender), 0);
  ASSERT_EQ(ConnectSession(server, stuck), 1);
  const Mac stuckStation = StationOf(1, 0);
  ASSERT_TRUE(stuck.Send('T', 0, TunnelPayload(kBroadcastMac, stuckStation, "learn")));
  ASSERT_TRUE(sender.ReceiveFrame(3000ms).has_value());

  const std::size_t from = server->LineCount();
  const std::size_t fromBytes = server->OutputBytes();
  const long long floodBytes = 4800LL * 1000;
  const Bytes payload = TunnelPayload(stuckStation, StationOf(0, 0), std::string(988, 'f'));
  long long flooded = 0;
  while (flooded < floodBytes) {
    Bytes bytes;
    for (int i = 0; i < 100; ++i) {
      const Bytes frame = sender.NextFrame('T', 0, payload);
      bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(sender.SendRaw(bytes));
    flooded += static_cast<long long>(bytes.size());
  }
  EXPECT_TRUE(PingRoundTrip(sender, "after the flood"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the last second's summary
  const std::size_t logBytes = server->OutputBytes() - fromBytes;
  const int failureLines = CountLines(*server, from, "0 → 1 に転送失敗");
  EXPECT_GE(failureLines, 1);
  // One exact line, then at most one summary a second (the flood takes a few seconds).
  EXPECT_LE(failureLines, 20) << server->DescribeOutput();

  Figures figures("RefusalFlood");
  figures.Add("flooded_bytes", flooded);
  figures.Add("log_bytes", logBytes);
  figures.Add(
      "log_bytes_per_flooded_MB",
      static_cast<long long>(static_cast<double>(logBytes) * 1e6 / static_cast<double>(flooded)));
  figures.Add("forward_failure_lines", failureLines);
  figures.Publish();
}

TEST(ConsolePressure, AcceptLoopOutOfDescriptorsPausesAndFoldsItsLines) {
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server));
  if (!ProcFiguresAvailable(*server)) GTEST_SKIP() << "no /proc figures for this server";
  const rlimit limit{40, 40};
  if (::prlimit(server->pid(), RLIMIT_NOFILE, &limit, nullptr) != 0) {
    GTEST_SKIP() << "cannot limit the server's descriptors here";
  }
  // More clients than the server has descriptors for: the rest wait in the listen queue, and
  // every accept of one fails.
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(clients.back()->Connect(server.port));
  }
  ASSERT_TRUE(server->WaitForLine(StartsWith("accept() failed"), 5000ms).has_value())
      << server->DescribeOutput();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));

  const std::size_t from = server->LineCount();
  const std::size_t fromBytes = server->OutputBytes();
  const long ticksBefore = CpuTicks(server->pid());
  const auto window = std::chrono::milliseconds(3000);
  std::this_thread::sleep_for(window);
  const long ticks = CpuTicks(server->pid()) - ticksBefore;
  const std::size_t logBytes = server->OutputBytes() - fromBytes;
  const int acceptLines = CountLines(*server, from, "accept() failed");
  EXPECT_LE(acceptLines, 6) << "one summary a second at most";

  // Descriptors come back when clients leave, and the loop serves again.
  clients.clear();
  TestClient late;
  EXPECT_GE(ConnectSession(server, late, 10000ms), 0);

  const double seconds = std::chrono::duration<double>(window).count();
  Figures figures("DescriptorsExhausted");
  figures.Add("cpu_percent",
              static_cast<long long>(100.0 * static_cast<double>(ticks) /
                                     static_cast<double>(::sysconf(_SC_CLK_TCK)) / seconds));
  figures.Add("log_bytes_per_second",
              static_cast<long long>(static_cast<double>(logBytes) / seconds));
  figures.Add("accept_lines_in_window", acceptLines);
  figures.Publish();
}

}  // namespace
}  // namespace kavo_test::stress
