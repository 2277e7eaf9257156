#include <gtest/gtest.h>

#include "relay/relay.h"
#include "session/session.h"
#include "status/status.h"
#include "support/console_capture.h"
#include "support/fake_sessions.h"
#include "support/wire_frames.h"

namespace kavo {
namespace {

using kavo_test::Bytes;
using kavo_test::Encode;
using kavo_test::MakeFrame;

const SessionStatus* Find(const StatusSnapshot& snapshot, int session) {
  for (const SessionStatus& s : snapshot.sessions) {
    if (s.session == session) return &s;
  }
  return nullptr;
}

// Frames from session 0 go through the real reader, dispatcher and writer to sessions 0, 1
// and 2, whose sends only queue. Session 1's queue has room for 100 bytes, so the second of
// two 76-byte frames is refused there. The counts the relay keeps are then read back through
// a snapshot, after session 0 was closed by a sequence break and folded into the totals.
TEST(StatusCounters, FollowTheRelayPathIntoTheSnapshot) {
  kavo_test::FakeSessionTable table;
  kavo_test::ConsoleCapture console;
  const StatusSnapshot before = TakeStatusSnapshot("test", 0);
  Session& sender = table.OpenQueueOnly(0);
  Session& narrow = table.OpenQueueOnly(1);
  Session& wide = table.OpenQueueOnly(2);
  const int filler = narrow.send.ring.capacity - 1 - 100;
  kavo_test::AppendToRing(narrow.send.ring, Bytes(static_cast<std::size_t>(filler), 0x55));

  const Bytes sixty(60, 'u');
  Bytes stream;
  for (const Bytes& frame : {Encode(MakeFrame('U', 0, 1, 0, sixty)),             // to 0, 1, 2
                             Encode(MakeFrame('U', 0, 2, 0, sixty)),             // 1 is full
                             Encode(MakeFrame('C', 0, 3, 0, {'h', 'i'})),        // fits in 1 again
                             Encode(MakeFrame('U', 0, 4, 0, Bytes(5000, 'x'))),  // over-long
                             Encode(MakeFrame('U', 0, 9, 0, {}))}) {  // breaks the numbering
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  kavo_test::AppendToRing(sender.receive.ring, stream);
  ProcessFrames(sender);
  ProcessFrames(sender);  // an over-long frame ends a reading pass
  ASSERT_FALSE(IsOpen(sender));

  // A ping answer (handed to the dispatcher as the reader would) with a 'P' outstanding gives a
  // round trip; one without changes nothing.
  NotePingSent(wide, SessionClock() - 30);
  FrameHeader answer{};
  answer.command = 'p';
  unsigned char payload[kMaxFrameBytes] = {};
  DispatchFrame(wide, answer, payload);
  const int roundTrip = wide.counters.pingRoundTripMs.load();
  EXPECT_GE(roundTrip, 30);
  EXPECT_LT(roundTrip, 5000);
  NotePingSent(wide, SessionClock() - 30);
  wide.counters.pingPending.store(0);
  DispatchFrame(wide, answer, payload);
  EXPECT_EQ(wide.counters.pingRoundTripMs.load(), roundTrip);

  const StatusSnapshot after = TakeStatusSnapshot("test", 0);
  const TrafficFigures& b = before.totals;
  const TrafficFigures& a = after.totals;
  EXPECT_EQ(a.framesReceived - b.framesReceived, 3u);  // U, U, C: the break is not accepted
  EXPECT_EQ(a.payloadReceived - b.payloadReceived, 122u);
  EXPECT_EQ(a.framesByCommand[CommandKind('U')] - b.framesByCommand[CommandKind('U')], 2u);
  EXPECT_EQ(a.framesByCommand[CommandKind('C')] - b.framesByCommand[CommandKind('C')], 1u);
  EXPECT_EQ(a.framesSent - b.framesSent, 8u);
  EXPECT_EQ(a.payloadSent - b.payloadSent, 306u);
  EXPECT_EQ(a.queueFull - b.queueFull, 1u);
  EXPECT_EQ(a.overLong - b.overLong, 1u);
  EXPECT_EQ(a.sequenceBreaks - b.sequenceBreaks, 1u);
  const int breakCause = static_cast<int>(CloseCause::SequenceBreak);
  EXPECT_EQ(after.sessionsClosed[breakCause] - before.sessionsClosed[breakCause], 1u);

  EXPECT_EQ(Find(after, 0), nullptr);
  const SessionStatus* one = Find(after, 1);
  const SessionStatus* two = Find(after, 2);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(one->traffic.framesSent, 2u);
  EXPECT_EQ(one->traffic.queueFull, 1u);
  EXPECT_EQ(one->sendQueued, filler + 76 + 18);
  EXPECT_EQ(one->queueCapacity, 65535);
  EXPECT_EQ(two->traffic.framesSent, 3u);
  EXPECT_EQ(two->pingRoundTripMs, roundTrip);
  EXPECT_EQ(one->pingRoundTripMs, -1);
}

}  // namespace
}  // namespace kavo
