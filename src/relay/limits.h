// Limits an operator can turn on so that no one client can hold the room: a session that sends
// nothing for too long, or whose client takes none of its queued bytes for too long, is closed;
// one address may hold only so many sessions at once; and a client that sends faster than its
// share is read more slowly. Every limit is off at 0, and with all of them off nothing here
// runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "session/session.h"

namespace kavo {

struct LimitSettings {
  std::int32_t idleTimeoutSeconds = 0;     // nothing received for this long: closed
  std::int32_t stallTimeoutSeconds = 0;    // queued bytes not taken for this long: closed
  std::int32_t maxSessionsPerAddress = 0;  // sessions one IPv4 address may hold at once
  std::int32_t maxBytesPerSecond = 0;      // what one client may send; beyond it, read slower
  bool operator==(const LimitSettings& other) const {
    return idleTimeoutSeconds == other.idleTimeoutSeconds &&
           stallTimeoutSeconds == other.stallTimeoutSeconds &&
           maxSessionsPerAddress == other.maxSessionsPerAddress &&
           maxBytesPerSecond == other.maxBytesPerSecond;
  }
  bool operator!=(const LimitSettings& other) const { return !(*this == other); }
};

// The limits in force. Set at start-up and again whenever the settings file is re-read, while
// every session's threads read them: each limit is an atomic of its own, read where it is used.
struct LiveLimits {
  std::atomic<std::int32_t> idleTimeoutSeconds{0};
  std::atomic<std::int32_t> stallTimeoutSeconds{0};
  std::atomic<std::int32_t> maxSessionsPerAddress{0};
  std::atomic<std::int32_t> maxBytesPerSecond{0};

  LiveLimits& operator=(const LimitSettings& limits) {
    idleTimeoutSeconds.store(limits.idleTimeoutSeconds);
    stallTimeoutSeconds.store(limits.stallTimeoutSeconds);
    maxSessionsPerAddress.store(limits.maxSessionsPerAddress);
    maxBytesPerSecond.store(limits.maxBytesPerSecond);
    return *this;
  }
  operator LimitSettings() const {  // NOLINT(google-explicit-constructor): a snapshot
    return {idleTimeoutSeconds.load(), stallTimeoutSeconds.load(), maxSessionsPerAddress.load(),
            maxBytesPerSecond.load()};
  }
};

// How often each limit has been at work since start-up; readable from any thread.
struct LimitCounters {
  std::atomic<std::uint64_t> idleClosed{0};
  std::atomic<std::uint64_t> stallClosed{0};
  std::atomic<std::uint64_t> addressRefused{0};
  std::atomic<std::uint64_t> accessRefused{0};  // connections the access lists turned away
  std::atomic<std::uint64_t> accessClosed{0};   // sessions closed when their address was denied
};

extern LiveLimits SessionLimits;
extern LimitCounters LimitCounts;

// Puts `limits` in force. A stall limit that comes on starts every open session's stall timer
// now: while no limit was set nobody timed them, and their last stamps may be weeks old.
void ApplyLimits(const LimitSettings& limits);

// Timeouts in seconds, kept to a range in which their milliseconds fit the timers easily.
constexpr std::int32_t kMaxTimeoutSeconds = 1000000;
constexpr std::int32_t kMaxLimitValue = 999999999;
// A quiet client is first pinged at the keepalive worker's first turn, 3 s after it came, and
// answers at once; an idle limit below 4 s would close it before it was ever pinged.
constexpr std::int32_t kMinIdleTimeoutSeconds = 4;
constexpr int kLimitValueSize = 64;

// Called by a session's keepalive worker at each wake, `now` being SessionClock64: closes the
// session when it has received nothing, or its client has taken none of the bytes meant for
// it, for longer than the limit allows. Where the system tells what the client acknowledged,
// that is what it took; elsewhere what the system's send buffer took counts. True when it
// closed it.
bool EnforceSessionLimits(Session& session, std::int64_t now);

// The stall timer's one rule for progress seen by the sending side, under the send lock: bytes
// that start to wait in an empty queue, or that the socket took, restart the wait, unless the
// client's acknowledgements can be seen, which alone tell what it took (EnforceSessionLimits
// looks at them). Nothing happens while no stall limit is set. In line, and asked first, as it
// is looked at for every frame queued.
inline bool SenderTimesStall(const Session& session) {
  return !session.acksMeasured &&
         SessionLimits.stallTimeoutSeconds.load(std::memory_order_relaxed) > 0;
}
inline void NoteSendProgress(Session& session) {
  if (SenderTimesStall(session)) session.sendWaitingSince = SessionClock64();
}

// Whether a connection just accepted from `peer` may have a session. When the address already
// holds as many as allowed it may not: the refusal is counted and printed (at most one line per
// address per second, with the number of refusals since that address's line before). Main
// thread only.
bool AdmitByAddressLimit(const platform::PeerAddress& peer);

// The journal's record of refused connections from `address` (dotted quad): the rule that
// refused them ("Deny", "Allow", "MaxSessionsPerAddress") and how many since its last record,
// written where the console's line is.
void JournalRefusal(const char* address, const char* rule, int count);

}  // namespace kavo
