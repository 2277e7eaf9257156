// Readiness, the status line and the watchdog, told to the service manager.
#include <atomic>
#include <string>

#include "diag/diag.h"
#include "platform/platform.h"
#include "service/service.h"
#include "session/liveness.h"
#include "session/session.h"
#include "status/status.h"

namespace kavo {
namespace {

// The accept loop's own.
bool g_managed = false;
std::string g_listen;
int g_toldPlayers = -1;
std::uint32_t g_lastWatchdogAt = 0;
bool g_toldStuck = false;

int Players() { return __builtin_popcountll(ConnectedSlots.load(std::memory_order_relaxed)); }

std::string StatusLine(int players) {
  if (Draining()) return "STATUS=draining, " + std::to_string(players) + " players left";
  return "STATUS=listening on " + g_listen + ", " + std::to_string(players) + " of " +
         std::to_string(kMaxSessions) + " players";
}

}  // namespace

void PrepareForServiceManager() {
  g_managed = platform::StartedByServiceManager();
  if (g_managed) platform::CatchReloadRequests();
}

void TellServiceReady(const std::string& listen) {
  if (!g_managed) return;
  g_listen = listen;
  g_toldPlayers = Players();
  platform::NotifyServiceManager("READY=1\n" + StatusLine(g_toldPlayers));
}

void TellServiceProgress() {
  if (!g_managed || g_listen.empty()) return;
  const int players = Players();
  if (players != g_toldPlayers) {
    g_toldPlayers = players;
    platform::NotifyServiceManager(StatusLine(players));
  }
  const std::int64_t interval = platform::WatchdogIntervalMs();
  if (interval <= 0) return;
  const std::uint32_t now = platform::TickCount();
  std::string stuck;
  if (!RelayIsLive(now, &stuck)) {
    // Silence: the manager's watchdog ends the room and starts it again.
    if (!g_toldStuck) PrintOut("Watchdog: the %s makes no progress\n", stuck.c_str());
    g_toldStuck = true;
    return;
  }
  g_toldStuck = false;
  // Four signs a period at least, whatever the accept loop's turns.
  if (now - g_lastWatchdogAt < static_cast<std::uint32_t>(interval / 4)) return;
  g_lastWatchdogAt = now;
  platform::NotifyServiceManager("WATCHDOG=1");
}

void TellServiceDraining() {
  if (!g_managed || g_listen.empty()) return;
  g_toldPlayers = Players();
  platform::NotifyServiceManager(StatusLine(g_toldPlayers));
}

void TellServiceDrained(const std::string& text) {
  if (!g_managed) return;
  platform::NotifyServiceManager("STATUS=" + text);
}

}  // namespace kavo
