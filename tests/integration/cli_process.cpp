/*
 * Runs the client tool as a child process in its own process group. Its stdin reads /dev/null, and
 * its stdout and stderr go to files in a new temporary folder that lives as long as the object.
 * Start must succeed before Finish, Out or Err mean anything. Finish polls for the exit until a
 * deadline, Out and Err read the files back, and the destructor kills any group still running and
 * deletes the folder. RunCli runs these steps in that order for one whole run.
 */
#include "integration/cli_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// Passed to posix_spawnp, so the child inherits the test's whole environment.
extern char** environ;

namespace kavo_test {
namespace {

namespace fs = std::filesystem;

// Reads the file as binary and drops every '\r', so CRLF output compares equal to "\n"-ended text;
// an unopened file gives an empty string.
std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  std::string result;
  for (char c : text.str()) {
    if (c != '\r') result += c;
  }
  return result;
}

}  // namespace

CliProcess::~CliProcess() {
  // A negative pid signals the whole group created in Start, including anything a launcher
  // started; waitpid then reaps the child.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!folder_.empty()) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
}

bool CliProcess::Start(const std::vector<std::string>& arguments) {
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp rewrites the six X's in place, hence
  // pattern.data().
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kavo-cli-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  // Set only after mkdtemp succeeds, so a failed Start leaves nothing for the destructor to
  // remove.
  folder_ = pattern;

  std::vector<std::string> command;
  const char* tool = std::getenv("KAVO_TEST_CLI");
  const char* launcher = std::getenv("KAVO_TEST_LAUNCHER");
  // The launcher counts only with KAVO_TEST_CLI set: launcher "wine" and tool "x.exe" give argv
  // "wine x.exe ping ...".
  if (tool != nullptr && *tool != '\0') {
    if (launcher != nullptr && *launcher != '\0') command.emplace_back(launcher);
    command.emplace_back(tool);
  } else {
    command.emplace_back(KAVO_DEFAULT_CLI_PATH);
  }
  command.insert(command.end(), arguments.begin(), arguments.end());
  // These pointers point into command's strings, which must stay alive until posix_spawnp returns.
  std::vector<char*> argv;
  for (auto& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, (folder_ + "/out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, (folder_ + "/err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Group 0 with POSIX_SPAWN_SETPGROUP gives the child a new group whose id is its pid, which is
  // what kill(-pid_) targets.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  const int rc = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    // Reset so that neither Finish nor the destructor waits on or kills a pid that was never
    // started.
    pid_ = -1;
    error_ = "cannot start " + command.front();
    return false;
  }
  return true;
}

std::optional<int> CliProcess::Finish(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Polls without blocking every 20 ms; with a zero timeout it checks once and kills a child
    // that still runs.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A death by signal maps to 128 plus the signal, e.g. SIGKILL (9) gives 137.
      return 128 + WTERMSIG(status);
    }
    // On timeout the group is killed and reaped first, so Out and Err afterwards see everything
    // the tool wrote.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Can be called while the tool still runs, and then returns what it has written so far.
std::string CliProcess::Out() const { return ReadText(folder_ + "/out"); }
std::string CliProcess::Err() const { return ReadText(folder_ + "/err"); }

CliResult RunCli(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  CliProcess process;
  CliResult result;
  // A failed start leaves exitCode at -1 and puts the reason in err.
  if (!process.Start(arguments)) {
    result.err = process.error();
    return result;
  }
  // A timeout also gives -1, and the output is still collected.
  result.exitCode = process.Finish(timeout).value_or(-1);
  result.out = process.Out();
  result.err = process.Err();
  return result;
}

}  // namespace kavo_test
