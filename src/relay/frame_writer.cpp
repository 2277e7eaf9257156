// The frame writer: SendFrame, the send batch of a receive pass, and the send helper thread.
#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "relay/limits.h"
#include "relay/relay.h"
#include "session/room_state.h"

namespace kavo {
namespace {

// Sends what the frame writer queued, and closes the target if that send failed. A target
// that another thread is closing is left to that thread, without the pause.
int DrainAfterQueueing(Session& target) {
  const int sent = DrainSend(target);
  if (sent < 0) {
    platform::SleepMs(10);
    CloseSession(target);
  }
  return sent;
}

// Sends to each slot of `targets` (a batch's places in them, one each) and leaves it.
void DrainHeld(std::uint64_t targets) {
  for (int slot = 0; targets != 0; ++slot, targets >>= 1) {
    if ((targets & 1u) == 0) continue;
    Session& target = SessionTable[slot];
    // Another thread may have drained it meanwhile, or met a full socket (then the target's
    // own worker sends the rest when there is room).
    if (target.send.status.load() == IoStatus::Idle) DrainAfterQueueing(target);
    LeaveSession(target);
  }
}

// The send helper. Each send to a client is a system call that, on one machine, also delivers
// the bytes to the reader; a broadcast to 63 clients done by one thread leaves its last copy
// hundreds of microseconds after its first. A batch's places in the slots it hands over are
// counted per slot (`held`), so two batches handing over one slot are both let go, and stay
// counted until the helper has sent, so a writer that finds the ring full can tell; `handing`
// counts flushes between their look at `running` and the end of their hand-over, so that a
// stop never leaves a hand-over behind.
constexpr int kHelpedFlushTargets = 16;
struct SendHelper {
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<std::int32_t> handing{0};
  std::atomic<std::uint64_t> pending{0};
  std::atomic<std::int32_t> held[kMaxSessions] = {};
  platform::Signal wake;
  platform::Signal stopped;
};
SendHelper g_helper;

void RunSendHelper(void*) {
  for (;;) {
    g_helper.wake.WaitFor(1000);
    g_helper.wake.Clear();
    std::uint64_t targets = g_helper.pending.exchange(0, std::memory_order_acq_rel);
    for (int slot = 0; targets != 0; ++slot, targets >>= 1) {
      if ((targets & 1u) == 0) continue;
      // Places already let go by an earlier round (their bit came after) count 0 now.
      const std::int32_t places = g_helper.held[slot].load(std::memory_order_acquire);
      if (places == 0) continue;
      Session& target = SessionTable[slot];
      if (target.send.status.load() == IoStatus::Idle) DrainAfterQueueing(target);
      g_helper.held[slot].fetch_sub(places, std::memory_order_acq_rel);
      for (std::int32_t i = 0; i < places; ++i) LeaveSession(target);
    }
    if (g_helper.stopping.load() && g_helper.pending.load() == 0) break;
  }
  g_helper.stopped.Raise();
}

// Hands the slots of `targets` to the helper; false when it is not running (then the caller
// sends them itself).
bool HandOver(std::uint64_t targets) {
  g_helper.handing.fetch_add(1);
  if (!g_helper.running.load()) {
    g_helper.handing.fetch_sub(1);
    return false;
  }
  for (std::uint64_t rest = targets; rest != 0; rest &= rest - 1) {
    g_helper.held[__builtin_ctzll(rest)].fetch_add(1, std::memory_order_relaxed);
  }
  g_helper.pending.fetch_or(targets, std::memory_order_acq_rel);
  g_helper.wake.Raise();
  g_helper.handing.fetch_sub(1);
  return true;
}

// True while frames queued to the slot wait for the helper to send them.
bool HelperHolds(int slot) { return g_helper.held[slot].load(std::memory_order_acquire) > 0; }

// The slots of `targets` after the first half of them, in slot order.
std::uint64_t LaterHalf(std::uint64_t targets, int count) {
  std::uint64_t rest = targets;
  for (int i = 0; i < count - count / 2; ++i) rest &= rest - 1;
  return rest;
}

}  // namespace

bool StartSendHelper() {
  g_helper.stopping.store(false);
  g_helper.wake.Clear();
  g_helper.stopped.Clear();
  if (!platform::StartThread(RunSendHelper, nullptr)) return false;
  g_helper.running.store(true);
  return true;
}

void StopSendHelper() {
  if (!g_helper.running.exchange(false)) return;
  // No flush hands over from now on; wait out those that looked before.
  while (g_helper.handing.load() != 0) platform::SleepMs(1);
  g_helper.stopping.store(true);
  g_helper.wake.Raise();
  g_helper.stopped.WaitFor(5000);
}

bool WaitForSendHelper(int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; ++waited) {
    bool idle = g_helper.pending.load() == 0;
    for (const auto& places : g_helper.held) idle = idle && places.load() == 0;
    if (idle) return true;
    platform::SleepMs(1);
  }
  return false;
}

void SendBatch::Flush() {
  std::uint64_t targets = held_;
  held_ = 0;
  const int count = __builtin_popcountll(targets);
  if (count >= kHelpedFlushTargets) {
    // The earlier half leaves from this thread, the later half from the helper, at once.
    const std::uint64_t later = LaterHalf(targets, count);
    if (HandOver(later)) targets &= ~later;
  }
  DrainHeld(targets);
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
  IoStatus noted = IoStatus::Busy;  // what the queueing saw: Idle means nobody sends
  bool queued = false;
  {
    platform::LockGuard guard(target.send.lock);
    ByteRing& ring = target.send.ring;
    // A frame that does not fit whole is refused: unsent bytes are never written over, and
    // nothing is numbered, so the client sees no gap.
    if (IsOpen(target) && frameBytes <= ring.FreeSpace()) {
      FrameHeader stamped = header;
      const std::int32_t sequence = NextCount(target.sendCount.load(std::memory_order_relaxed));
      target.sendCount.store(sequence);
      stamped.sequence = sequence;
      stamped.acknowledgement = target.receiveCount.load(std::memory_order_relaxed);
      // Bytes queued to an empty ring start to wait now.
      if (SenderTimesStall(target) && ring.Pending() == 0) NoteSendProgress(target);
      const int w = ring.writePos;
      ring.WriteAt(w, &stamped, kFrameHeaderBytes);
      ring.WriteAt(w + kFrameHeaderBytes, payload, payloadLength);
      ring.WriteAt(w + kFrameHeaderBytes + payloadLength, kFrameMarker, kFrameMarkerBytes);
      ring.AdvanceWrite(frameBytes);
      KeepSendMark(target);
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
    if (HelperHolds(target.id) && target.send.status.load() == IoStatus::Idle &&
        DrainAfterQueueing(target) > 0) {
      // What fills it waits for the send helper: this thread sends it, as it would have
      // without the helper, and tries once more (the drain made room).
      LeaveSession(target);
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
