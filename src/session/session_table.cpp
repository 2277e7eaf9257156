#include "diag/diag.h"
#include "platform/platform.h"
#include "session/session.h"

namespace kavo {

Session SessionTable[kMaxSessions];
std::atomic<std::uint64_t> ConnectedSlots{0};

namespace {

std::uint32_t g_clockBase = 0;

void RunKeepalive(void* session) { KeepaliveWorker(*static_cast<Session*>(session)); }
void RunNetwork(void* session) { NetworkWorker(*static_cast<Session*>(session)); }

// The last thread out of a closed connection: only now may the socket handle go back to the
// system and the slot to the accept loop.
void ReleaseSession(Session& session) {
  platform::CloseSocket(session.socket);
  session.socket = platform::kInvalidSocket;
  RetireSession(session);
  session.state.store(SessionState::Free, std::memory_order_release);
}

}  // namespace

void StartSessionClock() { g_clockBase = platform::TickCount(); }

std::int32_t SessionClock() {
  return static_cast<std::int32_t>(platform::TickCount() - g_clockBase);
}

void ResetSessionTable() {
  ConnectedSlots.store(0);
  for (int i = 0; i < kMaxSessions; ++i) {
    SessionTable[i].socket = platform::kInvalidSocket;
    SessionTable[i].state.store(SessionState::Free);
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
  session.send.ring.ResetRing(capacity);
  session.receive.ring.ResetRing(capacity);
  if (session.events == nullptr) session.events = platform::CreateSocketEvents();
  const std::int32_t now = SessionClock();
  session.send.lastActivity.store(now);
  session.receive.lastActivity.store(now);
  session.lastReceived.store(now);
  session.sendWaitingSince = now;
  session.send.status.store(IoStatus::Idle);
  session.receive.status.store(IoStatus::Idle);
  session.state.store(SessionState::Ready);
  session.sendCount.store(0);
  session.receiveCount.store(0);
  session.lastSequence = 0;
  session.readingStopped = false;
  ClearStations(session.stations);
  ResetSessionCounters(session);
  session.users.store(0);
  session.keepaliveWake.Clear();
  return session.send.ring.buffer != nullptr && session.receive.ring.buffer != nullptr &&
         session.events != nullptr;
}

bool AcceptSession(Session& session, platform::SocketHandle listener) {
  return AcceptSession(session, listener, nullptr) == AcceptOutcome::Accepted;
}

AcceptOutcome AcceptSession(Session& session, platform::SocketHandle listener,
                            bool (*admit)(const platform::PeerAddress& peer)) {
  const bool ready = ResetSession(session, kRingCapacity);
  session.socket = platform::AcceptSocket(listener, &session.peerAddress);
  if (session.socket == platform::kInvalidSocket) {
    session.state.store(SessionState::Free);
    return AcceptOutcome::Failed;
  }
  if (!ready) {
    // Without its buffers the session cannot run: the client is turned away.
    platform::CloseSocket(session.socket);
    session.socket = platform::kInvalidSocket;
    session.state.store(SessionState::Free);
    platform::SetLastSocketError(platform::kErrNoBuffers);
    return AcceptOutcome::Failed;
  }
  if (admit != nullptr && !admit(session.peerAddress)) {
    platform::CloseSocket(session.socket);
    session.socket = platform::kInvalidSocket;
    session.state.store(SessionState::Free);
    return AcceptOutcome::Refused;
  }
  Bump(ServerTotals.sessionsAccepted);
  session.lastSequence = 0;
  StartSession(session);
  return AcceptOutcome::Accepted;
}

bool OpenSessionWithoutWorkers(Session& session, platform::SocketHandle socket) {
  // A blocking send under a send lock would let one client that does not read freeze every
  // thread that needs the lock; the network worker's events come too late to prevent it.
  // A slot opened without a socket (tests and benchmarks that only queue) has nothing to set.
  if (socket != platform::kInvalidSocket && platform::SetNonBlocking(socket) != 0) return false;
  session.socket = socket;
  // The client is here now: no limit may count the time the slot waited for it.
  const std::int32_t now = SessionClock();
  session.send.lastActivity.store(now);
  session.receive.lastActivity.store(now);
  session.lastReceived.store(now);
  session.sendWaitingSince = now;
  session.lastSequence = 0;
  session.readingStopped = false;
  // A new number before the count: whoever counts itself in sees this connection's number.
  session.connection.fetch_add(1, std::memory_order_relaxed);
  session.users.store(1);
  NoteSessionOpened(session);
  ConnectedSlots.fetch_or(std::uint64_t{1} << session.id);
  session.state.store(SessionState::Open, std::memory_order_release);
  return true;
}

void StartSession(Session& session) {
  // Latency matters more than packet count for play: small frames leave at once.
  if (platform::SetNoDelay(session.socket, 1) != 0) PrintOut("TCP_NODELAY失敗\n");
  if (!OpenSessionWithoutWorkers(session, session.socket)) {
    // Never opened, so no other thread knows of it: the client is turned away.
    platform::CloseSocket(session.socket);
    session.socket = platform::kInvalidSocket;
    session.state.store(SessionState::Free, std::memory_order_release);
    return;
  }
  // Each worker is counted in before it starts, so the slot cannot be freed under it.
  session.users.fetch_add(1);
  if (!platform::StartThread(RunKeepalive, &session)) {
    session.users.fetch_sub(1);
    CloseSession(session);
    return;
  }
  session.users.fetch_add(1);
  if (!platform::StartThread(RunNetwork, &session)) {
    session.users.fetch_sub(1);
    CloseSession(session);
  }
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
  // Only a connection (Open or Failed) is closed, and only by the caller that moves it on.
  SessionState state = session.state.load();
  do {
    if (state != SessionState::Open && state != SessionState::Failed) return;
  } while (!session.state.compare_exchange_weak(state, SessionState::Closing));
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
