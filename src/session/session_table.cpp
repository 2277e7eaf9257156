// The session table and the life of a slot's connection: every change of a slot's state word.
#include <initializer_list>

#include "diag/diag.h"
#include "platform/platform.h"
#include "session/liveness.h"
#include "session/room_state.h"
#include "session/session.h"

namespace kavo {

Session SessionTable[kMaxSessions];
std::atomic<std::uint64_t> ConnectedSlots{0};

// The one place that writes a slot's state word.
struct LifeChange {
  static void Set(Session& session, SessionState state) {
    session.state.word_.store(state, std::memory_order_release);
  }
  // Moves `from` to `to`; false when the state was not `from`.
  static bool Move(Session& session, SessionState from, SessionState to) {
    return session.state.word_.compare_exchange_strong(from, to);
  }
  // Moves Open or Failed to Closing; false for any other state.
  static bool MoveToClosing(Session& session) {
    SessionState state = session.state.word_.load();
    do {
      if (state != SessionState::Open && state != SessionState::Failed) return false;
    } while (!session.state.word_.compare_exchange_weak(state, SessionState::Closing));
    return true;
  }
};

namespace {

std::uint64_t g_clockBase = 0;

// The last thread out of a closed connection: only now may the socket handle go back to the
// system and the slot to the accept loop.
void ReleaseSession(Session& session) {
  JournalSessionEnd(session);
  NoteConnectionGone(session);
  platform::CloseSocket(session.socket);
  session.socket = platform::kInvalidSocket;
  RetireSession(session);
  LifeChange::Set(session, SessionState::Free);
}

}  // namespace

void StartSessionClock() { g_clockBase = platform::TickCount64(); }

std::int64_t SessionClock64() {
  return static_cast<std::int64_t>(platform::TickCount64() - g_clockBase);
}

std::int32_t SessionClock() {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(SessionClock64()));
}

void ResetSessionTable() {
  ConnectedSlots.store(0);
  for (int i = 0; i < kMaxSessions; ++i) {
    SessionTable[i].socket = platform::kInvalidSocket;
    LifeChange::Set(SessionTable[i], SessionState::Free);
    SessionTable[i].id = i;
  }
}

int FindFreeSession() {
  for (int i = 0; i < kMaxSessions; ++i) {
    if (SessionTable[i].state.load(std::memory_order_acquire) == SessionState::Free) return i;
  }
  return -1;
}

bool ResetSession(Session& session, int capacity) {
  // Under the rings' locks: the status service may still be reading the last connection's
  // fill levels.
  for (SessionChannel* channel : {&session.send, &session.receive}) {
    platform::LockGuard guard(channel->lock);
    channel->ring.ResetRing(capacity);
  }
  if (session.events == nullptr) session.events = platform::CreateSocketEvents();
  const std::int64_t now = SessionClock64();
  session.send.lastActivity.store(static_cast<std::int32_t>(now));
  session.receive.lastActivity.store(static_cast<std::int32_t>(now));
  session.lastReceived.store(now);
  session.sendWaitingSince = now;
  session.send.status.store(IoStatus::Idle);
  session.receive.status.store(IoStatus::Idle);
  LifeChange::Set(session, SessionState::Ready);
  session.sendCount.store(0);
  session.receiveCount.store(0);
  session.lastSequence = 0;
  session.readingStopped = false;
  session.bytesIntoSocket = 0;
  session.ackedSeen = 0;
  session.bytesFromSocket = 0;
  session.share = TokenBucket{};
  session.heldBackTold = false;
  ClearStations(session.stations);
  ResetSessionCounters(session);
  session.users.store(0);
  session.keepaliveWake.Clear();
  return session.send.ring.buffer != nullptr && session.receive.ring.buffer != nullptr &&
         session.events != nullptr;
}

void ReleaseSlot(Session& session) {
  LifeChange::Move(session, SessionState::Ready, SessionState::Free);
}

bool OpenSession(Session& session, platform::SocketHandle socket, std::int32_t workers) {
  // A blocking send under a send lock would let one client that does not read freeze every
  // thread that needs the lock; the network worker's events come too late to prevent it. A
  // slot opened without a socket (tests and benchmarks that only queue) has nothing to set.
  if (socket != platform::kInvalidSocket && platform::SetNonBlocking(socket) != 0) return false;
  session.socket = socket;
  session.acksMeasured =
      socket != platform::kInvalidSocket && platform::AcknowledgedBytes(socket, 0) >= 0;
  // The client is here now: no limit may count the time the slot waited for it.
  const std::int64_t now = SessionClock64();
  session.send.lastActivity.store(static_cast<std::int32_t>(now));
  session.receive.lastActivity.store(static_cast<std::int32_t>(now));
  session.lastReceived.store(now);
  session.sendWaitingSince = now;
  session.lastSequence = 0;
  session.readingStopped = false;
  ResetLiveness(session);
  // A new number before the count: whoever counts itself in sees this connection's number.
  session.connection.fetch_add(1, std::memory_order_relaxed);
  session.users.store(1 + workers);
  NoteSessionOpened(session);
  ConnectedSlots.fetch_or(std::uint64_t{1} << session.id);
  NoteConnectionKept(session);
  LifeChange::Set(session, SessionState::Open);
  return true;
}

bool ReopenSession(Session& session, platform::SocketHandle socket, std::uint32_t connection,
                   std::int32_t workers) {
  if (platform::SetNonBlocking(socket) != 0) return false;
  session.socket = socket;
  session.acksMeasured = platform::AcknowledgedBytes(socket, session.bytesIntoSocket) >= 0;
  const std::int64_t now = SessionClock64();
  session.send.lastActivity.store(static_cast<std::int32_t>(now));
  session.receive.lastActivity.store(static_cast<std::int32_t>(now));
  session.sendWaitingSince = now;
  session.readingStopped = false;
  ResetLiveness(session);
  session.connection.store(connection, std::memory_order_relaxed);
  session.users.store(1 + workers);
  session.counters.peer.store(
      session.peerAddress.address | (std::uint64_t{session.peerAddress.port} << 32),
      std::memory_order_relaxed);
  ConnectedSlots.fetch_or(std::uint64_t{1} << session.id);
  KeepReceiveMark(session);
  KeepSendMark(session);
  LifeChange::Set(session, SessionState::Open);
  return true;
}

void MarkSessionFailed(Session& session) {
  // Only an open connection fails: a close already under way is never turned back.
  LifeChange::Move(session, SessionState::Open, SessionState::Failed);
}

bool EnterSession(Session& session) {
  std::int32_t users = session.users.load();
  while (users > 0) {
    if (session.users.compare_exchange_weak(users, users + 1)) return true;
  }
  return false;
}

void LeaveSession(Session& session) {
  if (session.users.fetch_sub(1) == 1) ReleaseSession(session);
}

void CloseSession(Session& session) {
  if (!LifeChange::MoveToClosing(session)) return;
  CountSessionClosed(session);
  {
    // Under the send lock: no drain is between its check and its send when the socket's
    // sending side goes, so nothing is sent into a shut socket.
    platform::LockGuard guard(session.send.lock);
    platform::ShutdownSending(session.socket);
  }
  if (session.events != nullptr) platform::WakeSocketEvents(session.events);
  session.keepaliveWake.Raise();
  LeaveSession(session);
}

}  // namespace kavo
