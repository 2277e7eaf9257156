// A session's two workers, and where a frame enters: the receive pump and the drain.
//
// The road of one frame, socket to socket. The sender's network worker (NetworkWorker, here)
// wakes on its socket's events, and PumpReceive reads the bytes into the sender's receive ring.
// ProcessFrames (frame_reader.cpp) opens a SendBatch for the pass, and ReadFrame takes each
// complete frame out, cut at its end marker, its numbering checked. DispatchFrame
// (dispatcher.cpp) decides the targets by command letter, station and slot, taking each
// target's connection number. SendFrame (frame_writer.cpp) counts itself into each target's
// slot, checks that the slot still holds that connection, stamps the target's next sequence
// number and queues the frame into the target's send ring under its send lock; the batch keeps
// its place in the slot. At the end of the pass (or sooner: when a target's ring is full of the
// batch's own frames, before a chat line is printed, at a sequence break) the batch's Flush
// sends each target's ring into its socket once with DrainSend (here) and leaves the slot; a
// flush to many targets (a broadcast in a full room) hands its later half to the send helper,
// a thread of its own, so that the two halves leave from two CPUs at once. What a full socket
// does not take waits in the ring for the target's own network worker, which sends it on the
// socket's write event.
#include <algorithm>
#include <atomic>

#include "diag/diag.h"
#include "platform/platform.h"
#include "relay/limits.h"
#include "relay/relay.h"
#include "session/liveness.h"
#include "session/room_state.h"

namespace kavo {
namespace {

// The channel's call failed; its status stays Busy, so nobody calls on the socket again.
void MarkFailed(SessionChannel& channel, Session& session) {
  channel.lastActivity.store(SessionClock());
  MarkSessionFailed(session);
}

// A receive never writes over unread bytes. When the ring is full, the frames it holds are
// taken out first; a full ring with no frame in it is passed over whole.
void MakeReceiveRoom(Session& session) {
  ByteRing& ring = session.receive.ring;
  if (ring.FreeSpace() > 0) return;
  ProcessFrames(session);
  if (ring.FreeSpace() == 0) DropUnframedBytes(session);
}

// Where the next receive goes and how much it may take; under the receive lock. What a pass
// leaves unread is at most a frame cut short by the last receive; moved to the front, it leaves
// the rest of the ring to one receive (a wrap would halve the next one).
int ReceiveRoom(Session& session, int* offset) {
  ByteRing& ring = session.receive.ring;
  const int pending = ring.Pending();
  // Where a record of the room is kept, unread bytes that would be moved over themselves stay
  // where they are: a crash in the middle of such a move would leave neither copy whole.
  const bool overlaps = pending > ring.readPos;
  if (pending <= kMaxFrameBytes && !(overlaps && RoomStateInForce() != nullptr)) {
    // Already at the front, the move changes nothing and the record has nothing to note.
    const bool moves = ring.readPos != 0;
    ring.MoveUnreadToFront();
    if (moves) KeepReceiveMark(session);
  }
  *offset = ring.writePos == ring.capacity ? 0 : ring.writePos;
  return std::min(ring.capacity - *offset, ring.FreeSpace());
}

// Bytes a receive put into the ring at `offset`: the positions move on and are noted.
void TakeReceived(Session& session, int offset, int received) {
  session.receive.ring.writePos = offset + received;
  session.bytesFromSocket += static_cast<std::uint64_t>(received);
  KeepReceiveMark(session);
}

// The drain after a receive. Whoever holds the send lock right now is queueing to this session
// (and then sends, or leaves it to its batch or to the write event) or is sending its ring, so
// waiting for the lock would send nothing more; it would only put this thread to sleep and
// wake it again, which in ping-pong is a good part of a hop's cost.
void DrainSendUnlessBusy(Session& session) {
  if (!session.send.lock.TryEnter()) return;
  session.send.lock.Leave();
  DrainSend(session);
}

std::atomic<bool> g_handingOver{false};
std::atomic<int> g_runningWorkers{0};

// Counts a worker in for its whole run.
class RunningWorker {
 public:
  RunningWorker() { g_runningWorkers.fetch_add(1); }
  ~RunningWorker() { g_runningWorkers.fetch_sub(1); }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;
};

// How often the keepalive worker looks at a stalled client's progress.
constexpr int kStallLookMs = 1000;

// The longest a held-back worker sleeps before it looks again: a close, or room in its socket
// for what waits to be sent, is noticed within this.
constexpr int kLongestHoldMs = 50;

// The client has sent more than its share: its reading waits until the share allows a little
// more, and TCP slows the client down meanwhile. The first hold of a connection is told.
void HoldBack(Session& session) {
  const std::int32_t rate = SessionLimits.maxBytesPerSecond.load(std::memory_order_relaxed);
  if (!session.heldBackTold) {
    session.heldBackTold = true;
    if (TakeFoldTurn(FoldKind::HeldBack, session.id)) {
      PrintOut("%d:受信を抑えています(MaxBytesPerSecond %d)\n", session.id, rate);
    }
  }
  const int waitMs = std::clamp(session.share.WaitMs(rate, kMaxFrameBytes), 1, kLongestHoldMs);
  platform::SleepMs(waitMs);
  Bump(session.counters.heldBackMs, static_cast<std::uint64_t>(waitMs));
}

// A receive, held back for as long as the client's share says so, or until the session closes.
void PumpReceiveWithinShare(Session& session) {
  while (PumpReceive(session) == kReceiveHeldBack && IsOpen(session)) HoldBack(session);
}

// What the socket still holds when the session ends: read without a line for how the stream
// ended, and every frame in it relayed, up to a bound (and the client's share), so that a peer
// cannot keep a closing session alive. Nothing is read past a sequence break.
void ReadToTheEnd(Session& session) {
  constexpr std::int64_t kMostBytes = 1 << 20;
  std::int64_t left = kMostBytes;
  const std::int32_t rate = SessionLimits.maxBytesPerSecond.load(std::memory_order_relaxed);
  if (rate > 0) left = std::min(left, session.share.Allowance(rate, SessionClock64()));
  ByteRing& ring = session.receive.ring;
  while (left > 0 && !session.readingStopped) {
    MakeReceiveRoom(session);
    int received;
    {
      platform::LockGuard guard(session.receive.lock);
      int offset = 0;
      const int space =
          static_cast<int>(std::min<std::int64_t>(ReceiveRoom(session, &offset), left));
      if (space <= 0) return;
      received = platform::ReceiveSocket(session.socket, ring.buffer + offset, space);
      if (received > 0) TakeReceived(session, offset, received);
    }
    if (received <= 0) return;
    left -= received;
    ProcessFrames(session);
  }
}

}  // namespace

int PumpReceive(Session& session) {
  ByteRing& ring = session.receive.ring;
  MakeReceiveRoom(session);
  int received;
  {
    platform::LockGuard guard(session.receive.lock);
    int offset = 0;
    int space = ReceiveRoom(session, &offset);
    if (space <= 0) return platform::kSocketFailed;
    // Beyond its fair share a client is read no further for now.
    const std::int32_t rate = SessionLimits.maxBytesPerSecond.load(std::memory_order_relaxed);
    if (rate > 0) {
      const std::int64_t allowance = session.share.Allowance(rate, SessionClock64());
      if (allowance <= 0) return kReceiveHeldBack;
      space = static_cast<int>(std::min<std::int64_t>(space, allowance));
    }
    session.receive.status.store(IoStatus::Busy);
    session.receive.lastActivity.store(SessionClock());
    received = platform::ReceiveSocket(session.socket, ring.buffer + offset, space);
    if (received > 0) {
      TakeReceived(session, offset, received);
      NoteReceivedSomething();
      if (rate > 0) session.share.Take(received);
      session.receive.status.store(IoStatus::Idle);
      const std::int64_t now = SessionClock64();
      session.receive.lastActivity.store(static_cast<std::int32_t>(now));
      session.lastReceived.store(now);
    } else if (received == 0) {
      PrintOut("%d:受信時エラー切断しました(送信バイト0)\n", session.id);
      NoteCloseCause(session, CloseCause::PeerClosed);
      MarkFailed(session.receive, session);
    } else if (platform::LastSocketError() != platform::kErrWouldBlock) {
      NoteCloseCause(session, CloseCause::ReceiveError);
      MarkFailed(session.receive, session);
      PrintOut("%d:受信時エラー切断しました(SOCKET_ERROR)\n", session.id);
    }
  }
  if (received > 0) ProcessFrames(session);
  return received;
}

int DrainSend(Session& session) {
  platform::LockGuard guard(session.send.lock);
  // After a close the socket's sending side is gone; what is left in the ring stays unsent.
  if (IsClosing(session)) return 0;
  ByteRing& ring = session.send.ring;
  int remaining = ring.Pending();
  int position = ring.readPos;
  int sent = 0;
  while (remaining > 0) {
    if (position == ring.capacity) position = 0;
    const int piece = std::min(remaining, ring.capacity - position);
    session.send.status.store(IoStatus::Busy);
    session.send.lastActivity.store(SessionClock());
    const int n = platform::SendSocket(session.socket, ring.buffer + position, piece);
    if (n > 0) {
      ring.readPos = position + n;
      session.bytesIntoSocket += static_cast<std::uint64_t>(n);
      KeepSendMark(session);
      session.send.status.store(IoStatus::Idle);
      session.send.lastActivity.store(SessionClock());
      sent += n;
      position += n;
      remaining -= n;
      continue;
    }
    if (n < 0 && platform::LastSocketError() == platform::kErrWouldBlock) break;
    NoteCloseCause(session, CloseCause::SendError);
    if (n < 0) {
      MarkFailed(session.send, session);
      PrintOut("%d:送信時エラー切断しました(SOCKET_ERROR)\n", session.id);
    } else {
      PrintOut("%d:送信時エラー切断しました(送信バイト0)\n", session.id);
      MarkFailed(session.send, session);
    }
    return -1;
  }
  // An emptied ring starts over at 0, so that the next batch leaves in one send, not two.
  if (remaining == 0 && ring.readPos != 0) {
    ring.MoveUnreadToFront();
    KeepSendMark(session);
  }
  if (sent > 0) NoteSendProgress(session);
  return sent;
}

void BeginHandOver() {
  g_handingOver.store(true);
  for (Session& session : SessionTable) {
    if (session.state.load() == SessionState::Free) continue;
    if (session.events != nullptr) platform::WakeSocketEvents(session.events);
    session.keepaliveWake.Raise();
  }
}

bool HandingOver() { return g_handingOver.load(std::memory_order_relaxed); }
int RunningWorkers() { return g_runningWorkers.load(); }

void NetworkWorker(Session& session) {
  const RunningWorker running;
  // A crash on this thread is this connection's doing, for the crash-loop breaker.
  NoteServing(session.id, ConnectionOf(session));
  platform::SocketEvents* events = session.events;
  const bool attached = platform::AttachSocketEvents(events, session.socket) == 0;
  bool handedOver = false;
  // Frames that a process before this one received but had not relayed when it crashed wait in
  // the ring taken over: they go now, not when the client next sends, which may be a ping
  // period away. A connection of this process's own starts empty.
  if (attached && session.receive.ring.Pending() > 0) ProcessFrames(session);
  while (attached && IsOpen(session)) {
    NoteNetworkPassEnds(session);
    if (HandingOver()) {
      handedOver = true;
      break;
    }
    if (!platform::WaitSocketEvents(events)) break;
    NoteNetworkPassBegins(session);
    if (!IsOpen(session)) break;  // closed by another thread, which woke us
    const int happened = platform::TakeSocketEvents(events);
    if (happened == platform::kSocketFailed) {
      PrintOut("SOCKET_ERROR on RecvEvent\n");
      NoteCloseCause(session, CloseCause::EventError);
      break;
    }
    if ((happened & platform::kEventClose) != 0) {
      NoteCloseCause(session, CloseCause::PeerClosed);
      break;
    }
    // Each step runs whatever the one before found, but nothing touches the socket once the
    // connection has been closed within this pass.
    if ((happened & platform::kEventRead) != 0) {
      PumpReceiveWithinShare(session);
      if (!IsClosing(session)) DrainSendUnlessBusy(session);
    }
    if ((happened & platform::kEventWrite) != 0 && !IsClosing(session)) {
      DrainSend(session);
      if (!IsClosing(session)) PumpReceiveWithinShare(session);
    }
  }
  // However the connection ended (its client closed, a receive or a send failed, another
  // thread closed it), frames that arrived in full before the end are still relayed to the
  // sessions that remain, those still in the socket too; only a sequence break has stopped the
  // reading already.
  // Handed over: the connection goes on in the next process, where its bytes wait.
  if (!handedOver) {
    ProcessFrames(session);
    if (attached) ReadToTheEnd(session);
    CloseSession(session);
  }
  if (attached) platform::DetachSocketEvents(events);
  NoteServing(session.id, 0);
  LeaveSession(session);
}

void KeepaliveWorker(Session& session) {
  const RunningWorker running;
  // The worker holds its connection for its whole run; its pings are for that one alone.
  const std::uint32_t connection = ConnectionOf(session);
  FrameHeader ping{};
  ping.command = command::kPing;
  ping.source = 0;
  ping.payloadLength = 0;
  std::int32_t turnAt = ClockAfter(SessionClock(), kKeepalivePeriodMs);
  while (IsOpen(session)) {
    // With a stall limit the client's progress is looked at every second, so that one that
    // takes nothing is closed soon after its limit; the keepalive turn keeps its period.
    const bool watchStall = SessionLimits.stallTimeoutSeconds.load(std::memory_order_relaxed) > 0;
    const std::int32_t untilTurn = ElapsedMs(turnAt, SessionClock());
    const int waitMs = watchStall ? std::clamp(untilTurn, 1, kStallLookMs) : kKeepalivePeriodMs;
    // Woken: the session was closed, or the room is being handed over.
    if (session.keepaliveWake.WaitFor(waitMs) || HandingOver()) break;
    NoteKeepaliveTurn(session);
    KeepSessionFigures(session);
    const std::int64_t longNow = SessionClock64();
    const auto now = static_cast<std::int32_t>(longNow);
    if (EnforceSessionLimits(session, longNow)) break;
    if (watchStall && ElapsedMs(now, turnAt) < 0) continue;
    turnAt = ClockAfter(now, kKeepalivePeriodMs);
    if (!KeepaliveDue(session, now)) continue;
    // Noted before it leaves: the answer can come back before SendFrame returns.
    NotePingSent(session, now);
    CountPingSent(session, SendFrame(session, connection, ping, nullptr));
  }
  LeaveSession(session);
}

bool KeepaliveDue(const Session& session, std::int32_t now) {
  return ElapsedMs(now, session.receive.lastActivity.load()) > kKeepaliveQuietMs;
}

}  // namespace kavo
