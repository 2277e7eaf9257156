// The road of one frame, socket to socket. The sender's network worker wakes on its socket's
// events and PumpReceive reads the bytes into the sender's receive ring (session_workers.cpp).
// ProcessFrames opens a SendBatch for the pass and ReadFrame takes each complete frame out,
// cut at its end marker, its numbering checked (frame_reader.cpp). DispatchFrame decides the
// targets by command letter, station and slot, taking each target's connection number
// (dispatcher.cpp). Here SendFrame counts itself into each target's slot, checks that the slot
// still holds that connection, stamps the target's next sequence number and queues the frame
// into the target's send ring under its send lock; the batch keeps its place in the slot. At
// the end of the pass (or sooner: when a target's ring is full of the batch's own frames,
// before a chat line is printed, at a sequence break) the batch's Flush sends each target's
// ring into its socket once (DrainSend) and leaves the slot. What a full socket does not take
// waits in the ring for the target's own worker, which sends it on the socket's write event.
#include <cstdint>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "session/limits.h"
#include "session/session.h"

namespace kavo {
namespace {

// Sends what the frame writer queued, and closes the target if that send failed. A target
// that another thread is closing is left to that thread, without the pause.
void DrainAfterQueueing(Session& target) {
  if (DrainSend(target) < 0) {
    platform::SleepMs(10);
    CloseSession(target);
  }
}

}  // namespace

void SendBatch::Flush() {
  std::uint64_t targets = held_;
  held_ = 0;
  for (int slot = 0; targets != 0; ++slot, targets >>= 1) {
    if ((targets & 1u) == 0) continue;
    Session& target = SessionTable[slot];
    // Another thread may have drained it meanwhile, or met a full socket (then the target's
    // own worker sends the rest when there is room).
    if (target.send.status.load() == IoStatus::Idle) DrainAfterQueueing(target);
    LeaveSession(target);
  }
}

bool SendFrame(Session& target, const FrameHeader& header, const unsigned char* payload) {
  return SendFrame(target, ConnectionOf(target), header, payload, nullptr);
}

bool SendFrame(Session& target, std::uint32_t connection, const FrameHeader& header,
               const unsigned char* payload, SendBatch* batch) {
  if (!IsOpen(target)) return false;
  // A target already queued to in this batch is still held by it.
  const bool held = batch != nullptr && batch->Holds(target.id);
  if (!held && !EnterSession(target)) return false;
  // Counted in, the slot keeps its connection: if it is not the one decided on, the slot has
  // taken a new client since, and the frame is not for it.
  if (target.connection.load(std::memory_order_acquire) != connection) {
    if (!held) LeaveSession(target);
    return false;
  }
  const int payloadLength = header.payloadLength;
  const int frameBytes = payloadLength + kMinFrameBytes;
  IoStatus noted = IoStatus::Failed;
  bool queued = false;
  {
    platform::LockGuard guard(target.send.lock);
    ByteRing& ring = target.send.ring;
    // A frame that does not fit whole is refused: unsent bytes are never written over, and
    // nothing is numbered, so the client sees no gap.
    if (IsOpen(target) && frameBytes <= ring.FreeSpace()) {
      FrameHeader stamped = header;
      const std::int32_t sequence = target.sendCount.load(std::memory_order_relaxed) + 1;
      target.sendCount.store(sequence);
      stamped.sequence = sequence;
      stamped.acknowledgement = target.receiveCount.load(std::memory_order_relaxed);
      // Bytes queued to an empty ring start to wait now (a stalled client is timed from here).
      if (SessionLimits.stallTimeoutSeconds > 0 && ring.Pending() == 0) {
        target.sendWaitingSince = SessionClock();
      }
      const int w = ring.writePos;
      ring.WriteAt(w, &stamped, kFrameHeaderBytes);
      ring.WriteAt(w + kFrameHeaderBytes, payload, payloadLength);
      ring.WriteAt(w + kFrameHeaderBytes + payloadLength, kFrameMarker, kFrameMarkerBytes);
      ring.AdvanceWrite(frameBytes);
      CountSent(target, payloadLength);
      noted = target.send.status.load();
      queued = true;
    }
  }
  if (!queued) {
    if (held) {
      // What fills the ring may be this batch's own frames, not yet sent: send them now and
      // try once more, as a frame sent at once would have found the room.
      batch->Flush();
      return SendFrame(target, connection, header, payload, batch);
    }
    if (IsOpen(target)) target.counters.queueFull.fetch_add(1, std::memory_order_relaxed);
    LeaveSession(target);
    return false;
  }
  if (held) return true;  // the batch's flush sends it
  // A drain that is already waiting for the socket, or one begun by another thread since the
  // lock was released, carries this frame too.
  if (noted == IoStatus::Idle && target.send.status.load() == IoStatus::Idle) {
    if (batch != nullptr) {
      // Frames of one batch leave together, in one send, when it is flushed; the flush leaves
      // the slot for this thread.
      batch->Hold(target.id);
      return true;
    } else {
      DrainAfterQueueing(target);
    }
  }
  LeaveSession(target);
  return true;
}

}  // namespace kavo
