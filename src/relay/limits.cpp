// The limits at work: idle and stalled sessions closed, an address held to its share of slots.
#include "relay/limits.h"

#include <string>

#include "diag/diag.h"
#include "relay/relay.h"

namespace kavo {

LiveLimits SessionLimits;
LimitCounters LimitCounts;

namespace {

// How long the stall timer has run at `now`. A time before its start cannot be real (a clock
// taken over from elsewhere, say): the timer starts again. Under the send lock.
std::int64_t StallTimerMs(Session& session, std::int64_t now) {
  const std::int64_t elapsed = now - session.sendWaitingSince;
  if (elapsed >= 0) return elapsed;
  session.sendWaitingSince = now;
  return 0;
}

// Milliseconds that bytes meant for the client have waited without it taking any; 0 when none
// wait. Where its acknowledgements can be seen, the bytes in the socket wait too, and only an
// acknowledgement since the last look is progress.
std::int64_t SendStalledMs(Session& session, std::int64_t now) {
  platform::LockGuard guard(session.send.lock);
  const bool queued = session.send.ring.Pending() > 0;
  if (!session.acksMeasured) return queued ? StallTimerMs(session, now) : 0;
  const std::int64_t acked = platform::AcknowledgedBytes(session.socket, session.bytesIntoSocket);
  if (acked < 0) return queued ? StallTimerMs(session, now) : 0;
  const auto taken = static_cast<std::uint64_t>(acked);
  const bool waiting = queued || taken < session.bytesIntoSocket;
  if (!waiting || taken != session.ackedSeen) {
    session.ackedSeen = taken;
    session.sendWaitingSince = now;
    return 0;
  }
  return StallTimerMs(session, now);
}

// A flood of connections from one address prints one line a second, not one per connection.
void NoteRefusal(std::uint32_t address) {
  int count = 0;
  if (!TakeWideKeyTurn(address, platform::TickCount(), &count)) return;
  char text[16];
  platform::FormatIPv4(address, text);
  PrintOut("%s:接続拒否しました(MaxSessionsPerAddress %d) %d件\n", text,
           SessionLimits.maxSessionsPerAddress.load(), count);
  JournalRefusal(text, "MaxSessionsPerAddress", count);
}

}  // namespace

void JournalRefusal(const char* address, const char* rule, int count) {
  if (!JournalEnabled()) return;
  WriteJournal(std::string("MESSAGE=connection from ") + address + " refused (" + rule + "), " +
               std::to_string(count) + " since the last record\nKAVO_EVENT=refused\nKAVO_PEER=" +
               address + "\nKAVO_CAUSE=" + rule + "\nKAVO_COUNT=" + std::to_string(count));
}

void ApplyLimits(const LimitSettings& limits) {
  const bool stallComesOn =
      limits.stallTimeoutSeconds > 0 && SessionLimits.stallTimeoutSeconds.load() <= 0;
  SessionLimits = limits;
  if (!stallComesOn) return;
  const std::int64_t now = SessionClock64();
  for (Session& session : SessionTable) {
    if (!IsOpen(session)) continue;
    platform::LockGuard guard(session.send.lock);
    session.sendWaitingSince = now;
  }
}

bool EnforceSessionLimits(Session& session, std::int64_t now) {
  const LimitSettings limits = SessionLimits;
  if (!IsOpen(session)) return false;
  if (limits.idleTimeoutSeconds > 0 &&
      now - session.lastReceived.load() >= std::int64_t{limits.idleTimeoutSeconds} * 1000) {
    LimitCounts.idleClosed.fetch_add(1);
    PrintOut("%d:受信なし切断しました(IdleTimeout %d秒)\n", session.id, limits.idleTimeoutSeconds);
    NoteCloseCause(session, CloseCause::IdleTimeout);
    CloseSession(session);
    return true;
  }
  if (limits.stallTimeoutSeconds > 0 &&
      SendStalledMs(session, now) >= std::int64_t{limits.stallTimeoutSeconds} * 1000) {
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
