// The probes' answers: whether the relay works (/healthz) and whether it takes another player
// (/readyz).
#include <mutex>
#include <string>

#include "session/liveness.h"
#include "status/status.h"

namespace kavo {
namespace {

std::mutex g_troubleLock;
std::string g_listenerTrouble;
bool g_listening = true;

}  // namespace

void NoteListenerTrouble(const std::string& text, bool listening) {
  std::lock_guard<std::mutex> guard(g_troubleLock);
  g_listenerTrouble = text;
  g_listening = listening || text.empty();
}

int SlotsTaken() {
  int taken = 0;
  for (const Session& session : SessionTable) {
    const SessionState state = session.state.load(std::memory_order_acquire);
    if (state == SessionState::Open || state == SessionState::Failed ||
        state == SessionState::Closing) {
      ++taken;
    }
  }
  return taken;
}

ProbeAnswer AnswerHealth(std::uint32_t now) {
  std::string stuck;
  if (!RelayIsLive(now, &stuck)) return {503, "stuck: " + stuck + "\n"};
  std::lock_guard<std::mutex> guard(g_troubleLock);
  if (!g_listening) return {503, "no listener: " + g_listenerTrouble + "\n"};
  if (!g_listenerTrouble.empty()) return {200, "ok, but " + g_listenerTrouble + "\n"};
  return {200, "ok\n"};
}

ProbeAnswer AnswerReady(std::uint32_t now) {
  ProbeAnswer health = AnswerHealth(now);
  if (health.status != 200) return health;
  const int taken = SlotsTaken();
  const std::string count = std::to_string(taken) + " of " + std::to_string(kMaxSessions);
  if (taken >= kMaxSessions) return {503, "full: " + count + " slots taken\n"};
  return {200, "ready: " + count + " slots taken\n"};
}

}  // namespace kavo
