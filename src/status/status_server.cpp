// The status service's HTTP side: one thread, one listener, a few connections at a time, each
// answered once and closed. Every socket is non-blocking and every wait has a time limit, so
// a client that is slow, silent or hostile costs this thread a little time and nothing more;
// the relay's own threads never wait for it. When every place is taken a newcomer still gets
// one: the oldest connection that has not even sent its request gives it up, so connections
// held open without asking anything cannot starve the health probes.
#include <atomic>
#include <cstring>
#include <memory>

#include "diag/diag.h"
#include "platform/platform.h"
#include "status/status.h"

namespace kavo {
namespace {

// After the answer is sent the client's remaining bytes are read for a moment before the
// close, so that unread input does not turn the close into a reset that could cost the client
// the answer's end.
constexpr int kLingerMs = 1000;
constexpr int kWaitSliceMs = 1000;
constexpr int kReadsPerTurn = 16;

enum class Phase { Reading, Writing, Lingering };

struct Connection {
  platform::SocketHandle socket = platform::kInvalidSocket;
  Phase phase = Phase::Reading;
  std::string input;
  std::string output;
  std::size_t sent = 0;
  std::int32_t deadline = 0;
  std::uint64_t arrival = 0;  // order of acceptance: the lower, the older
};

struct Service {
  platform::SocketHandle listener = platform::kInvalidSocket;
  StatusSettings settings;
  std::string listen;
  Connection connections[kMaxStatusConnections];
  // Uptime kept in 64 bits: the session clock wraps after 24 days, the service runs longer.
  std::int64_t uptimeMs = 0;
  std::int32_t lastClock = 0;
  std::uint64_t arrivals = 0;
};

bool IsTokenChar(char ch) {
  if (ch >= 'A' && ch <= 'Z') return true;
  if (ch >= 'a' && ch <= 'z') return true;
  if (ch >= '0' && ch <= '9') return true;
  return std::strchr("!#$%&'*+-.^_`|~", ch) != nullptr && ch != '\0';
}

bool IsVisible(char ch) { return ch > 0x20 && ch < 0x7F; }

const char* ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

// The time from `now` until `deadline`: the deadline is the later stamp, so it goes first.
std::int32_t Remaining(std::int32_t deadline, std::int32_t now) {
  return ElapsedMs(deadline, now);  // NOLINT(readability-suspicious-call-argument)
}

void Drop(Connection& c) {
  platform::CloseSocket(c.socket);
  c = Connection{};
}

std::string Answer(Service& service, const StatusRequest& request) {
  if (request.status != 200) {
    std::string body = std::to_string(request.status) + ' ' + ReasonPhrase(request.status) + '\n';
    return BuildHttpResponse(request.status, "text/plain; charset=utf-8", body, request.head);
  }
  switch (request.route) {
    case StatusRoute::Page:
      return BuildHttpResponse(200, "text/html; charset=utf-8", StatusPageHtml(), request.head);
    case StatusRoute::Json:
      return BuildHttpResponse(
          200, "application/json",
          RenderStatusJson(TakeStatusSnapshot(service.listen, service.uptimeMs),
                           ShowingWholeAddresses()),
          request.head);
    case StatusRoute::Metrics:
      return BuildHttpResponse(200, "text/plain; version=0.0.4; charset=utf-8",
                               RenderMetrics(TakeStatusSnapshot(service.listen, service.uptimeMs)),
                               request.head);
    case StatusRoute::Health:
    case StatusRoute::Ready:
    case StatusRoute::Serving: {
      const std::uint32_t now = platform::TickCount();
      const ProbeAnswer probe = request.route == StatusRoute::Health  ? AnswerHealth(now)
                                : request.route == StatusRoute::Ready ? AnswerReady(now)
                                                                      : AnswerServing(now);
      return BuildHttpResponse(probe.status, "text/plain; charset=utf-8", probe.body, request.head);
    }
    default:
      return BuildHttpResponse(404, "text/plain; charset=utf-8", "404 Not Found\n", request.head);
  }
}

void StartAnswer(Connection& c, std::string response, std::int32_t now) {
  c.output = std::move(response);
  c.sent = 0;
  c.phase = Phase::Writing;
  c.deadline = ClockAfter(now, kStatusClientTimeoutMs);
  c.input.clear();
}

void ReadRequest(Service& service, Connection& c, std::int32_t now) {
  char buffer[2048];
  // A bounded number of reads per turn: a client that keeps sending while its connection
  // lingers must not hold this thread; its deadline is looked at between turns.
  for (int turn = 0; turn < kReadsPerTurn; ++turn) {
    const int n = platform::ReceiveSocket(c.socket, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && platform::LastSocketError() != platform::kErrWouldBlock)) {
      Drop(c);
      return;
    }
    if (n < 0) return;
    if (c.phase == Phase::Lingering) continue;  // read and forgotten
    c.input.append(buffer, static_cast<std::size_t>(n));
    const std::size_t end = FindRequestHeadEnd(c.input);
    if (end != 0 && end <= static_cast<std::size_t>(kMaxRequestHeadBytes)) {
      StartAnswer(c, Answer(service, ParseStatusRequest(std::string_view(c.input).substr(0, end))),
                  now);
      return;
    }
    if (c.input.size() >= static_cast<std::size_t>(kMaxRequestHeadBytes)) {
      StatusRequest tooLarge;
      tooLarge.status = 431;
      StartAnswer(c, Answer(service, tooLarge), now);
      return;
    }
  }
}

void WriteAnswer(Connection& c, std::int32_t now) {
  while (c.sent < c.output.size()) {
    const int n = platform::SendSocket(c.socket, c.output.data() + c.sent,
                                       static_cast<int>(c.output.size() - c.sent));
    if (n < 0 && platform::LastSocketError() == platform::kErrWouldBlock) return;
    if (n <= 0) {
      Drop(c);
      return;
    }
    c.sent += static_cast<std::size_t>(n);
  }
  platform::ShutdownSending(c.socket);
  c.output.clear();
  c.output.shrink_to_fit();
  c.phase = Phase::Lingering;
  c.deadline = ClockAfter(now, kLingerMs);
}

// Which connection gives up its place to a newcomer when all are taken: one still waiting for
// its request head first (it has cost nothing yet and may never ask), then one lingering after
// its whole answer went out, and only then one whose answer is still being taken. The oldest
// of a kind goes first.
int EvictionRank(Phase phase) {
  switch (phase) {
    case Phase::Reading:
      return 0;
    case Phase::Lingering:
      return 1;
    default:
      return 2;
  }
}

Connection& PlaceFor(Service& service) {
  Connection* chosen = nullptr;
  for (Connection& c : service.connections) {
    if (c.socket == platform::kInvalidSocket) return c;
    if (chosen == nullptr || EvictionRank(c.phase) < EvictionRank(chosen->phase) ||
        (EvictionRank(c.phase) == EvictionRank(chosen->phase) && c.arrival < chosen->arrival)) {
      chosen = &c;
    }
  }
  Drop(*chosen);
  return *chosen;
}

void AcceptClients(Service& service, std::int32_t now) {
  // A bounded number per turn, so that a flood of connections cannot keep this loop here.
  for (int turn = 0; turn < 4 * kMaxStatusConnections; ++turn) {
    platform::PeerAddress peer;
    const platform::SocketHandle socket = platform::AcceptSocket(service.listener, &peer);
    if (socket == platform::kInvalidSocket) {
      // Out of descriptors, say: the listener stays readable, and waiting again at once
      // would spin.
      if (platform::LastSocketError() != platform::kErrWouldBlock) platform::SleepMs(100);
      return;
    }
    if (platform::SetNonBlocking(socket) != 0) {
      platform::CloseSocket(socket);
      continue;
    }
    Connection& place = PlaceFor(service);
    place.socket = socket;
    place.phase = Phase::Reading;
    place.deadline = ClockAfter(now, kStatusClientTimeoutMs);
    place.arrival = ++service.arrivals;
  }
}

void TickUptime(Service& service) {
  const std::int32_t now = SessionClock();
  service.uptimeMs +=
      static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(service.lastClock);
  service.lastClock = now;
}

void ServeForever(Service& service) {
  platform::SocketWait waits[1 + kMaxStatusConnections];
  Connection* owners[1 + kMaxStatusConnections];
  for (;;) {
    TickUptime(service);
    std::int32_t now = SessionClock();
    int count = 0;
    int timeout = kWaitSliceMs;
    waits[count].socket = service.listener;
    waits[count].want = platform::kWaitRead;
    owners[count++] = nullptr;
    for (Connection& c : service.connections) {
      if (c.socket == platform::kInvalidSocket) continue;
      const std::int32_t left = Remaining(c.deadline, now);
      if (left <= 0) {
        Drop(c);  // silent, slow, or not reading its answer
        continue;
      }
      if (left < timeout) timeout = left;
      waits[count].socket = c.socket;
      waits[count].want = c.phase == Phase::Writing ? platform::kWaitWrite : platform::kWaitRead;
      owners[count++] = &c;
    }
    const int ready = platform::WaitSockets(waits, count, timeout);
    if (ready < 0) {
      platform::SleepMs(100);  // not to spin if waiting itself fails
      continue;
    }
    if (ready == 0) continue;
    TickUptime(service);
    now = SessionClock();
    for (int i = 1; i < count; ++i) {
      if (waits[i].ready == 0) continue;
      Connection& c = *owners[i];
      if (c.phase == Phase::Writing) {
        WriteAnswer(c, now);
      } else {
        ReadRequest(service, c, now);
        if (c.socket != platform::kInvalidSocket && c.phase == Phase::Writing) WriteAnswer(c, now);
      }
    }
    if (waits[0].ready != 0) AcceptClients(service, now);
  }
}

void RunService(void* service) { ServeForever(*static_cast<Service*>(service)); }

}  // namespace

std::size_t FindRequestHeadEnd(std::string_view data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] != '\n') continue;
    // A blank line: "\n\n" or "\n\r\n".
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return 0;
}

StatusRequest ParseStatusRequest(std::string_view head) {
  StatusRequest request;  // 400 until proven otherwise
  const std::size_t lineEnd = head.find('\n');
  if (lineEnd == std::string_view::npos) return request;
  std::string_view line = head.substr(0, lineEnd);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  // method SP target SP version, each part non-empty and exactly one space between.
  const std::size_t firstSpace = line.find(' ');
  if (firstSpace == std::string_view::npos || firstSpace == 0) return request;
  const std::size_t secondSpace = line.find(' ', firstSpace + 1);
  if (secondSpace == std::string_view::npos || secondSpace == firstSpace + 1) return request;
  const std::string_view method = line.substr(0, firstSpace);
  std::string_view target = line.substr(firstSpace + 1, secondSpace - firstSpace - 1);
  const std::string_view version = line.substr(secondSpace + 1);
  for (char ch : method) {
    if (!IsTokenChar(ch)) return request;
  }
  for (char ch : target) {
    if (!IsVisible(ch)) return request;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return request;

  // Header lines: a name of token characters, then a colon. No folded lines.
  std::size_t position = lineEnd + 1;
  while (position < head.size()) {
    std::size_t end = head.find('\n', position);
    if (end == std::string_view::npos) end = head.size();
    std::string_view field = head.substr(position, end - position);
    if (!field.empty() && field.back() == '\r') field.remove_suffix(1);
    position = end + 1;
    if (field.empty()) break;  // the blank line
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return request;
    for (char ch : field.substr(0, colon)) {
      if (!IsTokenChar(ch)) return request;
    }
  }

  if (method == "HEAD") {
    request.head = true;
  } else if (method != "GET") {
    request.status = 405;
    return request;
  }
  if (target.empty() || target[0] != '/') return request;
  target = target.substr(0, target.find_first_of("?#"));
  request.status = 200;
  if (target == "/") {
    request.route = StatusRoute::Page;
  } else if (target == "/status.json") {
    request.route = StatusRoute::Json;
  } else if (target == "/metrics") {
    request.route = StatusRoute::Metrics;
  } else if (target == "/healthz") {
    request.route = StatusRoute::Health;
  } else if (target == "/readyz") {
    request.route = StatusRoute::Ready;
  } else if (target == "/servingz") {
    request.route = StatusRoute::Serving;
  } else {
    request.status = 404;
  }
  return request;
}

std::string BuildHttpResponse(int status, const char* contentType, const std::string& body,
                              bool headOnly) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + ' ' + ReasonPhrase(status) + "\r\n";
  out += "Content-Type: ";
  out += contentType;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  if (status == 405) out += "Allow: GET, HEAD\r\n";
  // The page's figures are live: nothing is to be kept by a cache. The page loads nothing
  // from elsewhere, which the policy makes sure of.
  out +=
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'; "
      "script-src 'unsafe-inline'; connect-src 'self'; img-src data:\r\n"
      "Connection: close\r\n\r\n";
  if (!headOnly) out += body;
  return out;
}

namespace {
std::atomic<platform::SocketHandle> g_statusListener{platform::kInvalidSocket};
}  // namespace

platform::SocketHandle StatusServiceListener() { return g_statusListener.load(); }

bool StartStatusService(const StatusSettings& settings, const char* listenAddress,
                        std::uint16_t listenPort, platform::SocketHandle handed) {
  if (!settings.enabled) return false;
  auto service = std::make_unique<Service>();
  service->settings = settings;
  char address[16];
  platform::FormatIPv4(platform::ParseIPv4(listenAddress), address);
  service->listen = std::string(address) + ':' + std::to_string(listenPort);

  const std::uint32_t ip = platform::ParseIPv4(settings.server.c_str());
  platform::SocketHandle listener = platform::kInvalidSocket;
  if (handed != platform::kInvalidSocket) {
    listener = handed;
    platform::SetNonBlocking(listener);
  } else if (ip == platform::kAddressNone) {
    platform::SetLastSocketError(platform::kErrAddressNotAvailable);
  } else {
    listener = platform::OpenTcpSocket();
  }
  if (listener != platform::kInvalidSocket && listener != handed &&
      (platform::BindSocket(listener, ip, platform::HostToNet16(settings.port)) != 0 ||
       platform::ListenSocket(listener, kMaxStatusConnections) != 0 ||
       platform::SetNonBlocking(listener) != 0)) {
    const int error = platform::LastSocketError();
    platform::CloseSocket(listener);
    platform::SetLastSocketError(error);
    listener = platform::kInvalidSocket;
  }
  if (listener == platform::kInvalidSocket) {
    PrintOut("%s\n", DescribeSocketError("ステータスページ初期化時エラー", 0));
    return false;
  }
  service->listener = listener;
  g_statusListener.store(listener);
  service->lastClock = SessionClock();
  service->uptimeMs = service->lastClock;
  Service* running = service.release();  // lives as long as the process, like its thread
  if (!platform::StartThread(RunService, running)) {
    platform::SetLastSocketError(platform::kErrNoBuffers);
    PrintOut("%s\n", DescribeSocketError("ステータスページ初期化時エラー", 0));
    platform::CloseSocket(running->listener);
    delete running;
    return false;
  }
  return true;
}

}  // namespace kavo
