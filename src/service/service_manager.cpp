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
std::string g_where;
std::string g_kept;
bool g_ready = false;
int g_toldPlayers = -1;
std::string g_settingsTrouble;

int Players() { return __builtin_popcountll(ConnectedSlots.load(std::memory_order_relaxed)); }

std::string StatusLine(int players) {
  if (Draining()) return "STATUS=draining, " + std::to_string(players) + " players left";
  return "STATUS=" + g_where + ", " + std::to_string(players) + " of " +
         std::to_string(kMaxSessions) + " players" + g_kept +
         (g_settingsTrouble.empty() ? "" : "; " + g_settingsTrouble);
}

}  // namespace

void PrepareForServiceManager() {
  g_managed = platform::StartedByServiceManager();
  if (g_managed) {
    platform::CatchReloadRequests();
    platform::CatchFinalStopNotices();
  }
}

namespace {

// The watchdog's own thread: it gives the sign of life while every relay thread makes progress,
// and is the one to say which is stuck, even when that is the accept loop. Four signs a period,
// each only once the accept loop has turned since the one before (it turns every second at
// least), so that a frozen accept loop is restarted as soon as the manager's period runs out.
void RunWatchdog(void* /*unused*/) {
  const std::int64_t interval = platform::WatchdogIntervalMs();
  bool toldStuck = false;
  std::uint32_t lastTurn = AcceptLoopTurnAt();
  for (;;) {
    std::string stuck;
    const std::uint32_t turn = AcceptLoopTurnAt();
    if (RelayIsLive(platform::TickCount(), &stuck)) {
      toldStuck = false;
      if (turn != lastTurn) platform::NotifyServiceManager("WATCHDOG=1");
      lastTurn = turn;
    } else if (!toldStuck) {
      // Silence: the manager's watchdog ends the room and starts it again.
      PrintOut("Watchdog: the %s makes no progress\n", stuck.c_str());
      toldStuck = true;
    }
    platform::SleepMs(static_cast<int>(interval / 4));
  }
}

}  // namespace

void TellServiceReady(const std::string& listen) {
  if (!g_managed) return;
  if (!g_ready && platform::WatchdogIntervalMs() > 0) platform::StartThread(RunWatchdog, nullptr);
  if (g_where.empty()) g_where = "listening on " + listen;
  g_ready = true;
  g_toldPlayers = Players();
  platform::NotifyServiceManager("READY=1\n" + StatusLine(g_toldPlayers));
}

void TellServiceStartFailed(const std::string& why) {
  if (!g_managed) return;
  platform::NotifyServiceManager("STATUS=cannot start: " + why);
}

void TellServiceKept(int kept, bool afterCrash) {
  if (!g_managed) return;
  g_kept = "; " + std::to_string(kept) + " kept " +
           (afterCrash ? "after a crash" : "at the last hand-over");
  if (g_ready) platform::NotifyServiceManager(StatusLine(g_toldPlayers));
}

void TellServiceListening(const std::string& where) {
  if (!g_managed) return;
  g_where = where;
  if (g_ready) platform::NotifyServiceManager(StatusLine(g_toldPlayers));
}

void TellServiceSettingsTrouble(const std::string& text) {
  if (text == g_settingsTrouble) return;
  g_settingsTrouble = text;
  if (!g_managed || !g_ready) return;
  platform::NotifyServiceManager(StatusLine(Players()));
}

void TellServiceProgress() {
  if (!g_managed || !g_ready) return;
  const int players = Players();
  if (players != g_toldPlayers) {
    g_toldPlayers = players;
    platform::NotifyServiceManager(StatusLine(players));
  }
}

void TellServiceDraining() {
  if (!g_managed || !g_ready) return;
  g_toldPlayers = Players();
  platform::NotifyServiceManager(StatusLine(g_toldPlayers));
}

void TellServiceDrained(const std::string& text) {
  if (!g_managed) return;
  platform::NotifyServiceManager("STATUS=" + text);
}

}  // namespace kavo
