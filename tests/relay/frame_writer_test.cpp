#include <gtest/gtest.h>

#include <string>
#include <vector>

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
using kavo_test::TakeQueuedFrames;
using kavo_test::ToBytes;
using kavo_test::WireFrame;

constexpr int C = kRingCapacity;

FrameHeader Header(char command, std::uint8_t source, int payloadLength) {
  FrameHeader header{};
  header.command = command;
  header.source = source;
  header.payloadLength = static_cast<std::int16_t>(payloadLength);
  header.sequence = 4242;  // whatever the caller's header holds is not sent
  header.acknowledgement = 4343;
  return header;
}

class FrameWriterTest : public ::testing::Test {
 protected:
  FakeSessionTable table_;
  ConsoleCapture console_;
};

TEST_F(FrameWriterTest, NumbersFramesFromOneAndAcknowledgesTheReceiveCount) {
  Session& target = table_.OpenQueueOnly(0);
  const Bytes hello = ToBytes("hello");
  const FrameHeader header = Header('x', 7, 5);
  EXPECT_TRUE(SendFrame(target, header, hello.data()));
  target.receiveCount.store(3);
  EXPECT_TRUE(SendFrame(target, header, hello.data()));
  EXPECT_TRUE(SendFrame(target, header, hello.data()));

  EXPECT_EQ(TakeQueuedFrames(target.send.ring),
            (std::vector<WireFrame>{MakeFrame('x', 7, 1, 0, hello), MakeFrame('x', 7, 2, 3, hello),
                                    MakeFrame('x', 7, 3, 3, hello)}));
  EXPECT_EQ(target.sendCount.load(), 3);

  // An empty payload is never read and puts header and marker alone into the ring.
  const int before = target.send.ring.writePos;
  EXPECT_TRUE(SendFrame(target, Header('P', 0, 0), nullptr));
  EXPECT_EQ(target.send.ring.writePos, before + 16);
  EXPECT_EQ(TakeQueuedFrames(target.send.ring),
            std::vector<WireFrame>{MakeFrame('P', 0, 4, 3, {})});
  EXPECT_TRUE(console_.OutLines().empty());
}

TEST_F(FrameWriterTest, OneHeaderGivesEachTargetItsOwnNumbersAndStaysUnchanged) {
  const int targets[] = {0, 2, 5};
  for (int i : targets) {
    Session& target = table_.OpenQueueOnly(i);
    target.sendCount.store(10 * i);
    target.receiveCount.store(i + 1);
  }
  const Bytes text = ToBytes("same");
  const FrameHeader header = Header('c', 2, 4);
  for (int i : targets) EXPECT_TRUE(SendFrame(SessionTable[i], header, text.data()));

  for (int i : targets) {
    EXPECT_EQ(TakeQueuedFrames(SessionTable[i].send.ring),
              std::vector<WireFrame>{MakeFrame('c', 2, 10 * i + 1, i + 1, text)})
        << "session " << i;
  }
  EXPECT_EQ(header.command, 'c');
  EXPECT_EQ(header.source, 2);
  EXPECT_EQ(header.payloadLength, 4);
  EXPECT_EQ(header.sequence, 4242);
  EXPECT_EQ(header.acknowledgement, 4343);
}

TEST_F(FrameWriterTest, FrameThatDoesNotFitWholeIsRefusedAndNothingIsNumbered) {
  Session& target = table_.OpenQueueOnly(0);
  ByteRing& ring = target.send.ring;
  const Bytes hello = ToBytes("hello");  // a 21-byte frame
  target.sendCount.store(6);
  // 20 bytes of room (the ring never fills to capacity): one byte short.
  ring.writePos = 79;
  ring.readPos = 100;
  ASSERT_EQ(ring.Pending(), C - 21);
  const Bytes before(ring.buffer, ring.buffer + C);

  EXPECT_FALSE(SendFrame(target, Header('u', 1, 5), hello.data()));
  EXPECT_EQ(target.sendCount.load(), 6);
  EXPECT_EQ(ring.writePos, 79);
  EXPECT_EQ(ring.readPos, 100);
  EXPECT_TRUE(Bytes(ring.buffer, ring.buffer + C) == before) << "the ring's bytes changed";

  // With exactly the room it needs the frame goes in, and the ring holds capacity - 1 bytes.
  ring.readPos = 101;
  EXPECT_TRUE(SendFrame(target, Header('u', 1, 5), hello.data()));
  EXPECT_EQ(target.sendCount.load(), 7);
  EXPECT_EQ(ring.writePos, 100);
  EXPECT_EQ(ring.Pending(), C - 1);
  EXPECT_TRUE(console_.OutLines().empty());
}

// Each state is reached as the server reaches it: a slot closed and given back (Free), one
// being filled by the accept loop (Ready), one whose connection broke (Failed).
TEST_F(FrameWriterTest, SessionThatIsNotOpenGetsNothing) {
  const SessionState states[] = {SessionState::Free, SessionState::Ready, SessionState::Failed};
  for (SessionState state : states) {
    SCOPED_TRACE(static_cast<int>(state));
    Session& target = state == SessionState::Ready ? table_.Prepare(4) : table_.OpenQueueOnly(4);
    if (state == SessionState::Free) CloseSession(target);
    if (state == SessionState::Failed) MarkSessionFailed(target);
    ASSERT_EQ(target.state.load(), state);
    target.sendCount.store(2);
    target.send.ring.writePos = target.send.ring.readPos = 50;
    EXPECT_FALSE(SendFrame(target, Header('u', 1, 0), nullptr));
    EXPECT_EQ(target.sendCount.load(), 2);
    EXPECT_EQ(target.send.ring.writePos, 50);
    EXPECT_EQ(target.send.ring.Pending(), 0);
    CloseSession(target);
    ReleaseSlot(target);
  }
  EXPECT_TRUE(console_.OutLines().empty());
}

// The relay decides on a target, then the target closes and its slot takes a new client
// before the frame is written: the frame was meant for the old connection and must not reach
// the new one, whether the writer still has to enter the slot or already holds it for a batch.
TEST_F(FrameWriterTest, FrameDecidedForAClosedConnectionDoesNotReachTheSlotsNextOne) {
  const Bytes hello = ToBytes("hello");
  for (const bool inBatch : {false, true}) {
    SCOPED_TRACE(inBatch ? "slot held by the batch" : "slot entered by the send");
    Session& target = table_.OpenQueueOnly(3);
    const std::uint32_t decided = ConnectionOf(target);
    CloseSession(target);
    ASSERT_EQ(target.state.load(), SessionState::Free);
    table_.OpenQueueOnly(3);  // the next client takes the slot
    ASSERT_TRUE(IsOpen(target));
    SendBatch batch;
    if (inBatch) {
      // The batch already holds the slot for a frame of the new connection's own (queued with
      // the send channel idle, so that it waits for the flush; then marked busy, so that the
      // flush leaves it in the ring for the test).
      target.send.status.store(IoStatus::Idle);
      ASSERT_TRUE(SendFrame(target, ConnectionOf(target), Header('u', 1, 5), hello.data(), &batch));
      target.send.status.store(IoStatus::Busy);
      ASSERT_EQ(target.users.load(), 2);
    }

    EXPECT_FALSE(
        SendFrame(target, decided, Header('t', 1, 5), hello.data(), inBatch ? &batch : nullptr));

    batch.Flush();
    EXPECT_EQ(TakeQueuedFrames(target.send.ring),
              inBatch ? std::vector<WireFrame>{MakeFrame('u', 1, 1, 0, hello)}
                      : std::vector<WireFrame>{});
    // The refusal left the slot as it found it: the connection alone is counted in.
    EXPECT_EQ(target.users.load(), 1);
    // Decided for the connection it now holds, a frame gets through.
    EXPECT_TRUE(SendFrame(target, ConnectionOf(target), Header('t', 1, 5), hello.data()));
    CloseSession(target);
  }
  EXPECT_TRUE(console_.OutLines().empty());
}

// Needs a local socket pair.
TEST_F(FrameWriterTest, FrameCrossingTheRingEndReachesTheClientUnchanged) {
  platform::SocketHandle peer;
  Session* target = table_.OpenWithPeer(0, &peer);
  if (target == nullptr) GTEST_SKIP() << "no local socket pair here";
  ByteRing& ring = target->send.ring;
  Bytes payload(40);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<unsigned char>(i);
  const FrameHeader header = Header('t', 3, 40);

  ring.readPos = ring.writePos = C - 10;  // 10 bytes of the 56-byte frame before the end
  EXPECT_TRUE(SendFrame(*target, header, payload.data()));
  EXPECT_EQ(kavo_test::ReadFromPeer(peer, 56), Encode(MakeFrame('t', 3, 1, 0, payload)));
  EXPECT_EQ(ring.readPos, 0);  // sent whole: the emptied ring starts over at 0
  EXPECT_EQ(ring.writePos, 0);
  EXPECT_EQ(target->send.status.load(), IoStatus::Idle);

  EXPECT_TRUE(SendFrame(*target, header, payload.data()));  // the same frame, not crossing
  EXPECT_EQ(kavo_test::ReadFromPeer(peer, 56), Encode(MakeFrame('t', 3, 2, 0, payload)));
  EXPECT_TRUE(kavo_test::ReadAvailable(peer).empty());
  EXPECT_TRUE(console_.OutLines().empty());
}

// Needs a local socket pair.
TEST_F(FrameWriterTest, FailedSendClosesTheSessionAndStillCountsAsQueued) {
  platform::SocketHandle peer;
  Session* target = table_.OpenWithPeer(6, &peer);
  if (target == nullptr) GTEST_SKIP() << "no local socket pair here";
  table_.ClosePeer(peer);

  // Over TCP the first send into a closed connection may still be taken; the peer's reset
  // makes a later one fail. Every frame counts as queued either way.
  for (int attempt = 0; attempt < 50 && target->state.load() != SessionState::Free; ++attempt) {
    EXPECT_TRUE(SendFrame(*target, Header('u', 1, 0), nullptr));
    if (target->state.load() != SessionState::Free) platform::SleepMs(20);
  }
  EXPECT_EQ(target->state.load(), SessionState::Free);
  EXPECT_EQ(console_.OutLines(),
            std::vector<std::string>{"6:送信時エラー切断しました(SOCKET_ERROR)"});
}

// Within a batch, frames wait to be sent together; a batch larger than the ring must still
// reach a client that reads, as it would if each frame had been sent at once.
TEST_F(FrameWriterTest, BatchLargerThanTheRingIsSentAsTheRingFills) {
  platform::SocketHandle peer;
  Session* target = table_.OpenWithPeer(1, &peer);
  if (target == nullptr) GTEST_SKIP() << "no local socket pair here";
  const int frames = 40;  // 40 frames of 4 KiB: more than the ring holds at once
  const Bytes payload(kMaxPayloadBytes, 0x55);
  SendBatch batch;
  int queued = 0;
  for (int i = 0; i < frames; ++i) {
    const bool sent = SendFrame(*target, ConnectionOf(*target), Header('u', 1, kMaxPayloadBytes),
                                payload.data(), &batch);
    queued += sent ? 1 : 0;
    // The client reads along, as a connected one does.
    kavo_test::ReadAvailable(peer);
  }
  batch.Flush();
  EXPECT_EQ(queued, frames);
  EXPECT_EQ(target->sendCount.load(), frames);
  EXPECT_EQ(target->send.ring.Pending(), 0);
  EXPECT_TRUE(console_.OutLines().empty());
}

// A flush to many targets (a broadcast in a full room) hands its later half to the send
// helper. Every target still gets its frames in order, and every place a batch held in a slot
// is let go, also when two batches hand the same slots over at once.
TEST_F(FrameWriterTest, FlushToManyTargetsReachesEveryOneThroughTheSendHelper) {
  constexpr int kTargets = 40;
  std::vector<platform::SocketHandle> peers(kTargets);
  std::vector<Session*> targets;
  for (int i = 0; i < kTargets; ++i) {
    Session* target = table_.OpenWithPeer(i, &peers[static_cast<std::size_t>(i)]);
    if (target == nullptr) GTEST_SKIP() << "no local socket pair here";
    targets.push_back(target);
  }
  const Bytes payload = ToBytes("to everyone");
  const int length = static_cast<int>(payload.size());
  ASSERT_TRUE(StartSendHelper());
  {
    SendBatch first;
    SendBatch second;
    for (Session* target : targets) {
      const std::uint32_t connection = ConnectionOf(*target);
      ASSERT_TRUE(SendFrame(*target, connection, Header('u', 1, length), payload.data(), &first));
      ASSERT_TRUE(SendFrame(*target, connection, Header('u', 2, length), payload.data(), &second));
    }
    first.Flush();
    second.Flush();
  }
  StopSendHelper();

  Bytes expected = Encode(MakeFrame('u', 1, 1, 0, payload));
  const Bytes next = Encode(MakeFrame('u', 2, 2, 0, payload));
  expected.insert(expected.end(), next.begin(), next.end());
  for (int i = 0; i < kTargets; ++i) {
    EXPECT_EQ(kavo_test::ReadFromPeer(peers[static_cast<std::size_t>(i)], expected.size()),
              expected)
        << "slot " << i;
    EXPECT_EQ(targets[static_cast<std::size_t>(i)]->users.load(), 1) << "slot " << i;
  }
  EXPECT_TRUE(console_.OutLines().empty());
}

// Frames handed to the send helper and not yet sent must not count against the next frame
// for that client: without the helper this thread would have sent them already. Here the
// helper is held up at the first slot of its half, so the second slot's ring stays full of
// frames waiting for it.
TEST_F(FrameWriterTest, RingFullOfFramesWaitingForTheSendHelperDoesNotRefuseTheNextFrame) {
  constexpr int kTargets = 16;  // the later half, slots 8 to 15, goes to the helper
  constexpr int kFramesThatFill = 15;
  std::vector<platform::SocketHandle> peers(kTargets);
  for (int i = 0; i < kTargets; ++i) {
    if (table_.OpenWithPeer(i, &peers[static_cast<std::size_t>(i)]) == nullptr) {
      GTEST_SKIP() << "no local socket pair here";
    }
  }
  const Bytes payload(kMaxPayloadBytes, 0x5A);
  const FrameHeader header = Header('u', 1, kMaxPayloadBytes);
  Session& heldUp = SessionTable[8];
  Session& waiting = SessionTable[9];
  ASSERT_TRUE(StartSendHelper());
  {
    SendBatch batch;
    for (int n = 0; n < kFramesThatFill; ++n) {
      for (int i = 0; i < kTargets; ++i) {
        Session& target = SessionTable[i];
        ASSERT_TRUE(SendFrame(target, ConnectionOf(target), header, payload.data(), &batch));
      }
    }
    heldUp.send.lock.Enter();  // the helper stops here, before it reaches slot 9
    batch.Flush();
  }
  const bool full = waiting.send.ring.FreeSpace() < FrameBytes(header);
  const bool sent = full && SendFrame(waiting, ConnectionOf(waiting), header, payload.data());
  heldUp.send.lock.Leave();
  StopSendHelper();
  ASSERT_TRUE(full) << "the ring should be full of frames waiting for the helper";
  EXPECT_TRUE(sent);
  EXPECT_EQ(waiting.counters.queueFull.load(), 0u);

  const std::size_t bytes = static_cast<std::size_t>(kFramesThatFill + 1) * kMaxFrameBytes;
  EXPECT_EQ(kavo_test::ReadFromPeer(peers[9], bytes).size(), bytes);
  EXPECT_EQ(waiting.users.load(), 1);
  EXPECT_EQ(heldUp.users.load(), 1);
}

}  // namespace
}  // namespace kavo
