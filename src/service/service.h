// What a service manager sees and steers of the room, where one started the server: that the
// room is ready once it listens, a status line with its address and players, the watchdog's
// sign of life while the relay makes progress, and SIGHUP as "read the settings now". Started
// any other way (a terminal, a container, Windows) none of this does anything.
#pragma once

#include <cstdint>
#include <string>

namespace kavo {

// At the very start of the process: under a service manager, SIGHUP asks for a re-read from
// now on, whatever the settings hold, so that a reload can never end the room.
void PrepareForServiceManager();
// The listener is open on `listen` ("0.0.0.0:443"): the room is ready.
void TellServiceReady(const std::string& listen);
// Each turn of the accept loop: the status line when the player count changed, and the
// watchdog's sign of life while every relay thread makes progress (none once one is stuck, so
// that the manager restarts a hung room).
void TellServiceProgress();

}  // namespace kavo
