// The limits at work: idle and stalled sessions closed, an address held to its share of slots.
#include "relay/limits.h"

#include "diag/diag.h"
#include "relay/relay.h"

namespace kavo {

LiveLimits SessionLimits;
LimitCounters LimitCounts;

namespace {

// Milliseconds that bytes meant for the client have waited without it taking any; 0 when none
// wait. Where its acknowledgements can be seen, the bytes in the socket wait too, and only an
// acknowledgement since the last look is progress.
std::int32_t SendStalledMs(Session& session, std::int32_t now) {
  platform::LockGuard guard(session.send.lock);
  const bool queued = session.send.ring.Pending() > 0;
  if (!session.acksMeasured) return queued ? ElapsedMs(now, session.sendWaitingSince) : 0;
  const std::int64_t acked = platform::AcknowledgedBytes(session.socket, session.bytesIntoSocket);
  if (acked < 0) return queued ? ElapsedMs(now, session.sendWaitingSince) : 0;
  const auto taken = static_cast<std::uint64_t>(acked);
  const bool waiting = queued || taken < session.bytesIntoSocket;
  if (!waiting || taken != session.ackedSeen) {
    session.ackedSeen = taken;
    session.sendWaitingSince = now;
    return 0;
  }
  return ElapsedMs(now, session.sendWaitingSince);
}

// A flood of connections from one address prints one line a second, not one per connection.
void NoteRefusal(std::uint32_t address) {
  int count = 0;
  if (!TakeWideKeyTurn(address, platform::TickCount(), &count)) return;
  char text[16];
  platform::FormatIPv4(address, text);
  PrintOut("%s:接続拒否しました(MaxSessionsPerAddress %d) %d件\n", text,
           SessionLimits.maxSessionsPerAddress.load(), count);
}

}  // namespace

bool EnforceSessionLimits(Session& session, std::int32_t now) {
  const LimitSettings limits = SessionLimits;
  if (!IsOpen(session)) return false;
  if (limits.idleTimeoutSeconds > 0 &&
      ElapsedMs(now, session.lastReceived.load()) >= limits.idleTimeoutSeconds * 1000) {
    LimitCounts.idleClosed.fetch_add(1);
    PrintOut("%d:受信なし切断しました(IdleTimeout %d秒)\n", session.id, limits.idleTimeoutSeconds);
    NoteCloseCause(session, CloseCause::IdleTimeout);
    CloseSession(session);
    return true;
  }
  if (limits.stallTimeoutSeconds > 0 &&
      SendStalledMs(session, now) >= limits.stallTimeoutSeconds * 1000) {
    // Without the client's acknowledgements, the system's send buffer sits between the queue
    // and the client, and tells that it can take more only once a good part of it is free: a
    // slow reader's progress shows in large steps. One more send tells whether the client has
    // taken anything since.
    const int moved = session.acksMeasured ? 0 : DrainSend(session);
    if (moved > 0) return false;
    if (moved < 0) {
      CloseSession(session);  // a failed send: its own line is printed
      return true;
    }
    if (!IsOpen(session)) return true;  // closed meanwhile, for another reason
    LimitCounts.stallClosed.fetch_add(1);
    PrintOut("%d:送信停滞切断しました(StallTimeout %d秒)\n", session.id,
             limits.stallTimeoutSeconds);
    NoteCloseCause(session, CloseCause::StallTimeout);
    CloseSession(session);
    return true;
  }
  return false;
}

bool AdmitByAddressLimit(const platform::PeerAddress& peer) {
  const std::int32_t cap = SessionLimits.maxSessionsPerAddress.load();
  if (cap <= 0) return true;
  // Sessions still closing hold their slot too; the slot being filled is Ready, not counted.
  int held = 0;
  for (const Session& session : SessionTable) {
    const SessionState state = session.state.load(std::memory_order_acquire);
    if (state != SessionState::Open && state != SessionState::Failed &&
        state != SessionState::Closing) {
      continue;
    }
    if (session.peerAddress.address == peer.address) ++held;
  }
  if (held < cap) return true;
  LimitCounts.addressRefused.fetch_add(1);
  NoteRefusal(peer.address);
  return false;
}

}  // namespace kavo
