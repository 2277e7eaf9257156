// The status service against the real executable: off unless asked for, exact figures after
// known traffic, and bad requests that get their answer without disturbing the relay.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>

#include "integration/status_support.h"

namespace kavo_test {
namespace {

// Listening TCP sockets the process holds, or -1 when that cannot be seen (a launcher runs
// the server, or /proc is not there).
int ListeningSockets(ServerProcess& server) {
  if (ServerThreadCount(server) < 0) return -1;
  std::set<std::string> inodes;
  const std::string fdDir = "/proc/" + std::to_string(server.pid()) + "/fd";
  DIR* dir = ::opendir(fdDir.c_str());
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    char target[256];
    const ssize_t n = ::readlink((fdDir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    const std::string link = target;
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  ::closedir(dir);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // column names
  int listening = 0;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state == "0A" && inodes.count(inode) != 0) ++listening;
  }
  return listening;
}

// Threads of an idle server without a status service (the main thread, plus whatever a
// sanitizer's run-time adds), or -1 when they cannot be counted.
int BaselineThreads() {
  LoopbackServer plain;
  if (!StartLoopbackServer(plain)) return -1;
  // Counted with a client served, once a run-time's own threads have started too.
  TestClient client;
  if (ConnectSession(plain, client) != 0 || !PingRoundTrip(client, "baseline")) return -1;
  const int threads = ServerThreadCount(*plain);
  return threads < 0 ? -1 : threads - 2;
}

const std::vector<std::string> kStartLines = {text::kBanner1, text::kBanner2, "",
                                              text::kInitialising, text::kWaiting};

// Receives `count` frames other than keepalive pings; their payload bytes are added to *bytes.
testing::AssertionResult ReceiveFrames(TestClient& client, int count, long long* bytes) {
  for (int i = 0; i < count; ++i) {
    const auto frame = client.ReceiveFrame(3000ms);
    if (!frame.has_value()) return testing::AssertionFailure() << "frame " << i << " missing";
    *bytes += static_cast<long long>(frame->payload.size());
  }
  return testing::AssertionSuccess();
}

// Frames queued to a session, without the server's own keepalive pings.
long long DataFramesSent(const std::string& json, int session) {
  return JsonNumber(json, session, "framesSent").value_or(-1) -
         JsonNumber(json, session, "keepalivePingsSent").value_or(0);
}

// Values of the section may end in a comment, as in the examples an operator copies.
TEST(StatusService, ValuesWithTrailingCommentsStartThePage) {
  const std::uint16_t status = PickFreePort();
  ASSERT_NE(status, 0);
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server,
                                  "[Status]\nServer=127.0.0.1   ; address of the page\n"
                                  "Port=" +
                                      std::to_string(status) +
                                      "   # its port\nShowAddresses=1 ; whole\n"));
  HttpResult health;
  for (int i = 0; i < 100 && health.status != 200; ++i) {
    health = HttpGet(status, "/healthz");
    if (health.status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(health.status, 200) << server->DescribeOutput();
  TestClient client;
  ASSERT_EQ(ConnectSession(server, client), 0);
  EXPECT_EQ(JsonRaw(HttpGet(status, "/status.json").body, 0, "address"),
            "127.0.0.1:" + std::to_string(client.localPort()))
      << "ShowAddresses=1 ; whole";
}

TEST(StatusService, IsOffWithoutAPortAndChangesNothing) {
  const int baseline = BaselineThreads();
  for (const std::string& settings :
       {std::string(), std::string("[Status]\nPort=0\n"),
        std::string("[Status]\nServer=127.0.0.1\nShowAddresses=1\n")}) {
    SCOPED_TRACE("settings: " + settings);
    LoopbackServer server;
    ASSERT_TRUE(StartLoopbackServer(server, settings));
    TestClient client;
    ASSERT_EQ(ConnectSession(server, client), 0);
    EXPECT_TRUE(PingRoundTrip(client, "off"));
    const auto lines = server->Lines();
    ASSERT_GE(lines.size(), kStartLines.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), kStartLines);
    // The session's two workers and nothing more; the relay's listener only.
    const int threads = ServerThreadCount(*server);
    EXPECT_TRUE(CountIs(threads, baseline + 2, "threads")) << baseline << " idle";
    EXPECT_TRUE(CountIs(ListeningSockets(*server), 1, "listening sockets"));
  }
}

TEST(StatusService, PortThatCannotBeOpenedGivesOneLineAndTheRelayRunsOn) {
  // A port with a live listener on it.
  const int blocker = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(blocker, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t length = sizeof address;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string port = std::to_string(ntohs(address.sin_port));

  const int baseline = BaselineThreads();
  for (const std::string& status : {"Server=127.0.0.1\nPort=" + port + "\n",
                                    std::string("Server=not.an.address\nPort=8080\n")}) {
    SCOPED_TRACE(status);
    LoopbackServer server;
    ASSERT_TRUE(StartLoopbackServer(server, "[Status]\n" + status));
    TestClient client;
    ASSERT_EQ(ConnectSession(server, client), 0);
    EXPECT_TRUE(PingRoundTrip(client, "still relaying"));
    const auto lines = server->Lines();
    std::vector<std::string> expected = {text::kBanner1, text::kBanner2, "", text::kInitialising};
    expected.push_back(
        status.rfind("Server=127", 0) == 0
            ? "ステータスページ初期化時エラー: Address already in use (10048)"
            : "ステータスページ初期化時エラー: Can't assign requested address (10049)");
    expected.push_back(text::kWaiting);
    ASSERT_GE(lines.size(), expected.size()) << server->DescribeOutput();
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6), expected);
    const int threads = ServerThreadCount(*server);
    EXPECT_TRUE(CountIs(threads, baseline + 2, "threads")) << baseline << " idle";
  }
  ::close(blocker);
}

TEST(StatusService, FiguresMatchTheTrafficToTheFrame) {
  const int baseline = BaselineThreads();
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(StartStatusServer(server, &status));
  // The service's own thread and listener.
  EXPECT_TRUE(CountIs(ServerThreadCount(*server), baseline + 1, "idle threads"));
  EXPECT_TRUE(CountIs(ListeningSockets(*server), 2, "listening sockets"));

  TestClient a, b, c;
  ASSERT_EQ(ConnectSession(server, a), 0);
  ASSERT_EQ(ConnectSession(server, b), 1);
  ASSERT_EQ(ConnectSession(server, c), 2);
  const Bytes broadcast(6, 0xFF);
  const Bytes macA = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0A};
  const Bytes macB = {0x02, 0x00, 0x00, 0x00, 0x00, 0x0B};
  long long bytesA = 0, bytesB = 0, bytesC = 0;
  ASSERT_TRUE(a.Send('T', 0, Concat({broadcast, macA, Bytes(8, 1)})));  // 20 bytes to b and c
  ASSERT_TRUE(ReceiveFrames(b, 1, &bytesB));
  ASSERT_TRUE(ReceiveFrames(c, 1, &bytesC));
  ASSERT_TRUE(b.Send('T', 0, Concat({macA, macB, Bytes(18, 2)})));  // 30 bytes to a
  ASSERT_TRUE(ReceiveFrames(a, 1, &bytesA));
  ASSERT_TRUE(a.Send('C', 0, "hello"));       // to everyone
  ASSERT_TRUE(c.Send('U', 0, Bytes(10, 3)));  // to everyone
  ASSERT_TRUE(ReceiveFrames(a, 2, &bytesA));
  ASSERT_TRUE(ReceiveFrames(b, 2, &bytesB));
  ASSERT_TRUE(ReceiveFrames(c, 2, &bytesC));
  ASSERT_TRUE(PingRoundTrip(c, "ping"));  // back to c only
  bytesC += 4;
  ASSERT_EQ(bytesA, 45);
  ASSERT_EQ(bytesB, 35);
  ASSERT_EQ(bytesC, 39);

  const HttpResult json = HttpGet(status, "/status.json");
  ASSERT_EQ(json.status, 200) << json.head;
  EXPECT_NE(json.head.find("Content-Type: application/json"), std::string::npos);
  const std::string& j = json.body;
  struct Expect {
    int session;
    long long received, receivedBytes, sent, sentBytes;
    const char* stations;
  };
  for (const Expect& e :
       {Expect{0, 2, 25, 3, 45, R"(["02:00:00:00:00:0a"])"},
        Expect{1, 1, 30, 3, 35, R"(["02:00:00:00:00:0b"])"}, Expect{2, 2, 14, 4, 39, "[]"}}) {
    SCOPED_TRACE("session " + std::to_string(e.session));
    EXPECT_EQ(JsonNumber(j, e.session, "framesReceived"), e.received);
    EXPECT_EQ(JsonNumber(j, e.session, "payloadBytesReceived"), e.receivedBytes);
    EXPECT_EQ(DataFramesSent(j, e.session), e.sent);
    EXPECT_EQ(JsonNumber(j, e.session, "payloadBytesSent"), e.sentBytes);
    EXPECT_EQ(JsonRaw(j, e.session, "stations"), e.stations);
    EXPECT_EQ(JsonRaw(j, e.session, "address"), "127.0.0.x");
    EXPECT_EQ(JsonNumber(j, e.session, "droppedQueueFull"), 0);
    EXPECT_EQ(JsonNumber(j, e.session, "queueCapacityBytes"), 65535);
  }
  EXPECT_EQ(JsonNumber(j, 0, "framesByCommand.T"), 1);
  EXPECT_EQ(JsonNumber(j, 0, "framesByCommand.C"), 1);
  EXPECT_EQ(JsonNumber(j, 2, "framesByCommand.U"), 1);
  EXPECT_EQ(JsonNumber(j, 2, "framesByCommand.P"), 1);
  EXPECT_EQ(JsonNumber(j, kServerObject, "sessions"), 3);
  EXPECT_EQ(JsonNumber(j, kServerObject, "sessionsAccepted"), 3);
  EXPECT_EQ(JsonNumber(j, kTotalsObject, "framesReceived"), 5);
  EXPECT_EQ(JsonNumber(j, kTotalsObject, "payloadBytesReceived"), 69);
  EXPECT_EQ(DataFramesSent(j, kTotalsObject), 10);
  EXPECT_EQ(JsonNumber(j, kTotalsObject, "payloadBytesSent"), 119);

  const HttpResult metrics = HttpGet(status, "/metrics");
  ASSERT_EQ(metrics.status, 200);
  const std::string& m = metrics.body;
  EXPECT_EQ(MetricValue(m, "kavo_sessions"), "3");
  EXPECT_EQ(MetricValue(m, "kavo_frames_received_total{command=\"T\"}"), "2");
  EXPECT_EQ(MetricValue(m, "kavo_payload_received_bytes_total"), "69");
  EXPECT_EQ(MetricValue(m, "kavo_payload_sent_bytes_total"), "119");
  EXPECT_EQ(MetricValue(m, "kavo_session_frames_received_total{session=\"2\"}"), "2");
  EXPECT_EQ(MetricValue(m, "kavo_session_payload_sent_bytes_total{session=\"1\"}"), "35");
  EXPECT_EQ(MetricValue(m, "kavo_session_stations{session=\"0\"}"), "1");

  // A client that leaves: its row goes, its figures stay in the totals, its close is counted.
  ASSERT_TRUE(Disconnect(b));
  std::string after;
  for (int i = 0; i < 100; ++i) {
    after = HttpGet(status, "/status.json").body;
    if (JsonNumber(after, kServerObject, "sessions") == 2) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(JsonNumber(after, kServerObject, "sessions"), 2) << after;
  EXPECT_FALSE(JsonNumber(after, 1, "framesReceived").has_value());
  EXPECT_EQ(JsonNumber(after, kServerObject, "sessionsClosed.peerClosed"), 1);
  EXPECT_EQ(JsonNumber(after, kTotalsObject, "framesReceived"), 5);
  EXPECT_EQ(JsonNumber(after, kTotalsObject, "payloadBytesSent"), 119);
}

TEST(StatusService, CountsDropsForAClientThatDoesNotReadWhileTheRelayGoesOn) {
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(StartStatusServer(server, &status, "ShowAddresses=1\n"));
  TestClient a, slow;
  slow.SetReceiveBuffer(4096);
  ASSERT_EQ(ConnectSession(server, a), 0);
  ASSERT_EQ(ConnectSession(server, slow), 1);
  const Bytes macSlow = {0x02, 0x00, 0x00, 0x00, 0x00, 0x5D};
  ASSERT_TRUE(slow.Send('T', 0, Concat({Bytes(6, 0xFF), macSlow})));
  long long ignored = 0;
  ASSERT_TRUE(ReceiveFrames(a, 1, &ignored));
  // From here on the slow client sends nothing: the server only tries to read from it.
  const auto slowSpoke = Clock::now();
  std::this_thread::sleep_for(1000ms);

  // Frames of 4000 bytes for the client that reads nothing, until its queue (64 KiB) and its
  // socket are full and frames are refused (the console tells of each); then 20 more.
  const std::string refusal = text::ForwardFailedLine(0, 1, 4000);
  int flood = 0;
  for (int extra = -1; flood < 5000 && extra < 20; ++flood) {
    ASSERT_TRUE(a.Send('T', 0, Concat({macSlow, Bytes(6, 0x0A), Bytes(3988, 7)})));
    if (extra >= 0) {
      ++extra;
    } else if (flood % 20 == 0 && server->WaitForLine(Equals(refusal), 0ms).has_value()) {
      extra = 0;
    }
  }
  ASSERT_TRUE(PingRoundTrip(a, "after the flood"));  // every frame before it was handled
  std::string json;
  long long dropped = -1;
  std::size_t lines = 0;
  // The console's count of the run's last refusals comes within two seconds.
  for (int i = 0; i < 80; ++i) {
    json = HttpGet(status, "/status.json").body;
    dropped = JsonNumber(json, 1, "droppedQueueFull").value_or(-1);
    lines = static_cast<std::size_t>(CountRefusals(server->Lines(), 0, 1, 4000));
    if (dropped > 0 && static_cast<long long>(lines) == dropped) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(dropped, 0) << json;
  EXPECT_EQ(static_cast<long long>(lines), dropped);
  EXPECT_EQ(JsonNumber(json, kTotalsObject, "droppedQueueFull"), dropped);
  EXPECT_EQ(JsonNumber(json, 0, "framesByCommand.T"), flood);
  EXPECT_EQ(DataFramesSent(json, 1) + dropped, flood);
  EXPECT_GE(JsonNumber(json, 1, "sendQueueBytes").value_or(0), 65535 - 4016);
  EXPECT_EQ(JsonRaw(json, 1, "address"), "127.0.0.1:" + std::to_string(slow.localPort()));

  // The slow client reads everything now: its queue empties and it got every frame counted.
  long long bytes = 0;
  ASSERT_TRUE(ReceiveFrames(slow, static_cast<int>(DataFramesSent(json, 1)), &bytes));
  EXPECT_TRUE(slow.ExpectNoFrame(300ms));
  EXPECT_EQ(bytes, DataFramesSent(json, 1) * 4000);
  const long long quietMs = std::chrono::duration_cast<Millis>(Clock::now() - slowSpoke).count();
  json = HttpGet(status, "/status.json").body;
  EXPECT_EQ(JsonNumber(json, 1, "sendQueueBytes"), 0);
  // Its queue was drained on its socket's write events, each followed by a read that found
  // nothing: those attempts are not bytes received.
  EXPECT_GE(JsonNumber(json, 1, "lastReceiveMs").value_or(-1), quietMs - 200) << json;
  EXPECT_TRUE(PingRoundTrip(slow, "caught up"));
}

// Clients come and go while the figures are read over and over. An ended session's figures
// move into the totals; read at the wrong moment they would be counted twice or not at all,
// and a total would go back. A session's ages are read as it opens, receives and closes: none
// may be negative or wrapped (an hour is far more than this test runs).
TEST(StatusService, TotalsNeverGoBackWhileClientsComeAndGo) {
  constexpr int kClients = 4;
  constexpr long long kHourMs = 3600 * 1000;
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(StartStatusServer(server, &status));
  std::atomic<bool> done{false};
  std::vector<long long> seen;
  std::vector<std::string> badAges;
  std::atomic<std::size_t> readings{0};
  std::thread reader([&] {
    for (int i = 0; i < 4000 && !done; ++i) {
      const std::string json = HttpGet(status, "/status.json").body;
      readings.fetch_add(1);
      const auto frames = JsonNumber(json, kTotalsObject, "framesReceived");
      if (frames.has_value()) seen.push_back(*frames);
      for (int session = 0; session < kClients; ++session) {
        const auto connected = JsonNumber(json, session, "connectedMs");
        const auto quiet = JsonNumber(json, session, "lastReceiveMs");
        if (!connected.has_value() || !quiet.has_value()) continue;
        if (*connected < 0 || *connected > kHourMs || *quiet < 0 || *quiet > *connected) {
          badAges.push_back("session " + std::to_string(session) + ": connectedMs " +
                            std::to_string(*connected) + ", lastReceiveMs " +
                            std::to_string(*quiet));
        }
      }
    }
  });
  struct StopReader {
    std::atomic<bool>& done;
    std::thread& reader;
    void Stop() {
      done = true;
      if (reader.joinable()) reader.join();
    }
    ~StopReader() { Stop(); }
  } stop{done, reader};
  // Tunnelled frames for a station nobody has: accepted and counted, relayed to nobody.
  const Bytes nowhere = {0x02, 0x00, 0x00, 0x00, 0x00, 0xEE};
  // At least 30 rounds, and more until the figures have been read a few hundred times.
  constexpr int kRounds = 30;
  constexpr int kMostRounds = 3000;
  constexpr std::size_t kReadings = 400;
  constexpr int kFrames = 25;
  int round = 0;
  for (; round < kMostRounds && (round < kRounds || readings.load() < kReadings); ++round) {
    std::vector<std::unique_ptr<TestClient>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<TestClient>());
      ASSERT_TRUE(clients.back()->Connect(server.port));
    }
    for (int f = 0; f < kFrames; ++f) {
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const Bytes source = {0x02, 0x00, 0x00, 0x00, 0x01, static_cast<std::uint8_t>(i)};
        ASSERT_TRUE(clients[i]->Send('T', 0, Concat({nowhere, source})));
      }
    }
    for (auto& client : clients) ASSERT_TRUE(PingRoundTrip(*client, "done"));
    for (auto& client : clients) ASSERT_TRUE(Disconnect(*client));
  }
  done = true;
  std::string json;
  for (int i = 0; i < 100; ++i) {
    json = HttpGet(status, "/status.json").body;
    if (JsonNumber(json, kServerObject, "sessions") == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  const long long connections = static_cast<long long>(round) * kClients;
  EXPECT_EQ(JsonNumber(json, kServerObject, "sessionsAccepted"), connections);
  EXPECT_EQ(JsonNumber(json, kServerObject, "sessionsClosed.peerClosed"), connections);
  EXPECT_EQ(JsonNumber(json, kTotalsObject, "framesReceived"), connections * (kFrames + 1));
  EXPECT_EQ(JsonNumber(json, kTotalsObject, "framesByCommand.T"), connections * kFrames);
  stop.Stop();
  ASSERT_FALSE(seen.empty());
  for (std::size_t i = 1; i < seen.size(); ++i) {
    ASSERT_LE(seen[i - 1], seen[i]) << "reading " << i;
  }
  EXPECT_TRUE(badAges.empty()) << badAges.size() << " readings, the first: " << badAges.front();
}

// After its answer a connection is read for a moment before the close; a client that keeps
// sending meanwhile must neither hold the service's one thread nor stay past that moment.
TEST(StatusService, ClientThatKeepsSendingAfterItsAnswerCannotHoldTheService) {
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(StartStatusServer(server, &status));
  TestClient flooder;
  ASSERT_TRUE(flooder.Connect(status));
  ASSERT_TRUE(flooder.SendRaw(ToBytes("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")));
  std::atomic<bool> cutOff{false};
  std::thread flood([&] {
    const Bytes chunk(64 * 1024, 'z');
    const auto start = Clock::now();
    while (Clock::now() - start < 10s) {
      if (!flooder.SendRaw(chunk)) {
        cutOff = true;
        return;
      }
    }
  });
  std::this_thread::sleep_for(300ms);
  const HttpResult health = HttpGet(status, "/healthz");
  flood.join();
  EXPECT_EQ(health.status, 200) << "the service answered nobody while one client kept sending";
  EXPECT_TRUE(cutOff) << "the sending client was never closed";
}

TEST(StatusService, BadRequestsGetTheirAnswerAndTheRelayGoesOn) {
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(StartStatusServer(server, &status));
  TestClient a, b;
  ASSERT_EQ(ConnectSession(server, a), 0);
  ASSERT_EQ(ConnectSession(server, b), 1);
  auto relays = [&](const std::string& what) {
    EXPECT_TRUE(a.Send('U', 0, what)) << what;
    const auto frame = b.ReceiveFrame(3000ms);
    EXPECT_TRUE(frame.has_value() && frame->PayloadText() == what) << what;
    EXPECT_TRUE(a.ReceiveFrame(3000ms).has_value()) << what;  // 'U' comes back to a too
  };

  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"garbage", "garbage\r\n\r\n", 400},
      {"binary", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 15), 400},
      {"wrong version", "GET / HTTP/9\r\n\r\n", 400},
      {"over-long head", "GET / HTTP/1.1\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"over-long line without end", std::string(20000, 'G'), 431},
      {"wrong method", "POST /status.json HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 405},
      {"unknown path", "GET /admin HTTP/1.1\r\n\r\n", 404},
      {"health", "GET /healthz HTTP/1.1\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HttpResult result = HttpExchange(status, c.request);
    EXPECT_EQ(result.status, c.status) << result.head;
    EXPECT_TRUE(result.closed);
    EXPECT_NE(result.head.find("\r\nConnection: close"), std::string::npos);
    relays(c.name);
  }
  const HttpResult head = HttpExchange(status, "HEAD /status.json HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(HttpGet(status, "/healthz").body, "ok\n");
  const HttpResult page = HttpGet(status, "/");
  EXPECT_NE(page.head.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(page.body.find("status.json"), std::string::npos);

  // Silent clients take every status connection. A newcomer still gets its answer: the oldest
  // connection that has sent no request gives up its place, so probes are never starved. The
  // relay is not held up meanwhile, and the silent clients left are dropped after their 5 s.
  std::vector<std::unique_ptr<TestClient>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<TestClient>());
    ASSERT_TRUE(silent.back()->Connect(status));
  }
  ASSERT_TRUE(silent.back()->SendRaw("GET / HT", 8));  // a head that never ends
  std::this_thread::sleep_for(300ms);
  const auto started = Clock::now();
  for (int i = 0; i < 4; ++i) {
    const HttpResult health = HttpGet(status, "/healthz");
    EXPECT_EQ(health.status, 200) << health.head;
    EXPECT_EQ(health.body, "ok\n");
  }
  EXPECT_TRUE(silent.front()->WaitForClose(1000ms)) << "the oldest silent client kept its place";
  relays("while the status service is full");
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_TRUE(silent[i]->WaitForClose(9000ms));
  EXPECT_GE(Clock::now() - started, 3000ms) << "silent clients were dropped too early";
  relays("after the silent clients");
  EXPECT_EQ(HttpGet(status, "/healthz").status, 200);
}

}  // namespace
}  // namespace kavo_test

namespace kavo_test {
namespace {

TEST(StatusService, LimitsAtWorkAreCounted) {
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(
      StartStatusServer(server, &status, "\n[Limits]\nIdleTimeout=1\nMaxSessionsPerAddress=1\n"));
  TestClient silent, second;
  ASSERT_EQ(ConnectSession(server, silent), 0);
  const std::size_t from = server->LineCount();
  ASSERT_TRUE(second.Connect(server.port));
  ASSERT_TRUE(server->WaitForLine(Contains("接続拒否しました"), 5000ms, Stream::Out, from));
  ASSERT_TRUE(
      server->WaitForLine(StartsWith("0:受信なし切断しました"), 10000ms, Stream::Out, from));
  std::string json;
  for (int i = 0; i < 40; ++i) {  // the close is counted once the session has ended
    json = HttpGet(status, "/status.json").body;
    if (JsonNumber(json, kServerObject, "sessionsClosed.idleTimeout") == 1) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(JsonNumber(json, kServerObject, "sessionsClosed.idleTimeout"), 1) << json;
  EXPECT_EQ(JsonNumber(json, kServerObject, "connectionsRefused"), 1) << json;
  const std::string metrics = HttpGet(status, "/metrics").body;
  EXPECT_EQ(MetricValue(metrics, "kavo_sessions_closed_total{cause=\"idleTimeout\"}"), "1");
  EXPECT_EQ(MetricValue(metrics, "kavo_connections_refused_total"), "1");
}

}  // namespace
}  // namespace kavo_test
