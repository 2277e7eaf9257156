// kavo-cli health: one HTTP request to the status service, whose answer says whether the relay
// works. It never connects to the relay port, so it takes no session and works in a full room.
#include <chrono>
#include <string>

#include "cli/cli.h"
#include "diag/diag.h"
#include "platform/platform.h"
#include "server/settings.h"

namespace kavo::cli {
namespace {

using Clock = std::chrono::steady_clock;

// An answer longer than this is not from a status probe; what came is judged as it is.
constexpr std::size_t kMostAnswerBytes = std::size_t{64} * 1024;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII letters only, so a scheme written "HTTP" is accepted too.
std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Text up to the first newline, without a trailing carriage return; the whole text when there is
// no newline.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

bool ParseHealthUrl(const std::string& text, std::string* host, std::uint16_t* port,
                    std::string* path, std::string* error) {
  std::string rest = text;
  const std::size_t scheme = rest.find("://");
  if (scheme != std::string::npos) {
    if (Lowered(rest.substr(0, scheme)) != "http") {
      *error = "only http:// is served by the status service";
      return false;
    }
    rest = rest.substr(scheme + 3);
  }
  const std::size_t slash = rest.find('/');
  *path = slash == std::string::npos ? "/healthz" : rest.substr(slash);
  // Everything before the first slash; with no slash, the whole remaining text.
  std::string authority = rest.substr(0, slash);
  // The path goes unchanged into the request line, where a blank or a control character would
  // break it.
  for (char c : *path) {
    if (c <= ' ' || c == 0x7F) {
      *error = "blanks or control characters in the path";
      return false;
    }
  }
  // An empty authority, or one beginning with a colon, has no host.
  if (authority.empty() || authority[0] == ':') {
    *error = "no host";
    return false;
  }
  *port = 80;
  const std::size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    if (!ParseEndpoint(authority, host, port)) {
      *error = "port 1 to 65535 expected after the colon";
      return false;
    }
  } else {
    *host = authority;
  }
  return true;
}

// Asks the settings file rather than the command line, through the server's own reader. A missing
// file gives only "cannot read"; an unreadable one adds the reason.
bool StatusEndpointOf(const std::string& settingsFile, std::string* host, std::uint16_t* port,
                      std::string* error) {
  const platform::ProfileText file = platform::LoadProfileText(settingsFile.c_str());
  if (file.state != platform::ProfileText::State::Read) {
    *error = "cannot read " + settingsFile +
             (file.state == platform::ProfileText::State::Unreadable ? ": " + file.error : "");
    return false;
  }
  // The server's own reader, so that the port asked is the one the server opened.
  const StatusSettings status = ReadSettingsText(file).status;
  if (!status.enabled) {
    *error = settingsFile + " turns the status service off (no [Status] Port)";
    return false;
  }
  *host = status.server.empty() || status.server == "0.0.0.0" ? "127.0.0.1" : status.server;
  *port = status.port;
  return true;
}

bool ParseHttpAnswer(const std::string& response, int* status, std::string* body) {
  // "HTTP/1.x NNN reason"
  if (response.size() < 12 || response.compare(0, 7, "HTTP/1.") != 0 || response[8] != ' ' ||
      !IsDigit(response[9]) || !IsDigit(response[10]) || !IsDigit(response[11])) {
    return false;
  }
  *status = (response[9] - '0') * 100 + (response[10] - '0') * 10 + (response[11] - '0');
  // The body starts after the first blank line, a CRLF pair if there is one, else a bare LF pair.
  // With no blank line the body is empty, but the answer still counts as parsed.
  std::size_t end = response.find("\r\n\r\n");
  std::size_t skip = 4;
  if (end == std::string::npos) {
    end = response.find("\n\n");
    skip = 2;
  }
  *body = end == std::string::npos ? std::string() : response.substr(end + skip);
  return true;
}

int RunHealth(const Options& options, std::FILE* out, std::FILE* err) {
  std::string host = options.host;
  std::uint16_t port = options.port;
  std::string path = options.path;
  std::string error;
  // A settings file overrides host, port and path, and the path is always /healthz then.
  if (!options.settingsFile.empty()) {
    if (!StatusEndpointOf(options.settingsFile, &host, &port, &error)) {
      std::fprintf(err, "kavo-cli: %s\n", error.c_str());
      return kExitUnreachable;
    }
    path = "/healthz";
  }
  // Every error message names this URL.
  const std::string url = "http://" + host + ":" + std::to_string(port) + path;
  auto unreachable = [&](const std::string& why) {
    std::fprintf(err, "kavo-cli: %s: %s\n", url.c_str(), why.c_str());
    return kExitUnreachable;
  };
  const std::uint32_t address = platform::ResolveIPv4(host.c_str());
  if (address == platform::kAddressNone) {
    return unreachable("cannot resolve '" + host + "' to an IPv4 address");
  }
  const platform::SocketHandle socket = platform::OpenTcpSocket();
  if (socket == platform::kInvalidSocket) {
    return unreachable(DescribeSocketError("cannot open a socket", 0));
  }
  // Closes the socket on every return from here on.
  struct Closer {
    platform::SocketHandle socket;
    ~Closer() { platform::CloseSocket(socket); }
  } closer{socket};
  if (platform::ConnectSocket(socket, address, platform::HostToNet16(port), options.timeoutMs) !=
      0) {
    if (platform::LastSocketError() == platform::kErrTimedOut) {
      return unreachable("no connection within " + std::to_string(options.timeoutMs) + " ms");
    }
    return unreachable(DescribeSocketError("cannot connect", 0));
  }
  // "Connection: close" asks the service to close after answering, which is how the read loop
  // below knows the answer is complete.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host + ":" +
                              std::to_string(port) +
                              "\r\nUser-Agent: kavo-cli\r\nConnection: close\r\n\r\n";
  // A send may take only part of the request, so it is repeated until every byte went.
  for (std::size_t sent = 0; sent < request.size();) {
    const int n = platform::SendSocket(socket, request.data() + sent,
                                       static_cast<int>(request.size() - sent));
    if (n <= 0) return unreachable(DescribeSocketError("cannot send the request", 0));
    sent += static_cast<std::size_t>(n);
  }
  // The service closes the connection after its one answer: read to the end.
  std::string response;
  const auto deadline = Clock::now() + std::chrono::milliseconds(options.timeoutMs);
  for (;;) {
    // The time left is taken again on each pass, so the timeout bounds the whole read. A partial
    // answer that came before it ran out is still judged.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (response.empty()) {
        return unreachable("no answer within " + std::to_string(options.timeoutMs) + " ms");
      }
      break;  // judged on what came
    }
    const int ready = platform::WaitReadable(socket, static_cast<int>(left));
    if (ready < 0) return unreachable(DescribeSocketError("cannot wait for the answer", 0));
    // The wait ran out; the loop checks the deadline again.
    if (ready == 0) continue;
    char buffer[4096];
    const int n = platform::ReceiveSocket(socket, buffer, sizeof buffer);
    if (n <= 0) break;  // the end of the answer, or a reset after it
    response.append(buffer, static_cast<std::size_t>(n));
    // Reading stops at kMostAnswerBytes; whatever came up to then is parsed.
    if (response.size() >= kMostAnswerBytes) break;
  }
  int status = 0;
  std::string body;
  if (!ParseHttpAnswer(response, &status, &body)) {
    return unreachable(response.empty() ? "closed without an answer" : "not an HTTP answer");
  }
  // Example: a 200 whose body starts with "ok" prints the URL followed by ": 200 ok".
  const std::string line = url + ": " + std::to_string(status) + " " + FirstLine(body);
  // Any 2xx goes to out with kExitOk. Another status means the service answered but reported
  // trouble, so it gets kExitFailed, not kExitUnreachable.
  if (status >= 200 && status < 300) {
    std::fprintf(out, "%s\n", line.c_str());
    return kExitOk;
  }
  std::fprintf(err, "kavo-cli: %s\n", line.c_str());
  return kExitFailed;
}

}  // namespace kavo::cli
