#include "session/limits.h"

#include "diag/diag.h"
#include "session/session.h"

namespace kavo {

LimitSettings SessionLimits;
LimitCounters LimitCounts;

namespace {

constexpr std::uint32_t kRefusalLineGapMs = 1000;
constexpr int kRefusalRows = 16;

// A refusal row's age. Unsigned, so that a row left alone for more than 24 days still counts
// as old rather than turning into the newest one (and silencing its address's lines).
std::uint32_t AgeMs(std::int32_t now, std::int32_t since) {
  return static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(since);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Milliseconds that the session's queued bytes have waited without the client taking any; 0
// when nothing is queued.
std::int32_t SendStalledMs(Session& session, std::int32_t now) {
  platform::LockGuard guard(session.send.lock);
  if (session.send.ring.Pending() == 0) return 0;
  return ElapsedMs(now, session.sendWaitingSince);
}

// Refusals per address, so that a flood from one address prints one line a second and not
// one per connection. A few rows suffice: a row that is reused only costs an extra line.
struct RefusalRow {
  std::uint32_t address = 0;
  std::int32_t lineAt = 0;
  std::int32_t sinceLine = 0;
  bool used = false;
};
RefusalRow g_refusals[kRefusalRows];

void NoteRefusal(std::uint32_t address, std::int32_t now) {
  RefusalRow* row = nullptr;
  RefusalRow* oldest = &g_refusals[0];
  for (RefusalRow& candidate : g_refusals) {
    if (candidate.used && candidate.address == address) {
      row = &candidate;
      break;
    }
    // A free row is taken before any used one; among used rows, the one longest without a line.
    if (!candidate.used ||
        (oldest->used && AgeMs(now, candidate.lineAt) > AgeMs(now, oldest->lineAt))) {
      oldest = &candidate;
    }
  }
  if (row != nullptr && AgeMs(now, row->lineAt) < kRefusalLineGapMs) {
    ++row->sinceLine;
    return;
  }
  if (row == nullptr) {
    row = oldest;
    row->address = address;
    row->sinceLine = 0;
    row->used = true;
  }
  char text[16];
  platform::FormatIPv4(address, text);
  PrintOut("%s:接続拒否しました(MaxSessionsPerAddress %d) %d件\n", text,
           SessionLimits.maxSessionsPerAddress, row->sinceLine + 1);
  row->lineAt = now;
  row->sinceLine = 0;
}

}  // namespace

std::int32_t ParseLimitValue(const char* text, std::int32_t largest) {
  const char* p = text;
  std::int64_t value = 0;
  for (int digits = 0; *p >= '0' && *p <= '9'; ++p) {
    if (++digits > 10) return -1;
    value = value * 10 + (*p - '0');
  }
  // A comment may follow the number, as on the file's own comment lines.
  while (IsBlank(*p)) ++p;
  if (*p != '\0' && *p != ';' && *p != '#') return -1;
  if (value > largest) return -1;
  return static_cast<std::int32_t>(value);
}

bool EnforceSessionLimits(Session& session, std::int32_t now) {
  const LimitSettings& limits = SessionLimits;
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
    // The system's send buffer sits between the queue and the client, and tells that it can
    // take more only once a good part of it is free: a slow reader's progress shows in large
    // steps. One more send tells whether the client has taken anything since.
    const int moved = DrainSend(session);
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
  const std::int32_t cap = SessionLimits.maxSessionsPerAddress;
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
  NoteRefusal(peer.address, SessionClock());
  return false;
}

}  // namespace kavo
