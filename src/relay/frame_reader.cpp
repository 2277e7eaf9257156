// The frame reader: frames cut out of a session's receive ring at their end markers, their
// numbering checked, and handed to the dispatcher.
#include <algorithm>
#include <cstring>

#include "diag/diag.h"
#include "relay/relay.h"
#include "session/room_state.h"

namespace kavo {
namespace {

// Printed both for a single frame over the limit and for a full ring that holds no end marker.
void PrintSizeLine(int length, int limit) {
  PrintOut(
      "致命的エラー:サイズ上限を超えたコマンドを受信しました。(%d > "
      "%d)このコマンドをスルーします。\n",
      length, limit);
}

}  // namespace

int FindFrameEnd(const Session& session) {
  const ByteRing& ring = session.receive.ring;
  // A read position left at the buffer's end stands for its start, so the search then begins at 0.
  const int base = ring.readPos == ring.capacity ? 0 : ring.readPos;
  return kavo::FindFrameEnd(ring.buffer, ring.capacity, base, ring.Pending());
}

ReadOutcome ReadFrame(Session& session, FrameHeader& header, unsigned char* payload, int limit,
                      SendBatch* batch) {
  ByteRing& ring = session.receive.ring;
  session.receive.lock.Enter();
  const int length = session.readingStopped ? -1 : FindFrameEnd(session);
  // A stopped session gives -1 and a ring without an end marker gives a negative length, so both
  // fall under the minimum and yield NoFrame.
  if (length < kMinFrameBytes) {
    session.receive.lock.Leave();
    return ReadOutcome::NoFrame;
  }
  if (length > limit) {
    PrintSizeLine(length, limit);
    Bump(session.counters.overLong);
    // The oversized frame is consumed whole, so the next read starts at the frame after it.
    ring.AdvanceRead(length);
    KeepReceiveMark(session);
    session.receive.lock.Leave();
    return ReadOutcome::Skipped;
  }
  ring.ReadAt(ring.readPos, &header, kFrameHeaderBytes);
  ring.ReadAt(ring.readPos + kFrameHeaderBytes, payload, length - kMinFrameBytes);
  // The length counts header, payload and end marker: a frame of kMinFrameBytes + 10 bytes carries
  // a 10-byte payload.
  header.payloadLength = static_cast<std::int16_t>(length - kMinFrameBytes);
  ring.AdvanceRead(length);

  // Sequence numbers wrap at 32 bits: after 2147483647 comes -2147483648.
  const std::int32_t expected = NextCount(session.lastSequence);
  // A last sequence of 0 leaves nothing to compare with, so the check is skipped; expecting 5 and
  // receiving 8 prints a gap of 3 and closes the session.
  if (session.lastSequence != 0 && header.sequence != expected) {
    const auto gap = static_cast<std::int32_t>(static_cast<std::uint32_t>(header.sequence) -
                                               static_cast<std::uint32_t>(expected));
    PrintOut("LostSendCount! %d - %d = %d\n", header.sequence, expected, gap);
    session.lastSequence = 0;
    session.readingStopped = true;
    KeepReceiveMark(session);
    PrintOut("エラーのため一度再接続します\n");
    Bump(session.counters.sequenceBreaks);
    NoteCloseCause(session, CloseCause::SequenceBreak);
    session.receive.lock.Leave();
    // What the frames before the break relayed leaves before the connection goes.
    if (batch != nullptr) batch->Flush();
    CloseSession(session);
    return ReadOutcome::Stopped;
  }
  session.lastSequence = header.sequence;
  session.receiveCount.store(NextCount(session.receiveCount.load(std::memory_order_relaxed)));
  KeepReceiveMark(session);
  CountReceived(session, header.command, header.payloadLength);
  session.receive.lock.Leave();
  return ReadOutcome::Frame;
}

void ProcessFrames(Session& session) {
  FrameHeader header;
  unsigned char payload[kMaxFrameBytes];
  SendBatch batch;  // the road of one frame: see the top of frame_writer.cpp
  for (;;) {
    const ReadOutcome outcome = ReadFrame(session, header, payload, kMaxFrameBytes, &batch);
    if (outcome == ReadOutcome::Frame) {
      DispatchFrame(session, header, payload, &batch);
    } else if (outcome != ReadOutcome::Skipped) {
      break;
    }
  }
  batch.Flush();
}

bool DropUnframedBytes(Session& session) {
  ByteRing& ring = session.receive.ring;
  platform::LockGuard guard(session.receive.lock);
  // Only a full ring with no end marker is dropped: no frame in it could ever complete, since
  // nothing more fits.
  if (session.readingStopped || ring.FreeSpace() > 0 || FindFrameEnd(session) >= 0) return false;
  const int unread = ring.Pending();
  PrintSizeLine(unread, kMaxFrameBytes);
  Bump(session.counters.overLong);
  ring.AdvanceRead(unread);
  KeepReceiveMark(session);
  return true;
}

}  // namespace kavo
