// The socket pumps of a session, against a local socket pair that plays the client.
// Every test here needs a local socket pair.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "relay/relay.h"
#include "session/session.h"
#include "support/console_capture.h"
#include "support/fake_sessions.h"
#include "support/local_socket_pair.h"
#include "support/wire_frames.h"

namespace kavo {
namespace {

using kavo_test::Bytes;
using kavo_test::ConsoleCapture;
using kavo_test::Encode;
using kavo_test::FakeSessionTable;
using kavo_test::MakeFrame;
using kavo_test::ToBytes;
using kavo_test::WireFrame;
using Lines = std::vector<std::string>;

// Shorthand for the ring capacity, used below to put ring positions at the ring's end.
constexpr int C = kRingCapacity;

// Each test gets slot 0 opened on the session end of a local socket pair, with peer_ as the
// client's end; when no pair can be made, SetUp skips the test and its body never runs.
class SessionWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = table_.OpenWithPeer(0, &peer_);
    if (session_ == nullptr) GTEST_SKIP() << "no local socket pair here";
  }

  FakeSessionTable table_;
  ConsoleCapture console_;
  Session* session_ = nullptr;
  platform::SocketHandle peer_ = platform::kInvalidSocket;
};

TEST_F(SessionWorkersTest, FramesOfOneReceiveAreRelayedInOrderAndSentOn) {
  ByteRing& ring = session_->receive.ring;
  // An empty ring whose positions sit at the end, so the receive has to start over at offset 0:
  // three frames of a 16-byte header and a 2-byte payload make 3 × 18 = 54 bytes from there.
  ring.readPos = ring.writePos = C;  // the receive starts over at offset 0
  Bytes sent;
  for (std::int32_t sequence : {40, 41, 42}) {
    const Bytes frame = Encode(MakeFrame('U', 0, sequence, 0, ToBytes("hi")));
    sent.insert(sent.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(kavo_test::WriteFromPeer(peer_, sent));

  // All 54 bytes are received and read back out whole, so writePos and readPos meet again at 54.
  EXPECT_EQ(PumpReceive(*session_), 54);
  EXPECT_EQ(ring.writePos, 54);
  EXPECT_EQ(ring.readPos, 54);
  EXPECT_EQ(session_->receive.status.load(), IoStatus::Idle);
  // Each copy acknowledges the frames accepted by the time it was queued.
  EXPECT_EQ(kavo_test::Decode(kavo_test::ReadFromPeer(peer_, 54)),
            (std::vector<WireFrame>{MakeFrame('u', 0, 1, 1, ToBytes("hi")),
                                    MakeFrame('u', 0, 2, 2, ToBytes("hi")),
                                    MakeFrame('u', 0, 3, 3, ToBytes("hi"))}));
  // Each echo was sent as it was queued, so the send channel is left idle and nothing waits for a
  // drain.
  EXPECT_EQ(session_->send.status.load(), IoStatus::Idle);
  EXPECT_TRUE(console_.OutLines().empty());
}

// Frame 1 makes 2 the next sequence expected, so the frame carrying 5 breaks the order; the copy
// of frame 1 must still reach the client before the connection ends.
TEST_F(SessionWorkersTest, CopyRelayedBeforeASequenceBreakLeavesBeforeTheClose) {
  Bytes sent = Encode(MakeFrame('U', 0, 1, 0, ToBytes("a")));
  const Bytes broken = Encode(MakeFrame('U', 0, 5, 0, ToBytes("b")));
  sent.insert(sent.end(), broken.begin(), broken.end());
  ASSERT_TRUE(kavo_test::WriteFromPeer(peer_, sent));

  PumpReceive(*session_);
  EXPECT_EQ(console_.OutLines(),
            (Lines{"LostSendCount! 5 - 2 = 3", "エラーのため一度再接続します"}));
  EXPECT_EQ(session_->state.load(), SessionState::Free);
  // The echo of the first frame was sent when it was queued, before the second was read.
  EXPECT_EQ(kavo_test::ReadFromPeer(peer_, 17), Encode(MakeFrame('u', 0, 1, 1, ToBytes("a"))));
  EXPECT_TRUE(kavo_test::PeerSeesEndOfStream(peer_));
}

// A 'C' frame is relayed as 'c' and echoed to its own client, and the console line shows the ring
// positions as they stand after the relay.
TEST_F(SessionWorkersTest, ChatLineShowsWhatIsLeftUnsentAfterTheRelay) {
  ASSERT_TRUE(kavo_test::WriteFromPeer(peer_, Encode(MakeFrame('C', 0, 1, 0, ToBytes("hello")))));
  PumpReceive(*session_);
  // The client's copy went out while it was relayed, so nothing is left in the send ring.
  EXPECT_EQ(console_.OutLines(), Lines{"0: hello (S1->R0) (Last: S0 R0)"});
  // 21 bytes: a 16-byte header and the 5-byte payload "hello".
  EXPECT_EQ(kavo_test::ReadFromPeer(peer_, 21), Encode(MakeFrame('c', 0, 1, 1, ToBytes("hello"))));
}

TEST_F(SessionWorkersTest, NothingToReceiveOrSendChangesNothingButTheReceiveAttempt) {
  // Five seconds in the past, so any update of a lastActivity shows up as a positive difference.
  const std::int32_t old = SessionClock() - 5000;
  session_->receive.lastActivity.store(old);
  session_->send.lastActivity.store(old);

  // With no bytes waiting, the receive returns -1 and stays Busy as a pending attempt, and its
  // activity time still moves forward.
  EXPECT_EQ(PumpReceive(*session_), -1);
  EXPECT_EQ(session_->receive.status.load(), IoStatus::Busy);
  EXPECT_GT(session_->receive.lastActivity.load() - old, 0);
  EXPECT_EQ(session_->receive.ring.writePos, 0);

  // An empty send ring is not sent at all, so the send's activity time keeps its old value.
  EXPECT_EQ(DrainSend(*session_), 0);
  EXPECT_EQ(session_->send.status.load(), IoStatus::Idle);
  EXPECT_EQ(session_->send.lastActivity.load(), old);
  EXPECT_EQ(session_->state.load(), SessionState::Open);
  EXPECT_TRUE(console_.OutLines().empty());
}

TEST_F(SessionWorkersTest, ClientThatClosesIsReportedAndMarkedFailed) {
  table_.ClosePeer(peer_);
  // Some socket layers tell the close a moment later; until then a read would only block.
  int received = PumpReceive(*session_);
  for (int tries = 0; received < 0 && tries < 200; ++tries) {
    platform::SleepMs(10);
    received = PumpReceive(*session_);
  }
  EXPECT_EQ(received, 0);
  EXPECT_EQ(session_->state.load(), SessionState::Failed);
  // A receive that returns 0 marks the session Failed and leaves the receive Busy, so no new
  // receive starts.
  EXPECT_EQ(session_->receive.status.load(), IoStatus::Busy);  // no receive starts again
  EXPECT_EQ(console_.OutLines(), Lines{"0:受信時エラー切断しました(送信バイト0)"});
}

TEST_F(SessionWorkersTest, FullReceiveRingWithoutAFrameIsPassedOverAndReadingGoesOn) {
  // C - 1 bytes fill the ring as far as it ever fills, and they do not form a frame that can be
  // read.
  kavo_test::AppendToRing(session_->receive.ring, Bytes(static_cast<std::size_t>(C - 1), 'A'));
  ASSERT_TRUE(kavo_test::WriteFromPeer(peer_, Encode(MakeFrame('U', 0, 1, 0, ToBytes("ok")))));

  Bytes relayed;
  // Up to three passes: the first one reports the oversized command and passes over it, and a
  // later one reads the real frame.
  for (int pass = 0; pass < 3 && relayed.empty(); ++pass) {
    PumpReceive(*session_);
    relayed = kavo_test::ReadAvailable(peer_);
  }
  EXPECT_EQ(relayed, Encode(MakeFrame('u', 0, 1, 1, ToBytes("ok"))));
  ASSERT_FALSE(console_.OutLines().empty());
  EXPECT_EQ(console_.OutLines().front(),
            "致命的エラー:サイズ上限を超えたコマンドを受信しました。(65535 > 4096)"
            "このコマンドをスルーします。");
  EXPECT_EQ(console_.OutLines().size(), 1u);
  EXPECT_EQ(session_->state.load(), SessionState::Open);
}

// A plain test and not the fixture, because it opens its slot with the extra 4096 argument that
// the fixture does not pass.
TEST(SessionWorkers, FramesPileUpWhileTheSocketIsFullAndLeaveInOrder) {
  FakeSessionTable table;
  ConsoleCapture console;
  platform::SocketHandle peer;
  Session* session = table.OpenWithPeer(0, &peer, 4096);
  if (session == nullptr) GTEST_SKIP() << "no local socket pair here";
  Bytes payload(kMaxPayloadBytes);
  // Each byte depends on its position, so a frame that was cut or reordered would not compare
  // equal.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i * 7);
  FrameHeader header{'u', 3, static_cast<std::int16_t>(kMaxPayloadBytes), 0, 0};

  // The ring holds 15 such frames; the socket takes far fewer before it would block.
  int queued = 0;
  // Frames are queued until the socket would block and the send channel turns Busy, stopping at
  // the 15 frames the ring can hold.
  while (queued < 15 && session->send.status.load() != IoStatus::Busy) {
    ASSERT_TRUE(SendFrame(*session, header, payload.data()));
    ++queued;
  }
  ASSERT_EQ(session->send.status.load(), IoStatus::Busy) << "the socket never filled up";
  ASSERT_GT(session->send.ring.Pending(), 0);
  // While the send is Busy, SendFrame only appends, so each frame adds exactly kMaxFrameBytes to
  // Pending.
  for (int more = 0; more < 2; ++more, ++queued) {
    const int before = session->send.ring.Pending();
    ASSERT_TRUE(SendFrame(*session, header, payload.data()));
    EXPECT_EQ(session->send.ring.Pending(), before + kMaxFrameBytes) << "only queued";
  }

  // The client reads; the worker drains whenever the socket has room again.
  Bytes received;
  // The client reads, and then the worker drains, up to 1000 rounds, until every queued byte has
  // arrived.
  for (int round = 0;
       round < 1000 && received.size() < static_cast<std::size_t>(queued) * kMaxFrameBytes;
       ++round) {
    const Bytes chunk = kavo_test::ReadAvailable(peer);
    received.insert(received.end(), chunk.begin(), chunk.end());
    DrainSend(*session);
  }
  const std::vector<WireFrame> frames = kavo_test::Decode(received);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(queued));
  for (int i = 0; i < queued; ++i) {
    // Sequences run from 1 in queue order, and the acknowledgement is 0 because nothing has been
    // received.
    EXPECT_EQ(frames[i], MakeFrame('u', 3, i + 1, 0, payload)) << "frame " << i;
  }
  EXPECT_EQ(session->send.ring.Pending(), 0);
  EXPECT_EQ(session->send.status.load(), IoStatus::Idle);
  EXPECT_TRUE(console.OutLines().empty());
}

}  // namespace
}  // namespace kavo
