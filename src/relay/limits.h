// Limits an operator can turn on so that no one client can hold the room: a session that sends
// nothing for too long, or whose client takes none of its queued bytes for too long, is closed,
// and one address may hold only so many sessions at once. Every limit is off at 0, and with all
// of them off nothing here runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace kavo {

struct Session;

struct LimitSettings {
  std::int32_t idleTimeoutSeconds = 0;     // nothing received for this long: closed
  std::int32_t stallTimeoutSeconds = 0;    // queued bytes not taken for this long: closed
  std::int32_t maxSessionsPerAddress = 0;  // sessions one IPv4 address may hold at once
};

// How often each limit has been at work since start-up; readable from any thread.
struct LimitCounters {
  std::atomic<std::uint64_t> idleClosed{0};
  std::atomic<std::uint64_t> stallClosed{0};
  std::atomic<std::uint64_t> addressRefused{0};
};

// Set once at start-up from the settings, before the first session starts; only read
// afterwards.
extern LimitSettings SessionLimits;
extern LimitCounters LimitCounts;

// The session clock's differences are signed 32-bit milliseconds; a timeout must stay well
// inside them.
constexpr std::int32_t kMaxTimeoutSeconds = 1000000;
constexpr std::int32_t kMaxLimitValue = 999999999;
constexpr int kLimitValueSize = 64;

// Called by a session's keepalive worker at each wake: closes the session when it has received
// nothing, or its client has taken none of its queued bytes, for longer than the limit allows.
// True when it closed it.
bool EnforceSessionLimits(Session& session, std::int32_t now);

// Whether a connection just accepted from `peer` may have a session. When the address already
// holds as many as allowed it may not: the refusal is counted and printed (at most one line per
// address per second, with the number of refusals since that address's line before). Main
// thread only.
bool AdmitByAddressLimit(const platform::PeerAddress& peer);

}  // namespace kavo
