// Clients come and go while others stay connected throughout. Those that come and go chat,
// tunnel frames to the stayers' stations and to everyone, and leave in four ways: gracefully,
// by a reset, and with half a frame written followed by either. Every frame meant for a stayer
// must arrive once, whole, in its sender's order, numbered for the stayer without a gap:
//  - from another stayer exactly, less the frames the server reported refusing to that stayer;
//  - from a connection that left gracefully, every one as well (it was read to its end),
//    unless the server reported refusing it;
//  - from one that was reset, whatever the server had read of it: in order, never twice,
//    never altered; a frame the server refused to a stayer is named by its failure line.
// A frame a stayer must not get (a tunnelled frame for another station, a stayer's own
// tunnelled frame, half a frame glued to a later connection) counts as a fault.
#include <atomic>
#include <map>
#include <memory>
#include <thread>

#include "stress/stress_support.h"

namespace kavo_test::stress {
namespace {

// Eight stayers stay connected for the whole run, while sixteen churner threads each open and
// close connections one after another.
constexpr int kStayers = 8;
constexpr int kChurners = 16;
constexpr int kStayerRole = 1;
constexpr int kChurnerRole = 2;
// SenderMac maps a sender to its station using this split, so stayer indexes must stay below 100.
constexpr int kChurnerSenderBase = 100;  // tag senders 0.. are stayers, 100.. churner threads
// The 12 bytes are the destination and source stations that come before the body in a tunnel
// payload; Record reads them at offsets 0 and 6. A tunnel payload therefore stays within 4080
// bytes.
constexpr int kLargestTunnelBody = 4080 - 12;
constexpr int kLargestChatBody = 4000;

// MeantFor returns false for ToChurner whatever the stayer, so any ToChurner frame that reaches a
// stayer is counted as a misdelivery.
enum class Kind : std::uint8_t { Chat, Broadcast, ToStayer, ToChurner };
struct Sent {
  Kind kind = Kind::Chat;
  int target = -1;  // the stayer or churner thread whose station it is for
};

// A churner picks its way of leaving as (churner + round) % kLeaveKinds, so every kind comes up
// again and again.
enum class Leave { Graceful, Reset, HalfFrameThenShutdown, HalfFrameThenReset };
// This must match the number of Leave values, because tallies index leaves[] by
// static_cast<int>(leave).
constexpr int kLeaveKinds = 4;

// One connection's sending side, as the test made it.
struct Connection {
  // A stayer's index, or kChurnerSenderBase plus the churner thread's index.
  int sender = 0;
  // Stayers use 0 and churners use round + 1, so the pair (sender, connection) is unique across
  // the run.
  int connection = 0;
  // Stays -1 until the session is known. Arrivals are checked against it as their source byte.
  int session = -1;
  Leave leave = Leave::Graceful;
  bool readToTheEnd = false;  // left gracefully and the server closed only after that
  std::vector<Sent> sent;     // indexed by counter
};

// One frame as a reader recorded it. A chat's destination is set to kBroadcastMac.
struct Arrival {
  Tag tag;
  char command = 0;
  std::uint8_t source = 0;
  Mac destination{};
};

// Collects what one reader took in. It counts bad frames but keeps only the first reason, so a
// failure message stays short.
struct Receiver {
  std::vector<Arrival> arrivals;
  int wrong = 0;
  std::string firstWrong;
  void Wrong(const std::string& why) {
    // The post-increment tests the old count, so only the first fault's reason is stored.
    if (wrong++ == 0) firstWrong = why;
  }
};

Mac StayerMac(int stayer) { return StationOf(kStayerRole, stayer); }
Mac ChurnerMac(int churner) { return StationOf(kChurnerRole, churner); }

// Inverse of the numbering in kChurnerSenderBase: for example, sender 103 maps to churner 3's
// station and sender 3 maps to stayer 3's station.
Mac SenderMac(int sender) {
  return sender >= kChurnerSenderBase ? ChurnerMac(sender - kChurnerSenderBase) : StayerMac(sender);
}

// Takes one received frame apart; false (and a note in `into`) when it is not a whole frame
// of this test.
bool Record(const Frame& frame, Receiver& into) {
  Arrival arrival;
  arrival.command = frame.command;
  arrival.source = frame.source;
  std::optional<Tag> tag;
  // The whole chat payload is the tagged body.
  if (frame.command == 'c') {
    tag = ParseBody(frame.payload.data(), frame.payload.size());
    arrival.destination = kBroadcastMac;
  } else if (frame.command == 't' && frame.payload.size() > 12) {
    tag = ParseBody(frame.payload.data() + 12, frame.payload.size() - 12);
    arrival.destination = MacAt(frame.payload, 0);
    // The source station written into the frame must be the station of the sender the tag names.
    // Otherwise the frame is not accepted as one of this test.
    if (tag.has_value() && MacAt(frame.payload, 6) != SenderMac(tag->sender)) tag.reset();
  }
  // Any command other than 'c' or 't' also ends up here.
  if (!tag.has_value()) {
    into.Wrong("not a whole frame of this test: " + frame.Describe());
    return false;
  }
  arrival.tag = *tag;
  into.arrivals.push_back(arrival);
  return true;
}

// Builds the bytes for one logged frame. The body length comes from BodyLengthFor, fed the tag and
// the largest body for that kind of frame. Broadcasts keep kBroadcastMac as their destination.
Bytes PayloadFor(const Tag& tag, const Sent& sent, int sender) {
  if (sent.kind == Kind::Chat) {
    return ToBytes(Body(tag, BodyLengthFor(tag, kLargestChatBody)));
  }
  const std::string body = Body(tag, BodyLengthFor(tag, kLargestTunnelBody));
  Mac destination = kBroadcastMac;
  if (sent.kind == Kind::ToStayer) destination = StayerMac(sent.target);
  if (sent.kind == Kind::ToChurner) destination = ChurnerMac(sent.target);
  return TunnelPayload(destination, SenderMac(sender), body);
}

// The counter is the index the Sent entry takes in connection.sent, and the entry is logged before
// Send. So a frame whose send fails is still recorded as sent.
bool SendTagged(TestClient& client, Connection& connection, const Sent& sent) {
  const Tag tag{connection.sender, connection.connection, static_cast<int>(connection.sent.size())};
  connection.sent.push_back(sent);
  return client.Send(sent.kind == Kind::Chat ? 'C' : 'T', 0,
                     PayloadFor(tag, sent, connection.sender));
}

// What stayer `stayer` must get of a connection's frames, by counter.
bool MeantFor(const Sent& sent, int stayer, bool fromItself) {
  switch (sent.kind) {
    case Kind::Chat:
      return true;
    case Kind::Broadcast:
      return !fromItself;
    case Kind::ToStayer:
      return sent.target == stayer && !fromItself;
    case Kind::ToChurner:
      return false;
  }
  return false;
}

// Counter % 5 gives 0 for a chat, 1 for a broadcast, 3 for a frame to a churner, and 2 or 4 for a
// frame to another stayer. Counter 0 is never drawn here, because the announcing broadcast already
// took it.
Sent StayerFrameKind(int stayer, int counter) {
  switch (counter % 5) {
    case 0:
      return {Kind::Chat, -1};
    case 1:
      return {Kind::Broadcast, -1};
    case 3:
      // Cycles through all churner threads: counter 3 goes to churner 0, counter 8 to churner 1,
      // and so on.
      return {Kind::ToChurner, (counter / 5) % kChurners};
    default: {
      // The step lies between 1 and kStayers - 1, so the target is never the sender itself. For
      // example, stayer 2 at counter 7 gets step 1 + (1 + 2) % 7 = 4, which makes the target
      // stayer 6.
      const int step = 1 + (counter / 5 + counter % 5) % (kStayers - 1);
      return {Kind::ToStayer, (stayer + step) % kStayers};
    }
  }
}

// Counter 0 is the first chat, which RunChurner sends itself, so the loop only asks for counters
// from 1 upward.
Sent ChurnerFrameKind(int churner, int counter) {
  switch (counter % 3) {
    case 0:
      return {Kind::Chat, -1};
    case 1:
      return {Kind::Broadcast, -1};
    default:
      // For example, churner 5 at counter 2 sends to stayer (5 + 2) % 8 = 7.
      return {Kind::ToStayer, (churner + counter) % kStayers};
  }
}

// Matches a line made of one or more leading digits followed by ": K". These chat lines are left
// out of the unexpected-line scan.
bool IsChatLine(const std::string& line) {
  std::size_t digits = 0;
  while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
  // When the line is all digits, compare looks at an empty tail and cannot match.
  return digits > 0 && line.compare(digits, 3, ": K") == 0;
}

// Each churner thread writes only its own tally. The test reads the tallies only after joining the
// threads, so no lock is used.
struct ChurnerTally {
  int connections = 0;
  int leaves[kLeaveKinds] = {};
  long long framesReceived = 0;
  int sequenceErrors = 0;
  int lengthErrors = 0;
  std::vector<std::string> faults;  // anything that went wrong on the way
  Receiver received;                // soundness only: what churners got
  std::vector<Connection> sent;
};

// One churner thread: connect, learn the session from the echo of its own first chat, send a
// few frames while reading what comes, leave, again, until the time is up.
void RunChurner(int churner, std::uint16_t port, Clock::time_point deadline, int maxConnections,
                ChurnerTally& tally) {
  const int sender = kChurnerSenderBase + churner;
  // Stops after maxConnections rounds or at the deadline, whichever comes first. A connection that
  // is still running finishes its round.
  for (int round = 0; round < maxConnections && Clock::now() < deadline; ++round) {
    Connection connection;
    connection.sender = sender;
    // Starts at 1, so connection 0 stays reserved for the stayers' single connections.
    connection.connection = round + 1;
    // For example, churner 3 in round 2 gets (3 + 2) % 4 = 1, which is Leave::Reset.
    connection.leave = static_cast<Leave>((churner + round) % kLeaveKinds);
    TestClient client;
    // A failed connect ends this thread; no further rounds are tried.
    if (!client.Connect(port, 10000ms)) {
      tally.faults.push_back("churner " + std::to_string(churner) + " could not connect");
      return;
    }
    ++tally.connections;
    const Mac own = ChurnerMac(churner);
    // Returns false only when Record rejected the frame. A tunnelled frame meant for another
    // station is still recorded, but is also marked as wrong.
    auto take = [&](const Frame& frame) {
      if (!Record(frame, tally.received)) return false;
      const Mac& to = tally.received.arrivals.back().destination;
      if (frame.command == 't' && to != kBroadcastMac && to != own) {
        tally.received.Wrong("a tunnelled frame for another station: " + frame.Describe());
      }
      return true;
    };
    // What has come in so far; a short wait lets the client look at its socket at all.
    auto takeWhatCame = [&] {
      while (auto frame = client.ReceiveFrame(1ms)) take(*frame);
    };

    // Counter 0 is a chat. Its echo carries this connection's session in its source byte.
    bool ok = SendTagged(client, connection, {Kind::Chat, -1});
    const auto echoDeadline = Clock::now() + 10000ms;
    // Frames from other connections that arrive while waiting are recorded like any others.
    while (ok && connection.session < 0 && Clock::now() < echoDeadline) {
      const auto frame = client.ReceiveFrame(200ms);
      if (!frame.has_value()) {
        // A peer that has closed will send no echo, so the wait ends early.
        if (client.peerClosed()) break;
        continue;
      }
      if (!take(*frame)) continue;
      const Tag& tag = tally.received.arrivals.back().tag;
      // Only the echo of this connection's own counter-0 chat sets the session. Chats from this
      // thread's earlier connections carry a different connection number.
      if (tag.sender == sender && tag.connection == connection.connection && tag.counter == 0) {
        connection.session = frame->source;
      }
    }
    // The connection is logged anyway, so its counter-0 chat is still checked against what the
    // stayers got.
    if (connection.session < 0) {
      tally.faults.push_back("churner " + std::to_string(churner) + " connection " +
                             std::to_string(connection.connection) +
                             ": its first chat never came back");
      tally.sent.push_back(connection);
      return;
    }

    // A connection sends between 6 and 15 frames. For example, churner 4 in round 7 gets 6 + 11 %
    // 10 = 7 frames, counters 0 to 6.
    const int frames = 6 + (churner + round) % 10;
    for (int n = 1; ok && n < frames; ++n) {
      ok = SendTagged(client, connection, ChurnerFrameKind(churner, n));
      // Reads whatever has already arrived after each send.
      takeWhatCame();
      std::this_thread::sleep_for(8ms);
    }
    if (!ok) tally.faults.push_back("churner send failed on a live connection");

    const Leave leave = connection.leave;
    if (leave == Leave::HalfFrameThenShutdown || leave == Leave::HalfFrameThenReset) {
      // The frame's counter is never logged as sent: if any of it reaches a stayer, that is
      // a fault.
      const Tag tag{sender, connection.connection, static_cast<int>(connection.sent.size())};
      const Bytes whole = client.NextFrame('C', 0, ToBytes(Body(tag, 600)));
      // Only the first half of the frame's bytes goes out; the rest is never sent.
      client.SendRaw(whole.data(), whole.size() / 2);
    }
    // These two kinds go through Disconnect and wait for the server to close. The two reset kinds
    // leave readToTheEnd false, so their missing frames count only toward the looser bounds.
    if (leave == Leave::Graceful || leave == Leave::HalfFrameThenShutdown) {
      connection.readToTheEnd = static_cast<bool>(Disconnect(client, 10000ms));
      if (!connection.readToTheEnd) {
        tally.faults.push_back("the server did not close a connection that ended gracefully");
      }
    } else {
      client.Reset();
    }
    // Indexed by the enum's value, matching the order of the figures published at the end.
    ++tally.leaves[static_cast<int>(leave)];
    tally.framesReceived += client.framesReceived();
    tally.sequenceErrors += client.sequenceErrors();
    tally.lengthErrors += client.lengthErrors();
    tally.sent.push_back(std::move(connection));
    std::this_thread::sleep_for(20ms);
  }
}

TEST(Churn, StayersGetEveryFrameMeantForThemWhileOthersComeAndGo) {
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server));
  // Sending runs for this long; the reader deadline and the stayers' frame cap are derived from
  // it.
  const auto duration = Scaled(12000ms, 3000ms);

  std::vector<std::unique_ptr<TestClient>> stayers;
  std::vector<int> sessionOf(kStayers);
  for (int i = 0; i < kStayers; ++i) {
    stayers.push_back(std::make_unique<TestClient>());
    // ConnectSession gives the session number, and a negative value when it fails.
    sessionOf[static_cast<std::size_t>(i)] = ConnectSession(server, *stayers.back());
    ASSERT_GE(sessionOf[static_cast<std::size_t>(i)], 0);
  }
  // Server lines before this point come from setup, and every later scan starts here.
  const std::size_t from = server->LineCount();

  std::vector<Receiver> received(kStayers);
  std::atomic<bool> sendersDone{false};
  std::vector<std::thread> readers;
  // Readers stop here even if frames are still arriving, 60 seconds after sending was due to end.
  const auto hardDeadline = Clock::now() + duration + 60000ms;
  for (int i = 0; i < kStayers; ++i) {
    // Each stayer's client is read by this thread while a sender thread writes to it.
    readers.emplace_back([&, i] {
      TestClient& client = *stayers[static_cast<std::size_t>(i)];
      Receiver& into = received[static_cast<std::size_t>(i)];
      auto lastArrival = Clock::now();
      while (Clock::now() < hardDeadline) {
        if (auto frame = client.ReceiveFrame(100ms)) {
          // A rejected frame is noted in into by Record itself, so the result is not needed here.
          Record(*frame, into);
          lastArrival = Clock::now();
          continue;
        }
        if (client.peerClosed()) {
          into.Wrong("the server closed a stayer");
          return;
        }
        // Once every sender has joined, a reader stops after 2 seconds without any arrival.
        if (sendersDone && Clock::now() - lastArrival > 2000ms) return;
      }
    });
  }

  // Each stayer's first frame announces its station; unicast to it works once it is learned.
  std::vector<Connection> stayerSent(kStayers);
  // Counter 0 of every stayer is a Broadcast, so StayerFrameKind starts at counter 1.
  for (int i = 0; i < kStayers; ++i) {
    Connection& connection = stayerSent[static_cast<std::size_t>(i)];
    connection.sender = i;
    connection.session = sessionOf[static_cast<std::size_t>(i)];
    ASSERT_TRUE(
        SendTagged(*stayers[static_cast<std::size_t>(i)], connection, {Kind::Broadcast, -1}));
  }
  // Waits until the server has logged each stayer's station, so ToStayer frames have a learned
  // destination before the churn begins.
  for (int i = 0; i < kStayers; ++i) {
    const Mac mac = StayerMac(i);
    // Copies the station into the plain byte array that StationLine takes.
    const std::uint8_t raw[6] = {mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]};
    ASSERT_TRUE(
        server
            ->WaitForLine(Equals(text::StationLine(sessionOf[static_cast<std::size_t>(i)], 0, raw)),
                          5000ms, Stream::Out, from)
            .has_value())
        << server->DescribeOutput();
  }

  // How many sessions ran at once, from the server's thread count: two threads each.
  const int idleThreads = ReadProcessFigures(server->pid()).threads - 2 * kStayers;
  std::atomic<int> peakThreads{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      const int now = ReadProcessFigures(server->pid()).threads;
      // Only this thread writes peakThreads, so a separate compare and store is enough.
      if (now > peakThreads) peakThreads = now;
      std::this_thread::sleep_for(50ms);
    }
  });

  const auto started = Clock::now();
  const auto deadline = started + duration;
  std::vector<std::thread> senders;
  std::atomic<int> stayerSendFailures{0};
  for (int i = 0; i < kStayers; ++i) {
    senders.emplace_back([&, i] {
      TestClient& client = *stayers[static_cast<std::size_t>(i)];
      Connection& connection = stayerSent[static_cast<std::size_t>(i)];
      // Caps a stayer's frames. For example, 12000ms gives 12000 / 8 + 10 = 1510 frames.
      const int limit = static_cast<int>(duration / 8ms) + 10;
      while (Clock::now() < deadline && static_cast<int>(connection.sent.size()) < limit) {
        const int counter = static_cast<int>(connection.sent.size());
        if (!SendTagged(client, connection, StayerFrameKind(i, counter))) {
          ++stayerSendFailures;
          return;
        }
        std::this_thread::sleep_for(8ms);
      }
    });
  }
  std::vector<ChurnerTally> tallies(kChurners);
  for (int c = 0; c < kChurners; ++c) {
    senders.emplace_back([&, c] {
      // 1000 is a cap on connections per churner thread; in practice the deadline usually ends the
      // loop first.
      RunChurner(c, server.port, deadline, 1000, tallies[static_cast<std::size_t>(c)]);
    });
  }
  for (auto& thread : senders) thread.join();
  const auto sendingTook = Clock::now() - started;
  sampling = false;
  sampler.join();
  // Set only after every sender has joined, so readers keep draining until the stream goes quiet.
  sendersDone = true;
  for (auto& thread : readers) thread.join();

  // The server's own account of frames it refused to a stayer, by sending session.
  std::map<int, int> stayerOfSession;
  // Maps a session number to a stayer index, so failure lines can be attributed to stayers.
  for (int i = 0; i < kStayers; ++i) stayerOfSession[sessionOf[static_cast<std::size_t>(i)]] = i;
  std::map<std::pair<int, int>, int> refusedBetweenStayers;  // (sender, receiver) stayer indexes
  std::vector<int> refusedFromChurners(kStayers, 0);
  std::vector<std::string> unexpectedLines;
  int stationLines = 0;
  // Server lines are scanned only after this returns.
  WaitForRefusalCounts(*server, from);
  const auto lines = server->Lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (IsConnectionLine(line) || IsChatLine(line)) continue;
    // Lines with this prefix are counted as station lines; at least one per stayer is expected
    // later.
    if (line.rfind("PSP認識(", 0) == 0) {
      ++stationLines;
      continue;
    }
    // Refusals to churners are skipped. Refusals between two stayers are counted per pair; a
    // refusal to a stayer from any other sender goes into that stayer's churner total.
    if (const auto failure = ParseForwardFailure(line)) {
      const auto target = stayerOfSession.find(failure->target);
      if (target == stayerOfSession.end()) continue;  // a churner that was leaving
      const auto sender = stayerOfSession.find(failure->sender);
      if (sender != stayerOfSession.end()) {
        refusedBetweenStayers[{sender->second, target->second}] += failure->count;
      } else {
        refusedFromChurners[static_cast<std::size_t>(target->second)] += failure->count;
      }
      continue;
    }
    // Disconnect lines of churners are expected. A stayer's disconnect falls through to the
    // unexpected lines.
    if (const auto session = ParseDisconnectLine(line)) {
      if (stayerOfSession.count(*session) == 0) continue;  // a churner leaving
    }
    unexpectedLines.push_back(line);
  }

  // Every connection that sent, by (sender, connection).
  std::map<std::pair<int, int>, const Connection*> connections;
  for (const Connection& connection : stayerSent) {
    connections[{connection.sender, 0}] = &connection;
  }
  int churnConnections = 0;
  int leaves[kLeaveKinds] = {};
  long long framesSent = 0;
  long long framesReceived = 0;
  std::vector<std::string> faults;
  for (const ChurnerTally& tally : tallies) {
    churnConnections += tally.connections;
    for (int k = 0; k < kLeaveKinds; ++k) leaves[k] += tally.leaves[k];
    framesReceived += tally.framesReceived;
    faults.insert(faults.end(), tally.faults.begin(), tally.faults.end());
    EXPECT_EQ(tally.received.wrong, 0) << "a churner got " << tally.received.firstWrong;
    EXPECT_EQ(tally.sequenceErrors, 0) << "a churner's frames were not numbered without a gap";
    EXPECT_EQ(tally.lengthErrors, 0);
    // A churner connection whose first chat never came back is still listed, with its counter-0
    // chat.
    for (const Connection& connection : tally.sent) {
      connections[{connection.sender, connection.connection}] = &connection;
      framesSent += static_cast<long long>(connection.sent.size());
    }
  }
  for (const Connection& connection : stayerSent) {
    framesSent += static_cast<long long>(connection.sent.size());
  }

  long long lost = 0;
  long long refusedTotal = 0;
  long long stayerToStayer = 0;
  long long churnerToStayer = 0;
  for (int r = 0; r < kStayers; ++r) {
    SCOPED_TRACE("stayer " + std::to_string(r) + " (session " +
                 std::to_string(sessionOf[static_cast<std::size_t>(r)]) + ")");
    Receiver& got = received[static_cast<std::size_t>(r)];
    const TestClient& client = *stayers[static_cast<std::size_t>(r)];
    framesReceived += client.framesReceived();
    EXPECT_EQ(got.wrong, 0) << got.firstWrong;
    EXPECT_EQ(client.sequenceErrors(), 0);
    EXPECT_EQ(client.lengthErrors(), 0);
    // Expects the stayer's last sequence number to equal the number of frames it received.
    EXPECT_EQ(client.lastSequence(), client.framesReceived());

    std::map<std::pair<int, int>, std::vector<int>> bySender;
    int misdelivered = 0;
    std::string firstMisdelivered;
    auto misdelivery = [&](const std::string& why) {
      if (misdelivered++ == 0) firstMisdelivered = why;
    };
    // An arrival fails if it comes from an unknown connection, has a counter that was never
    // logged, was not meant for this stayer, or carries the wrong source byte. Only arrivals that
    // are meant for this stayer are sorted by sender.
    for (const Arrival& arrival : got.arrivals) {
      const auto key = std::make_pair(arrival.tag.sender, arrival.tag.connection);
      const auto it = connections.find(key);
      if (it == connections.end()) {
        misdelivery("a frame of an unknown connection " + std::to_string(key.first) + "/" +
                    std::to_string(key.second));
        continue;
      }
      const Connection& origin = *it->second;
      const auto counter = static_cast<std::size_t>(arrival.tag.counter);
      if (counter >= origin.sent.size() || !MeantFor(origin.sent[counter], r, origin.sender == r)) {
        misdelivery("counter " + std::to_string(counter) + " of " + std::to_string(key.first) +
                    "/" + std::to_string(key.second) + " as '" + arrival.command +
                    "', which was not meant for it");
        continue;
      }
      // The frame is still counted as arrived below, but the mismatch fails the check.
      if (arrival.source != origin.session) {
        misdelivery("source byte " + std::to_string(arrival.source) + " on a frame of session " +
                    std::to_string(origin.session));
      }
      bySender[key].push_back(arrival.tag.counter);
    }
    EXPECT_EQ(misdelivered, 0) << firstMisdelivered;

    long long missingReadToEnd = 0;
    long long missingAll = 0;
    // Every connection is visited, including those that sent nothing to this stayer; bySender[key]
    // then returns an empty list.
    for (const auto& [key, connection] : connections) {
      std::vector<int> meant;
      for (std::size_t n = 0; n < connection->sent.size(); ++n) {
        if (MeantFor(connection->sent[n], r, connection->sender == r)) {
          meant.push_back(static_cast<int>(n));
        }
      }
      const std::vector<int>& arrived = bySender[key];
      std::size_t disordered = 0;
      // Counts neighbours that do not increase. For example, arrivals 0, 3, 3, 5 give one
      // disorder, for the repeated 3.
      for (std::size_t k = 1; k < arrived.size(); ++k) {
        if (arrived[k - 1] >= arrived[k]) ++disordered;
      }
      EXPECT_EQ(disordered, 0u) << "frames of " << key.first << "/" << key.second
                                << " out of order or twice";
      const auto missing =
          static_cast<long long>(meant.size()) - static_cast<long long>(arrived.size());
      // From a stayer, what is missing must equal the server's refusals exactly. For example, 40
      // meant, 37 arrived and 3 refused passes.
      if (key.first < kChurnerSenderBase) {
        stayerToStayer += static_cast<long long>(arrived.size());
        const auto refusals = refusedBetweenStayers[{key.first, r}];
        refusedTotal += refusals;
        EXPECT_EQ(missing, refusals)
            << "from stayer " << key.first << ": " << meant.size() << " meant, " << arrived.size()
            << " arrived, " << refusals << " refused by the server";
        lost += missing > refusals ? missing - refusals : 0;
      } else {
        churnerToStayer += static_cast<long long>(arrived.size());
        missingAll += missing;
        // Only connections that were read to the end have their missing frames held to the refusal
        // count.
        if (connection->readToTheEnd) missingReadToEnd += missing;
      }
    }
    const int refusals = refusedFromChurners[static_cast<std::size_t>(r)];
    refusedTotal += refusals;
    // Missing frames from graceful connections must be covered by refusals, and refusals cannot
    // exceed what is missing from all churner connections to this stayer.
    EXPECT_LE(missingReadToEnd, refusals)
        << "frames of connections that left gracefully went missing";
    EXPECT_LE(refusals, missingAll);
    lost += missingReadToEnd > refusals ? missingReadToEnd - refusals : 0;
  }

  EXPECT_EQ(stayerSendFailures, 0);
  // Google Test builds the message only when the expectation fails, so front() is called only when
  // faults is non-empty.
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, e.g. " << faults.front();
  EXPECT_GE(stationLines, kStayers);
  EXPECT_TRUE(unexpectedLines.empty())
      << unexpectedLines.size() << " unexpected lines, e.g. " << unexpectedLines.front();
  // The churn threads must have opened more connections in total than there are churner threads.
  EXPECT_GT(churnConnections, kChurners) << "the churn did not get going";
  for (int k = 0; k < kLeaveKinds; ++k) EXPECT_GT(leaves[k], 0) << "leave kind " << k;

  // Still serving every stayer once the churn is over.
  for (auto& stayer : stayers) EXPECT_TRUE(PingRoundTrip(*stayer, "after the churn"));

  Figures figures("Churn");
  figures.Add("stayers_held", kStayers);
  figures.Add("churner_threads", kChurners);
  // Reports -1 when the sampler saw no threads or the idle count was not positive.
  figures.Add("sessions_at_once_peak",
              peakThreads > 0 && idleThreads > 0 ? (peakThreads - idleThreads) / 2 : -1);
  figures.Add("churn_connections", churnConnections);
  figures.Add("left_gracefully", leaves[0]);
  figures.Add("left_by_reset", leaves[1]);
  figures.Add("left_mid_frame_then_shutdown", leaves[2]);
  figures.Add("left_mid_frame_then_reset", leaves[3]);
  // Counts every leave other than a graceful one.
  figures.Add("faults_injected", leaves[1] + leaves[2] + leaves[3]);
  figures.Add("frames_sent", framesSent);
  figures.Add("frames_relayed", framesReceived);
  figures.Add("stayer_to_stayer_checked", stayerToStayer);
  figures.Add("churner_to_stayer_checked", churnerToStayer);
  figures.Add("refused_to_stayers", refusedTotal);
  figures.Add("frames_lost", lost);
  figures.Add("sending_ms",
              static_cast<long long>(std::chrono::duration_cast<Millis>(sendingTook).count()));
  figures.Publish();
}

}  // namespace
}  // namespace kavo_test::stress
