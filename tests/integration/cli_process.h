// Runs the client tool for a test, its standard output and error kept in files until it ends.
//
// Environment: KAVO_TEST_CLI names the tool to run (default: the one this build made); when it
// is set, KAVO_TEST_LAUNCHER (e.g. "wine") starts it, as it does the server.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace kavo_test {

class CliProcess {
 public:
  CliProcess() = default;
  ~CliProcess();  // kills it (and its process group) if it still runs, removes the files
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  bool Start(const std::vector<std::string>& arguments);
  // The exit code once it ended within `timeout` (128 + signal for a signal), else nothing
  // (then it is killed).
  std::optional<int> Finish(std::chrono::milliseconds timeout);

  // What it wrote so far (carriage returns removed).
  std::string Out() const;
  std::string Err() const;
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string folder_;
  std::string error_;
};

struct CliResult {
  int exitCode = -1;  // -1: did not end in time (or did not start)
  std::string out;
  std::string err;
};
// Starts the tool with `arguments` and waits for it to end.
CliResult RunCli(const std::vector<std::string>& arguments,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(20000));

}  // namespace kavo_test
