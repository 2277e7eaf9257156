// The clocks wrap: the session clock (signed milliseconds since start-up) after 24.8 days, the
// tick count after 49.7 days, and a connection's frame numbers after 2^31 frames. Every timer
// and count must go on across the wrap as if nothing happened, and without the signed overflow
// that the sanitizer build stops on. The tick count is held at chosen values around each wrap.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "platform/platform.h"
#include "relay/limits.h"
#include "relay/relay.h"
#include "session/session.h"
#include "status/status.h"
#include "support/console_capture.h"
#include "support/fake_sessions.h"
#include "support/wire_frames.h"

namespace kavo {
namespace {

using kavo_test::ConsoleCapture;
using kavo_test::FakeSessionTable;
using Lines = std::vector<std::string>;

// The tick at which the session clock (started at tick 0) turns from 2^31 - 1 to -2^31, and
// the tick count's own wrap from 2^32 - 1 to 0 (its 64-bit count goes on).
constexpr std::uint64_t kSignedWrap = 0x80000000u;
constexpr std::uint64_t kTickWrap = 0x100000000u;

class ClockWrap : public testing::TestWithParam<std::uint64_t> {
 protected:
  void SetUp() override {
    saved_ = SessionLimits;
    platform::SetTickCountForTest(0);
    StartSessionClock();
  }
  void TearDown() override {
    SessionLimits = saved_;
    platform::ResumeTickCountForTest();
  }
  // Holds the clocks `offsetMs` away from the wrap under test.
  static void At(std::int64_t offsetMs) {
    platform::SetTickCountForTest(GetParam() + static_cast<std::uint64_t>(offsetMs));
  }

  FakeSessionTable table_;
  ConsoleCapture console_;
  LimitSettings saved_;
};

TEST_P(ClockWrap, IdleAndStallLimitsCountTimeAcrossIt) {
  SessionLimits = LimitSettings{4, 0, 0};
  At(-1000);
  Session& idle = table_.OpenQueueOnly(0);
  At(2999);
  EXPECT_FALSE(EnforceSessionLimits(idle, SessionClock64())) << "3999 ms without a byte";
  At(3000);
  EXPECT_TRUE(EnforceSessionLimits(idle, SessionClock64())) << "4000 ms without a byte";

  SessionLimits = LimitSettings{0, 3, 0};
  At(-1000);
  platform::SocketHandle peer = platform::kInvalidSocket;
  Session* stalled = table_.OpenWithPeer(1, &peer, 4096);
  if (stalled == nullptr) GTEST_SKIP() << "no local socket pair here";
  const FrameHeader frame{'U', 0, 4000, 0, 0};
  const std::vector<unsigned char> payload(4000, 'u');
  for (int i = 0; stalled->send.ring.Pending() == 0; ++i) {
    ASSERT_LT(i, 1000) << "the socket never filled";
    ASSERT_TRUE(SendFrame(*stalled, frame, payload.data()));
  }
  At(1999);
  EXPECT_FALSE(EnforceSessionLimits(*stalled, SessionClock64())) << "2999 ms waiting";
  At(2000);
  EXPECT_TRUE(EnforceSessionLimits(*stalled, SessionClock64())) << "3000 ms waiting";
  EXPECT_EQ(console_.OutLines(), (Lines{"0:受信なし切断しました(IdleTimeout 4秒)",
                                        "1:送信停滞切断しました(StallTimeout 3秒)"}));
}

TEST_P(ClockWrap, KeepaliveAndStatusAgesCountTimeAcrossIt) {
  At(-1000);
  Session& session = table_.OpenQueueOnly(0);
  At(0);
  EXPECT_FALSE(KeepaliveDue(session, SessionClock())) << "quiet for 1000 ms: not yet";
  At(1);
  EXPECT_TRUE(KeepaliveDue(session, SessionClock()));

  At(2000);
  const StatusSnapshot snapshot = TakeStatusSnapshot("test", 0);
  ASSERT_EQ(snapshot.sessions.size(), 1u);
  EXPECT_EQ(snapshot.sessions[0].connectedMs, 3000);
  EXPECT_EQ(snapshot.sessions[0].lastReceiveMs, 3000);

  // A deadline set just before the wrap lies as far ahead as it was set.
  const std::int32_t now = ClockAfter(SessionClock(), -3000);
  EXPECT_EQ(ElapsedMs(ClockAfter(now, 5000), now), 5000);
}

// One line a second per refused address, however long ago its last line was: a row left
// alone for more than 2^31 ms is old, not new.
TEST_P(ClockWrap, RefusalLinesOfACappedAddressGoOnAcrossIt) {
  SessionLimits = LimitSettings{0, 0, 1};
  // An address of its own for each wrap: the refusal rows outlive a test.
  const std::string address = GetParam() == kSignedWrap ? "127.0.31.1" : "127.0.32.1";
  platform::PeerAddress peer;
  peer.address = platform::ParseIPv4(address.c_str());
  table_.OpenQueueOnly(0).peerAddress.address = peer.address;
  const std::string line = address + ":接続拒否しました(MaxSessionsPerAddress 1) ";

  At(-700);
  EXPECT_FALSE(AdmitByAddressLimit(peer));
  At(-200);
  EXPECT_FALSE(AdmitByAddressLimit(peer));  // within its second: counted
  At(300);
  EXPECT_FALSE(AdmitByAddressLimit(peer));
  At(300 + 0x80000010LL);
  EXPECT_FALSE(AdmitByAddressLimit(peer));
  EXPECT_EQ(console_.OutLines(), (Lines{line + "1件", line + "2件", line + "1件"}));
}

TEST_P(ClockWrap, FoldedLinesAreToldOnceASecondAcrossIt) {
  At(-500);
  EXPECT_TRUE(TakeFoldTurn(FoldKind::PingAnswer, 7));
  EXPECT_FALSE(TakeFoldTurn(FoldKind::PingAnswer, 7));
  FlushFoldedLines(static_cast<std::uint32_t>(GetParam() + 400u));
  EXPECT_TRUE(console_.OutLines().empty());
  FlushFoldedLines(static_cast<std::uint32_t>(GetParam() + 500u));
  EXPECT_EQ(console_.OutLines(), Lines{"7 : ping さらに 1 回"});
}

INSTANTIATE_TEST_SUITE_P(Wraps, ClockWrap, testing::Values(kSignedWrap, kTickWrap),
                         [](const testing::TestParamInfo<std::uint64_t>& wrap) {
                           return std::string(wrap.param == kSignedWrap ? "SessionClock"
                                                                        : "TickCount");
                         });

// Gaps longer than the 32-bit clocks hold: the status ages, the idle limit and the stall timer
// count them whole (a client quiet for 2^31 ms is not one that just spoke), and a stall limit
// switched on after weeks times the clients from that moment, not from when their bytes last
// moved while nobody looked.
class LongGap : public testing::TestWithParam<std::int64_t> {
 protected:
  void SetUp() override {
    saved_ = SessionLimits;
    At(0);
    StartSessionClock();
  }
  void TearDown() override {
    ApplyLimits(saved_);
    platform::ResumeTickCountForTest();
  }
  static void At(std::int64_t ms) {
    platform::SetTickCountForTest(1000 + static_cast<std::uint64_t>(ms));
  }

  FakeSessionTable table_;
  ConsoleCapture console_;
  LimitSettings saved_;
};

TEST_P(LongGap, AgesIdleAndStallTimersCountItWhole) {
  const std::int64_t gap = GetParam();
  ApplyLimits(LimitSettings{});
  Session& quiet = table_.OpenQueueOnly(0);
  platform::SocketHandle peer = platform::kInvalidSocket;
  Session* busy = table_.OpenWithPeer(1, &peer, 4096);
  if (busy == nullptr) GTEST_SKIP() << "no local socket pair here";
  const FrameHeader frame{'U', 0, 4000, 0, 0};
  const std::vector<unsigned char> payload(4000, 'u');
  for (int i = 0; busy->send.ring.Pending() == 0; ++i) {
    ASSERT_LT(i, 1000) << "the socket never filled";
    ASSERT_TRUE(SendFrame(*busy, frame, payload.data()));
  }

  At(gap);
  const StatusSnapshot snapshot = TakeStatusSnapshot("test", 0);
  ASSERT_EQ(snapshot.sessions.size(), 2u);
  EXPECT_EQ(snapshot.sessions[0].connectedMs, gap);
  EXPECT_EQ(snapshot.sessions[0].lastReceiveMs, gap);

  ApplyLimits(LimitSettings{0, 30, 0});
  EXPECT_FALSE(EnforceSessionLimits(*busy, SessionClock64())) << "timed from the switch";
  At(gap + 29999);
  EXPECT_FALSE(EnforceSessionLimits(*busy, SessionClock64()));
  At(gap + 30000);
  EXPECT_TRUE(EnforceSessionLimits(*busy, SessionClock64()));

  ApplyLimits(LimitSettings{60, 0, 0});
  EXPECT_TRUE(EnforceSessionLimits(quiet, SessionClock64())) << "quiet for the whole gap";
  EXPECT_EQ(console_.OutLines(), (Lines{"1:送信停滞切断しました(StallTimeout 30秒)",
                                        "0:受信なし切断しました(IdleTimeout 60秒)"}));
}

INSTANTIATE_TEST_SUITE_P(PastThe32BitClocks, LongGap,
                         testing::Values(std::int64_t{1} << 31, std::int64_t{1} << 32,
                                         (std::int64_t{1} << 32) + 2000));

// A connection's numbering wraps at 2^32 frames, its counts and the server's totals do not: a
// counter that went back would read as a restart to whoever scrapes it.
TEST(FrameTotals, GoOnPast2To32Frames) {
  FakeSessionTable table;
  ConsoleCapture console;
  Session& session = table.OpenQueueOnly(3);
  constexpr std::uint64_t kWrap = 0xFFFFFFFFu;
  session.sendCount.store(-1);
  session.counters.framesSent.store(kWrap);
  session.counters.framesByCommand[CommandKind('p')].store(kWrap);
  const FrameHeader ping{'P', 0, 0, 0, 0};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(SendFrame(session, ping, nullptr));
  for (const std::int32_t sequence : {7, 8}) {
    kavo_test::AppendToRing(session.receive.ring,
                            kavo_test::Encode(kavo_test::MakeFrame('p', 0, sequence, 0, {})));
  }
  ProcessFrames(session);
  const StatusSnapshot live = TakeStatusSnapshot("test", 0);
  ASSERT_EQ(live.sessions.size(), 1u);
  EXPECT_EQ(live.sessions[0].traffic.framesSent, kWrap + 2);
  EXPECT_EQ(live.sessions[0].traffic.framesReceived, kWrap + 2);
  CloseSession(session);
  const StatusSnapshot folded = TakeStatusSnapshot("test", 0);
  EXPECT_EQ(folded.totals.framesSent, live.totals.framesSent);
  EXPECT_EQ(folded.totals.framesReceived, live.totals.framesReceived);
  EXPECT_GE(folded.totals.framesSent, kWrap + 2);
}

// After frame 2^31 - 1 comes -2^31, on the way out and on the way in; the connection goes on.
TEST(FrameNumbers, WrapAt32BitsBothWays) {
  FakeSessionTable table;
  ConsoleCapture console;
  Session& session = table.OpenQueueOnly(0);
  session.sendCount.store(INT_MAX - 1);
  const FrameHeader ping{'P', 0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendFrame(session, ping, nullptr));
  std::vector<std::int32_t> sent;
  for (const auto& frame : kavo_test::TakeQueuedFrames(session.send.ring)) {
    sent.push_back(frame.sequence);
  }
  EXPECT_EQ(sent, (std::vector<std::int32_t>{INT_MAX, INT_MIN, INT_MIN + 1}));

  session.lastSequence = INT_MAX - 1;
  session.receiveCount.store(INT_MAX - 1);
  for (const std::int32_t sequence : {INT_MAX, INT_MIN, INT_MIN + 1}) {
    kavo_test::AppendToRing(session.receive.ring,
                            kavo_test::Encode(kavo_test::MakeFrame('p', 0, sequence, 0, {})));
  }
  ProcessFrames(session);
  EXPECT_TRUE(IsOpen(session));
  EXPECT_EQ(session.lastSequence, INT_MIN + 1);
  EXPECT_EQ(session.receiveCount.load(), INT_MIN + 1);
}

}  // namespace
}  // namespace kavo
