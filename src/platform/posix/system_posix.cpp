// The executable's path, the settings file and the console on POSIX systems.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/platform_internal.h"

namespace platform {
namespace {

void WriteWhole(int fd, const char* bytes, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, bytes, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a closed console is no reason to stop relaying
    }
    bytes += n;
    length -= static_cast<std::size_t>(n);
  }
}

}  // namespace

namespace {
// Set by the signal handler and taken by the accept loop: a lock-free atomic, so that both
// sides see one value without a data race; the handler keeps the errno of the code it
// interrupted.
std::atomic<int> g_reloadRequested{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");
void NoteReloadRequest(int) {
  const int saved = errno;
  g_reloadRequested.store(1, std::memory_order_relaxed);
  errno = saved;
}
}  // namespace

bool CatchReloadRequests() {
  struct sigaction action {};
  action.sa_handler = NoteReloadRequest;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGHUP, &action, nullptr) == 0;
}

bool TakeReloadRequest() { return g_reloadRequested.exchange(0, std::memory_order_relaxed) != 0; }

namespace {
// The system's words for an error (the thread-safe form).
std::string ErrorText(int error) {
  char text[256];
  return ::strerror_r(error, text, sizeof text);
}
}  // namespace

namespace internal {
constexpr int kLinkTargetSize = 4096;

void ReadWholeFile(const char* path, ProfileText* out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    // A link that points nowhere was made by someone who meant a file to be there (a room's
    // folder links kavo.ini to its file in /etc/kavo): its file is gone, which is not the same
    // as having none, so it cannot be read.
    struct stat link {};
    if (error == ENOENT && ::lstat(path, &link) == 0 && S_ISLNK(link.st_mode)) {
      char target[kLinkTargetSize] = "";
      const ssize_t n = ::readlink(path, target, sizeof target - 1);
      if (n > 0) target[n] = '\0';
      out->state = ProfileText::State::Unreadable;
      out->error =
          std::string("it links to ") + (n > 0 ? target : "a file") + ", which is not there";
      return;
    }
    if (error == ENOENT || error == ENOTDIR) return;  // no such file: Missing
    out->state = ProfileText::State::Unreadable;
    out->error = ErrorText(error);
    return;
  }
  struct stat info {};
  int error = 0;
  if (::fstat(fd, &info) != 0) {
    error = errno;
  } else if (S_ISDIR(info.st_mode)) {
    error = EISDIR;  // opened, but a folder reads as nothing
  } else {
    out->modifiedMs =
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1000000;
    // The whole file, however long: a key after a megabyte of junk is still the operator's.
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        error = errno;
        break;
      }
      out->bytes.insert(out->bytes.end(), chunk, chunk + n);
    }
  }
  ::close(fd);
  if (error != 0) {
    out->state = ProfileText::State::Unreadable;
    out->error = ErrorText(error);
    out->bytes.clear();
    return;
  }
  out->state = ProfileText::State::Read;
}
}  // namespace internal

std::int64_t WallClockMs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int ExecutablePath(char* buffer, int size) {
  if (buffer == nullptr || size <= 1) return -1;
  ssize_t n = ::readlink("/proc/self/exe", buffer, static_cast<std::size_t>(size));
  if (n <= 0 || n >= size) return -1;
  buffer[n] = '\0';
  return static_cast<int>(n);
}

// The console takes UTF-8 here, which is what the text already is.
void WriteConsole(ConsoleStream stream, const char* text, std::size_t length) {
  WriteConsoleBytes(stream, text, length);
}

void WriteConsoleBytes(ConsoleStream stream, const char* bytes, std::size_t length) {
  if (ConsoleSink sink = internal::CurrentConsoleSink()) {
    sink(stream, bytes, length);
    return;
  }
  WriteWhole(stream == ConsoleStream::Err ? STDERR_FILENO : STDOUT_FILENO, bytes, length);
}

}  // namespace platform
