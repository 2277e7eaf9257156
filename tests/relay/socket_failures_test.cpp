// The lines and outcomes of socket calls that fail, reached by making the platform fail them,
// and a session's whole life with its two workers running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/relay.h"
#include "server/server.h"
#include "session/session.h"
#include "support/console_capture.h"
#include "support/fake_sessions.h"
#include "support/local_socket_pair.h"
#include "support/wire_frames.h"

namespace kavo {
namespace {

using kavo_test::ConsoleCapture;
using kavo_test::FakeSessionTable;
using kavo_test::LocalSocketPair;
using Lines = std::vector<std::string>;

// Disarms every injected failure, whatever the test left armed.
struct DisarmFailures {
  ~DisarmFailures() {
    for (int call = 0; call < static_cast<int>(platform::SocketCall::Count); ++call) {
      platform::FailSocketCallForTest(static_cast<platform::SocketCall>(call), 0, 0);
    }
  }
};

// Bounded well below the keepalive period: a worker that a close did not wake keeps the slot
// past it.
bool WaitUntilFree(const Session& session) {
  for (int i = 0; i < 150 && session.state.load() != SessionState::Free; ++i) {
    platform::SleepMs(10);
  }
  return session.state.load() == SessionState::Free;
}

TEST(SocketFailures, PumpsReportTheirFailuresAndMarkTheSessionFailed) {
  struct Case {
    platform::SocketCall call;
    int code;
    const char* line;
    int result;
  };
  const Case cases[] = {
      {platform::SocketCall::Receive, 10054, "4:受信時エラー切断しました(SOCKET_ERROR)", -1},
      {platform::SocketCall::Send, 10054, "4:送信時エラー切断しました(SOCKET_ERROR)", -1},
      {platform::SocketCall::Send, 0, "4:送信時エラー切断しました(送信バイト0)", -1},
  };
  for (const Case& c : cases) {
    DisarmFailures disarm;
    FakeSessionTable table;
    ConsoleCapture console;
    platform::SocketHandle peer;
    Session* session = table.OpenWithPeer(4, &peer);
    if (session == nullptr) GTEST_SKIP() << "no local socket pair here";
    const bool receiving = c.call == platform::SocketCall::Receive;
    if (!receiving) session->send.ring.AdvanceWrite(16);  // something to send
    platform::FailSocketCallForTest(c.call, c.code);
    const int result = receiving ? PumpReceive(*session) : DrainSend(*session);
    EXPECT_EQ(result, c.result) << c.line;
    EXPECT_EQ(console.OutLines(), Lines{c.line});
    EXPECT_EQ(session->state.load(), SessionState::Failed) << c.line;
    const SessionChannel& channel = receiving ? session->receive : session->send;
    EXPECT_EQ(channel.status.load(), IoStatus::Busy) << c.line;  // no call starts again
  }
}

TEST(SocketFailures, FailedAcceptPrintsItsLineAndGivesTheSlotBack) {
  DisarmFailures disarm;
  FakeSessionTable table;
  ConsoleCapture console;
  platform::FailSocketCallForTest(platform::SocketCall::Accept, 10054);
  AcceptNextClient(platform::kInvalidSocket);
  EXPECT_EQ(console.OutLines(),
            (Lines{"接続を待っています...", "accept() failed: Connection reset by peer (10054)"}));
  EXPECT_EQ(SessionTable[0].state.load(), SessionState::Free);
  EXPECT_EQ(FindFreeSession(), 0);
}

class RunningSession : public ::testing::Test {
 protected:
  // Starts the slot's workers on the session end of a local pair, as the accept loop would.
  // Where the pair is not TCP the socket option fails by itself; it is made to fail everywhere,
  // so that every system prints the same first line.
  Session* Start(int index) {
    if (!kavo_test::OpenLocalSocketPair(&pair_)) return nullptr;
    platform::FailSocketCallForTest(platform::SocketCall::SetNoDelay, 10042);
    Session& session = table_.Prepare(index);
    session.socket = pair_.server;
    StartSession(session);
    return &session;
  }

  void TearDown() override {
    if (pair_.peer != platform::kInvalidSocket) kavo_test::CloseLocalSocket(pair_.peer);
  }

  DisarmFailures disarm_;
  FakeSessionTable table_;
  ConsoleCapture console_;
  LocalSocketPair pair_;
};

TEST_F(RunningSession, RunsWithoutTheSocketOptionAndEndsWhenItsClientLeaves) {
  Session* session = Start(7);
  if (session == nullptr) GTEST_SKIP() << "no local socket pair here";
  EXPECT_EQ(console_.OutLines(), Lines{"TCP_NODELAY失敗"});

  const auto ping = kavo_test::MakeFrame('P', 9, 1, 0, kavo_test::ToBytes("hi"));
  ASSERT_TRUE(kavo_test::WriteFromPeer(pair_.peer, kavo_test::Encode(ping)));
  const auto answer = kavo_test::Decode(kavo_test::ReadFromPeer(pair_.peer, 18));
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0], kavo_test::MakeFrame('p', 9, 1, 1, kavo_test::ToBytes("hi")));

  kavo_test::CloseLocalSocket(pair_.peer);
  pair_.peer = platform::kInvalidSocket;
  EXPECT_TRUE(WaitUntilFree(*session));
  EXPECT_EQ(session->users.load(), 0);
}

TEST_F(RunningSession, UnreadableEventsEndTheSessionWithTheirLine) {
  platform::FailSocketCallForTest(platform::SocketCall::TakeEvents, 10022);
  Session* session = Start(2);
  if (session == nullptr) GTEST_SKIP() << "no local socket pair here";
  EXPECT_TRUE(WaitUntilFree(*session));
  EXPECT_EQ(console_.OutLines(), (Lines{"TCP_NODELAY失敗", "SOCKET_ERROR on RecvEvent"}));
  EXPECT_TRUE(kavo_test::PeerSeesEndOfStream(pair_.peer));
}

TEST_F(RunningSession, CloseFromAnotherThreadEndsBothWorkersAtOnce) {
  Session* session = Start(0);
  if (session == nullptr) GTEST_SKIP() << "no local socket pair here";
  // Both workers are waiting now: the network worker for socket events, the keepalive worker
  // for its period. A close from here must end both well before that period is over.
  platform::SleepMs(50);
  ASSERT_TRUE(EnterSession(*session));
  CloseSession(*session);
  LeaveSession(*session);
  EXPECT_TRUE(WaitUntilFree(*session));
  EXPECT_TRUE(kavo_test::PeerSeesEndOfStream(pair_.peer));
  EXPECT_EQ(console_.OutLines(), Lines{"TCP_NODELAY失敗"});
}

// Frames that arrived whole before a connection ended are relayed however it ended; only a
// sequence break stops the reading, at the break. Where the end comes before the worker could
// take them out, the frames already wait in the receive ring, as they do when the relay of an
// earlier frame ended the connection in the middle of a pass.
TEST(SessionEnd, FramesReceivedInFullBeforeTheEndAreStillRelayed) {
  enum class Cause { ClientClosed, ReceiveFailed, SendToItFailed, ClosedByAnotherThread };
  struct Case {
    const char* name;
    Cause cause;
    bool alreadyInRing;
    std::vector<std::int32_t> sequences;
    std::vector<std::string> relayed;
  };
  const std::vector<std::int32_t> inOrder = {1, 2, 3, 4, 5};
  const std::vector<std::string> all = {"m1", "m2", "m3", "m4", "m5"};
  const Case cases[] = {
      {"its client closed right after sending", Cause::ClientClosed, false, inOrder, all},
      {"a receive failed", Cause::ReceiveFailed, true, inOrder, all},
      {"the send of its own copy failed", Cause::SendToItFailed, false, inOrder, all},
      {"another thread closed it", Cause::ClosedByAnotherThread, true, inOrder, all},
      {"a sequence break, then its client closed",
       Cause::ClientClosed,
       false,
       {1, 2, 9, 10, 11},
       {"m1", "m2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisarmFailures disarm;
    FakeSessionTable table;
    ConsoleCapture console;
    platform::SocketHandle peer;
    Session* sender = table.OpenWithPeer(0, &peer);
    if (sender == nullptr) GTEST_SKIP() << "no local socket pair here";
    Session& observer = table.OpenQueueOnly(1);
    kavo_test::Bytes frames;
    for (std::size_t i = 0; i < c.sequences.size(); ++i) {
      const kavo_test::Bytes frame = kavo_test::Encode(kavo_test::MakeFrame(
          'C', 0, c.sequences[i], 0, kavo_test::ToBytes("m" + std::to_string(i + 1))));
      frames.insert(frames.end(), frame.begin(), frame.end());
    }
    if (c.alreadyInRing) {
      kavo_test::AppendToRing(sender->receive.ring, frames);
    } else {
      ASSERT_TRUE(kavo_test::WriteFromPeer(peer, frames));
    }
    ASSERT_TRUE(EnterSession(*sender));  // the network worker's own count
    switch (c.cause) {
      case Cause::ClientClosed:
        table.ClosePeer(peer);
        break;
      case Cause::ReceiveFailed:
        platform::FailSocketCallForTest(platform::SocketCall::Receive, 10054, 10);
        break;
      case Cause::SendToItFailed:
        platform::FailSocketCallForTest(platform::SocketCall::Send, 10054, 10);
        break;
      case Cause::ClosedByAnotherThread:
        CloseSession(*sender);
        break;
    }
    NetworkWorker(*sender);

    std::vector<std::string> texts;
    for (const kavo_test::WireFrame& frame : kavo_test::TakeQueuedFrames(observer.send.ring)) {
      EXPECT_EQ(frame.command, 'c');
      EXPECT_EQ(frame.source, 0);
      texts.emplace_back(frame.payload.begin(), frame.payload.end());
    }
    EXPECT_EQ(texts, c.relayed);
    EXPECT_TRUE(WaitUntilFree(*sender));
  }
}

}  // namespace
}  // namespace kavo
