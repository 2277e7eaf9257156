// Limits an operator can turn on so that no one client can hold the room: a session that sends
// nothing for too long, or whose client takes none of its queued bytes for too long, is closed;
// one address may hold only so many sessions at once; and a client that sends faster than its
// share is read more slowly. Every limit is off at 0, and with all of them off nothing here
// runs.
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

// The session clock's differences are signed 32-bit milliseconds; a timeout must stay well
// inside them.
constexpr std::int32_t kMaxTimeoutSeconds = 1000000;
constexpr std::int32_t kMaxLimitValue = 999999999;
// A rate below a frame's worth a second would stall a client for good.
constexpr std::int32_t kMinBytesPerSecond = 4096;
constexpr int kLimitValueSize = 64;

// Called by a session's keepalive worker at each wake: closes the session when it has received
// nothing, or its client has taken none of the bytes meant for it, for longer than the limit
// allows. Where the system tells what the client acknowledged, that is what it took; elsewhere
// what the system's send buffer took counts. True when it closed it.
bool EnforceSessionLimits(Session& session, std::int32_t now);

// Whether a connection just accepted from `peer` may have a session. When the address already
// holds as many as allowed it may not: the refusal is counted and printed (at most one line per
// address per second, with the number of refusals since that address's line before). Main
// thread only.
bool AdmitByAddressLimit(const platform::PeerAddress& peer);

}  // namespace kavo
