// Sockets on POSIX, speaking WinSock's error numbers so that callers see one numbering.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
#endif
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <atomic>

#include "platform/platform_internal.h"
#include "platform/posix/posix_internal.h"

namespace platform {
namespace {

// Per-thread last error in the shared numbering, set by failing calls and read by LastSocketError.
// A success leaves it unchanged.
thread_local int t_lastError = 0;

// One flag per descriptor number; descriptors past the table are treated as always blocked,
// which costs a spurious write event but never loses one.
constexpr int kSendBlockedSlots = 1 << 16;
// SendSocket sets a descriptor's flag when a send meets a full buffer, and TakeSendBlocked clears
// it. g_eventsBySocket holds the SocketEvents attached to each descriptor number, so a newly
// blocked send can wake its waiter. 1 << 16 gives 65536 slots.
std::atomic<unsigned char> g_sendBlocked[kSendBlockedSlots];
std::atomic<SocketEvents*> g_eventsBySocket[kSendBlockedSlots];

// Turns errno into the shared numbering. 0 gives kErrNone, and any errno not listed falls to
// kErrInvalidArgument.
int MapErrno(int error) {
  switch (error) {
    case 0:
      return kErrNone;
    case EINTR:
      return kErrInterrupted;
    case EBADF:
      return kErrBadHandle;
    case EACCES:
    case EPERM:
      return kErrAccessDenied;
    case EFAULT:
      return kErrBadAddress;
    case EINVAL:
      return kErrInvalidArgument;
    case EMFILE:
    case ENFILE:
      return kErrTooManySockets;
#if EAGAIN != EWOULDBLOCK
    case EAGAIN:
#endif
    case EWOULDBLOCK:
      return kErrWouldBlock;
    case EINPROGRESS:
      return kErrInProgress;
    case EALREADY:
      return kErrAlready;
    case ENOTSOCK:
      return kErrNotSocket;
    case EMSGSIZE:
      return kErrMessageSize;
    case ENOPROTOOPT:
      return kErrProtocolOption;
    case EPROTONOSUPPORT:
      return kErrProtocolNotSupported;
    case EOPNOTSUPP:
      return kErrNotSupported;
    case EAFNOSUPPORT:
      return kErrAddressFamily;
    case EADDRINUSE:
      return kErrAddressInUse;
    case EADDRNOTAVAIL:
      return kErrAddressNotAvailable;
    case ENETDOWN:
      return kErrNetworkDown;
    case ENETUNREACH:
      return kErrNetworkUnreachable;
    case ENETRESET:
      return kErrNetworkReset;
    case ECONNABORTED:
      return kErrConnectionAborted;
    case ECONNRESET:
      return kErrConnectionReset;
    case ENOBUFS:
    case ENOMEM:
      return kErrNoBuffers;
    case EISCONN:
      return kErrIsConnected;
    case ENOTCONN:
      return kErrNotConnected;
    case EPIPE:
    case ESHUTDOWN:
      return kErrShutdown;
    case ETIMEDOUT:
      return kErrTimedOut;
    case ECONNREFUSED:
      return kErrConnectionRefused;
    case ENAMETOOLONG:
      return kErrNameTooLong;
    case EHOSTUNREACH:
      return kErrHostUnreachable;
    default:
      return kErrInvalidArgument;
  }
}

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

// A failure a test armed for this call: the result the call returns, with the last error set.
bool Injected(SocketCall call, int* result, int failed = kSocketFailed) {
  // Code 0 armed by a test makes the call report 0 (success) with the last error cleared; any
  // other code reports `failed` with that code as the last error.
  int code = 0;
  if (!internal::TakeInjectedFailure(call, &code)) return false;
  t_lastError = code;
  *result = code == 0 ? 0 : failed;
  return true;
}

}  // namespace

namespace posix {
void SetLastErrorFromErrno(int error) { t_lastError = MapErrno(error); }

// The exchange lets only the first send that meets a full buffer nudge the waiter; later ones find
// the flag set and return. Out-of-table descriptors are skipped, since IsSendBlocked already
// reports them blocked.
void MarkSendBlocked(SocketHandle socket) {
  if (socket < 0 || socket >= kSendBlockedSlots) return;
  if (g_sendBlocked[socket].exchange(1) != 0) return;
  if (SocketEvents* events = g_eventsBySocket[socket].load()) NudgeEvents(events);
}
void RegisterEvents(SocketHandle socket, SocketEvents* events) {
  if (socket >= 0 && socket < kSendBlockedSlots) g_eventsBySocket[socket].store(events);
}
bool TakeSendBlocked(SocketHandle socket) {
  // Out-of-table descriptors always count as blocked, so their waiter watches POLLOUT and records
  // a write event at every writable poll.
  if (socket < 0 || socket >= kSendBlockedSlots) return true;
  return g_sendBlocked[socket].exchange(0) != 0;
}
bool IsSendBlocked(SocketHandle socket) {
  if (socket < 0 || socket >= kSendBlockedSlots) return true;
  return g_sendBlocked[socket].load() != 0;
}
}  // namespace posix

int LastSocketError() { return t_lastError; }
void SetLastSocketError(int code) { t_lastError = code; }

// POSIX sockets need no start-up, so this returns only a test's forced failure code, or 0.
int StartSockets() { return internal::ForcedStartupFailure(); }
void StopSockets() {}

void FormatIPv4(std::uint32_t address, char* out) {
  std::uint32_t host = ntohl(address);
  std::snprintf(out, 16, "%u.%u.%u.%u", (host >> 24) & 0xFFu, (host >> 16) & 0xFFu,
                (host >> 8) & 0xFFu, host & 0xFFu);
}

std::uint16_t HostToNet16(std::uint16_t value) { return htons(value); }
std::uint16_t NetToHost16(std::uint16_t value) { return ntohs(value); }

SocketHandle OpenTcpSocket() {
  // SOCK_CLOEXEC keeps the descriptor from passing to a program started with exec.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    posix::SetLastErrorFromErrno(errno);
    return kInvalidSocket;
  }
  return fd;
}

int BindSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The port is expected in network byte order already, as HostToNet16 gives it.
  sa.sin_port = port;
  sa.sin_addr.s_addr = address;
  // A restart must not be refused while connections of the previous run linger in TIME_WAIT;
  // a port with a live listener is still refused.
  const int reuse = 1;
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(Fd(socket), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return kSocketFailed;
  }
  return 0;
}

int ListenSocket(SocketHandle socket, int backlog) {
  if (::listen(Fd(socket), backlog) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return kSocketFailed;
  }
  return 0;
}

SocketHandle AcceptSocket(SocketHandle listener, PeerAddress* peer) {
  int injected;
  // An armed accept failure returns kInvalidSocket without touching the listener.
  if (Injected(SocketCall::Accept, &injected)) return kInvalidSocket;
  for (;;) {
    sockaddr_in sa{};
    socklen_t length = sizeof sa;
    int fd = ::accept4(Fd(listener), reinterpret_cast<sockaddr*>(&sa), &length, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (peer != nullptr) {
        peer->address = sa.sin_addr.s_addr;
        peer->port = sa.sin_port;
      }
      // Descriptor numbers are reused after a close, so a flag left by an earlier socket with this
      // number is cleared. Otherwise the new connection would start with a stale write event.
      posix::TakeSendBlocked(fd);
      return fd;
    }
    // A signal or a connection that died in the backlog is not a failure of the listener.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    posix::SetLastErrorFromErrno(errno);
    return kInvalidSocket;
  }
}

std::int64_t AcknowledgedBytes(SocketHandle socket, std::uint64_t handed) {
#ifdef SIOCOUTQ
  // What the socket still holds, sent or not, is what the peer has not acknowledged (for a
  // local stream socket: not read).
  int held = 0;
  // A failing ioctl or a negative count gives -1, meaning unknown.
  if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &held) != 0 || held < 0) return -1;
  const auto unacknowledged = static_cast<std::uint64_t>(held);
  // For example, handed 1000 and held 300 gives 700 acknowledged. More held than handed is clamped
  // to 0.
  return unacknowledged > handed ? 0 : static_cast<std::int64_t>(handed - unacknowledged);
#else
  (void)socket;
  (void)handed;
  // Without SIOCOUTQ the acknowledged count is always unknown.
  return -1;
#endif
}

int SetNoDelay(SocketHandle socket, int value) {
  int injected;
  if (Injected(SocketCall::SetNoDelay, &injected)) return kSocketFailed;
  if (::setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return kSocketFailed;
  }
  return 0;
}

int ReceiveSocket(SocketHandle socket, void* buffer, int length) {
  int injected;
  // An armed failure returns its result directly: 0, which reads like the peer's end of stream, or
  // kSocketFailed.
  if (Injected(SocketCall::Receive, &injected)) return injected;
  for (;;) {
    // A 0 from recv is the peer's orderly end of stream and is passed through as 0.
    ssize_t n = ::recv(Fd(socket), buffer, static_cast<std::size_t>(length), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    posix::SetLastErrorFromErrno(errno);
    return kSocketFailed;
  }
}

int SendSocket(SocketHandle socket, const void* buffer, int length) {
  int injected;
  if (Injected(SocketCall::Send, &injected)) return injected;
  for (;;) {
    // MSG_NOSIGNAL keeps a send to a closed peer from raising SIGPIPE; it fails with EPIPE,
    // reported as kErrShutdown.
    ssize_t n = ::send(Fd(socket), buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    // Only a full buffer marks the socket, so its events waiter adds POLLOUT and reports a write
    // event once room returns.
    if (errno == EAGAIN || errno == EWOULDBLOCK) posix::MarkSendBlocked(socket);
    posix::SetLastErrorFromErrno(errno);
    return kSocketFailed;
  }
}

int SetNonBlocking(SocketHandle socket) {
  const int flags = ::fcntl(Fd(socket), F_GETFL);
  if (flags < 0 || ::fcntl(Fd(socket), F_SETFL, flags | O_NONBLOCK) != 0) {
    posix::SetLastErrorFromErrno(errno);
    return kSocketFailed;
  }
  return 0;
}

int WaitSockets(SocketWait* sockets, int count, int milliseconds) {
  constexpr int kMaxWait = 64;
  // The pollfd array lives on the stack, hence the limit of 64. A count of 0 is allowed and just
  // sleeps for the timeout.
  if (count < 0 || count > kMaxWait) {
    t_lastError = kErrInvalidArgument;
    return kSocketFailed;
  }
  pollfd fds[kMaxWait];
  for (int i = 0; i < count; ++i) {
    fds[i].fd = Fd(sockets[i].socket);
    fds[i].events = static_cast<short>(((sockets[i].want & kWaitRead) != 0 ? POLLIN : 0) |
                                       ((sockets[i].want & kWaitWrite) != 0 ? POLLOUT : 0));
    fds[i].revents = 0;
    sockets[i].ready = 0;
  }
  const int n = ::poll(fds, static_cast<nfds_t>(count), milliseconds);
  if (n < 0) {
    // An interrupted wait returns 0, the same as a timeout, with no last error set.
    if (errno == EINTR) return 0;
    posix::SetLastErrorFromErrno(errno);
    return kSocketFailed;
  }
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    const short r = fds[i].revents;
    // Error, hang-up or an invalid descriptor marks every wanted direction ready, so the caller's
    // next read or write meets the failure itself.
    if ((r & (POLLERR | POLLHUP | POLLNVAL)) != 0) sockets[i].ready = sockets[i].want;
    if ((r & POLLIN) != 0) sockets[i].ready |= kWaitRead;
    if ((r & POLLOUT) != 0) sockets[i].ready |= kWaitWrite;
    if (sockets[i].ready != 0) ++ready;
  }
  // The count is of entries with any readiness, not of events, so it ranges from 0 to count.
  return ready;
}

// SHUT_WR ends the outgoing stream only; the socket can still receive. The result is ignored.
void ShutdownSending(SocketHandle socket) { ::shutdown(Fd(socket), SHUT_WR); }
void CloseSocket(SocketHandle socket) { ::close(Fd(socket)); }

}  // namespace platform
