// The service manager through libsystemd: notifications, the watchdog's interval, the
// descriptors handed over at start and the journal.
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace platform {
namespace {

// The variables the service manager left. The environment is only read once threads run (the
// descriptors' variables are taken away at start-up, on the main thread, before any other).
bool HasVariable(const char* name) {
  return std::getenv(name) != nullptr;  // NOLINT(concurrency-mt-unsafe): see above
}

}  // namespace

bool StartedByServiceManager() {
  return HasVariable("NOTIFY_SOCKET") || HasVariable("INVOCATION_ID");
}

bool ServiceManagerListens() { return HasVariable("NOTIFY_SOCKET"); }

bool NotifyServiceManager(const std::string& state, const SocketHandle* fds, int count) {
  if (!ServiceManagerListens()) return false;
  if (count <= 0) return sd_notify(0, state.c_str()) > 0;
  std::vector<int> handles;
  handles.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) handles.push_back(static_cast<int>(fds[i]));
  return sd_pid_notify_with_fds(0, 0, state.c_str(), handles.data(),
                                static_cast<unsigned>(handles.size())) > 0;
}

bool WaitForServiceManager(int timeoutMs) {
  if (!ServiceManagerListens()) return false;
  return sd_notify_barrier(0, static_cast<std::uint64_t>(timeoutMs) * 1000) >= 0;
}

std::int64_t WatchdogIntervalMs() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return 0;
  return static_cast<std::int64_t>(usec / 1000);
}

std::vector<HandedDescriptor> TakeHandedDescriptors() {
  std::vector<HandedDescriptor> handed;
  char** names = nullptr;
  // The variables are for this process alone: a child started later must not take them.
  const int count = sd_listen_fds_with_names(1, &names);
  for (int i = 0; i < count; ++i) {
    HandedDescriptor descriptor;
    descriptor.handle = SD_LISTEN_FDS_START + i;
    if (names != nullptr && names[i] != nullptr) descriptor.name = names[i];
    handed.push_back(descriptor);
  }
  if (names != nullptr) {
    for (int i = 0; names[i] != nullptr; ++i) std::free(names[i]);
    std::free(names);
  }
  return handed;
}

bool JournalAvailable() {
  // The variable names the stream the manager connected; a process started from a shell that
  // merely inherited it writes elsewhere, and its own output is what counts.
  const char* stream = std::getenv("JOURNAL_STREAM");  // NOLINT(concurrency-mt-unsafe): see above
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (stream == nullptr || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat out {};
  return ::fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == device && out.st_ino == inode;
}

bool SendJournalRecord(const char* fields, std::size_t length) {
  std::vector<iovec> parts;
  const char* end = fields + length;
  for (const char* line = fields; line < end;) {
    const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', end - line));
    if (lineEnd == nullptr) lineEnd = end;
    if (lineEnd > line)
      parts.push_back({const_cast<char*>(line), static_cast<std::size_t>(lineEnd - line)});
    line = lineEnd + 1;
  }
  if (parts.empty()) return false;
  return sd_journal_sendv(parts.data(), static_cast<int>(parts.size())) == 0;
}

}  // namespace platform
