// A session's start: the accepted socket opened as a session, and its two workers started.
#include "diag/diag.h"
#include "platform/platform.h"
#include "relay/relay.h"

namespace kavo {
namespace {

void RunKeepalive(void* session) { KeepaliveWorker(*static_cast<Session*>(session)); }
void RunNetwork(void* session) { NetworkWorker(*static_cast<Session*>(session)); }

// Closes a socket that never became a session and gives its slot back.
void TurnAway(Session& session) {
  platform::CloseSocket(session.socket);
  session.socket = platform::kInvalidSocket;
  ReleaseSlot(session);
}

}  // namespace

void StartSession(Session& session) {
  // Latency matters more than packet count for play: small frames leave at once.
  if (platform::SetNoDelay(session.socket, 1) != 0) PrintOut("TCP_NODELAY失敗\n");
  // Both workers are counted in before the slot opens, so that a close by a relaying thread
  // cannot free the slot before they run.
  if (!OpenSession(session, session.socket, 2)) {
    TurnAway(session);  // never opened, so no other thread knows of it
    return;
  }
  ResumeSessionWorkers(session);
}

void ResumeSessionWorkers(Session& session) {
  if (!platform::StartThread(RunKeepalive, &session)) {
    LeaveSession(session);  // neither worker runs: both counts go back
    LeaveSession(session);
    CloseSession(session);
    return;
  }
  if (!platform::StartThread(RunNetwork, &session)) {
    LeaveSession(session);
    CloseSession(session);
  }
}

AcceptOutcome AcceptSession(Session& session, platform::SocketHandle listener,
                            bool (*admit)(const platform::PeerAddress& peer)) {
  const bool ready = ResetSession(session, kRingCapacity);
  session.socket = platform::AcceptSocket(listener, &session.peerAddress);
  if (session.socket == platform::kInvalidSocket) {
    ReleaseSlot(session);
    return AcceptOutcome::Failed;
  }
  if (!ready) {
    // Without its buffers the session cannot run: the client is turned away.
    TurnAway(session);
    platform::SetLastSocketError(platform::kErrNoBuffers);
    return AcceptOutcome::Failed;
  }
  if (admit != nullptr && !admit(session.peerAddress)) {
    TurnAway(session);
    return AcceptOutcome::Refused;
  }
  Bump(ServerTotals.sessionsAccepted);
  StartSession(session);
  return AcceptOutcome::Accepted;
}

}  // namespace kavo
