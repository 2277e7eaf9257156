// A room that drains: it takes no newcomer, its players play on, and it ends when the last one
// has left or its time is up, so that a room being replaced lets the games in play finish
// while the room replacing it takes the new players.
#include <string>

#include "diag/diag.h"
#include "platform/platform.h"
#include "server/server.h"
#include "service/service.h"
#include "session/liveness.h"
#include "session/session.h"
#include "status/status.h"

namespace kavo {
namespace {

// How often the drain looks whether the room is empty: a player's leaving ends the process
// within this much.
constexpr int kDrainLookMs = 100;
// How long the sessions closed at the deadline may take to end, each at the end of its pass.
constexpr int kDrainCloseWaitMs = 3000;

std::string SecondsText(std::uint64_t ms) { return std::to_string((ms + 500) / 1000); }

// Closes every connection still open; true when all have ended in time.
bool CloseRemainingSessions() {
  for (Session& session : SessionTable) {
    const SessionState state = session.state.load();
    if (state != SessionState::Open && state != SessionState::Failed) continue;
    NoteCloseCause(session, CloseCause::Other);
    CloseSession(session);
  }
  for (int waited = 0; SlotsTaken() > 0 && waited < kDrainCloseWaitMs; waited += 10) {
    platform::SleepMs(10);
  }
  return SlotsTaken() == 0;
}

void JournalDrain(const std::string& message, const char* event, int players,
                  const std::string& more) {
  WriteJournal("MESSAGE=" + message + "\nKAVO_EVENT=" + event +
               "\nKAVO_PLAYERS=" + std::to_string(players) + more);
}

}  // namespace

bool AcceptLoopCalledAway() { return HandOverRequested() || platform::DrainRequested(); }

int DrainRoom(platform::SocketHandle listener, int timeoutSeconds) {
  const std::uint64_t started = platform::TickCount64();
  const auto timeoutMs = static_cast<std::uint64_t>(timeoutSeconds) * 1000;
  // Newcomers are refused by the system from here on, and a load balancer that asks /readyz
  // sends them to another room.
  ForgetListener();
  platform::CloseSocket(listener);
  NoteDrainStarted(static_cast<std::int64_t>(timeoutMs));
  const int players = SlotsTaken();
  PrintOut("Drain: %d players play on, no newcomers, at most %d s\n", players, timeoutSeconds);
  JournalDrain("draining: " + std::to_string(players) + " players play on, at most " +
                   std::to_string(timeoutSeconds) + " s",
               "drain-started", players,
               "\nKAVO_DRAIN_TIMEOUT_S=" + std::to_string(timeoutSeconds));
  TellServiceDraining();

  int closed = 0;
  std::uint64_t deadlineMs = 0;
  for (;;) {
    // A stop under a service manager that keeps the room hands it over, drain or not.
    if (HandOverRequested()) {
      HandOverRoom();
      return kExitHandedOver;
    }
    // Turns of the accept loop, for /healthz and the watchdog: a draining room is healthy.
    NoteAcceptLoopTurn();
    TellServiceProgress();
    KeepServerFigures();
    KeepSettingsCurrent();
    const int left = SlotsTaken();
    if (left == 0) break;
    const std::uint64_t elapsed = platform::TickCount64() - started;
    if (elapsed >= timeoutMs) {
      // The line tells when the time ran out, not how long closing the rest took after it.
      deadlineMs = elapsed;
      closed = left;
      CloseRemainingSessions();
      break;
    }
    platform::SleepMs(kDrainLookMs);
  }
  const std::uint64_t tookMs = platform::TickCount64() - started;
  const std::string took = SecondsText(tookMs);
  std::string text;
  if (closed == 0) {
    PrintOut("Drain: the last player left after %s s\n", took.c_str());
    text = "drained: the last player left after " + took + " s";
  } else {
    const std::string passed = std::to_string(deadlineMs / 1000);
    PrintOut("Drain: %s s passed, %d players closed\n", passed.c_str(), closed);
    text = "drained: " + passed + " s passed, " + std::to_string(closed) + " players closed";
  }
  JournalDrain(text, "drain-ended", closed, "\nKAVO_DURATION_MS=" + std::to_string(tookMs));
  TellServiceDrained(text);
  return kExitDrained;
}

}  // namespace kavo
