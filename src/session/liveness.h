// Whether the threads the relay depends on are making progress: the accept loop, and each open
// session's two workers. A thread that waits for work (a network worker with nothing to do, a
// keepalive worker between its turns) is not stuck; one that has been inside a pass, or has
// missed its turns, for far longer than any pass takes is. Read by the health check and the
// service manager's watchdog; written with a relaxed store per pass, so the relay pays nothing
// it would notice.
#pragma once

#include <cstdint>
#include <string>

namespace kavo {

struct Session;

// The longest a thread may be in one pass, or late for its turn, before it counts as stuck.
// The accept loop's own turns come at least every 5 s (its wait for a free slot).
constexpr std::uint32_t kStuckAfterMs = 10000;

// The accept loop began a turn (a wait slice, a look for a free slot, an accept).
void NoteAcceptLoopTurn();
// The TickCount of its last turn.
std::uint32_t AcceptLoopTurnAt();
// A session's network worker woke for its socket's events, and went back to waiting.
void NoteNetworkPassBegins(Session& session);
void NoteNetworkPassEnds(Session& session);
// A session's keepalive worker took its turn.
void NoteKeepaliveTurn(Session& session);
// The stamps of a slot's new connection: its keepalive worker is due within its period.
void ResetLiveness(Session& session);

// True when every thread above made progress recently; otherwise false, with what is stuck in
// *stuck (when given), e.g. "accept loop" or "session 5 network worker". `now` is a TickCount.
// Any thread.
bool RelayIsLive(std::uint32_t now, std::string* stuck = nullptr);

}  // namespace kavo
