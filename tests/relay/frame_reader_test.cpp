/*
 * Tests how a session's receive ring is cut into frames. FindFrameEnd locates a frame by its end
 * marker. ReadFrame copies out the header and payload and updates lastSequence. ProcessFrames
 * repeats this and dispatches each frame, and DropUnframedBytes discards a full ring that holds no
 * frame. The fixture opens slot 1 queue-only and places frames at chosen positions, often near the
 * ring's end so that they wrap. Because 'U' copies return to the sender, Dispatched reads its send
 * ring to see what the reader passed on. A frame takes 16 bytes beyond its payload: 20 payload
 * bytes make 36.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "relay/relay.h"
#include "session/session.h"
#include "support/console_capture.h"
#include "support/fake_sessions.h"
#include "support/wire_frames.h"

namespace kavo {
namespace {

using kavo_test::Bytes;
using kavo_test::ConsoleCapture;
using kavo_test::Encode;
using kavo_test::FakeSessionTable;
using kavo_test::MakeFrame;
using kavo_test::TakeQueuedFrames;
using kavo_test::ToBytes;
using kavo_test::WireFrame;

constexpr int C = kRingCapacity;
// Logged after a sequence break, just before the session is closed.
const std::string kReconnectLine = "エラーのため一度再接続します";

// The line for a frame or full ring over a limit. SizeLine(4097, 4096) stands for a 4097-byte
// payload against the 4096 limit.
std::string SizeLine(int length, int limit) {
  return "致命的エラー:サイズ上限を超えたコマンドを受信しました。(" + std::to_string(length) +
         " > " + std::to_string(limit) + ")このコマンドをスルーします。";
}

// Payload bytes that never contain '<', so that only the marker can end a frame.
Bytes Filler(int count) {
  Bytes bytes(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<unsigned char>(0x40 + i % 50);
  return bytes;
}

// Subtracts one ring length from positions past C but leaves C itself. A frame that ends exactly
// at the ring's end leaves readPos at C, while a read that starts at C begins from 0.
int Wrapped(int position) { return position > C ? position - C : position; }

// A session whose receive ring the test fills by hand; frames dispatched from it come back
// to it as relayed copies ('U' goes to every open session, the sender included) and wait in
// its send ring, where the test can see what was dispatched.
class FrameReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { session_ = &table_.OpenQueueOnly(1); }

  ByteRing& Ring() { return session_->receive.ring; }
  // Equal positions empty the ring, and the next Append starts writing at `position`.
  void Place(int position) { Ring().readPos = Ring().writePos = position; }
  void Append(const Bytes& bytes) { kavo_test::AppendToRing(Ring(), bytes); }
  void Append(const WireFrame& frame) { Append(Encode(frame)); }
  std::vector<WireFrame> Dispatched() { return TakeQueuedFrames(session_->send.ring); }

  FakeSessionTable table_;
  ConsoleCapture console_;
  Session* session_ = nullptr;
  FrameHeader header_{};
  unsigned char payload_[kMaxFrameBytes] = {};
};

TEST_F(FrameReaderTest, FrameSplitAnywhereByTheRingEndReadsLikeOneThatIsNot) {
  const WireFrame frame = MakeFrame('U', 9, 100, 4, Filler(20));  // 36 bytes
  // Bytes of the frame that lie before the ring's end: inside the header, between header and
  // payload, inside the payload, the marker split 1+3, 2+2 and 3+1, and the frame ending
  // exactly at the end; 0 starts the frame at a read position standing on the end itself.
  for (int before : {0, 5, 12, 20, 33, 34, 35, 36}) {
    SCOPED_TRACE("bytes before the end: " + std::to_string(before));
    // The first `before` bytes land before the ring's end and the rest wrap to 0.
    const int start = C - before;
    Place(start);
    // Every pass uses sequence 100, so lastSequence is reset to 0 to let any number be accepted.
    session_->lastSequence = 0;
    Append(frame);
    EXPECT_EQ(FindFrameEnd(*session_), 36);
    ASSERT_EQ(ReadFrame(*session_, header_, payload_, kMaxFrameBytes), ReadOutcome::Frame);
    EXPECT_EQ(header_.command, 'U');
    EXPECT_EQ(header_.source, 9);
    EXPECT_EQ(header_.payloadLength, 20);
    EXPECT_EQ(header_.sequence, 100);
    EXPECT_EQ(header_.acknowledgement, 4);
    EXPECT_EQ(Bytes(payload_, payload_ + 20), frame.payload);
    // For 36 the frame ends at C and readPos stays there. For 0 it starts at C, read as 0, and
    // ends at 36.
    EXPECT_EQ(Ring().readPos, Wrapped((start == C ? 0 : start) + 36));
    EXPECT_EQ(Ring().Pending(), 0);
  }
  EXPECT_TRUE(console_.OutLines().empty());
}

TEST_F(FrameReaderTest, LessThanSignsInThePayloadDoNotEndTheFrame) {
  // The payload holds near misses of the marker: "<E>" followed by 0x01, and "<E>>" followed by a
  // zero. Only the exact four bytes end a frame.
  const Bytes payload = {'<',  'a', '<', 'E', 'b', '<', 'E',  '>',
                         0x01, '<', '<', 'E', '>', '>', 0x00, '<'};
  Place(C - 20);  // the payload crosses the ring's end as well
  Append(MakeFrame('U', 0, 1, 0, payload));
  ASSERT_EQ(ReadFrame(*session_, header_, payload_, kMaxFrameBytes), ReadOutcome::Frame);
  EXPECT_EQ(header_.payloadLength, static_cast<int>(payload.size()));
  EXPECT_EQ(Bytes(payload_, payload_ + payload.size()), payload);
}

TEST_F(FrameReaderTest, MarkerNotYetWhollyArrivedGivesNoFrame) {
  const WireFrame frame = MakeFrame('U', 0, 1, 0, Filler(4));  // 20 bytes, '<' at 16
  // In the middle of the ring, and with the '<' as the buffer's last byte, where the rest of
  // a marker from an earlier pass still lies at offsets 0..2 beyond writePos.
  for (int start : {1000, C - 17}) {
    for (int missing : {3, 2, 1}) {
      SCOPED_TRACE("start " + std::to_string(start) + ", missing " + std::to_string(missing));
      Place(start);
      session_->lastSequence = 0;
      Append(frame);
      const int complete = Ring().writePos;
      // Take start C-17: the 20 bytes end at C+3, stored as writePos 3, with '<' at C-1. Cutting 3
      // gives 0, which is turned into C, so the cut ring ends right after '<' while 'E', '>' and
      // the zero still lie at positions 0 to 2.
      int partial = complete - missing;
      if (partial <= 0) partial += C;
      Ring().writePos = partial;
      EXPECT_EQ(FindFrameEnd(*session_), -1);
      EXPECT_EQ(ReadFrame(*session_, header_, payload_, kMaxFrameBytes), ReadOutcome::NoFrame);
      // Finding no frame leaves readPos alone, so the same bytes are tried again.
      EXPECT_EQ(Ring().readPos, start);

      // Restoring writePos completes the same frame, and it is read.
      Ring().writePos = complete;
      ASSERT_EQ(ReadFrame(*session_, header_, payload_, kMaxFrameBytes), ReadOutcome::Frame);
      EXPECT_EQ(header_.payloadLength, 4);
    }
  }
  EXPECT_TRUE(console_.OutLines().empty());
}

TEST_F(FrameReaderTest, SmallestAndLargestFramesAreAccepted) {
  Place(0);
  // A frame with no payload is just its 16 bytes of framing.
  Append(MakeFrame('U', 0, 1, 0, {}));
  ASSERT_EQ(ReadFrame(*session_, header_, payload_, kMaxFrameBytes), ReadOutcome::Frame);
  EXPECT_EQ(header_.payloadLength, 0);

  const Bytes largest = Filler(kMaxPayloadBytes);
  // Starting 100 bytes before the end makes the largest frame wrap.
  Place(C - 100);
  Append(MakeFrame('U', 0, 2, 0, largest));
  EXPECT_EQ(FindFrameEnd(*session_), kMaxFrameBytes);
  ASSERT_EQ(ReadFrame(*session_, header_, payload_, kMaxFrameBytes), ReadOutcome::Frame);
  EXPECT_EQ(header_.payloadLength, kMaxPayloadBytes);
  EXPECT_EQ(Bytes(payload_, payload_ + kMaxPayloadBytes), largest);
  EXPECT_TRUE(console_.OutLines().empty());
}

TEST_F(FrameReaderTest, OverLongFrameIsSkippedWholeAndTheFrameBehindItLeavesInTheSamePass) {
  Place(0);
  Append(MakeFrame('U', 0, 1, 0, ToBytes("first")));
  // One byte over kMaxPayloadBytes, hence the logged 4097 > 4096.
  Append(MakeFrame('U', 0, 2, 0, Filler(kMaxPayloadBytes + 1)));  // 4097 bytes
  Append(MakeFrame('U', 0, 2, 0, ToBytes("behind")));

  ProcessFrames(*session_);
  EXPECT_EQ(console_.OutLines(), std::vector<std::string>{SizeLine(4097, 4096)});
  const std::vector<WireFrame> relayed = Dispatched();
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0].payload, ToBytes("first"));
  EXPECT_EQ(relayed[1].payload, ToBytes("behind"));
  EXPECT_EQ(Ring().Pending(), 0);
  // The value 2 comes from "behind". The skipped frame also carried 2, so it did not advance the
  // sequence or count as received.
  EXPECT_EQ(session_->lastSequence, 2);
  EXPECT_EQ(session_->receiveCount.load(), 2);
  EXPECT_EQ(session_->state.load(), SessionState::Open);
}

TEST_F(FrameReaderTest, FirstFrameMayCarryAnyNumberAndTheNextMustFollow) {
  Place(0);
  // lastSequence is still 0 from SetUp, so 100 may start the run.
  Append(MakeFrame('U', 0, 100, 0, {}));
  Append(MakeFrame('U', 0, 101, 0, {}));
  Append(MakeFrame('U', 0, 102, 0, {}));
  ProcessFrames(*session_);
  EXPECT_EQ(Dispatched().size(), 3u);
  EXPECT_EQ(session_->lastSequence, 102);
  EXPECT_EQ(session_->receiveCount.load(), 3);
  EXPECT_TRUE(console_.OutLines().empty());
}

TEST_F(FrameReaderTest, BreakInTheSequenceClosesTheSessionWithoutDispatching) {
  struct Case {
    std::int32_t received;
    const char* line;
  };
  // Each line prints the received number minus the expected 5+1. Numbers ahead of it and behind it
  // both break.
  const Case cases[] = {{9, "LostSendCount! 9 - 6 = 3"},
                        {5, "LostSendCount! 5 - 6 = -1"},
                        {3, "LostSendCount! 3 - 6 = -3"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    console_.Clear();
    // Slot 3 is reopened each round because the reader freed it; slot 4 is closed at the round's
    // end.
    Session& sender = table_.OpenQueueOnly(3);
    Session& observer = table_.OpenQueueOnly(4);
    sender.lastSequence = 5;
    sender.receiveCount.store(5);
    kavo_test::AppendToRing(sender.receive.ring, Encode(MakeFrame('U', 0, c.received, 0, {})));

    ProcessFrames(sender);
    EXPECT_EQ(console_.OutLines(), (std::vector<std::string>{c.line, kReconnectLine}));
    EXPECT_EQ(sender.state.load(), SessionState::Free);
    EXPECT_EQ(sender.lastSequence, 0);
    // Freeing resets lastSequence to 0 but leaves receiveCount at 5.
    EXPECT_EQ(sender.receiveCount.load(), 5);
    EXPECT_TRUE(TakeQueuedFrames(observer.send.ring).empty());
    EXPECT_TRUE(TakeQueuedFrames(sender.send.ring).empty());
    CloseSession(observer);
  }
}

TEST_F(FrameReaderTest, SequenceNumbersWrapAround) {
  struct Case {
    std::int32_t last;
    std::int32_t received;
  };
  // After 0 has been accepted no frame counts as accepted yet, so any number follows.
  const Case cases[] = {{INT_MAX, INT_MIN}, {-1, 0}, {0, 77}};
  // The frames lie one after another from 0, and each ReadFrame consumes exactly one.
  Place(0);
  for (const Case& c : cases) {
    session_->lastSequence = c.last;
    Append(MakeFrame('U', 0, c.received, 0, {}));
    ASSERT_EQ(ReadFrame(*session_, header_, payload_, kMaxFrameBytes), ReadOutcome::Frame)
        << c.last;
    EXPECT_EQ(session_->lastSequence, c.received);
  }
  EXPECT_TRUE(console_.OutLines().empty());
}

TEST_F(FrameReaderTest, DispatcherSeesTheLengthFoundByTheMarker) {
  for (std::int16_t written : {std::int16_t{999}, std::int16_t{-5}, std::int16_t{0}}) {
    SCOPED_TRACE(written);
    WireFrame frame = MakeFrame('U', 0, 0, 0, ToBytes("seven!!"));
    // The written payloadLength, even a negative one, is overwritten by the length between the
    // header and the marker: 7.
    frame.payloadLength = written;
    session_->lastSequence = 0;
    Place(0);
    Append(frame);
    ProcessFrames(*session_);
    const std::vector<WireFrame> relayed = Dispatched();
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].payloadLength, 7);
    EXPECT_EQ(relayed[0].payload, ToBytes("seven!!"));
  }
}

TEST_F(FrameReaderTest, HeaderThatSpellsTheMarkerDoesNotStallTheReader) {
  constexpr std::int32_t kMarkerAsNumber = 4080956;  // bytes 3C 45 3E 00
  Place(0);
  Append(MakeFrame('U', 0, kMarkerAsNumber, kMarkerAsNumber, ToBytes("abc")));
  // Plus one, so the second frame follows the first in sequence.
  Append(MakeFrame('U', 0, kMarkerAsNumber + 1, kMarkerAsNumber, {}));
  // 19 is 12 header bytes, 3 payload bytes and 4 marker bytes. The marker bytes inside the
  // sequence and acknowledgement fields are not taken as the end.
  EXPECT_EQ(FindFrameEnd(*session_), 19);

  ProcessFrames(*session_);
  const std::vector<WireFrame> relayed = Dispatched();
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[0].payload, ToBytes("abc"));
  EXPECT_EQ(session_->lastSequence, kMarkerAsNumber + 1);
  EXPECT_EQ(Ring().Pending(), 0);
  EXPECT_TRUE(console_.OutLines().empty());
}

TEST_F(FrameReaderTest, FullRingWithoutAFrameIsPassedOver) {
  Place(1000);  // the unread bytes wrap past the ring's end
  // C-2 bytes leave room for one more, so the ring is not yet full.
  Append(Bytes(static_cast<std::size_t>(C - 2), 'A'));
  EXPECT_FALSE(DropUnframedBytes(*session_)) << "a ring with room left is not passed over";
  EXPECT_TRUE(console_.OutLines().empty());

  Append(Bytes{'A'});
  // C-1 pending bytes are the most a ring holds, because equal positions mean empty.
  ASSERT_EQ(Ring().Pending(), C - 1);
  EXPECT_TRUE(DropUnframedBytes(*session_));
  // The whole full ring is reported as one size line of C-1 against 4096 and dropped, while the
  // session stays open.
  EXPECT_EQ(console_.OutLines(), std::vector<std::string>{SizeLine(C - 1, 4096)});
  EXPECT_EQ(Ring().Pending(), 0);
  EXPECT_EQ(session_->state.load(), SessionState::Open);
}

}  // namespace
}  // namespace kavo
