/*
 * Tests the status server's HTTP handling without a socket. ParseStatusRequest turns a complete
 * request head into a status code, a route and a HEAD flag. FindRequestHeadEnd finds where that
 * head ends in the received bytes, and BuildHttpResponse forms the reply. The cases cover accepted
 * forms, unknown paths, unsupported methods, and malformed request lines and headers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "status/status.h"

namespace kavo {
namespace {

// A request head with the status, route and HEAD flag ParseStatusRequest should give; the flag is
// checked only when the status is 200.
struct RequestCase {
  std::string head;
  int status;
  StatusRoute route;
  bool headOnly;
};

TEST(StatusHttp, ParsesTheRequestLineAndHeaders) {
  const auto R = StatusRoute::None;
  // Any status other than 200 comes with the None route. A malformed request line or header gives
  // 400, a well-formed but unsupported method gives 405, and an unknown path gives 404. A query
  // and fragment are stripped before matching, while a trailing slash makes a different path.
  const std::vector<RequestCase> cases = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 200, StatusRoute::Page, false},
      {"GET /status.json HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n", 200, StatusRoute::Json,
       false},
      {"GET /metrics HTTP/1.0\r\n\r\n", 200, StatusRoute::Metrics, false},
      {"HEAD /healthz HTTP/1.1\r\n\r\n", 200, StatusRoute::Health, true},
      {"GET /readyz HTTP/1.1\r\n\r\n", 200, StatusRoute::Ready, false},
      {"GET /status.json?x=1#frag HTTP/1.1\n\n", 200, StatusRoute::Json, false},  // bare LFs
      {"GET /nope HTTP/1.1\r\n\r\n", 404, R, false},
      {"GET /status.json/ HTTP/1.1\r\n\r\n", 404, R, false},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 405, R, false},
      {"DELETE /metrics HTTP/1.1\r\n\r\n", 405, R, false},
      {"get / HTTP/1.1\r\n\r\n", 405, R, false},  // methods are case-sensitive
      {"GET http://host/ HTTP/1.1\r\n\r\n", 400, R, false},
      {"GET / HTTP/2.0\r\n\r\n", 400, R, false},
      {"GET /\r\n\r\n", 400, R, false},
      {"GET  / HTTP/1.1\r\n\r\n", 400, R, false},
      {" GET / HTTP/1.1\r\n\r\n", 400, R, false},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400, R, false},
      {"GET /a\x01z HTTP/1.1\r\n\r\n", 400, R, false},
      {"G(T / HTTP/1.1\r\n\r\n", 400, R, false},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, R, false},
      {"GET / HTTP/1.1\r\n: empty name\r\n\r\n", 400, R, false},
      {"GET / HTTP/1.1\r\n folded: line\r\n\r\n", 400, R, false},
      {std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n\n", 13), 400, R, false},
      {"\r\n\r\n", 400, R, false},
  };
  for (const RequestCase& c : cases) {
    const StatusRequest request = ParseStatusRequest(c.head);
    EXPECT_EQ(request.status, c.status) << c.head;
    EXPECT_EQ(request.route, c.route) << c.head;
    if (c.status == 200) {
      EXPECT_EQ(request.head, c.headOnly) << c.head;
    }
  }
}

TEST(StatusHttp, FindsTheEndOfTheHead) {
  struct Case {
    std::string data;
    std::size_t end;
  };
  // The end is the index just past the blank line: 27 for the CRLF head and 16 with bare LFs. Body
  // bytes after the head do not move it, and 0 means the head is not yet complete.
  for (const Case& c : {Case{"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 27},
                        Case{"GET / HTTP/1.1\r\nHost: a\r\n\r\nbody", 27},
                        Case{"GET / HTTP/1.1\n\n", 16}, Case{"GET / HTTP/1.1\r\nHost: a\r\n", 0},
                        Case{"GET / HTTP/1.1\r\nHost: a\r\n\r", 0}, Case{"", 0}}) {
    EXPECT_EQ(FindRequestHeadEnd(c.data), c.end) << c.data;
  }
}

TEST(StatusHttp, ResponsesCloseTheConnectionAndHeadCarriesNoBody) {
  const std::string get = BuildHttpResponse(200, "application/json", "{}\n", false);
  const std::string head = BuildHttpResponse(200, "application/json", "{}\n", true);
  EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(get.find("\r\nContent-Length: 3\r\n"), std::string::npos);
  EXPECT_NE(get.find("\r\nConnection: close\r\n\r\n{}\n"), std::string::npos);
  // HEAD keeps the Content-Length of the body it leaves out, so its reply is the GET reply without
  // its three body bytes.
  EXPECT_EQ(head, get.substr(0, get.size() - 3));  // the same head, Content-Length included
  const std::string refused = BuildHttpResponse(405, "text/plain", "", false);
  EXPECT_EQ(refused.rfind("HTTP/1.1 405 Method Not Allowed\r\n", 0), 0u);
  // A 405 reply names the methods that are allowed.
  EXPECT_NE(refused.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
}

}  // namespace
}  // namespace kavo
