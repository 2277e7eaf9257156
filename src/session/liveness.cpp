// The relay's progress stamps and the look that tells a stuck thread from a waiting one.
#include "session/liveness.h"

#include <atomic>

#include "platform/platform.h"
#include "session/session.h"

namespace kavo {
namespace {

// TickCount of the accept loop's last turn; 0 until it takes its first.
std::atomic<std::uint32_t> g_acceptTurnAt{0};
std::atomic<bool> g_acceptLoopStarted{false};

// A stamp of 0 means "not busy"; a real tick of 0 is taken as 1, a millisecond off.
std::uint32_t Stamp(std::uint32_t now) { return now == 0 ? 1 : now; }

bool Late(std::uint32_t now, std::uint32_t since, std::uint32_t allowedMs) {
  return now - since > allowedMs;
}

}  // namespace

std::uint32_t AcceptLoopTurnAt() { return g_acceptTurnAt.load(std::memory_order_relaxed); }

void NoteAcceptLoopTurn() {
  g_acceptTurnAt.store(platform::TickCount(), std::memory_order_relaxed);
  g_acceptLoopStarted.store(true, std::memory_order_relaxed);
}

void NoteNetworkPassBegins(Session& session) {
  session.networkBusySince.store(Stamp(platform::TickCount()), std::memory_order_relaxed);
}

void NoteNetworkPassEnds(Session& session) {
  session.networkBusySince.store(0, std::memory_order_relaxed);
}

void NoteKeepaliveTurn(Session& session) {
  session.keepaliveTurnAt.store(platform::TickCount(), std::memory_order_relaxed);
}

void ResetLiveness(Session& session) {
  session.networkBusySince.store(0, std::memory_order_relaxed);
  session.keepaliveTurnAt.store(platform::TickCount(), std::memory_order_relaxed);
}

bool RelayIsLive(std::uint32_t now, std::string* stuck) {
  auto fail = [stuck](std::string what) {
    if (stuck != nullptr) *stuck = std::move(what);
    return false;
  };
  if (g_acceptLoopStarted.load(std::memory_order_relaxed) &&
      Late(now, g_acceptTurnAt.load(std::memory_order_relaxed), kStuckAfterMs)) {
    return fail("accept loop");
  }
  for (const Session& session : SessionTable) {
    if (!IsOpen(session)) continue;
    const std::uint32_t busy = session.networkBusySince.load(std::memory_order_relaxed);
    if (busy != 0 && Late(now, busy, kStuckAfterMs)) {
      return fail("session " + std::to_string(session.id) + " network worker");
    }
    const std::uint32_t turn = session.keepaliveTurnAt.load(std::memory_order_relaxed);
    if (Late(now, turn, kKeepalivePeriodMs + kStuckAfterMs)) {
      return fail("session " + std::to_string(session.id) + " keepalive worker");
    }
  }
  return true;
}

}  // namespace kavo
