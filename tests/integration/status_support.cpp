/*
 * Helpers for tests of the status service. They start a relay whose settings add a [Status]
 * listener and wait until it answers, send raw HTTP/1.1 requests over loopback, and read values
 * out of the status JSON and the metrics text by plain string search rather than by parsing. For
 * JSON, ObjectText first narrows the text to the server object, the totals object or one session's
 * object, then ValueAt finds the field inside it, and JsonNumber or JsonRaw reads the value there.
 * The narrowing relies on the keys appearing in the order server, totals, sessions.
 */
#include "integration/status_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace kavo_test {

testing::AssertionResult StartStatusServer(LoopbackServer& server, std::uint16_t* statusPort,
                                           const std::string& moreStatus) {
  std::string why;
  // Up to five attempts, since a port picked as free can be taken before the server binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::uint16_t port = PickFreePort();
    if (port == 0) return testing::AssertionFailure() << "no free port";
    LoopbackServer candidate;
    auto started = StartLoopbackServer(
        candidate, "[Status]\nServer=127.0.0.1\nPort=" + std::to_string(port) + "\n" + moreStatus);
    // A relay that fails to start is reported at once rather than retried.
    if (!started) return started;
    // The status listener opens just after the relay's; wait until it answers.
    for (int i = 0; i < 100; ++i) {
      if (HttpGet(port, "/healthz").status == 200) {
        // The process is moved into `server` only once /healthz answers 200; otherwise the
        // candidate is killed below.
        server.process = std::move(candidate.process);
        server.port = candidate.port;
        *statusPort = port;
        return testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(50ms);
    }
    // Only the output of the last failed attempt ends up in the failure message.
    why = candidate->DescribeOutput();
    candidate.process->Kill();
    candidate.process.reset();
  }
  return testing::AssertionFailure() << "the status service did not answer\n" << why;
}

HttpResult HttpExchange(std::uint16_t port, const std::string& request,
                        std::chrono::milliseconds timeout) {
  HttpResult result;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return result;
  }
  result.connected = true;
  std::size_t offset = 0;
  while (offset < request.size()) {
    // Partial sends are continued from `offset`; MSG_NOSIGNAL keeps a peer that already closed
    // from raising SIGPIPE.
    const ssize_t n = ::send(fd, request.data() + offset, request.size() - offset, MSG_NOSIGNAL);
    if (n <= 0) break;
    offset += static_cast<std::size_t>(n);
  }
  std::string received;
  const auto deadline = Clock::now() + timeout;
  // Reading ends only when the peer closes or the timeout runs out, so a server that keeps the
  // connection open costs the whole timeout.
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or is interrupted goes back to the deadline check.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      result.closed = true;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Without a blank line the whole reply counts as head and the body stays empty.
  const std::size_t headEnd = received.find("\r\n\r\n");
  result.head = received.substr(0, headEnd);
  if (headEnd != std::string::npos) result.body = received.substr(headEnd + 4);
  // The status is read only from a reply starting with "HTTP/1.1 "; the three digits after the
  // prefix begin at offset 9.
  if (received.rfind("HTTP/1.1 ", 0) == 0) result.status = std::atoi(received.c_str() + 9);
  return result;
}

HttpResult HttpGet(std::uint16_t port, const std::string& path) {
  // The request asks for no close, so the reply ends when the server closes or the default timeout
  // runs out.
  return HttpExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

namespace {

// The text of the object that holds the fields asked for.
std::string ObjectText(const std::string& json, int session) {
  std::size_t start;
  std::size_t end;
  if (session == kServerObject) {
    start = json.find("\"server\":{");
    // The server object runs up to the totals key, and totals runs up to the sessions array.
    end = json.find("\"totals\":{");
  } else if (session == kTotalsObject) {
    start = json.find("\"totals\":{");
    end = json.find("\"sessions\":[");
  } else {
    // The comma after the number keeps session 1 from matching session 10; a session object ends
    // where the next one begins, and the last runs to the end of the text.
    start = json.find("{\"session\":" + std::to_string(session) + ",");
    end = start == std::string::npos ? start : json.find("{\"session\":", start + 1);
  }
  // An object that is not found gives empty text, so every lookup in it fails.
  if (start == std::string::npos) return {};
  return json.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A dotted field "a.b" looks for "b" after the start of the nested object "a", one level deep
// only; the result is the offset just past the colon.
std::optional<std::size_t> ValueAt(const std::string& object, const std::string& field) {
  std::size_t from = 0;
  std::string name = field;
  const std::size_t dot = field.find('.');
  if (dot != std::string::npos) {
    from = object.find("\"" + field.substr(0, dot) + "\":{");
    if (from == std::string::npos) return std::nullopt;
    name = field.substr(dot + 1);
  }
  const std::string key = "\"" + name + "\":";
  const std::size_t at = object.find(key, from);
  if (at == std::string::npos) return std::nullopt;
  return at + key.size();
}

}  // namespace

std::optional<long long> JsonNumber(const std::string& json, int session,
                                    const std::string& field) {
  const std::string object = ObjectText(json, session);
  const auto at = ValueAt(object, field);
  if (!at.has_value() || *at >= object.size()) return std::nullopt;
  // Only values starting with '-' or a digit count; atoll stops at the first non-digit, so the
  // following comma or brace does no harm.
  if (object[*at] != '-' && (object[*at] < '0' || object[*at] > '9')) return std::nullopt;
  return std::atoll(object.c_str() + *at);
}

std::optional<std::string> JsonRaw(const std::string& json, int session, const std::string& field) {
  const std::string object = ObjectText(json, session);
  const auto at = ValueAt(object, field);
  if (!at.has_value()) return std::nullopt;
  // Strings are returned without quotes and with no escape handling; arrays run to their first
  // ']', so nesting is not supported; anything else runs to the next comma or brace.
  if (object[*at] == '"') {
    const std::size_t end = object.find('"', *at + 1);
    return object.substr(*at + 1, end - *at - 1);
  }
  if (object[*at] == '[') return object.substr(*at, object.find(']', *at) - *at + 1);
  return object.substr(*at, object.find_first_of(",}", *at) - *at);
}

std::optional<std::string> MetricValue(const std::string& metrics, const std::string& series) {
  const std::string key = "\n" + series + " ";
  // The newline put in front lets the first series match too, and the space after the name keeps
  // "a" from matching "a_total".
  const std::size_t at = ("\n" + metrics).find(key);
  if (at == std::string::npos) return std::nullopt;
  // `at` indexes the prefixed text, which is one character longer: for metrics "a 5\n", `at` is 0
  // and key "\na " has size 3, so the value starts at 2 and reads "5".
  const std::size_t start = at + key.size() - 1;
  return metrics.substr(start, metrics.find('\n', start) - start);
}

}  // namespace kavo_test
