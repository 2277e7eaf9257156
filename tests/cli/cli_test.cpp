// The client tool's argument parsing, its frame cutting and the one-line frame descriptions.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace kavo::cli {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The program name goes in front as argv[0], so the cases list only the real arguments. The vector
// lives through the call, so its data pointer stays valid.
ParseResult Parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "kavo-cli");
  return ParseArguments(static_cast<int>(arguments.size()), arguments.data());
}

TEST(CliArguments, ValidCommandLinesFillTheOptions) {
  // "250ms" is read as milliseconds, while a bare "2" further down means seconds (2000).
  auto ping = Parse({"ping", "--timeout=250ms", "relay.example:6000"});
  ASSERT_TRUE(ping.options) << ping.error;
  EXPECT_EQ(ping.options->command, Command::Ping);
  EXPECT_EQ(ping.options->host, "relay.example");
  EXPECT_EQ(ping.options->port, 6000);
  EXPECT_EQ(ping.options->timeoutMs, 250);

  // Options may follow the address; "--" lets a text start with a dash.
  auto chat = Parse({"chat", "127.0.0.1:443", "--timeout", "2", "--", "-hi there"});
  ASSERT_TRUE(chat.options) << chat.error;
  EXPECT_EQ(chat.options->text, "-hi there");
  EXPECT_EQ(chat.options->timeoutMs, 2000);

  // No --timeout is given here, so the expected 3000 is the default for watch.
  auto watch = Parse({"watch", "--count", "5", "--no-keepalive", "10.0.0.1:1"});
  ASSERT_TRUE(watch.options) << watch.error;
  EXPECT_EQ(watch.options->count, 5);
  EXPECT_FALSE(watch.options->showKeepalive);
  EXPECT_EQ(watch.options->timeoutMs, 3000);

  auto health = Parse({"health"});
  ASSERT_TRUE(health.options) << health.error;
  EXPECT_EQ(health.options->command, Command::Health);
  EXPECT_EQ(health.options->host, "127.0.0.1");
  EXPECT_EQ(health.options->port, 8080);
  EXPECT_EQ(health.options->path, "/healthz");
  auto settings = Parse({"health", "--settings", "/etc/kavo/kavo.ini", "--timeout", "1"});
  ASSERT_TRUE(settings.options) << settings.error;
  EXPECT_EQ(settings.options->settingsFile, "/etc/kavo/kavo.ini");

  // Help needs no address.
  auto help = Parse({"watch", "--help"});
  // --help succeeds even though no HOST:PORT is given.
  ASSERT_TRUE(help.options);
  EXPECT_TRUE(help.options->help);
}

TEST(CliArguments, BadCommandLinesAreRefusedWithTheCommandsUsage) {
  struct Case {
    std::vector<const char*> arguments;
    std::string error;
    std::string usage;  // start of the usage line
  };
  // One byte over the 4080-byte limit named in the expected error.
  const std::string text4081(4081, 'x');
  const Case cases[] = {
      {{}, "no command given", "usage: kavo-cli {ping"},
      {{"pong", "h:1"}, "unknown command 'pong'", "usage: kavo-cli {ping"},
      {{"ping"}, "HOST:PORT missing", "usage: kavo-cli ping"},
      {{"ping", "h:1", "h:2"}, "unexpected argument 'h:2'", "usage: kavo-cli ping"},
      {{"ping", "h"}, "bad address 'h'", "usage: kavo-cli ping"},
      {{"ping", ":80"}, "bad address ':80'", "usage: kavo-cli ping"},
      {{"ping", "h:0"}, "bad address 'h:0'", "usage: kavo-cli ping"},
      {{"ping", "h:65536"}, "bad address 'h:65536'", "usage: kavo-cli ping"},
      {{"ping", "h:80x"}, "bad address 'h:80x'", "usage: kavo-cli ping"},
      {{"ping", "--timeout"}, "--timeout needs a value", "usage: kavo-cli ping"},
      {{"ping", "--timeout", "0", "h:1"}, "bad time-out '0'", "usage: kavo-cli ping"},
      {{"ping", "--count", "1", "h:1"}, "unknown option '--count'", "usage: kavo-cli ping"},
      {{"chat", "h:1"}, "TEXT missing", "usage: kavo-cli chat"},
      {{"chat", "h:1", ""}, "TEXT is empty", "usage: kavo-cli chat"},
      {{"chat", "h:1", text4081.c_str()}, "TEXT is longer than 4080 bytes", "usage: kavo-cli chat"},
      {{"watch", "--count", "-1", "h:1"}, "bad count '-1'", "usage: kavo-cli watch"},
      {{"watch", "--verbose", "h:1"}, "unknown option '--verbose'", "usage: kavo-cli watch"},
      {{"watch", "--no-keepalive=1", "h:1"}, "unknown option", "usage: kavo-cli watch"},
      {{"health", "--count", "1"}, "unknown option '--count'", "usage: kavo-cli health"},
      {{"health", "a", "b"}, "unexpected argument 'b'", "usage: kavo-cli health"},
      {{"health", "--settings", "f", "http://h/"}, "give either", "usage: kavo-cli health"},
      {{"health", "https://h/healthz"},
       "bad URL 'https://h/healthz' (only http://",
       "usage: kavo-cli health"},
      {{"health", "http://:8080/"}, "bad URL 'http://:8080/' (no host)", "usage: kavo-cli health"},
      {{"health", "h:0"}, "bad URL 'h:0'", "usage: kavo-cli health"},
  };
  for (const Case& c : cases) {
    const ParseResult result = Parse(c.arguments);
    std::string shown;
    for (const char* a : c.arguments) shown += std::string(" ") + a;
    EXPECT_FALSE(result.options) << shown;
    // rfind(prefix, 0) == 0 checks only that the message starts with the case's text, so cases
    // such as "give either" or "unknown option" match longer messages.
    EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << shown << ": " << result.error;
    EXPECT_EQ(result.usage.rfind(c.usage, 0), 0u) << shown << ": " << result.usage;
  }
}

TEST(CliArguments, MainPrintsErrorAndUsageOnStderrAndExitsWithTwo) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  const char* argv[] = {"kavo-cli", "ping", "nohost"};
  // A usage error returns kExitUsage and reports only on the error stream.
  EXPECT_EQ(Main(3, argv, out, err), kExitUsage);
  char buffer[256] = {};
  std::rewind(err);
  const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, err);
  // The program name prefixes the error line, and the command's usage line follows it.
  EXPECT_EQ(std::string(buffer, n),
            "kavo-cli: bad address 'nohost' (HOST:PORT, port 1 to 65535)\n"
            "usage: kavo-cli ping [--timeout T] HOST:PORT\n");
  // ftell of 0 on the output file shows that nothing went to standard output.
  EXPECT_EQ(std::ftell(out), 0);
  std::fclose(out);
  std::fclose(err);
}

TEST(CliArguments, TimeOutsInSecondsOrMilliseconds) {
  // -1 marks a refused text. A bare number means seconds, and "s" and "ms" suffixes are allowed.
  // "0.001" gives 1 ms, and 3600 s passes while 3601 is refused. Zero, an empty text, other units,
  // exponents and negatives are all refused.
  const std::pair<const char*, int> cases[] = {
      {"3", 3000},   {"2.5s", 2500}, {"500ms", 500}, {"0.001", 1}, {"3600", 3600000},
      {"0", -1},     {"0ms", -1},    {"3601", -1},   {"", -1},     {"s", -1},
      {"1.2.3", -1}, {"-1", -1},     {"5m", -1},     {"1e3", -1},  {".", -1}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(ParseTimeout(text), expected) << text;
}

TEST(CliHealth, UrlsWithAndWithoutTheirParts) {
  struct Case {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string path;
  };
  // The scheme is matched without regard to case, and a query stays in the path. A URL without a
  // scheme is accepted. A missing port becomes 80 and a missing path becomes /healthz.
  const Case cases[] = {
      {"http://127.0.0.1:8080/healthz", "127.0.0.1", 8080, "/healthz"},
      {"HTTP://10.0.0.7:8081/readyz?x=1", "10.0.0.7", 8081, "/readyz?x=1"},
      {"127.0.0.1:8082", "127.0.0.1", 8082, "/healthz"},
      {"http://status.example", "status.example", 80, "/healthz"},
      {"http://h:9/", "h", 9, "/"},
  };
  for (const Case& c : cases) {
    std::string host, path, error;
    std::uint16_t port = 0;
    ASSERT_TRUE(ParseHealthUrl(c.url, &host, &port, &path, &error)) << c.url << ": " << error;
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(port, c.port) << c.url;
    EXPECT_EQ(path, c.path) << c.url;
  }
}

// The status service that a settings file turns on, read as the server reads [Status].
TEST(CliHealth, StatusEndpointFromASettingsFile) {
  struct Case {
    std::string status;  // the [Status] section's lines
    std::string host;    // empty: no endpoint
    std::uint16_t port;
  };
  const Case cases[] = {
      {"Port=8081\n", "127.0.0.1", 8081},
      {"Server=0.0.0.0\nPort=8082   ; the status port\n", "127.0.0.1", 8082},
      {"Server=\nPort=8083\n", "127.0.0.1", 8083},
      {"Server=10.1.2.3 # inside\nPort=65616\n", "10.1.2.3", 80},  // low 16 bits, as the server
      {"Port=0\n", "", 0},
      {"Server=127.0.0.1\n", "", 0},
  };
  const std::string path = testing::TempDir() + "kavo-cli-health.ini";
  for (const Case& c : cases) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // The relay's own [Setting] Port=6000 sits in the file too, so the case without a [Status]
    // Port shows that 6000 is never taken for the status port.
    const std::string text = "[Setting]\nPort=6000\n\n[Status]\n" + c.status;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    std::string host, error;
    std::uint16_t port = 0;
    const bool found = StatusEndpointOf(path, &host, &port, &error);
    EXPECT_EQ(found, !c.host.empty()) << c.status << error;
    if (!found) {
      EXPECT_NE(error.find("turns the status service off"), std::string::npos) << error;
      continue;
    }
    EXPECT_EQ(host, c.host) << c.status;
    EXPECT_EQ(port, c.port) << c.status;
  }
  std::remove(path.c_str());
  std::string host, error;
  std::uint16_t port = 0;
  // Once the file is gone, the lookup fails and names the path it could not read.
  EXPECT_FALSE(StatusEndpointOf(path, &host, &port, &error));
  EXPECT_EQ(error, "cannot read " + path);
}

// Lines may end in "\r\n" or a bare "\n", and HTTP/1.0 is accepted. The body is everything after
// the blank line.
TEST(CliHealth, AnswersAreReadFromTheirStatusLine) {
  int status = 0;
  std::string body;
  ASSERT_TRUE(ParseHttpAnswer(
      "HTTP/1.1 503 Service Unavailable\r\nA: b\r\n\r\nstuck: accept loop\n", &status, &body));
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body, "stuck: accept loop\n");
  ASSERT_TRUE(ParseHttpAnswer("HTTP/1.0 200 OK\n\nok\n", &status, &body));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "ok\n");
  for (const char* bad :
       {"", "HTTP/1.1", "SSH-2.0-x\r\n", "HTTP/1.1 2x0 OK\r\n", "http/1.1 200 OK"}) {
    EXPECT_FALSE(ParseHttpAnswer(bad, &status, &body)) << bad;
  }
}

TEST(CliFrames, SplitterCutsFramesAtTheirMarkersHoweverTheBytesArrive) {
  // The frame fields are command, source, sequence, acknowledgement and payload.
  const Bytes first = EncodeFrame('c', 3, 7, 2, ToBytes("hello"));
  // A header whose numbers hold the marker bytes: a frame ends only at a marker that begins
  // at or after its 13th byte.
  const Bytes second = EncodeFrame('P', 0, 0x003E453C, 0x003E453C, {});
  Bytes stream = first;
  stream.insert(stream.end(), second.begin(), second.end());

  // Feeding the stream one byte, five bytes and all bytes at a time shows that the frames cut do
  // not depend on how the reads split the stream.
  for (std::size_t step : {std::size_t{1}, std::size_t{5}, stream.size()}) {
    FrameSplitter splitter;
    std::vector<Frame> frames;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      splitter.Append(stream.data() + at, std::min(step, stream.size() - at));
      while (auto frame = splitter.Next()) frames.push_back(*frame);
    }
    ASSERT_EQ(frames.size(), 2u) << "step " << step;
    EXPECT_EQ(frames[0].command, 'c');
    EXPECT_EQ(frames[0].source, 3);
    EXPECT_EQ(frames[0].sequence, 7);
    EXPECT_EQ(frames[0].acknowledgement, 2);
    EXPECT_EQ(frames[0].payload, ToBytes("hello"));
    EXPECT_EQ(frames[1].sequence, 0x003E453C);
    EXPECT_TRUE(frames[1].payload.empty());
    // After both frames are taken, nothing is left that would count as overflow.
    EXPECT_FALSE(splitter.Overflowing());
  }
}

TEST(CliFrames, EncodedHeaderIsLittleEndianWithTheLengthAndMarker) {
  const Bytes bytes = EncodeFrame('T', 0x41, 0x01020304, -1, ToBytes("ab"));
  // The bytes are, in order: command, source, the payload length 2 as two little-endian bytes, the
  // sequence 0x01020304 as 04 03 02 01, and the acknowledgement -1 as four FF bytes. That makes a
  // 12-byte header, then the payload, then the four-byte end marker.
  const Bytes expected = {'T',  0x41, 2,    0,   0x04, 0x03, 0x02, 0x01, 0xFF,
                          0xFF, 0xFF, 0xFF, 'a', 'b',  0x3C, 0x45, 0x3E, 0x00};
  EXPECT_EQ(bytes, expected);
}

TEST(CliFrames, DescriptionsShowWhatEachCommandCarries) {
  // Thirteen bytes: six for the destination, six for the source, then one byte of data. Only the
  // two addresses are shown.
  Bytes tunnelled = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x00, 0x0A, 0x1B, 0xC3, 0xF4, 9};
  struct Case {
    Frame frame;
    std::string line;
  };
  // Frame fields here are command, source, length field, sequence, acknowledgement and payload.
  // Text escapes quotes and backslashes, and writes control bytes and 0x7F as \xNN, but keeps the
  // UTF-8 bytes. In the last case the length field 7 disagrees with the 40 payload bytes, so it is
  // shown. Data is shown as hex, cut at 32 bytes (64 digits) and followed by "...".
  const Case cases[] = {
      {{'t', 1, 13, 42, 5, tunnelled},
       "t source=1 seq=42 ack=5 bytes=13 to=FF:FF:FF:FF:FF:FF from=02:00:0A:1B:C3:F4"},
      {{'c', 63, 10, -2, 1, ToBytes("a\"b\\c\n\x7f\xe3\x81\x82")},
       "c source=63 seq=-2 ack=1 bytes=10 text=\"a\\\"b\\\\c\\x0A\\x7F\xe3\x81\x82\""},
      // Too short to hold both addresses: shown as bytes, as the server drops it anyway.
      {{'t', 0, 2, 1, 0, {0xAB, 0xCD}}, "t source=0 seq=1 ack=0 bytes=2 data=ABCD"},
      {{'P', 0, 0, 9, 4, {}}, "P source=0 seq=9 ack=4 bytes=0"},
      // A length field that disagrees with the bytes is shown, as is an unprintable letter.
      {{'\x01', 2, 7, 1, 1, Bytes(40, 0x11)},
       "\\x01 source=2 seq=1 ack=1 bytes=40 length-field=7 data=" + std::string(64, '1') + "..."},
  };
  for (const Case& c : cases) EXPECT_EQ(DescribeFrame(c.frame), c.line);
}

}  // namespace
}  // namespace kavo::cli
