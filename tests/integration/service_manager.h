// A stand-in for the service manager, as far as the server speaks to it: the notification
// socket it is started with, what it sends there (READY, STATUS, WATCHDOG, FDSTORE with
// descriptors, FDSTOREREMOVE), a store of descriptors by name, and the hand-over of that store
// to the next process as systemd makes it. Linux only, as the server's side of it is.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/server_process.h"

namespace kavo_test {

class FakeServiceManager {
 public:
  FakeServiceManager();
  ~FakeServiceManager();  // closes every descriptor it keeps
  FakeServiceManager(const FakeServiceManager&) = delete;
  FakeServiceManager& operator=(const FakeServiceManager&) = delete;

  bool ok() const { return socket_ >= 0; }
  // How a process it starts is to be started: its variables, and what the store holds now.
  ManagedStart StartFor();
  // Asks the processes it starts from now on for a sign of life this often (0: never).
  void SetWatchdogMs(int ms) { watchdogMs_ = ms; }
  // Waits until `what` holds of what has arrived; false when `timeout` ran out.
  bool WaitUntil(const std::function<bool()>& what, std::chrono::milliseconds timeout);
  bool Ready();
  std::string Status();
  int Watchdogs();
  std::vector<std::string> StoredNames();
  int Stored(const std::string& name);  // a descriptor of that name, or -1
  // Drops the store, as a stop does: every kept descriptor is closed.
  void DropStore();

 private:
  void ReadLoop();
  void Take(const std::string& text, std::vector<int>& fds);

  std::string folder_;
  std::string path_;
  int socket_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool ready_ = false;
  std::string status_;
  int watchdogs_ = 0;
  int watchdogMs_ = 0;
  std::vector<std::pair<std::string, int>> store_;
};

}  // namespace kavo_test
