// Talking to the server's status service in tests: raw HTTP exchanges over loopback and
// figures picked out of its JSON and metrics.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "integration/test_support.h"

namespace kavo_test {

// A server with a [Status] section on a fresh loopback port; `statusPort` gets that port.
// `moreStatus` adds lines to the section.
testing::AssertionResult StartStatusServer(LoopbackServer& server, std::uint16_t* statusPort,
                                           const std::string& moreStatus = {});

struct HttpResult {
  bool connected = false;
  int status = 0;    // 0 when no status line came
  std::string head;  // status line and headers
  std::string body;
  bool closed = false;  // the server closed the connection (end of stream or reset)
};

// Connects to 127.0.0.1:port, sends `request` as it is, and reads until the server closes
// or `timeout` runs out.
HttpResult HttpExchange(std::uint16_t port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
HttpResult HttpGet(std::uint16_t port, const std::string& path);

// A number in the status JSON: `field` of the session numbered `session`, or of the "server"
// or "totals" object when `session` is -1 / -2. `field` may name a member of a nested object
// as "framesByCommand.T".
constexpr int kServerObject = -1;
constexpr int kTotalsObject = -2;
std::optional<long long> JsonNumber(const std::string& json, int session, const std::string& field);
// The text of a string member of a session's object, or the raw text of a list member.
std::optional<std::string> JsonRaw(const std::string& json, int session, const std::string& field);

// The value of the metrics sample written exactly as `series` (name with labels).
std::optional<std::string> MetricValue(const std::string& metrics, const std::string& series);

}  // namespace kavo_test
