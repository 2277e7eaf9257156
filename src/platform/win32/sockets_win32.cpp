// Sockets on WinSock 2: a pass-through, since the interface already speaks WinSock's numbering.
#include "platform/win32/win32_headers.h"

#include <cstdio>

#include "platform/platform.h"
#include "platform/platform_internal.h"

namespace platform {

namespace {

SOCKET Native(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// A failure a test armed for this call: the result the call returns, with the last error set.
bool Injected(SocketCall call, int* result) {
  int code = 0;
  if (!internal::TakeInjectedFailure(call, &code)) return false;
  WSASetLastError(code);
  *result = code == 0 ? 0 : kSocketFailed;
  return true;
}

}  // namespace

int LastSocketError() { return WSAGetLastError(); }

void SetLastSocketError(int code) { WSASetLastError(code); }

int StartSockets() {
  const int forced = internal::ForcedStartupFailure();
  // A forced code is returned the way WSAStartup returns its own error, so callers handle both the
  // same way.
  if (forced != 0) return forced;
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 0), &data);
}

void StopSockets() { WSACleanup(); }

void FormatIPv4(std::uint32_t address, char* out) {
  in_addr binary{};
  binary.s_addr = address;
  const char* text = inet_ntoa(binary);  // a buffer of the calling thread's own
  std::snprintf(out, 16, "%s", text != nullptr ? text : "");
}

std::uint16_t HostToNet16(std::uint16_t value) { return htons(value); }

std::uint16_t NetToHost16(std::uint16_t value) { return ntohs(value); }

SocketHandle OpenTcpSocket() {
  const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == INVALID_SOCKET) return kInvalidSocket;
  return static_cast<SocketHandle>(socket);
}

int BindSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port) {
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // The port and address go into sockaddr_in unchanged, so they must already be in network byte
  // order.
  local.sin_port = port;
  local.sin_addr.s_addr = address;
  if (bind(Native(socket), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return kSocketFailed;
  }
  return 0;
}

int ListenSocket(SocketHandle socket, int backlog) {
  return listen(Native(socket), backlog) == 0 ? 0 : kSocketFailed;
}

SocketHandle AcceptSocket(SocketHandle listener, PeerAddress* peer) {
  int injected;
  // An armed failure here always ends in kInvalidSocket, whatever its code, with the code left as
  // the last error.
  if (Injected(SocketCall::Accept, &injected)) return kInvalidSocket;
  for (;;) {
    sockaddr_in remote{};
    int length = sizeof remote;
    const SOCKET socket = accept(Native(listener), reinterpret_cast<sockaddr*>(&remote), &length);
    if (socket != INVALID_SOCKET) {
      if (peer != nullptr) {
        peer->address = remote.sin_addr.s_addr;
        // The peer's address and port are stored in network byte order, as accept gave them.
        peer->port = remote.sin_port;
      }
      return static_cast<SocketHandle>(socket);
    }
    // A connection that died in the backlog is not a failure of the listener.
    const int error = WSAGetLastError();
    if (error != WSAECONNRESET && error != WSAECONNABORTED) return kInvalidSocket;
  }
}

int SetNoDelay(SocketHandle socket, int value) {
  int injected;
  if (Injected(SocketCall::SetNoDelay, &injected)) return kSocketFailed;
  if (setsockopt(Native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&value),
                 sizeof value) != 0) {
    return kSocketFailed;
  }
  return 0;
}

int ReceiveSocket(SocketHandle socket, void* buffer, int length) {
  int injected;
  if (Injected(SocketCall::Receive, &injected)) return injected;
  const int received = recv(Native(socket), static_cast<char*>(buffer), length, 0);
  // A result of 0 is recv's report of a graceful close by the peer; it is passed through
  // unchanged.
  return received == SOCKET_ERROR ? kSocketFailed : received;
}

int SendSocket(SocketHandle socket, const void* buffer, int length) {
  int injected;
  if (Injected(SocketCall::Send, &injected)) return injected;
  const int sent = send(Native(socket), static_cast<const char*>(buffer), length, 0);
  return sent == SOCKET_ERROR ? kSocketFailed : sent;
}

int SetNonBlocking(SocketHandle socket) {
  u_long on = 1;
  return ioctlsocket(Native(socket), FIONBIO, &on) == 0 ? 0 : kSocketFailed;
}

int WaitSockets(SocketWait* sockets, int count, int milliseconds) {
  // An fd_set holds at most FD_SETSIZE sockets, so a larger array is refused with WSAEINVAL rather
  // than truncated.
  if (count <= 0 || count > FD_SETSIZE) {
    WSASetLastError(WSAEINVAL);
    return kSocketFailed;
  }
  fd_set readable;
  fd_set writable;
  fd_set failed;
  FD_ZERO(&readable);
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  for (int i = 0; i < count; ++i) {
    // `ready` is cleared first, so entries select did not mark report 0.
    sockets[i].ready = 0;
    if ((sockets[i].want & kWaitRead) != 0) FD_SET(Native(sockets[i].socket), &readable);
    if ((sockets[i].want & kWaitWrite) != 0) FD_SET(Native(sockets[i].socket), &writable);
    // Every socket joins the exception set whatever it asked for, so a failed connect or other
    // error is reported even to a socket that wanted only one direction.
    FD_SET(Native(sockets[i].socket), &failed);
  }
  timeval limit{};
  limit.tv_sec = milliseconds / 1000;
  limit.tv_usec = (milliseconds % 1000) * 1000;
  const int n = select(0, &readable, &writable, &failed, &limit);
  if (n == SOCKET_ERROR) return kSocketFailed;
  int ready = 0;
  for (int i = 0; i < count; ++i) {
    const SOCKET s = Native(sockets[i].socket);
    // An exception marks everything the entry wanted, so the caller's next call on it meets the
    // error. This is an assignment made before the ORs: wanting read and write with an exception
    // gives both.
    if (FD_ISSET(s, &failed)) sockets[i].ready = sockets[i].want;
    if (FD_ISSET(s, &readable)) sockets[i].ready |= kWaitRead;
    if (FD_ISSET(s, &writable)) sockets[i].ready |= kWaitWrite;
    // The result counts entries, not select's marks; a socket ready in two sets counts once here
    // but twice in `n`.
    if (sockets[i].ready != 0) ++ready;
  }
  return ready;
}

// Only sending stops, and the peer sees the end of the stream; receiving still works until the
// socket is closed.
void ShutdownSending(SocketHandle socket) { shutdown(Native(socket), SD_SEND); }

void CloseSocket(SocketHandle socket) { closesocket(Native(socket)); }

}  // namespace platform
