/*
 * Fakes the service manager's side of the systemd notification protocol for tests. A datagram
 * socket in a temporary folder receives the server's notifications on a background thread, which
 * parses their KEY=value lines and any passed descriptors. It records readiness, status, a
 * watchdog count and a named descriptor store under one mutex. StartFor turns that state into the
 * environment and descriptors for the next process; the query methods read it under the same
 * mutex, and WaitUntil polls them.
 */
#include "integration/service_manager.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

namespace kavo_test {
namespace {

// Whether two descriptors are one socket (the store keeps a socket once, as systemd does).
bool SameFile(int a, int b) {
  // Two descriptors are one file when fstat gives both the same device and inode numbers.
  struct stat sa {
  }, sb{};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

FakeServiceManager::FakeServiceManager() {
  char pattern[] = "/tmp/kavo-manager-XXXXXX";
  // On failure folder_ and path_ stay empty and socket_ stays -1, so ok() is false and no reader
  // thread starts.
  if (::mkdtemp(pattern) == nullptr) return;
  folder_ = pattern;
  path_ = folder_ + "/notify";
  socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    return;
  }
  reader_ = std::thread([this] { ReadLoop(); });
}

FakeServiceManager::~FakeServiceManager() {
  // The reader's poll times out every 50 ms, so it sees this flag within about that; the socket is
  // closed only after the join, so the thread never polls a closed descriptor.
  stopping_.store(true);
  if (reader_.joinable()) reader_.join();
  if (socket_ >= 0) ::close(socket_);
  DropStore();
  std::error_code error;
  std::filesystem::remove_all(folder_, error);
}

ManagedStart FakeServiceManager::StartFor() {
  ManagedStart start;
  start.environment = {"NOTIFY_SOCKET=" + path_, "INVOCATION_ID=0123456789abcdef"};
  if (watchdogMs_ > 0) {
    // Milliseconds become microseconds: 2000 gives WATCHDOG_USEC=2000000; the long long factor
    // keeps large values from overflowing int.
    start.environment.push_back("WATCHDOG_USEC=" + std::to_string(watchdogMs_ * 1000LL));
  }
  std::lock_guard<std::mutex> guard(mutex_);
  // As systemd does: a socket whose peer hung up while it was kept is no longer kept.
  for (auto it = store_.begin(); it != store_.end();) {
    // With no events asked and a zero timeout, poll returns 1 only when POLLHUP or POLLERR is
    // reported, which it reports even unasked.
    pollfd watch{it->second, 0, 0};
    if (::poll(&watch, 1, 0) == 1 && (watch.revents & (POLLHUP | POLLERR)) != 0) {
      ::close(it->second);
      it = store_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [name, fd] : store_) start.descriptors.emplace_back(fd, name);
  // Cleared so that waiting on Ready() sees the next process's READY, not the previous one's.
  ready_ = false;
  return start;
}

bool FakeServiceManager::WaitUntil(const std::function<bool()>& what,
                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `what` runs without the mutex, so it should read state through the locking accessors; it is
  // rechecked every 5 ms.
  while (!what()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool FakeServiceManager::Ready() {
  std::lock_guard<std::mutex> guard(mutex_);
  return ready_;
}

std::string FakeServiceManager::Status() {
  std::lock_guard<std::mutex> guard(mutex_);
  return status_;
}

int FakeServiceManager::Watchdogs() {
  std::lock_guard<std::mutex> guard(mutex_);
  return watchdogs_;
}

std::vector<std::string> FakeServiceManager::StoredNames() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<std::string> names;
  for (const auto& kept : store_) names.push_back(kept.first);
  return names;
}

int FakeServiceManager::Stored(const std::string& name) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& kept : store_) {
    if (kept.first == name) return kept.second;
  }
  return -1;
}

void FakeServiceManager::DropStore() {
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& kept : store_) ::close(kept.second);
  store_.clear();
}

void FakeServiceManager::ReadLoop() {
  while (!stopping_.load()) {
    pollfd watch{socket_, POLLIN, 0};
    if (::poll(&watch, 1, 50) <= 0) continue;
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
    iovec part{text, sizeof text - 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(socket_, &message, MSG_CMSG_CLOEXEC);
    // A failed receive is skipped and the loop rechecks stopping_.
    if (n < 0) continue;
    std::vector<int> fds;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // With two descriptors on 64-bit Linux, cmsg_len is CMSG_LEN(8) = 24 and CMSG_LEN(0) = 16,
      // so (24 - 16) / 4 gives 2.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (std::size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        fds.push_back(fd);
      }
    }
    Take(std::string(text, static_cast<std::size_t>(n)), fds);
  }
}

void FakeServiceManager::Take(const std::string& text, std::vector<int>& fds) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  // "READY=1\nSTATUS=up" gives READY=1 and STATUS=up; lines without '=' are ignored, and a
  // repeated key keeps its last value.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) fields[line.substr(0, equals)] = line.substr(equals + 1);
    start = end + 1;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (fields.count("READY") != 0) ready_ = true;
  if (fields.count("STATUS") != 0) status_ = fields["STATUS"];
  if (fields.count("WATCHDOG") != 0) ++watchdogs_;
  // Without FDNAME, descriptors are stored or removed under the name "stored".
  const std::string name = fields.count("FDNAME") != 0 ? fields["FDNAME"] : "stored";
  if (fields.count("FDSTORE") != 0) {
    for (const int fd : fds) {
      bool known = false;
      // A socket already in the store is closed rather than kept twice, so each socket appears
      // once.
      for (const auto& kept : store_) known = known || SameFile(kept.second, fd);
      if (known) {
        ::close(fd);
      } else {
        store_.emplace_back(name, fd);
      }
    }
    // Emptied so the closing loop at the end does not close descriptors the store now owns.
    fds.clear();
  }
  if (fields.count("FDSTOREREMOVE") != 0) {
    for (auto it = store_.begin(); it != store_.end();) {
      if (it->first == name) {
        ::close(it->second);
        it = store_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Descriptors sent without FDSTORE are not kept and are closed here.
  for (const int fd : fds) ::close(fd);
  changed_.notify_all();
}

}  // namespace kavo_test
