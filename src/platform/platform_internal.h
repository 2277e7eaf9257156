// Shared by the backends only: the test seams' state, and the profile parser that both use.
#pragma once

#include <cstddef>

#include "platform/platform.h"

namespace platform::internal {

// The sink installed by SetConsoleSinkForTest, or nullptr.
ConsoleSink CurrentConsoleSink();
// The code StartSockets must fail with, or 0.
int ForcedStartupFailure();
// True when this call of `call` is to fail; *code is what FailSocketCallForTest gave.
bool TakeInjectedFailure(SocketCall call, int* code);
// A host name's IPv4 address in network byte order, asked of the system's resolver, or
// kAddressNone (ResolveIPv4 has already taken dotted quads and empty names).
std::uint32_t LookUpHostIPv4(const char* host);
// True, with the value, while a test holds the tick count.
bool HeldTickCount(std::uint64_t* value);

// Reads the file at `path` whole into `out` (its state, bytes and time; the byte order mark is
// the shared reader's business). The backends' own: how a file is opened and what its failures
// are called differs by system.
void ReadWholeFile(const char* path, ProfileText* out);

}  // namespace platform::internal
