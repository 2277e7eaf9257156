// Frames: reading them out of a session's receive ring, writing them into a send ring, and
// relaying each one by its command letter.
#pragma once

#include <cstdint>

#include "protocol/frame_format.h"
#include "protocol/station_table.h"

namespace kavo {

struct Session;

// ---- Frame writer (the road of one frame is told at the top of frame_writer.cpp) ------------
// The sends of one receive pass: a batch of small frames received together leaves in one send
// per target instead of one per frame. Created by the pass and passed to whoever queues; a
// frame queued through it waits, and the batch keeps its place in the target's slot (one bit
// per slot) until Flush, which sends once to every target queued to since the last flush and
// leaves their slots (or, for many targets, hands the later half to the send helper, which
// sends and leaves them). Flushed again when it goes out of scope.
class SendBatch {
 public:
  SendBatch() = default;
  ~SendBatch() { Flush(); }
  SendBatch(const SendBatch&) = delete;
  SendBatch& operator=(const SendBatch&) = delete;

  void Flush();
  bool Holds(int slot) const { return ((held_ >> slot) & 1u) != 0; }
  void Hold(int slot) { held_ |= std::uint64_t{1} << slot; }

 private:
  std::uint64_t held_ = 0;
};

// Queues one frame to `target`, stamped with the target's next sequence number and its
// receive count. Without a batch it sends at once on this thread when no earlier send is
// outstanding; with one, the batch's flush sends it.
// False when the target is not open, no longer holds `connection` (the number the caller
// took with ConnectionOf when it decided on the target), or the frame does not fit whole in
// its send ring; then nothing was stamped or queued.
bool SendFrame(Session& target, std::uint32_t connection, const FrameHeader& header,
               const unsigned char* payload, SendBatch* batch = nullptr);
// The same to the target's current connection, without a batch: for a session the caller
// holds (its own).
bool SendFrame(Session& target, const FrameHeader& header, const unsigned char* payload);

// The send helper: a thread that sends the later half of a flush to many targets, so that a
// broadcast's copies leave from two CPUs. Without it (tests, or when it cannot be started)
// every flush sends alone. Stop waits for what was handed over to be sent (tests only: the
// server never stops it).
bool StartSendHelper();
void StopSendHelper();

// ---- Frame reader ---------------------------------------------------------------------------
// Bytes from readPos through the end of the first complete marker that begins at or after the
// 13th unread byte, or -1 when there is none (or fewer than 16 bytes are unread).
int FindFrameEnd(const Session& session);
enum class ReadOutcome {
  Frame,    // a frame was taken out into header and payload
  NoFrame,  // no complete frame is waiting
  Skipped,  // an over-long frame was passed over; the next one may be waiting behind it
  Stopped,  // a sequence break: the session is closed and nothing more is read from it
};
// Takes the next frame out of the receive ring. Frames received in full are taken out even
// once the connection has ended in any other way than a sequence break, so that they are
// still relayed. At a break, what `batch` holds (the frames before it relayed) is sent first.
ReadOutcome ReadFrame(Session& session, FrameHeader& header, unsigned char* payload, int limit,
                      SendBatch* batch = nullptr);
// Takes every complete frame out of the receive ring and dispatches each, in one batch.
void ProcessFrames(Session& session);
// When the receive ring is full and holds no complete frame, passes its bytes over with the
// size line. True when it dropped them.
bool DropUnframedBytes(Session& session);

// ---- Dispatcher -----------------------------------------------------------------------------
// Relays one accepted frame by its command letter, queueing through `batch` when there is one.
// `payload` is the reader's buffer of kMaxFrameBytes bytes, so a zero byte fits after any
// payload.
void DispatchFrame(Session& sender, FrameHeader& header, unsigned char* payload,
                   SendBatch* batch = nullptr);

}  // namespace kavo
