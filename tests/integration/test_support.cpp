/*
 * Helpers that drive the integration tests against a real server process. They build the exact
 * console lines the server prints, start a server on a free loopback port with retries, and
 * connect clients. Each client is matched to its session number by reading the accept lines. Other
 * helpers check thread counts, refusals and silence. Most helpers take a line index `from`, read
 * from LineCount() before an action, so only lines written after that action are searched.
 * Failures come back as gtest AssertionResults or ADD_FAILURE, and a figure that cannot be read
 * becomes a skip while the test runs on.
 */
#include "integration/test_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace kavo_test {

namespace text {

std::string ClientLine(std::uint16_t port, const std::string& address) {
  return kClientPrefix + address + ":" + std::to_string(port) + ".";
}

std::string SessionLine(int session) { return kSessionPrefix + std::to_string(session); }

std::string SizeLine(int length, int limit) {
  return kSizeLinePrefix + std::to_string(length) + " > " + std::to_string(limit) + kSizeLineSuffix;
}

std::string LostLine(std::int32_t received, std::int32_t expected) {
  // The subtraction is done in unsigned arithmetic and cast back, so it wraps instead of
  // overflowing: received 5 and expected 7 give 0xFFFFFFFE, which prints as -2.
  const auto difference = static_cast<std::int32_t>(static_cast<std::uint32_t>(received) -
                                                    static_cast<std::uint32_t>(expected));
  return "LostSendCount! " + std::to_string(received) + " - " + std::to_string(expected) + " = " +
         std::to_string(difference);
}

// `socketError` picks the "SOCKET_ERROR" form; false picks the zero-bytes form.
std::string ReceiveErrorLine(int session, bool socketError) {
  return std::to_string(session) + ":受信時エラー切断しました(" +
         (socketError ? "SOCKET_ERROR" : "送信バイト0") + ")";
}

std::string SendErrorLine(int session, bool socketError) {
  return std::to_string(session) + ":送信時エラー切断しました(" +
         (socketError ? "SOCKET_ERROR" : "送信バイト0") + ")";
}

std::string ForwardFailedLine(int sender, int target, int payloadBytes) {
  return std::to_string(sender) + " → " + std::to_string(target) +
         " に転送失敗。切断されたかも。 (" + std::to_string(payloadBytes) + "バイト)";
}

std::string UnsupportedLine(const std::string& shown) {
  return " → サポート外のコマンド [" + shown + "]";
}

std::string PingLine(int session, std::int32_t sendCount, std::int32_t acknowledgement,
                     std::int32_t sequence, std::int32_t receiveCount) {
  return std::to_string(session) + " : ping(S" + std::to_string(sendCount) + "->R" +
         std::to_string(acknowledgement) + " S" + std::to_string(sequence) + "->R" +
         std::to_string(receiveCount) + ")";
}

std::string ChatLine(int session, const std::string& chat, std::int32_t sendCount,
                     std::int32_t acknowledgement, int sendPending, int receivePending) {
  return std::to_string(session) + ": " + chat + " (S" + std::to_string(sendCount) + "->R" +
         std::to_string(acknowledgement) + ") (Last: S" + std::to_string(sendPending) + " R" +
         std::to_string(receivePending) + ")";
}

std::string StationLine(int session, int row, const std::uint8_t (&mac)[6]) {
  // 32 bytes is ample, since six bytes of at most two hex digits and five colons make 17
  // characters; %X has no zero padding, so a byte 0x0A prints as "A".
  char address[32];
  std::snprintf(address, sizeof(address), "%X:%X:%X:%X:%X:%X", mac[0], mac[1], mac[2], mac[3],
                mac[4], mac[5]);
  return "PSP認識(" + std::to_string(session) + " " + std::to_string(row) +
         "): MACアドレス = " + address;
}

}  // namespace text

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

int ConnectFrom(LoopbackServer& server, TestClient& client, const std::string& address) {
  // Taken before connecting, so the search for this client's accept lines skips those of clients
  // accepted earlier.
  const std::size_t from = server->LineCount();
  client.SetLocalAddress(address);
  if (!client.Connect(server.port, 5000ms)) {
    ADD_FAILURE() << "cannot connect from " << address;
    return -1;
  }
  return WaitForSessionOf(*server, client.localPort(), 5000ms, from, address);
}

long long MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<Millis>(Clock::now() - start).count();
}

void Figure(const char* name, long long value) {
  testing::Test::RecordProperty(name, std::to_string(value));
  std::printf("[ figure ] %s=%lld\n", name, value);
}

LineMatcher Equals(const std::string& expected) {
  return [expected](const std::string& line) { return line == expected; };
}

LineMatcher StartsWith(const std::string& prefix) {
  // rfind with position 0 only tries a match at the start, so this is a prefix test that never
  // scans the rest of the line.
  return [prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; };
}

LineMatcher Contains(const std::string& part) {
  return [part](const std::string& line) { return line.find(part) != std::string::npos; };
}

std::string SettingsText(const std::string& server, const std::string& port) {
  return "[Setting]\nServer=" + server + "\nPort=" + port + "\n";
}

LoopbackServer::~LoopbackServer() {
  // Kill first, then give the output up to a second to end, so standard error has been read fully
  // before it is checked.
  if (!process) return;
  process->Kill();
  process->WaitForOutputEnd(1000ms);
  const auto errors = process->Lines(Stream::Err);
  if (!errors.empty()) {
    ADD_FAILURE() << "the server wrote to standard error:\n" << process->DescribeOutput();
  }
}

std::string RefusalCountPrefix(int sender, int target) {
  return std::to_string(sender) + " → " + std::to_string(target) + " に転送失敗。さらに ";
}

int CountRefusals(const std::vector<std::string>& lines, int sender, int target, int payloadBytes,
                  std::size_t from) {
  // A run's first refusal is printed whole and counts once; a later count line adds its number,
  // e.g. a line of the counted prefix followed by "12" adds 12, since atoi stops at the first
  // non-digit. The exact line must also match `payloadBytes`.
  const std::string exact = text::ForwardFailedLine(sender, target, payloadBytes);
  const std::string counted = RefusalCountPrefix(sender, target);
  int refused = 0;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (lines[i] == exact) {
      ++refused;
    } else if (lines[i].rfind(counted, 0) == 0) {
      refused += std::atoi(lines[i].c_str() + counted.size());
    }
  }
  return refused;
}

void WaitForRefusalCounts(ServerProcess& server, std::size_t from) {
  // Starting at no earlier than the current line count means count lines already printed do not
  // restart the wait. Each found count moves the search past it. The loop returns once 2500 ms
  // pass without one, which is longer than the two-second interval.
  std::size_t next = std::max(from, server.LineCount());
  // Bounded: counts come at most once a second per run, and the traffic has ended.
  for (int counts = 0; counts < 1000; ++counts) {
    const auto at =
        server.WaitForLineIndex(Contains(" に転送失敗。さらに "), 2500ms, Stream::Out, next);
    if (!at.has_value()) return;
    next = *at + 1;
  }
}

std::string SettingsPathOf(const LoopbackServer& server) {
  std::string name = ServerProcess::ExecutablePath();
  // With no '/' in the path, find_last_of gives npos and npos + 1 wraps to 0, so the whole name is
  // kept.
  name = name.substr(name.find_last_of('/') + 1);
  // The last three characters are replaced by "ini", so a name ending in "exe" gives one ending in
  // "ini" in the server's folder.
  return server.process->folder() + "/" + name.substr(0, name.size() - 3) + "ini";
}

testing::AssertionResult RewriteSettings(LoopbackServer& server, const std::string& more) {
  const std::string path = SettingsPathOf(server);
  const std::string temporary = path + ".new";
  {
    // The stream's scope ends before the rename, so the file is flushed and closed first; `!out`
    // catches a failed open as well as a failed write.
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << SettingsText("127.0.0.1", std::to_string(server.port)) << more;
    if (!out) return testing::AssertionFailure() << "cannot write " << temporary;
  }
  // On POSIX, rename replaces the target in one step, so a reader opens either the old file or the
  // new one, never a mix.
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    return testing::AssertionFailure() << "cannot replace " << path;
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult StartLoopbackServer(LoopbackServer& server,
                                             const std::string& moreSettings) {
  std::string why;
  // Up to five attempts, each with a new port and a new process; a process that did not reach the
  // waiting line is released when `process` leaves scope.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = PickFreePort();
    if (port == 0) return testing::AssertionFailure() << "no free port";
    auto process = std::make_unique<ServerProcess>();
    if (!process->Start(SettingsText("127.0.0.1", std::to_string(port)) + moreSettings)) {
      return testing::AssertionFailure() << "server not started: " << process->error();
    }
    // Either line ends the wait early; a listener error and a 10 s time-out both fall through to
    // the retry check below.
    const auto waiting = process->WaitForLineIndex(
        [](const std::string& line) {
          return line == text::kWaiting || line.rfind(text::kListenerError, 0) == 0;
        },
        10000ms);
    if (waiting.has_value() && process->Lines()[*waiting] == text::kWaiting) {
      server.process = std::move(process);
      server.port = port;
      return testing::AssertionSuccess();
    }
    why = process->DescribeOutput();
    // The port may have been taken between picking it and the server's bind: try another.
    const bool inUse = process->WaitForLine(Contains("(10048)"), 2000ms).has_value();
    if (!inUse) break;
  }
  return testing::AssertionFailure() << "server did not start listening\n" << why;
}

int WaitForSessionOf(ServerProcess& server, std::uint16_t clientPort,
                     std::chrono::milliseconds timeout, std::size_t from,
                     const std::string& clientAddress) {
  const auto index = server.WaitForLineIndex(Equals(text::ClientLine(clientPort, clientAddress)),
                                             timeout, Stream::Out, from);
  if (!index.has_value()) return -1;
  const auto lines = server.Lines();
  // The session line comes before the client line, so this walks backwards from the line just
  // before the client line down to `from` and takes the nearest one. When the client line is at
  // `from` itself nothing is checked and -1 results.
  for (std::size_t i = *index; i-- > from;) {
    if (lines[i].rfind(text::kSessionPrefix, 0) == 0) {
      return std::atoi(lines[i].c_str() + text::kSessionPrefix.size());
    }
  }
  return -1;
}

int ConnectSession(LoopbackServer& server, TestClient& client, std::chrono::milliseconds timeout) {
  // Read before connecting for the same reason as in ConnectFrom. The same `timeout` applies to
  // connect, session lookup and waiting line in turn, so the call can take about three times it.
  const std::size_t from = server->LineCount();
  if (!client.Connect(server.port, timeout)) {
    ADD_FAILURE() << "cannot connect to port " << server.port;
    return -1;
  }
  const int session = WaitForSessionOf(*server, client.localPort(), timeout, from);
  if (session < 0) {
    ADD_FAILURE() << "client from port " << client.localPort() << " was not accepted\n"
                  << server->DescribeOutput();
    return session;
  }
  // After each accept the loop announces that it waits again; later lines are the test's.
  const auto clientLine = server->WaitForLineIndex(Equals(text::ClientLine(client.localPort())),
                                                   0ms, Stream::Out, from);
  // The client line was already found by WaitForSessionOf, so the 0 ms lookup finds it. Searching
  // after it keeps the waiting line printed before this accept from being taken for the one after.
  if (!server->WaitForLineIndex(Equals(text::kWaiting), timeout, Stream::Out, *clientLine + 1)
           .has_value()) {
    ADD_FAILURE() << "no waiting line after the accept\n" << server->DescribeOutput();
  }
  return session;
}

TestClient* ConnectIntoFreedSlot(LoopbackServer& server, TestClient& first, TestClient& second,
                                 int freed, int next) {
  // Both clients connect in order, and either assignment of the two expected slots is accepted.
  const int a = ConnectSession(server, first);
  const int b = ConnectSession(server, second);
  if (a == freed && b == next) return &first;
  if (a == next && b == freed) return &second;
  ADD_FAILURE() << "expected slots " << freed << " and " << next << ", got " << a << " and " << b
                << "\n"
                << server->DescribeOutput();
  return nullptr;
}

testing::AssertionResult Disconnect(TestClient& client, std::chrono::milliseconds timeout) {
  // Shutting down the send side lets the server see end of stream. The client then reads and drops
  // frames until the server closes, and closes its own socket even when that wait timed out.
  client.ShutdownSend();
  const bool closed = client.WaitForClose(timeout);
  client.Close();
  if (!closed) return testing::AssertionFailure() << "the server did not close its side";
  return testing::AssertionSuccess();
}

int ServerThreadCount(ServerProcess& server) {
  const char* launcher = std::getenv("KAVO_TEST_LAUNCHER");
  // With a non-empty launcher variable the count is not read at all.
  if (launcher != nullptr && *launcher != '\0') return -1;
  std::ifstream status("/proc/" + std::to_string(server.pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "Threads:" is eight characters, and atoi skips the whitespace after it; a missing /proc file
    // ends the loop at once and gives -1.
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

testing::AssertionResult WaitForThreadsAtMost(ServerProcess& server, int count,
                                              std::chrono::milliseconds timeout) {
  // The first read decides between polling and the fixed wait.
  if (ServerThreadCount(server) < 0) {
    ReportNotMeasured("that the server's threads ended (waited 500 ms instead)");
    std::this_thread::sleep_for(500ms);
    return testing::AssertionSuccess();
  }
  const auto deadline = Clock::now() + timeout;
  int now = ServerThreadCount(server);
  // Polled every 5 ms; a read that fails later returns -1 and so also ends the loop.
  while (now > count) {
    if (Clock::now() >= deadline) {
      return testing::AssertionFailure()
             << "the server still runs " << now << " threads, expected at most " << count;
    }
    std::this_thread::sleep_for(5ms);
    now = ServerThreadCount(server);
  }
  return testing::AssertionSuccess();
}

void ReportNotMeasured(const std::string& what) {
  // A skip recorded here marks the test, and the test still runs on after the call.
  [&what]() { GTEST_SKIP() << "not measurable here, not checked: " << what; }();
}

testing::AssertionResult CountIs(int actual, int expected, const std::string& what) {
  if (actual < 0) {
    ReportNotMeasured(what);
    return testing::AssertionSuccess();
  }
  if (actual == expected) return testing::AssertionSuccess();
  return testing::AssertionFailure() << what << ": " << actual << ", expected " << expected;
}

testing::AssertionResult PingRoundTrip(TestClient& client, const std::string& payload,
                                       std::chrono::milliseconds timeout) {
  // ReceiveFrame skips the server's own empty 'P' pings by default, so only a 'p' with the same
  // source and payload counts as the answer.
  if (!client.Send('P', 0x2A, payload)) return testing::AssertionFailure() << "send failed";
  const auto frame = client.ReceiveFrame(timeout);
  if (!frame.has_value()) return testing::AssertionFailure() << "no answer to 'P'";
  if (frame->command != 'p' || frame->source != 0x2A || frame->PayloadText() != payload) {
    return testing::AssertionFailure() << "unexpected answer: " << frame->Describe();
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult NoFrameArrives(const std::vector<TestClient*>& clients,
                                        std::chrono::milliseconds duration) {
  // Absence can only be shown by waiting: wait once for all of them, then look at each.
  std::this_thread::sleep_for(duration);
  // The first failing client turns the result into a failure; later ones are appended to the same
  // message.
  auto result = testing::AssertionSuccess();
  bool failed = false;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    // Frames that arrived during the shared sleep are already buffered, so 1 ms per client
    // suffices and the total stays near `duration`.
    if (!clients[i]->ExpectNoFrame(1ms)) {
      if (!failed) result = testing::AssertionFailure();
      failed = true;
      result << "client " << i << " got " << clients[i]->unexpected()->Describe() << "; ";
    }
  }
  return result;
}

std::vector<std::string> UnexpectedLines(ServerProcess& server, std::size_t from,
                                         const std::vector<LineMatcher>& allowed) {
  std::vector<std::string> result;
  const auto lines = server.Lines();
  // A line passes if any matcher accepts it; an empty `allowed` list returns every line from
  // `from` on.
  for (std::size_t i = from; i < lines.size(); ++i) {
    bool ok = false;
    for (const auto& matcher : allowed) {
      if (matcher(lines[i])) {
        ok = true;
        break;
      }
    }
    if (!ok) result.push_back(lines[i]);
  }
  return result;
}

}  // namespace kavo_test
