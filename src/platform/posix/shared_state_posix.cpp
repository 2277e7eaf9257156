// What a process hands to the next one on POSIX systems: memory behind a descriptor, a
// connection's byte totals as the kernel counts them, a socket's own address, and SIGTERM
// caught for a hand-over or a drain.
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#if __has_include(<linux/sockios.h>)
#include <linux/sockios.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "platform/posix/posix_internal.h"

namespace platform {
namespace {

std::atomic<int> g_stopRequested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

void NoteStopRequest(int) {
  const int saved = errno;
  g_stopRequested.store(1, std::memory_order_relaxed);
  errno = saved;
}

}  // namespace

bool CatchStopRequests() {
  struct sigaction action {};
  action.sa_handler = NoteStopRequest;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: a wait of the main thread ends at once, so that the hand-over starts.
  action.sa_flags = 0;
  return ::sigaction(SIGTERM, &action, nullptr) == 0;
}

bool StopRequested() { return g_stopRequested.load(std::memory_order_relaxed) != 0; }

namespace {

std::atomic<int> g_finalStop{0};

void NoteFinalStop(int) {
  const int saved = errno;
  g_finalStop.store(1, std::memory_order_relaxed);
  errno = saved;
}

}  // namespace

bool CatchFinalStopNotices() {
  struct sigaction action {};
  action.sa_handler = NoteFinalStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGUSR2, &action, nullptr) == 0;
}

StopFollowedBy WhatFollowsStop() {
  return g_finalStop.load(std::memory_order_relaxed) != 0 ? StopFollowedBy::End
                                                          : StopFollowedBy::Unknown;
}
// What a memory file must be sealed against once sized: a next process maps the size it finds,
// and a file shrunk under a mapping faults at the next access to what is gone.
constexpr int kSizeSeals = F_SEAL_SHRINK | F_SEAL_GROW;

namespace {

std::atomic<int> g_drainRequested{0};

// A second SIGTERM ends the process as an uncaught one does. As the first process of a
// container the system ignores a signal left to its default action, so the process then ends
// by itself, with the exit code a shell gives to a death by that signal.
[[noreturn]] void EndAtOnce(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(signal, &fallback, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

void NoteDrainRequest(int signal) {
  const int saved = errno;
  if (signal == SIGTERM && g_drainRequested.load(std::memory_order_relaxed) != 0) {
    EndAtOnce(signal);
  }
  g_drainRequested.store(1, std::memory_order_relaxed);
  errno = saved;
}

bool CatchDrainSignal(int signal) {
  struct sigaction action {};
  action.sa_handler = NoteDrainRequest;
  sigemptyset(&action.sa_mask);
  // Both requests are taken one at a time, so that the second SIGTERM sees the first noted.
  sigaddset(&action.sa_mask, SIGTERM);
  sigaddset(&action.sa_mask, SIGUSR1);
  // No SA_RESTART: the accept loop's wait ends at once, so that the listener closes at once.
  action.sa_flags = 0;
  return ::sigaction(signal, &action, nullptr) == 0;
}

}  // namespace

bool CatchDrainRequests(bool stopDrains) {
  const bool caught = CatchDrainSignal(SIGUSR1);
  return (!stopDrains || CatchDrainSignal(SIGTERM)) && caught;
}

bool DrainRequested() { return g_drainRequested.load(std::memory_order_relaxed) != 0; }

void* CreateSharedMemory(std::size_t bytes, SocketHandle* handle) {
  const int fd = ::memfd_create("kavo-room-state", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  if (::ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, kSizeSeals | F_SEAL_SEAL) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  *handle = fd;
  return memory;
}

void* MapSharedMemory(SocketHandle handle, std::size_t* bytes, const char** problem) {
  struct stat info {};
  if (::fstat(static_cast<int>(handle), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size <= 0) {
    *problem = "it is no memory file";
    return nullptr;
  }
  const int seals = ::fcntl(static_cast<int>(handle), F_GET_SEALS);
  if (seals < 0 || (seals & kSizeSeals) != kSizeSeals) {
    *problem = "it is not sealed against resizing";
    return nullptr;
  }
  *bytes = static_cast<std::size_t>(info.st_size);
  void* memory =
      ::mmap(nullptr, *bytes, PROT_READ | PROT_WRITE, MAP_SHARED, static_cast<int>(handle), 0);
  if (memory == MAP_FAILED) {
    *problem = "it cannot be mapped";
    return nullptr;
  }
  return memory;
}

void UnmapSharedMemory(void* memory, std::size_t bytes) {
  if (memory != nullptr) ::munmap(memory, bytes);
}

bool ReadStreamTotals(SocketHandle socket, StreamTotals* totals) {
  const int fd = static_cast<int>(socket);
  const auto readInfo = [fd](tcp_info* info) {
    socklen_t length = sizeof *info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &length) == 0 &&
           length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info->tcpi_bytes_received;
  };
  // The totals and the queues come from separate calls: an acknowledgement or data that
  // arrives between them moves both, and their sum comes out short by it. They are read again
  // until the totals stood still across the queues' reading (live clients send all the time).
  constexpr int kAttempts = 16;
  tcp_info before{};
  if (!readInfo(&before)) return false;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int unsent = 0;  // written but not yet acknowledged by the peer
    int unread = 0;  // arrived but not yet read
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0 || ::ioctl(fd, SIOCINQ, &unread) != 0) return false;
    pollfd watch{fd, POLLRDHUP, 0};
    const bool peerEnded =
        ::poll(&watch, 1, 0) == 1 && (watch.revents & (POLLRDHUP | POLLHUP)) != 0;
    tcp_info after{};
    if (!readInfo(&after)) return false;
    if (after.tcpi_bytes_acked == before.tcpi_bytes_acked &&
        after.tcpi_bytes_received == before.tcpi_bytes_received) {
      totals->peerEnded = peerEnded;
      totals->written = after.tcpi_bytes_acked + static_cast<std::uint64_t>(unsent);
      // The kernel counts the peer's end of stream as a byte received that nobody can read.
      totals->read = after.tcpi_bytes_received - static_cast<std::uint64_t>(unread) -
                     (peerEnded && after.tcpi_bytes_received > 0 ? 1 : 0);
      return true;
    }
    before = after;
  }
  return false;
}

bool LocalAddress(SocketHandle socket, PeerAddress* local, bool* listening) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(static_cast<int>(socket), reinterpret_cast<sockaddr*>(&address), &length) !=
          0 ||
      address.sin_family != AF_INET) {
    return false;
  }
  local->address = address.sin_addr.s_addr;
  local->port = address.sin_port;
  int accepting = 0;
  socklen_t size = sizeof accepting;
  *listening =
      ::getsockopt(static_cast<int>(socket), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) == 0 &&
      accepting != 0;
  return true;
}

namespace {

std::atomic<void (*)(int)> g_crashNote{nullptr};

void OnCrashSignal(int signal, siginfo_t* info, void*) {
  // A fault the kernel raised, or a signal the process sent itself (abort); an operator's or
  // the service manager's signal is theirs, not a crash.
  const bool ownMaking = info == nullptr || info->si_code > 0 || info->si_pid == ::getpid();
  void (*note)(int) = g_crashNote.load(std::memory_order_relaxed);
  if (ownMaking && note != nullptr) note(signal);
  // The handler is gone (SA_RESETHAND): the process ends the way it would have without it.
  ::raise(signal);
}

}  // namespace

bool NoteCrashes(void (*note)(int signal)) {
  g_crashNote.store(note, std::memory_order_relaxed);
  struct sigaction action {};
  action.sa_sigaction = OnCrashSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
  bool caught = true;
  for (const int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    caught = ::sigaction(signal, &action, nullptr) == 0 && caught;
  }
  return caught;
}

}  // namespace platform
