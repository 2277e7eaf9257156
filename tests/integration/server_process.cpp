/*
 * Runs the server executable as a child process from a private temporary folder and captures its
 * stdout and stderr line by line for the tests. Start copies the executable, and any .dll beside
 * it, into a fresh mkdtemp folder, optionally writes a settings file, and spawns the child with
 * pipes on its output. It then starts one reader thread per stream. ReadLoop cuts the bytes into
 * lines, drops a trailing CR, converts them to UTF-8 and appends them under mutex_, notifying
 * changed_ so that the wait methods wake. The destructor kills the child, stops the readers and
 * only then removes the folder.
 */
#include "integration/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// The parent's whole environment, copied into the child's before the additions below.
extern char** environ;

namespace kavo_test {

namespace fs = std::filesystem;

// Binds a loopback socket to port 0 so the kernel picks a free port, reads the port back with
// getsockname and closes the socket again.
std::uint16_t PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ::close(fd);
  // Zero when socket, bind or getsockname failed.
  return port;
}

// With the variable unset or empty, encoding_ stays empty and ToUtf8 hands every line back
// unchanged.
ServerProcess::ServerProcess() {
  const char* encoding = std::getenv("KAVO_TEST_CONSOLE_ENCODING");
  if (encoding != nullptr && *encoding != '\0') encoding_ = encoding;
}

// Killing first lets the pipes reach their end so the readers stop quickly; the readers are
// stopped before the folder is removed.
ServerProcess::~ServerProcess() {
  Kill();
  StopReaders();
  if (!folder_.empty()) {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
}

// The environment variable wins, then the build-time path; a bare name is resolved against the
// working directory.
std::string ServerProcess::ExecutablePath() {
  const char* path = std::getenv("KAVO_TEST_SERVER");
  if (path != nullptr && *path != '\0') return path;
#ifdef KAVO_DEFAULT_SERVER_PATH
  return KAVO_DEFAULT_SERVER_PATH;
#else
  return "kavo.srv";
#endif
}

// Each failure sets error_ and returns false. A failure after mkdtemp leaves folder_ set, so a
// second Start is refused and the destructor still removes the folder.
bool ServerProcess::Start(const std::optional<std::string>& settings, const ManagedStart& managed) {
  if (pid_ > 0 || !folder_.empty()) {
    error_ = "Start called twice";
    return false;
  }
  const fs::path source = ExecutablePath();
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) {
    error_ = "server executable not found: " + source.string();
    return false;
  }

  // mkdtemp replaces the XXXXXX in place, so it needs a writable, NUL-terminated copy of the
  // pattern.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kavo-it-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    error_ = std::string("mkdtemp failed: ") + std::strerror(errno);
    return false;
  }
  folder_ = buffer.data();

  const std::string name = source.filename().string();
  const fs::path executable = fs::path(folder_) / name;
  if (!fs::copy_file(source, executable, ec)) {
    error_ = "copy failed: " + ec.message();
    return false;
  }
  // Errors here and in the .dll copies land in ec and are not checked.
  fs::permissions(executable, fs::status(source).permissions() | fs::perms::owner_exec, ec);
  // A Windows build may come with libraries beside it.
  for (const auto& entry : fs::directory_iterator(source.parent_path(), ec)) {
    if (entry.path().extension() == ".dll") {
      fs::copy_file(entry.path(), fs::path(folder_) / entry.path().filename(), ec);
    }
  }

  // With settingsFolder_ set, the settings path becomes a directory and any given settings text is
  // not written.
  if (settingsFolder_) fs::create_directory(SettingsPath(), ec);
  if (settings.has_value() && !settingsFolder_) {
    std::ofstream ini(SettingsPath(), std::ios::binary);
    ini.write(settings->data(), static_cast<std::streamsize>(settings->size()));
    if (!ini) {
      error_ = "cannot write the settings file";
      return false;
    }
  }

  // Both pipes are close-on-exec, so the child keeps only the ends placed on 1 and 2. The parent
  // closes its write ends after spawning, so the readers see end of file once the child and
  // anything holding those ends are gone.
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return false;
  }
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    error_ = "pipe failed";
    return false;
  }

  std::vector<std::string> arguments;
  const char* launcher = std::getenv("KAVO_TEST_LAUNCHER");
  const bool launched = launcher != nullptr && *launcher != '\0';
  // With a launcher, it becomes argv[0] and the server path its argument.
  if (launched) arguments.emplace_back(launcher);
  // Handed descriptors replace the whole list, launcher included. The list becomes sh, -c, the
  // script and the executable, which the script sees as $0 and execs.
  if (!managed.descriptors.empty()) {
    // LISTEN_PID names the process that is to take the descriptors: a shell that execs the
    // server keeps its own number for it.
    arguments = {"/bin/sh", "-c", "LISTEN_PID=$$; export LISTEN_PID; exec \"$0\""};
  }
  arguments.push_back(executable.string());
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment;
  bool hasWineDebug = false;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    environment.emplace_back(*entry);
    if (std::strncmp(*entry, "WINEDEBUG=", 10) == 0) hasWineDebug = true;
  }
  // Added only for launched runs whose environment does not already set it.
  if (launched && !hasWineDebug) environment.emplace_back("WINEDEBUG=-all");
  for (const std::string& entry : managed.environment) environment.push_back(entry);
  // Socket-activation variables: for example, two descriptors named a and b give LISTEN_FDS=2 and
  // LISTEN_FDNAMES=a:b, and the child finds them on descriptors 3 and 4.
  if (!managed.descriptors.empty()) {
    std::string names;
    for (const auto& handed : managed.descriptors) {
      names += (names.empty() ? "" : ":") + handed.second;
    }
    environment.push_back("LISTEN_FDS=" + std::to_string(managed.descriptors.size()));
    environment.push_back("LISTEN_FDNAMES=" + names);
  }
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdin reads from /dev/null.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Copies well above where they go first, so that placing one never overwrites another.
  std::vector<int> lifted;
  for (const auto& handed : managed.descriptors) {
    // Example: moving descriptor 4 to 3 and 3 to 4 directly would overwrite 3 before it was
    // copied. The lifted copies start at 200 or above and are closed after the spawn.
    lifted.push_back(::fcntl(handed.first, F_DUPFD_CLOEXEC, 200));
  }
  for (std::size_t i = 0; i < lifted.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, lifted[i], 3 + static_cast<int>(i));
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 29))
  // Without this, the child starts in the test's own working directory rather than the folder.
  posix_spawn_file_actions_addchdir_np(&actions, folder_.c_str());
#endif
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a launcher's children go with it; default signals.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Group 0 makes the child's pid its group id, which Kill relies on when it signals -pid_.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t child = -1;
  // posix_spawnp searches PATH for argv[0], as needed for a launcher given by name. rc is an errno
  // value, not -1.
  const int rc = ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  for (const int fd : lifted) ::close(fd);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    error_ = std::string("posix_spawn failed: ") + std::strerror(rc);
    return false;
  }
  // The read ends now belong to the captures. The readers start only after their fds are set.
  pid_ = child;
  out_.fd = outPipe[0];
  err_.fd = errPipe[0];
  outReader_ = std::thread([this] { ReadLoop(Stream::Out); });
  errReader_ = std::thread([this] { ReadLoop(Stream::Err); });
  return true;
}

// The executable's name with its last three characters replaced: "kavo.srv" gives "kavo.ini", and
// a name shorter than three characters gives just "ini".
std::string ServerProcess::SettingsPath() const {
  const std::string name = fs::path(ExecutablePath()).filename().string();
  return (fs::path(folder_) / (name.size() >= 3 ? name.substr(0, name.size() - 3) + "ini" : "ini"))
      .string();
}

// Runs until end of file, a read error, or stopReading_ seen while no data is ready. Stderr always
// reads unthrottled (rate -1).
void ServerProcess::ReadLoop(Stream stream) {
  Capture& capture = CaptureOf(stream);
  char chunk[4096];
  while (true) {
    // A slow console takes a share of its rate every 50 ms; a stuck one takes nothing.
    const long rate = stream == Stream::Out ? outReadRate_.load() : -1;
    std::size_t want = sizeof(chunk);
    // Rate 0 reads nothing, so the server's writes back up; only stopReading_ ends this.
    if (rate == 0) {
      if (stopReading_.load()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (rate > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Rate divided by 20 per 50 ms wake: a rate of 2000 bytes per second allows 100 bytes each
      // time, and at least one byte.
      want = std::min(want, static_cast<std::size_t>(std::max(1L, rate / 20)));
    }
    pollfd entry{capture.fd, POLLIN, 0};
    // The 50 ms timeout lets stopReading_ be seen even while another process keeps the pipe open
    // and idle.
    const int ready = ::poll(&entry, 1, 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) {
      if (stopReading_.load()) break;
      continue;
    }
    const ssize_t count = ::read(capture.fd, chunk, want);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero is end of file; any other error also ends the loop.
    if (count <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    capture.bytes += static_cast<std::size_t>(count);
    AddBytes(capture, chunk, static_cast<std::size_t>(count));
    changed_.notify_all();
  }
  // A last line without a newline is still kept. Setting ended under the lock lets waiters return
  // at once.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!capture.pending.empty()) {
    AddLine(capture, capture.pending);
    capture.pending.clear();
  }
  capture.ended = true;
  changed_.notify_all();
}

// Raw bytes read from stdout, including a partial line not yet split.
std::size_t ServerProcess::OutputBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_.bytes;
}

// Caller holds mutex_. Example: pending "ab" plus "c\nde" adds the line "abc" and leaves "de"
// pending.
void ServerProcess::AddBytes(Capture& capture, const char* bytes, std::size_t count) {
  capture.pending.append(bytes, count);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = capture.pending.find('\n', start);
    if (end == std::string::npos) break;
    AddLine(capture, capture.pending.substr(start, end - start));
    start = end + 1;
  }
  capture.pending.erase(0, start);
}

// Drops one trailing CR so that CRLF output matches the same text as LF output.
void ServerProcess::AddLine(Capture& capture, std::string raw) {
  if (!raw.empty() && raw.back() == '\r') raw.pop_back();
  capture.lines.push_back(ToUtf8(raw));
}

// Opens a converter per line. On E2BIG the filled output is already appended, so the loop reuses
// the buffer.
std::string ServerProcess::ToUtf8(const std::string& raw) const {
  if (encoding_.empty() || raw.empty()) return raw;
  iconv_t converter = ::iconv_open("UTF-8", encoding_.c_str());
  if (converter == reinterpret_cast<iconv_t>(-1)) return raw;
  std::string result;
  std::vector<char> input(raw.begin(), raw.end());
  char* in = input.data();
  std::size_t inLeft = input.size();
  std::vector<char> output(raw.size() * 4 + 16);
  while (inLeft > 0) {
    char* out = output.data();
    std::size_t outLeft = output.size();
    const std::size_t done = ::iconv(converter, &in, &inLeft, &out, &outLeft);
    result.append(output.data(), output.size() - outLeft);
    if (done == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      // Not valid in that encoding (for example a client's own bytes): keep the byte as it is.
      result.push_back(*in);
      ++in;
      --inLeft;
    }
  }
  ::iconv_close(converter);
  return result;
}

// Matches any line containing text as a substring.
std::optional<std::string> ServerProcess::WaitForLine(const std::string& text, Millis timeout,
                                                      Stream stream, std::size_t from) {
  return WaitForLine(
      [&text](const std::string& line) { return line.find(text) != std::string::npos; }, timeout,
      stream, from);
}

// Lines are only ever appended, so the index found still names the same line under the new lock.
std::optional<std::string> ServerProcess::WaitForLine(const LineMatcher& matcher, Millis timeout,
                                                      Stream stream, std::size_t from) {
  const auto index = WaitForLineIndex(matcher, timeout, stream, from);
  if (!index.has_value()) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  return CaptureOf(stream).lines[*index];
}

// next remembers how far the scan got, so each line is tested once. The matcher runs with mutex_
// held and must not call back into this object. It gives nullopt when the stream has ended or the
// deadline passes with no match.
std::optional<std::size_t> ServerProcess::WaitForLineIndex(const LineMatcher& matcher,
                                                           Millis timeout, Stream stream,
                                                           std::size_t from) {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock<std::mutex> lock(mutex_);
  const Capture& capture = CaptureOf(stream);
  std::size_t next = from;
  while (true) {
    for (; next < capture.lines.size(); ++next) {
      if (matcher(capture.lines[next])) return next;
    }
    if (capture.ended) return std::nullopt;
    // After a timeout, one last scan catches lines added just before it.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (; next < capture.lines.size(); ++next) {
        if (matcher(capture.lines[next])) return next;
      }
      return std::nullopt;
    }
  }
}

// With a zero duration, this checks only the lines already captured.
bool ServerProcess::ExpectNoLine(const LineMatcher& matcher, Millis duration, Stream stream,
                                 std::size_t from) {
  return !WaitForLineIndex(matcher, duration, stream, from).has_value();
}

std::vector<std::string> ServerProcess::Lines(Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CaptureOf(stream).lines;
}

std::size_t ServerProcess::LineCount(Stream stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CaptureOf(stream).lines.size();
}

// Shows at most the last 200 stdout lines, but every stderr line, plus any unfinished partial
// line.
std::string ServerProcess::DescribeOutput() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream text;
  text << "--- server stdout (" << out_.lines.size() << " lines) ---\n";
  const std::size_t maxLines = 200;
  std::size_t first = out_.lines.size() > maxLines ? out_.lines.size() - maxLines : 0;
  if (first > 0) text << "[... " << first << " earlier lines ...]\n";
  for (std::size_t i = first; i < out_.lines.size(); ++i) text << out_.lines[i] << '\n';
  if (!out_.pending.empty()) text << out_.pending << "[no line end]\n";
  text << "--- server stderr (" << err_.lines.size() << " lines) ---\n";
  for (const auto& line : err_.lines) text << line << '\n';
  if (!err_.pending.empty()) text << err_.pending << "[no line end]\n";
  return text.str();
}

// Polls every 5 ms and caches the code, since a reaped child cannot be waited for again. Death by
// a signal is reported as 128 plus its number: SIGKILL (9) gives 137.
std::optional<int> ServerProcess::WaitForExit(Millis timeout) {
  if (exitCode_.has_value()) return exitCode_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  while (true) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      if (WIFEXITED(status)) {
        exitCode_ = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        exitCode_ = 128 + WTERMSIG(status);
      } else {
        continue;
      }
      return exitCode_;
    }
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(Millis(5));
  }
}

bool ServerProcess::WaitForOutputEnd(Millis timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return out_.ended && err_.ended; });
}

// A zero-wait check that reaps the child and caches its code if it has ended.
bool ServerProcess::Running() { return pid_ > 0 && !WaitForExit(Millis(0)).has_value(); }

// Kills both the group and the process, then waits up to 10 s to reap it.
void ServerProcess::Kill() {
  if (pid_ <= 0 || exitCode_.has_value()) return;
  // The process and, when a launcher started it, that launcher's group (the same id).
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  WaitForExit(Millis(10000));
}

// After joining, the fds are closed and set to -1, so a later call closes nothing twice.
void ServerProcess::StopReaders() {
  // Give the readers a moment to reach the end of the streams, then stop them even if some
  // other process still holds the pipes open.
  const auto deadline = Clock::now() + Millis(1000);
  {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_until(lock, deadline, [this] {
      return (out_.fd < 0 || out_.ended) && (err_.fd < 0 || err_.ended);
    });
  }
  stopReading_ = true;
  if (outReader_.joinable()) outReader_.join();
  if (errReader_.joinable()) errReader_.join();
  if (out_.fd >= 0) ::close(out_.fd);
  if (err_.fd >= 0) ::close(err_.fd);
  out_.fd = -1;
  err_.fd = -1;
}

}  // namespace kavo_test
