// What the peer has acknowledged, from the TCP statistics that Windows 10 (1703) and later
// keep per connection. Built for that version, as the structure exists only there; on older
// systems, and where the call is not served, the answer is "cannot tell".
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003  // Windows 10, version 1703
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#include "platform/win32/win32_headers.h"
// After the socket headers, which it builds on.
#include <mstcpip.h>

#include "platform/platform.h"

namespace platform {

std::int64_t AcknowledgedBytes(SocketHandle socket, std::uint64_t handed) {
  (void)handed;  // the system counts what went out itself
  DWORD version = 0;
  TCP_INFO_v0 info{};
  DWORD returned = 0;
  if (WSAIoctl(static_cast<SOCKET>(socket), SIO_TCP_INFO, &version, sizeof version, &info,
               sizeof info, &returned, nullptr, nullptr) != 0 ||
      returned < sizeof info) {
    return -1;
  }
  // What went out and is no longer in flight has been acknowledged.
  if (info.BytesInFlight > info.BytesOut) return 0;
  return static_cast<std::int64_t>(info.BytesOut - info.BytesInFlight);
}

}  // namespace platform
