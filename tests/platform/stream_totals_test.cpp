// The system's own byte counts of a live TCP connection, as a process that takes a connection
// over compares them with the state record: they must be exact while the peer keeps sending
// and acknowledging, or a connection handed over whole is turned away as damaged.
#include <gtest/gtest.h>

#include "platform/platform.h"

#if __has_include(<netinet/in.h>) && __has_include(<sys/socket.h>) && __has_include(<unistd.h>)
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

namespace {

// A TCP connection over loopback: the server end non-blocking, as a session's socket is.
bool OpenTcpPair(int* server, int* peer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  *peer = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool ok = listener >= 0 && *peer >= 0 &&
                  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                  ::listen(listener, 1) == 0 &&
                  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
                  ::connect(*peer, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  *server = ok ? ::accept(listener, nullptr, nullptr) : -1;
  if (listener >= 0) ::close(listener);
  return *server >= 0 && ::fcntl(*server, F_SETFL, ::fcntl(*server, F_GETFL) | O_NONBLOCK) == 0;
}

TEST(StreamTotals, ExactWhileThePeerKeepsSendingAndAcknowledging) {
  int server = -1;
  int peer = -1;
  ASSERT_TRUE(OpenTcpPair(&server, &peer));
  std::atomic<bool> stop{false};
  // The peer sends small pieces without pause and reads what it is sent, so that data and
  // acknowledgements arrive at the server end all the time.
  std::thread sending([&] {
    const char piece[64] = {};
    while (!stop.load()) {
      if (::send(peer, piece, sizeof piece, MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN) {
        return;
      }
    }
  });
  std::thread reading([&] {
    char sink[4096];
    while (!stop.load()) {
      if (::recv(peer, sink, sizeof sink, MSG_DONTWAIT) == 0) return;
    }
  });
  std::uint64_t readBytes = 0;
  std::uint64_t writtenBytes = 0;
  int looks = 0;
  int exact = 0;
  int unavailable = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (; looks < 20000 && std::chrono::steady_clock::now() < deadline; ++looks) {
    char buffer[256];
    const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
    if (got > 0) readBytes += static_cast<std::uint64_t>(got);
    const char piece[32] = {};
    const ssize_t put = ::send(server, piece, sizeof piece, MSG_NOSIGNAL);
    if (put > 0) writtenBytes += static_cast<std::uint64_t>(put);
    platform::StreamTotals totals;
    if (!platform::ReadStreamTotals(static_cast<platform::SocketHandle>(server), &totals)) {
      ++unavailable;
      continue;
    }
    if (totals.read == readBytes && totals.written == writtenBytes) ++exact;
  }
  stop.store(true);
  sending.join();
  reading.join();
  ::close(server);
  ::close(peer);
  EXPECT_EQ(exact, looks - unavailable) << "of " << looks << " looks";
  // A look that cannot settle says so; it must stay rare even against a flood.
  EXPECT_LT(unavailable, looks / 10) << "of " << looks << " looks";
}

}  // namespace

#endif
