// What a process could hand to the next one: nothing on Windows, where no service manager keeps
// a room's sockets; a stop ends the process as it always has.
#include "platform/platform.h"

namespace platform {

bool CatchStopRequests() { return false; }
bool StopRequested() { return false; }
bool CatchFinalStopNotices() { return false; }
StopFollowedBy WhatFollowsStop() { return StopFollowedBy::Unknown; }
bool NoteCrashes(void (*)(int)) { return false; }
// Ctrl+C and closing the console window end the process as they always have: Windows has no
// request that asks a console program to let its players finish.
bool CatchDrainRequests(bool) { return false; }
bool DrainRequested() { return false; }
void* CreateSharedMemory(std::size_t, SocketHandle*) { return nullptr; }
void* MapSharedMemory(SocketHandle, std::size_t*, const char** problem) {
  *problem = "this system keeps no memory for a next process";
  return nullptr;
}
void UnmapSharedMemory(void*, std::size_t) {}
bool ReadStreamTotals(SocketHandle, StreamTotals*) { return false; }
bool LocalAddress(SocketHandle, PeerAddress*, bool*) { return false; }

}  // namespace platform
