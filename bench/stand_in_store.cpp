// kavo-store: runs a program as a service manager that keeps descriptors would, so that a server
// started by it keeps its room (the state record in force, every ring position written through)
// without systemd. For benchmarks of what keeping the room costs: run-comparison starts one
// server under it and one without, and alternates between them.
//
//   kavo-store PROGRAM [ARG...]
//
// The program is started with NOTIFY_SOCKET naming a datagram socket of this process and an
// INVOCATION_ID. What it sends there with FDSTORE=1 is kept (one copy per file, as systemd
// does), FDSTOREREMOVE=1 lets the descriptors of that name go; every other message is read and
// dropped. SIGTERM or SIGINT is passed on to the program; when it ends, the store is closed and
// kavo-store exits with its status. Nothing is handed to a next process: one start only.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void NoteStop(int) { g_stop = 1; }

struct Kept {
  std::string name;
  int fd;
};

bool SameFile(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The value of `key=` in a notification, or nullptr-like empty with *found false.
std::string Field(const std::string& text, const std::string& key, bool* found) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, key.size() + 1, key + "=") == 0) {
      *found = true;
      return text.substr(start + key.size() + 1, end - start - key.size() - 1);
    }
    start = end + 1;
  }
  *found = false;
  return {};
}

void Take(int socket, std::vector<Kept>& store) {
  char text[4096];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 253)];
  iovec part{text, sizeof text};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  const ssize_t n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n < 0) return;
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (std::size_t i = 0; i < count; ++i) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      fds.push_back(fd);
    }
  }
  const std::string body(text, static_cast<std::size_t>(n));
  bool named = false;
  std::string name = Field(body, "FDNAME", &named);
  if (!named) name = "stored";
  bool flag = false;
  Field(body, "FDSTORE", &flag);
  if (flag) {
    for (const int fd : fds) {
      bool known = false;
      for (const Kept& k : store) known = known || SameFile(k.fd, fd);
      if (known) {
        ::close(fd);
      } else {
        store.push_back({name, fd});
      }
    }
    fds.clear();
  }
  Field(body, "FDSTOREREMOVE", &flag);
  if (flag) {
    for (auto it = store.begin(); it != store.end();) {
      if (it->name == name) {
        ::close(it->fd);
        it = store.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const int fd : fds) ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: kavo-store PROGRAM [ARG...]\n");
    return 2;
  }
  char folder[] = "/tmp/kavo-store-XXXXXX";
  if (::mkdtemp(folder) == nullptr) {
    std::perror("kavo-store: mkdtemp");
    return 1;
  }
  const std::string path = std::string(folder) + "/notify";
  const int socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (socket < 0 || ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("kavo-store: notification socket");
    ::rmdir(folder);
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = NoteStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv("NOTIFY_SOCKET", path.c_str(), 1);
    ::setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    ::execvp(argv[1], argv + 1);
    std::perror("kavo-store: exec");
    ::_exit(127);
  }
  int status = 0;
  std::vector<Kept> store;
  bool passedOn = false;
  if (child > 0) {
    for (;;) {
      if (g_stop != 0 && !passedOn) {
        ::kill(child, SIGTERM);
        passedOn = true;
      }
      const pid_t done = ::waitpid(child, &status, WNOHANG);
      if (done == child || (done < 0 && errno != EINTR)) break;
      pollfd watch{socket, POLLIN, 0};
      if (::poll(&watch, 1, 100) == 1) Take(socket, store);
    }
  } else {
    std::perror("kavo-store: fork");
    status = 1 << 8;
  }
  for (const Kept& k : store) ::close(k.fd);
  ::close(socket);
  ::unlink(path.c_str());
  ::rmdir(folder);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
