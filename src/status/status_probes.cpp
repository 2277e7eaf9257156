// The probes' answers: whether the relay works (/healthz) and whether it takes another player
// (/readyz).
#include <atomic>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "session/liveness.h"
#include "status/status.h"

namespace kavo {
namespace {

// One lock covers both listener fields, so AnswerHealth always reads a text and its listening flag
// as set by the same NoteListenerTrouble call.
std::mutex g_troubleLock;
std::string g_listenerTrouble;
bool g_listening = true;

}  // namespace

void NoteListenerTrouble(const std::string& text, bool listening) {
  std::lock_guard<std::mutex> guard(g_troubleLock);
  g_listenerTrouble = text;
  // An empty text counts as listening whatever the flag says, so clearing the trouble brings back
  // a plain 200 "ok". A non-empty text with listening true gives 200 "ok, but …", and with false
  // gives 503.
  g_listening = listening || text.empty();
}

namespace {

// The drain's start on TickCount64, and its length; a start of 0 means no drain. The start is
// published after the length, so that a reader that sees it sees the length too.
std::atomic<std::uint64_t> g_drainStartedAt{0};
std::atomic<std::int64_t> g_drainTimeoutMs{0};

}  // namespace

void NoteDrainStarted(std::int64_t timeoutMs) {
  g_drainTimeoutMs.store(timeoutMs, std::memory_order_relaxed);
  const std::uint64_t now = platform::TickCount64();
  // A tick of 0 is stored as 1, since a start of 0 means no drain; the drain's age then reads at
  // most 1 ms short.
  g_drainStartedAt.store(now == 0 ? 1 : now, std::memory_order_release);
}

bool Draining() { return g_drainStartedAt.load(std::memory_order_acquire) != 0; }

std::int64_t DrainingMs() {
  const std::uint64_t started = g_drainStartedAt.load(std::memory_order_acquire);
  if (started == 0) return 0;
  // The unsigned subtraction gives the milliseconds since the drain began, for example 5000 - 1200
  // = 3800.
  return static_cast<std::int64_t>(platform::TickCount64() - started);
}

std::int64_t DrainTimeoutMs() { return g_drainTimeoutMs.load(std::memory_order_relaxed); }

// A slot counts as taken while its session is Open, Failed or Closing. Each state is read on its
// own, so the count is a sample that may mix moments.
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

// Health comes first, then drain, then fullness, so a draining relay reports "draining" even with
// free slots. For example, 3 taken while draining gives 503 "draining: 3 players left".
ProbeAnswer AnswerReady(std::uint32_t now) {
  ProbeAnswer health = AnswerHealth(now);
  if (health.status != 200) return health;
  const int taken = SlotsTaken();
  const std::string count = std::to_string(taken) + " of " + std::to_string(kMaxSessions);
  if (Draining()) return {503, "draining: " + std::to_string(taken) + " players left\n"};
  if (taken >= kMaxSessions) return {503, "full: " + count + " slots taken\n"};
  return {200, "ready: " + count + " slots taken\n"};
}

ProbeAnswer AnswerServing(std::uint32_t now) {
  ProbeAnswer health = AnswerHealth(now);
  // Unlike /readyz, a full relay still answers 200 here; only ill health or a drain gives 503.
  if (health.status != 200 || !Draining()) return health;
  return {503, "draining: " + std::to_string(SlotsTaken()) + " players left\n"};
}

}  // namespace kavo
