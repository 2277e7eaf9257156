// A room kept across processes whose state makes the next process crash again (the service
// manager stand-in hands the store on, as systemd does after a crash): a connection whose frame
// crashes the server is closed after two crashes in a row while the others play on; a server
// that crashes right after every resume gives up the room after five tries and serves anew;
// frames received but not yet relayed when the server crashed are relayed at resume.
#include <signal.h>

#include <memory>
#include <string>

#include "integration/service_manager.h"
#include "integration/test_support.h"

namespace kavo_test {
namespace {

constexpr int kSigAbrtExit = 128 + SIGABRT;

class CrashLoop : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KAVO_TEST_LAUNCHER") != nullptr) {
      GTEST_SKIP() << "a service manager keeps rooms on Linux only";
    }
    ASSERT_TRUE(manager_.ok());
    port_ = PickFreePort();
    ASSERT_NE(port_, 0);
  }

  // A server started by the manager with whatever its store holds; returned once it is ready
  // or has ended (a crash before it was ready).
  std::unique_ptr<ServerProcess> Start(const std::string& debug) {
    auto process = std::make_unique<ServerProcess>();
    EXPECT_TRUE(process->Start(
        SettingsText("127.0.0.1", std::to_string(port_)) + "[Debug]\n" + debug + "\n",
        manager_.StartFor()))
        << process->error();
    EXPECT_TRUE(
        manager_.WaitUntil([&] { return manager_.Ready() || !process->Running(); }, 10000ms))
        << process->DescribeOutput();
    return process;
  }

  int Connect(ServerProcess& process, TestClient& client) {
    const std::size_t from = process.LineCount();
    if (!client.Connect(port_)) return -1;
    return WaitForSessionOf(process, client.localPort(), 5000ms, from);
  }

  FakeServiceManager manager_;
  std::uint16_t port_ = 0;
};

// The other client's frames still go round, numbered on.
testing::AssertionResult PlaysOn(TestClient& client, const std::string& text) {
  if (!client.Send('U', 0, text)) return testing::AssertionFailure() << "cannot send " << text;
  const auto frame = client.ReceiveFrame(3000ms);
  if (!frame.has_value() || frame->command != 'u' || frame->PayloadText() != text) {
    return testing::AssertionFailure()
           << "expected 'u' " << text << ", got "
           << (frame.has_value() ? frame->Describe() : std::string("nothing"));
  }
  return testing::AssertionSuccess();
}

TEST_F(CrashLoop, CrashingFrameClosesItsConnectionAfterTwoCrashesAndTheOthersPlayOn) {
  auto server = Start("CrashOnChat=boom");
  TestClient culprit, player;
  ASSERT_EQ(Connect(*server, culprit), 0);
  ASSERT_EQ(Connect(*server, player), 1);
  ASSERT_TRUE(PlaysOn(player, "before"));
  int crashes = 0;
  // The culprit sends its crashing chat again after every resume, as a client that does not
  // know better would; each try is bounded, and so is their number.
  for (int tries = 0; tries < 4 && !culprit.WaitForClose(0ms); ++tries) {
    ASSERT_TRUE(culprit.Send('C', 0, "boom"));
    ASSERT_EQ(server->WaitForExit(10000ms), kSigAbrtExit) << server->DescribeOutput();
    ++crashes;
    server = Start("CrashOnChat=boom");
    ASSERT_TRUE(server->Running()) << server->DescribeOutput();
    EXPECT_TRUE(server->WaitForLine(
        Equals("Resume: the process before this one crashed (signal 6) while serving s00c1"),
        5000ms))
        << server->DescribeOutput();
    ASSERT_TRUE(PlaysOn(player, "after crash " + std::to_string(crashes)));
    // The resume's last line: every line about what it closed came before it.
    ASSERT_TRUE(server->WaitForLine(Contains(" taken over in "), 5000ms))
        << server->DescribeOutput();
    if (server->WaitForLine(
            Equals("Resume: s00c1 closed: it was being served at 2 crashes in a row"), 0ms)) {
      break;
    }
  }
  EXPECT_EQ(crashes, 2);
  EXPECT_TRUE(culprit.WaitForClose(2000ms)) << server->DescribeOutput();
  EXPECT_TRUE(server->WaitForLine(StartsWith("Resume: 1 session taken over in"), 5000ms))
      << server->DescribeOutput();
  ASSERT_TRUE(PlaysOn(player, "last"));
  EXPECT_EQ(player.sequenceErrors(), 0);
  EXPECT_FALSE(player.peerClosed());
}

TEST_F(CrashLoop, CrashAfterEveryResumeEndsInAnEmptyRoomThatServes) {
  auto server = Start("CrashAfterResume=1");
  TestClient a, b;
  ASSERT_EQ(Connect(*server, a), 0);
  ASSERT_EQ(Connect(*server, b), 1);
  ::kill(server->pid(), SIGKILL);
  ASSERT_TRUE(server->WaitForExit(10000ms).has_value());
  int crashes = 0;
  for (int tries = 0; tries < 8; ++tries) {
    server = Start("CrashAfterResume=1");
    if (server->Running()) break;
    ASSERT_EQ(server->WaitForExit(0ms), kSigAbrtExit) << server->DescribeOutput();
    EXPECT_TRUE(
        server->WaitForLine(StartsWith("Debug: CrashAfterResume=1: the server aborts"), 5000ms))
        << server->DescribeOutput();
    ++crashes;
  }
  ASSERT_TRUE(server->Running()) << server->DescribeOutput();
  EXPECT_GE(crashes, 1);
  EXPECT_LE(crashes, 5);
  EXPECT_TRUE(server->WaitForLine(
      Equals("Resume: the room starts empty: 5 processes in a row ended soon after they started, "
             "with nothing received or relayed; 2 connections closed"),
      5000ms))
      << server->DescribeOutput();
  EXPECT_TRUE(a.WaitForClose(2000ms));
  EXPECT_TRUE(b.WaitForClose(2000ms));
  TestClient fresh;
  ASSERT_EQ(Connect(*server, fresh), 0);
  EXPECT_TRUE(PingRoundTrip(fresh, "served"));
}

// An operator's kills, SIGKILL and SIGABRT alike, with the room relaying between them: more
// of them than a crash loop takes, and every player stays; none is blamed for a crash.
TEST_F(CrashLoop, KillsWhileTheRoomRelaysKeepEveryPlayer) {
  auto server = Start("CrashAfterResume=0");
  TestClient a, b;
  ASSERT_EQ(Connect(*server, a), 0);
  ASSERT_EQ(Connect(*server, b), 1);
  // Each sends, and both get it.
  const auto bothPlay = [&](const std::string& text) {
    for (TestClient* sender : {&a, &b}) {
      if (!sender->Send('U', 0, text)) return false;
      for (TestClient* client : {&a, &b}) {
        const auto frame = client->ReceiveFrame(3000ms);
        if (!frame.has_value() || frame->PayloadText() != text) return false;
      }
    }
    return true;
  };
  for (int kill = 1; kill <= 6; ++kill) {
    ASSERT_TRUE(bothPlay("before kill " + std::to_string(kill)));
    ::kill(server->pid(), kill % 2 == 0 ? SIGABRT : SIGKILL);
    ASSERT_TRUE(server->WaitForExit(10000ms).has_value());
    server = Start("CrashAfterResume=0");
    ASSERT_TRUE(server->Running()) << server->DescribeOutput();
    EXPECT_TRUE(server->WaitForLine(StartsWith("Resume: 2 sessions taken over in"), 5000ms))
        << server->DescribeOutput();
    EXPECT_FALSE(server->WaitForLine(Contains("crashed"), 0ms)) << server->DescribeOutput();
  }
  EXPECT_TRUE(bothPlay("at the end"));
  for (TestClient* client : {&a, &b}) {
    EXPECT_EQ(client->sequenceErrors(), 0);
    EXPECT_FALSE(client->peerClosed());
  }
}

// A frame that came in the same receive as the crashing one was in the ring, not yet relayed,
// when the server crashed: the next process relays it without its client sending again.
TEST_F(CrashLoop, FramesReceivedBeforeACrashAreRelayedAtResume) {
  auto server = Start("CrashOnChat=boom");
  TestClient sender, other;
  ASSERT_EQ(Connect(*server, sender), 0);
  ASSERT_EQ(Connect(*server, other), 1);
  Bytes both = sender.NextFrame('C', 0, ToBytes("boom"));
  const Bytes after = sender.NextFrame('U', 0, ToBytes("after the crash"));
  both.insert(both.end(), after.begin(), after.end());
  ASSERT_TRUE(sender.SendRaw(both));
  ASSERT_EQ(server->WaitForExit(10000ms), kSigAbrtExit) << server->DescribeOutput();
  server = Start("CrashOnChat=boom");
  ASSERT_TRUE(server->Running()) << server->DescribeOutput();
  for (TestClient* client : {&other, &sender}) {
    const auto frame = client->ReceiveFrame(2000ms);
    ASSERT_TRUE(frame.has_value()) << server->DescribeOutput();
    EXPECT_EQ(frame->command, 'u');
    EXPECT_EQ(frame->PayloadText(), "after the crash");
    EXPECT_EQ(client->sequenceErrors(), 0);
  }
}

}  // namespace
}  // namespace kavo_test
