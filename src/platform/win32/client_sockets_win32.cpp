// The calls only client programs make: name look-up, a connect with a time limit, a wait.
#include "platform/win32/win32_headers.h"

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace platform {
namespace {

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// Example: 2500 ms becomes 2 s and 500000 us.
timeval ToTimeval(int timeoutMs) {
  timeval limit{};
  limit.tv_sec = timeoutMs / 1000;
  limit.tv_usec = (timeoutMs % 1000) * 1000;
  return limit;
}

}  // namespace

std::uint32_t internal::LookUpHostIPv4(const char* host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first IPv4 result is used, in network byte order. A failed look-up, or one with no
  // result, gives kAddressNone.
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return kAddressNone;
  const std::uint32_t address =
      reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(found);
  return address;
}

int ConnectSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port, int timeoutMs) {
  const SOCKET native = Native(socket);
  u_long nonBlocking = 1;
  // With the socket non-blocking, connect returns at once and select enforces the time limit;
  // blocking mode is restored below on every path that gets past this line.
  if (ioctlsocket(native, FIONBIO, &nonBlocking) != 0) return kSocketFailed;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  // The port and address go into sockaddr_in unchanged, so they must already be in network byte
  // order.
  remote.sin_port = port;
  remote.sin_addr.s_addr = address;
  int result = 0;
  int error = 0;
  if (connect(native, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) {
      result = kSocketFailed;
    } else {
      // A refused connect shows in the exception set, not the write set.
      fd_set writable;
      fd_set failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(native, &writable);
      FD_SET(native, &failed);
      timeval limit = ToTimeval(timeoutMs);
      // WinSock ignores the first argument. If only the write set is marked, the connect succeeded
      // and result stays 0.
      const int ready = select(0, nullptr, &writable, &failed, &limit);
      int length = sizeof error;
      error = 0;
      if (ready == SOCKET_ERROR) {
        error = WSAGetLastError();
        result = kSocketFailed;
      } else if (ready == 0) {
        error = WSAETIMEDOUT;
        result = kSocketFailed;
      } else if (FD_ISSET(native, &failed)) {
        // A failed getsockopt, or a zero error, is reported as a refusal so that the caller never
        // sees a failure with no code.
        if (getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) !=
                0 ||
            error == 0) {
          error = WSAECONNREFUSED;
        }
        result = kSocketFailed;
      }
    }
  }
  u_long blocking = 0;
  ioctlsocket(native, FIONBIO, &blocking);
  // The error is set after the blocking mode is restored, so the caller reads the connect's error
  // and not one left by ioctlsocket.
  if (result != 0) WSASetLastError(error);
  return result;
}

int WaitReadable(SocketHandle socket, int timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Native(socket), &readable);
  timeval limit = ToTimeval(timeoutMs);
  const int ready = select(0, &readable, nullptr, nullptr, &limit);
  if (ready == SOCKET_ERROR) return kSocketFailed;
  // Gives 1 when data or a close is waiting, and 0 when the time limit passed.
  return ready > 0 ? 1 : 0;
}

}  // namespace platform
