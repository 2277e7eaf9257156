// The status page in a real browser: headless Chromium, driven over its DevTools pipe, loads
// the page while clients are connected, shows a row for each session, and drops the row of a
// client that leaves without being reloaded. Skipped when Chromium is not installed.
//
// With KAVO_STATUS_SCREENSHOT set to a file name, the test also saves a picture of the page.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "integration/status_support.h"

namespace kavo_test {
namespace {

std::string ChromiumPath() {
  const char* path = std::getenv("KAVO_TEST_CHROMIUM");
  return path != nullptr && *path != '\0' ? path : "/usr/bin/chromium";
}

// A fresh, private profile folder for one browser run, removed afterwards.
class TempProfile {
 public:
  TempProfile() {
    char pattern[] = "/tmp/kavo-chromium.XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~TempProfile() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> BrowserArguments(const std::string& profile) {
  return {ChromiumPath(),
          "--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-quic",
          "--no-first-run",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--disable-dev-shm-usage",
          "--user-data-dir=" + profile};
}

// Runs a program with its output thrown away; its exit code, or -1.
int RunQuietly(const std::vector<std::string>& arguments, int timeoutSeconds) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::alarm(static_cast<unsigned>(timeoutSeconds));
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Headless Chromium with the DevTools protocol on a pair of pipes (commands in on its fd 3,
// answers out on its fd 4, each message ended by a zero byte).
class Browser {
 public:
  ~Browser() { Stop(); }

  bool Start(const std::string& profile) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    std::vector<std::string> arguments = BrowserArguments(profile);
    arguments.push_back("--remote-debugging-pipe");
    arguments.push_back("about:blank");
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its helper processes go with it
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::dup2(in[0], 3);
      ::dup2(out[1], 4);
      std::vector<char*> argv;
      for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    commands_ = in[1];
    answers_ = out[0];
    return true;
  }

  void Stop() {
    if (commands_ >= 0) ::close(commands_);
    if (answers_ >= 0) ::close(answers_);
    commands_ = answers_ = -1;
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // Sends one command and returns the answer with the same id (empty on time-out).
  std::string Call(const std::string& method, const std::string& params,
                   const std::string& session = {}) {
    const int id = ++lastId_;
    std::string message =
        "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    if (!session.empty()) message += ",\"sessionId\":\"" + session + "\"";
    message += "}";
    message.push_back('\0');
    if (::write(commands_, message.data(), message.size()) !=
        static_cast<ssize_t>(message.size())) {
      return {};
    }
    const std::string tag = "{\"id\":" + std::to_string(id) + ",";
    const auto deadline = Clock::now() + 20s;
    for (;;) {
      const std::size_t end = buffer_.find('\0');
      if (end != std::string::npos) {
        std::string answer = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (answer.rfind(tag, 0) == 0) return answer;
        continue;  // an event, or an answer to an earlier call
      }
      const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
      if (left <= 0) return {};
      pollfd p{answers_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(answers_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int commands_ = -1;
  int answers_ = -1;
  int lastId_ = 0;
  std::string buffer_;
};

// The string member `name` of a DevTools answer (no escapes in the values asked for here).
std::string Member(const std::string& answer, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  const std::size_t at = answer.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return answer.substr(start, answer.find('"', start) - start);
}

// A page in the browser, attached for evaluating script in it.
struct PageSession {
  Browser& browser;
  std::string session;

  std::string Evaluate(const std::string& expression) {
    const std::string answer =
        browser.Call("Runtime.evaluate",
                     "{\"expression\":\"" + expression + "\",\"returnByValue\":true}", session);
    return Member(answer, "value");
  }
  // Polls `expression` until it gives `expected`; the last value it gave.
  std::string WaitFor(const std::string& expression, const std::string& expected) {
    std::string value;
    for (int i = 0; i < 150; ++i) {
      value = Evaluate(expression);
      if (value == expected) break;
      std::this_thread::sleep_for(100ms);
    }
    return value;
  }
};

constexpr const char* kRowSessions =
    "Array.from(document.querySelectorAll('tr[data-session]')).map(r => "
    "r.dataset.session).join(',')";

TEST(StatusPage, ShowsEachSessionAndUpdatesWhenAClientLeaves) {
  struct stat info;
  if (::stat(ChromiumPath().c_str(), &info) != 0) {
    GTEST_SKIP() << "skipped: " << ChromiumPath() << " is not installed (Debian package chromium)";
  }
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(StartStatusServer(server, &status));
  TestClient a, b, c;
  ASSERT_EQ(ConnectSession(server, a), 0);
  ASSERT_EQ(ConnectSession(server, b), 1);
  ASSERT_EQ(ConnectSession(server, c), 2);
  // Station addresses and some traffic, so the rows have something to show.
  const Bytes station = {0x02, 0x00, 0x0A, 0x1B, 0xC3, 0xF4};
  Bytes tunnelled(60, 0x11);
  for (std::size_t i = 0; i < 6; ++i) {
    tunnelled[i] = 0xFF;
    tunnelled[6 + i] = station[i];
  }
  ASSERT_TRUE(a.Send('T', 0, tunnelled));
  ASSERT_TRUE(b.ReceiveFrame(3000ms).has_value());
  ASSERT_TRUE(c.ReceiveFrame(3000ms).has_value());
  ASSERT_TRUE(PingRoundTrip(b, "hello"));
  const std::string url = "http://127.0.0.1:" + std::to_string(status) + "/";

  TempProfile profile;
  ASSERT_FALSE(profile.path().empty());
  Browser browser;
  ASSERT_TRUE(browser.Start(profile.path()));
  const std::string created = browser.Call("Target.createTarget", "{\"url\":\"" + url + "\"}");
  const std::string target = Member(created, "targetId");
  ASSERT_FALSE(target.empty()) << "no page: " << created;
  const std::string attached =
      browser.Call("Target.attachToTarget", "{\"targetId\":\"" + target + "\",\"flatten\":true}");
  PageSession page{browser, Member(attached, "sessionId")};
  ASSERT_FALSE(page.session.empty()) << attached;

  EXPECT_EQ(page.WaitFor(kRowSessions, "0,1,2"), "0,1,2");
  const std::string row0 =
      page.Evaluate("document.querySelector('tr[data-session=\\\"0\\\"]').innerText");
  EXPECT_NE(row0.find("127.0.0.x"), std::string::npos) << row0;
  EXPECT_NE(row0.find("02:00:0a:1b:c3:f4"), std::string::npos) << row0;
  EXPECT_EQ(page.Evaluate("document.getElementById('state').className"), "live");

  if (const char* shot = std::getenv("KAVO_STATUS_SCREENSHOT")) {
    TempProfile shotProfile;
    std::vector<std::string> arguments = BrowserArguments(shotProfile.path());
    for (const char* extra :
         {"--hide-scrollbars", "--window-size=960,560", "--virtual-time-budget=4000"}) {
      arguments.push_back(extra);
    }
    arguments.push_back(std::string("--screenshot=") + shot);
    arguments.push_back(url);
    EXPECT_EQ(RunQuietly(arguments, 60), 0) << "screenshot not taken";
  }

  // The page was not reloaded: its own refresh drops the row of the client that left.
  ASSERT_TRUE(Disconnect(b));
  EXPECT_EQ(page.WaitFor(kRowSessions, "0,2"), "0,2");
  browser.Stop();
  EXPECT_TRUE(PingRoundTrip(a, "still relaying"));
}

}  // namespace
}  // namespace kavo_test
