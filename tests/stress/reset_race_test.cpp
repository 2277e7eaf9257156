// Clients that arrive and reset at once, while another client broadcasts into the room, the
// settings file is rewritten and re-read on SIGHUP, and the status service is read without
// pause. A session opened in that storm may be closed by a relaying thread before its own
// workers have started; its slot must not come free before they have ended, and nothing of a
// slot's old connection may touch its next one. Under ThreadSanitizer the server reports
// nothing; afterwards every slot is free again and the server runs the threads it ran when
// idle.
#include <signal.h>

#include <atomic>
#include <random>
#include <thread>

#include "integration/status_support.h"
#include "stress/stress_support.h"

namespace kavo_test::stress {
namespace {

constexpr int kAddresses = 40;

std::string MoreSettings(std::uint16_t statusPort, int rate) {
  return "[Status]\nServer=127.0.0.1\nPort=" + std::to_string(statusPort) +
         "\n[Limits]\nMaxBytesPerSecond=" + std::to_string(rate) + "\n";
}

// Connects from `address`, sends one frame and resets at once, again and again until `stop`.
// Each time it waits until the server has taken the connection (its client line is out)
// before the next: connections that reset while they wait would pile up in the listen queue,
// fill every slot at once when they are taken, and leave the accept loop in its slow look for
// a free one.
void Arrive(LoopbackServer& server, const std::string& address, const std::atomic<bool>& stop,
            std::atomic<long>& arrivals) {
  while (!stop.load()) {
    TestClient client;
    client.SetLocalAddress(address);
    const std::size_t from = server->LineCount();
    if (!client.Connect(server.port, 1000ms)) continue;
    client.Send('C', 0, "hello from " + address);
    client.Reset();
    arrivals.fetch_add(1);
    server->WaitForLine(Equals(text::ClientLine(client.localPort(), address)), 10000ms, Stream::Out,
                        from);
  }
}

TEST(ResetRace, ClientsThatResetAtOnceLeaveEverySlotFreeAndNoThreadBehind) {
  LoopbackServer server;
  std::uint16_t statusPort = 0;
  ASSERT_TRUE(StartStatusServer(server, &statusPort, "\n[Limits]\nMaxBytesPerSecond=2000000\n"));
  if (!ProcFiguresAvailable(*server)) GTEST_SKIP() << "the server's /proc figures are not there";
  const int idleThreads = ServedIdleThreads(server);
  ASSERT_GT(idleThreads, 0) << "the server did not come back to idle after one client";

  TestClient broadcaster;
  ASSERT_GE(ConnectSession(server, broadcaster), 0);

  std::atomic<bool> stop{false};
  std::atomic<long> arrivals{0};
  std::atomic<long> broadcasts{0};
  std::atomic<long> readings{0};
  std::atomic<long> reloads{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kAddresses; ++i) {
    threads.emplace_back(Arrive, std::ref(server), "127.0.3." + std::to_string(10 + i),
                         std::cref(stop), std::ref(arrivals));
  }
  // 200 broadcasts a second, and the broadcaster reads what comes back to it.
  threads.emplace_back([&] {
    while (!stop.load()) {
      broadcaster.Send('U', 0, "to everyone");
      broadcasts.fetch_add(1);
      while (broadcaster.ReceiveFrame(0ms).has_value()) {
      }
      std::this_thread::sleep_for(5ms);
    }
  });
  threads.emplace_back([&] {
    while (!stop.load()) {
      HttpGet(statusPort, readings.load() % 2 == 0 ? "/status.json" : "/metrics");
      readings.fetch_add(1);
    }
  });
  threads.emplace_back([&] {
    std::mt19937 random(7);
    int rate = 2000000;
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 450));
      rate = rate == 2000000 ? 3000000 : 2000000;
      RewriteSettings(server, MoreSettings(statusPort, rate));
      ::kill(server->pid(), SIGHUP);
      reloads.fetch_add(1);
    }
  });
  std::this_thread::sleep_for(Scaled(40000ms, 10000ms));
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(Disconnect(broadcaster));

  Figures figures("ResetRace");
  figures.Add("arrivals", arrivals.load());
  figures.Add("broadcasts", broadcasts.load());
  figures.Add("status_readings", readings.load());
  figures.Add("reloads", reloads.load());
  figures.Add("build", BuildKind());
  figures.Publish();
  EXPECT_GT(arrivals.load(), 100);
  ASSERT_TRUE(server->Running()) << server->DescribeOutput();

  // Every session gone (the status service shows none) and every thread of theirs ended.
  std::optional<long long> sessions;
  for (int i = 0; i < 200; ++i) {
    const HttpResult status = HttpGet(statusPort, "/status.json");
    sessions = JsonNumber(status.body, kServerObject, "sessions");
    if (sessions == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(sessions, 0) << "a session outlived its client";
  EXPECT_TRUE(WaitForThreadsAtMost(*server, idleThreads, 10000ms));
  EXPECT_EQ(ReadProcessFigures(server->pid()).threads, idleThreads);
  // The room still serves.
  TestClient after;
  ASSERT_GE(ConnectSession(server, after), 0);
  EXPECT_TRUE(PingRoundTrip(after, "after the storm"));
}

}  // namespace
}  // namespace kavo_test::stress
