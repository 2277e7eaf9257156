// The process: the settings file read once, the listener and the accept loop on the main
// thread.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "server/settings.h"

namespace kavo {

constexpr int kSlotWaitMs = 5000;
constexpr int kExitSocketsUnavailable = 255;
constexpr int kExitListenerFailed = 3;
// The room was handed over to the next process (under a service manager that keeps it).
constexpr int kExitHandedOver = 0;
// The room drained: its players left, or its time ran out and the rest were closed.
constexpr int kExitDrained = 0;

// Re-reads the settings file when it is due (every second) or asked for (SIGHUP), takes the
// new limits and access lists in once the file has settled (not changed for half a second: a
// file caught while it is being written is never taken), prints what changed, and closes the
// sessions of a newly denied address. Returns the milliseconds until it wants to look again
// (sooner than a second when the file is about to settle). Accept loop only; `force` looks at
// once.
int KeepSettingsCurrent(bool force = false);

// The relay's listening socket on `address` (dotted quad, empty for every interface) and
// `port` (network byte order). kInvalidSocket, with the socket error kept as the thread's last
// one, when it cannot be had; a failed bind also prints its own line unless `tellBindFailure`
// is false (a retry that would repeat it). Main thread.
platform::SocketHandle OpenListener(const char* address, std::uint16_t port,
                                    bool tellBindFailure = true);
// One turn of the accept loop: waits for a free slot, accepts the next client into the lowest
// one and starts its session, printing what happened.
void AcceptNextClient(platform::SocketHandle listener);
// A hand-over or a drain was asked for: the accept loop stops waiting for newcomers.
bool AcceptLoopCalledAway();
// Drains the room on the main thread, once the accept loop has stopped: closes `listener`,
// says so, lets the players play on until the last has left or `timeoutSeconds` have passed
// (then closes the rest), and returns kExitDrained; kExitHandedOver when a stop under a service
// manager that keeps the room came meanwhile.
int DrainRoom(platform::SocketHandle listener, int timeoutSeconds);
// Banner, settings, listener, then the accept loop for ever. Returns only when start-up fails
// (kExitListenerFailed), once the room was handed over on a stop request (kExitHandedOver),
// which happens only under a service manager that keeps the room, or once it drained
// (kExitDrained), which happens only with [Drain] Timeout set.
int RunServer();
// The process entry: starts the socket library and runs the server; the exit code.
int ProcessEntry();

}  // namespace kavo
