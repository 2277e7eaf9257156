// The limits an operator can turn on: when a session counts as idle or stalled, and how
// refusals of a capped address are counted and printed.
#include "relay/limits.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "relay/relay.h"
#include "session/session.h"
#include "support/console_capture.h"
#include "support/fake_sessions.h"
#include "support/local_socket_pair.h"

namespace kavo {
namespace {

using kavo_test::ConsoleCapture;
using kavo_test::FakeSessionTable;
using Lines = std::vector<std::string>;

class SessionLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = SessionLimits; }
  void TearDown() override { SessionLimits = saved_; }

  FakeSessionTable table_;
  ConsoleCapture console_;
  LimitSettings saved_;
};

// Idle counts only receives that brought bytes; stalled counts only a non-empty queue that has
// not moved, and that still cannot send when the limit is up. Each case is one session at one
// moment; `closed` is what the keepalive wake does.
TEST_F(SessionLimitsTest, IdleAndStalledSessionsAreClosedAndOthersLeftAlone) {
  struct Case {
    const char* name;
    std::int32_t idle, stall;
    std::int32_t receivedAgoMs, waitingAgoMs;
    bool queued;       // the socket is full and bytes wait in the send ring
    bool peerReads;    // the client has taken some bytes since
    const char* line;  // nullptr: left open
  };
  const Case cases[] = {
      {"limits off", 0, 0, 100000, 100000, true, false, nullptr},
      {"idle past its limit", 4, 0, 4000, 0, false, false,
       "0:受信なし切断しました(IdleTimeout 4秒)"},
      {"idle within its limit", 4, 0, 3500, 0, false, false, nullptr},
      {"queue stalled", 0, 3, 0, 3000, true, false, "0:送信停滞切断しました(StallTimeout 3秒)"},
      {"queue moved unseen", 0, 3, 0, 3000, true, true, nullptr},
      {"queue waiting within its limit", 0, 3, 0, 2000, true, false, nullptr},
      {"nothing queued", 0, 3, 0, 100000, false, false, nullptr},
      {"idle checked first", 2, 2, 5000, 5000, true, false,
       "0:受信なし切断しました(IdleTimeout 2秒)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionLimits = LimitSettings{c.idle, c.stall, 0};
    platform::SocketHandle peer = platform::kInvalidSocket;
    Session* opened = table_.OpenWithPeer(0, &peer, 4096);
    if (opened == nullptr) GTEST_SKIP() << "no local socket pair here";
    Session& session = *opened;
    const FrameHeader frame{'U', 0, 4000, 0, 0};
    const std::vector<unsigned char> payload(4000, 'u');
    for (int i = 0; c.queued && session.send.ring.Pending() == 0; ++i) {
      ASSERT_LT(i, 1000) << "the socket never filled";
      ASSERT_TRUE(SendFrame(session, frame, payload.data()));
    }
    if (c.peerReads) {
      ASSERT_FALSE(kavo_test::ReadFromPeer(peer, 8000).empty());
    }
    console_.Clear();
    const std::int64_t now = SessionClock64();
    session.lastReceived.store(now - c.receivedAgoMs);
    session.sendWaitingSince = now - c.waitingAgoMs;
    const std::uint64_t before = LimitCounts.idleClosed.load() + LimitCounts.stallClosed.load();
    const bool closed = EnforceSessionLimits(session, now);
    EXPECT_EQ(closed, c.line != nullptr);
    EXPECT_EQ(IsOpen(session), c.line == nullptr);
    EXPECT_EQ(LimitCounts.idleClosed.load() + LimitCounts.stallClosed.load(),
              before + (closed ? 1u : 0u));
    EXPECT_EQ(console_.OutLines(), c.line != nullptr ? Lines{c.line} : Lines{});
    if (c.peerReads) {
      EXPECT_NE(session.sendWaitingSince, now - c.waitingAgoMs) << "the probe moved bytes";
    }
    if (IsOpen(session)) CloseSession(session);
    table_.ClosePeer(peer);
    // The slot is given back once nobody is inside it, ready for the next case.
    ASSERT_EQ(session.state.load(), SessionState::Free);
  }
}

// The waiting time starts when bytes go into an empty queue and again whenever the client takes
// some; frames added to a queue that already waits do not restart it. Where the client's
// acknowledgements can be seen, bytes the socket took still wait until the client takes them.
TEST_F(SessionLimitsTest, QueueWaitsFromItsFirstFrameAndFromEachProgress) {
  SessionLimits = LimitSettings{0, 30, 0};
  Session& queued = table_.OpenQueueOnly(0);
  const FrameHeader ping{'P', 0, 0, 0, 0};
  queued.sendWaitingSince = -12345;
  ASSERT_TRUE(SendFrame(queued, ping, nullptr));
  const std::int64_t first = queued.sendWaitingSince;
  EXPECT_NE(first, -12345) << "an empty queue that gets bytes starts waiting";
  queued.sendWaitingSince = -12345;
  ASSERT_TRUE(SendFrame(queued, ping, nullptr));
  EXPECT_EQ(queued.sendWaitingSince, -12345) << "a queue that already waits keeps its time";

  platform::SocketHandle peer = platform::kInvalidSocket;
  Session* sending = table_.OpenWithPeer(1, &peer);
  if (sending == nullptr) GTEST_SKIP() << "no local socket pair here";
  sending->sendWaitingSince = -12345;
  ASSERT_TRUE(SendFrame(*sending, ping, nullptr));  // queued and sent at once
  EXPECT_EQ(sending->send.ring.Pending(), 0);
  if (!sending->acksMeasured) {
    EXPECT_NE(sending->sendWaitingSince, -12345) << "bytes the socket took count as progress";
    return;
  }
  EXPECT_EQ(sending->sendWaitingSince, -12345) << "the client has taken nothing yet";
  const std::int64_t now = SessionClock64();
  sending->sendWaitingSince = now - 1000;
  EXPECT_FALSE(EnforceSessionLimits(*sending, now));
  EXPECT_EQ(sending->sendWaitingSince, now - 1000) << "a look that finds nothing taken";
  ASSERT_EQ(kavo_test::ReadFromPeer(peer, 16).size(), 16u);
  EXPECT_FALSE(EnforceSessionLimits(*sending, now + 10));
  EXPECT_EQ(sending->sendWaitingSince, now + 10) << "what the client read is progress";
}

// Sessions still failing or closing hold their slots, and count toward the cap; a slot the
// accept loop is filling does not. Each state is reached as the server reaches it.
TEST_F(SessionLimitsTest, CappedAddressIsRefusedWithOneLineASecond) {
  SessionLimits = LimitSettings{0, 0, 2};
  const std::uint32_t crowded = platform::ParseIPv4("127.0.0.1");
  const std::uint32_t other = platform::ParseIPv4("127.0.0.2");
  for (int slot : {0, 1}) table_.OpenQueueOnly(slot).peerAddress.address = crowded;

  platform::PeerAddress peer;
  peer.address = crowded;
  const std::uint64_t before = LimitCounts.addressRefused.load();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(AdmitByAddressLimit(peer));
  EXPECT_EQ(LimitCounts.addressRefused.load(), before + 5);
  const std::string line = "127.0.0.1:接続拒否しました(MaxSessionsPerAddress 2) ";
  EXPECT_EQ(console_.OutLines(), Lines{line + "1件"});

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(AdmitByAddressLimit(peer));
  EXPECT_EQ(console_.OutLines(), (Lines{line + "1件", line + "5件"}))
      << "the second line counts the refusals since the first";

  Session& failed = table_.OpenQueueOnly(2);
  failed.peerAddress.address = other;
  MarkSessionFailed(failed);
  Session& closing = table_.OpenQueueOnly(3);
  closing.peerAddress.address = other;
  ASSERT_TRUE(EnterSession(closing));  // a thread still inside keeps it Closing
  CloseSession(closing);
  table_.Prepare(4).peerAddress.address = other;
  ASSERT_EQ(failed.state.load(), SessionState::Failed);
  ASSERT_EQ(closing.state.load(), SessionState::Closing);
  peer.address = other;
  EXPECT_FALSE(AdmitByAddressLimit(peer)) << "a failed and a closing session: two held";
  SessionLimits.maxSessionsPerAddress.store(3);
  EXPECT_TRUE(AdmitByAddressLimit(peer)) << "the slot being filled is not held";
  LeaveSession(closing);
}

}  // namespace
}  // namespace kavo
