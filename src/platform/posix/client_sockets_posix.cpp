// The calls only client programs make: name look-up, a connect with a time limit, a wait.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "platform/platform_internal.h"
#include "platform/posix/posix_internal.h"

namespace platform {
namespace {

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

// poll() on one descriptor, restarted after signals with the time that is left.
int PollOne(int fd, short events, int timeoutMs, short* revents) {
  // The deadline is fixed once, so a restart after a signal waits only for the time that is left:
  // with 1000 ms asked and a signal at 300 ms, the next poll gets about 700 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd entry{fd, events, 0};
    const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          deadline - std::chrono::steady_clock::now())
                                          .count());
    // A deadline already passed becomes a wait of 0, an immediate check that returns 0 (timed
    // out). So a negative timeoutMs also gives an immediate check, never an endless wait.
    const int n = ::poll(&entry, 1, left > 0 ? left : 0);
    if (n >= 0) {
      *revents = entry.revents;
      return n;
    }
    // Any error but EINTR is put into the shared error numbering and reported as kSocketFailed.
    if (errno != EINTR) {
      posix::SetLastErrorFromErrno(errno);
      return kSocketFailed;
    }
  }
}

}  // namespace

std::uint32_t internal::LookUpHostIPv4(const char* host) {
#ifdef KAVO_NO_HOST_NAMES
  (void)host;
  return kAddressNone;
#else
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // Only the first IPv4 entry the resolver returns is used. A resolver failure or an empty list
  // gives kAddressNone.
  if (::getaddrinfo(host, nullptr, &hints, &found) != 0 || found == nullptr) return kAddressNone;
  const std::uint32_t address =
      reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
  ::freeaddrinfo(found);
  return address;
#endif
}

int ConnectSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port, int timeoutMs) {
  const int fd = Fd(socket);
  // The socket is made non-blocking for the connect alone, so connect returns at once and poll can
  // bound the wait. The saved flags are put back after every outcome, success or failure.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return kSocketFailed;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port and address are taken in network byte order and stored unchanged.
  sa.sin_port = port;
  sa.sin_addr.s_addr = address;
  int result = 0;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    // An interrupted connect goes on in the background as an in-progress one does, so both are
    // finished by waiting for writability.
    if (errno != EINPROGRESS && errno != EINTR) {
      posix::SetLastErrorFromErrno(errno);
      result = kSocketFailed;
    } else {
      short revents = 0;
      const int ready = PollOne(fd, POLLOUT, timeoutMs, &revents);
      int error = 0;
      socklen_t length = sizeof error;
      if (ready < 0) {
        result = kSocketFailed;
      } else if (ready == 0) {
        // No readiness before the deadline is reported as kErrTimedOut, not as an errno-mapped
        // error.
        SetLastSocketError(kErrTimedOut);
        result = kSocketFailed;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        posix::SetLastErrorFromErrno(error != 0 ? error : errno);
        result = kSocketFailed;
      }
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return result;
}

int WaitReadable(SocketHandle socket, int timeoutMs) {
  short revents = 0;
  const int ready = PollOne(Fd(socket), POLLIN, timeoutMs, &revents);
  // Returns 1 when poll saw anything on the socket (data, hang-up or error), 0 on timeout,
  // kSocketFailed on failure.
  return ready > 0 ? 1 : ready;
}

}  // namespace platform
