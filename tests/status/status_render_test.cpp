/*
 * Checks how a StatusSnapshot is rendered: as one JSON document, as metrics text in the exposition
 * format, and as the client address text, masked or whole. SampleSnapshot gives every figure a
 * distinct value, so a field that shows the wrong figure is caught. SplitLines and Contains let
 * the metrics tests look for whole lines. The escaping tests pass awkward text through the listen
 * string and read the result back with nlohmann::json.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "platform/platform.h"
#include "status/status.h"

namespace kavo {
namespace {

// Gives the address in the form the snapshot stores, as platform::ParseIPv4 returns it.
std::uint32_t Ip(const char* text) { return platform::ParseIPv4(text); }

// One server with one session in it whose every figure differs, so a field that shows the
// wrong figure is caught.
StatusSnapshot SampleSnapshot() {
  StatusSnapshot s;
  s.listen = "0.0.0.0:6000";
  s.uptimeMs = 90061;
  s.sessionsAccepted = 5;
  s.connectionsRefused = 7;
  s.connectionsDenied = 8;
  s.handOversPlanned = 11;
  s.handOversAfterCrash = 12;
  s.connectionsResumed = 13;
  s.connectionsNotResumed = 14;
  // sessionsClosed is indexed by CloseCause cast to int; causes left unset render as 0.
  s.sessionsClosed[static_cast<int>(CloseCause::Denied)] = 5;
  s.sessionsClosed[static_cast<int>(CloseCause::PeerClosed)] = 2;
  s.sessionsClosed[static_cast<int>(CloseCause::SequenceBreak)] = 1;
  s.sessionsClosed[static_cast<int>(CloseCause::StallTimeout)] = 4;
  s.totals.framesReceived = 100;
  s.totals.payloadReceived = 2000;
  s.totals.framesByCommand[CommandKind('T')] = 90;
  // 'x' has no key of its own among the listed commands, so the expected output counts it under
  // "other".
  s.totals.framesByCommand[CommandKind('x')] = 10;
  s.totals.framesSent = 150;
  s.totals.payloadSent = 3000;
  s.totals.queueFull = 3;
  s.totals.overLong = 4;
  s.totals.sequenceBreaks = 1;
  s.totals.pingsSent = 6;
  s.totals.heldBackMs = 1500;
  SessionStatus a;
  a.session = 3;
  a.address = Ip("203.0.113.7");
  a.port = 50123;
  a.connectedMs = 61000;
  a.lastReceiveMs = 250;
  // Stations are packed six-byte addresses read lowest byte first: 0xF4C31B0A0002 renders as
  // 02:00:0a:1b:c3:f4, lowercase and zero-padded, unlike the console form of PrintMacAddress.
  a.stations = {0xF4C31B0A0002ull, 0x0605040302AAull};
  a.traffic.framesReceived = 12;
  a.traffic.payloadReceived = 340;
  a.traffic.framesByCommand[CommandKind('C')] = 2;
  a.traffic.framesByCommand[CommandKind('T')] = 10;
  a.traffic.framesSent = 21;
  a.traffic.payloadSent = 560;
  a.traffic.queueFull = 7;
  a.traffic.overLong = 1;
  a.traffic.pingsSent = 2;
  a.traffic.heldBackMs = 250;
  a.sendQueued = 4096;
  a.receiveQueued = 17;
  a.queueCapacity = 65535;
  a.pingRoundTripMs = 42;
  s.sessions.push_back(a);
  // Session b sets only its address, port and capacity. Its other fields keep their defaults,
  // which the expected output shows as 0, an empty station list and a null ping round trip.
  SessionStatus b;
  b.session = 9;
  b.address = Ip("198.51.100.20");
  b.port = 1;
  b.queueCapacity = 65535;
  s.sessions.push_back(b);
  return s;
}

TEST(StatusJson, RendersEveryFieldOfTheSnapshot) {
  // The masked address keeps three octets, replaces the last with x and drops the port. "sessions"
  // is the length of the sessions list, and the drain block keeps its defaults.
  const std::string expected =
      R"({"server":{"listen":"0.0.0.0:6000","uptimeMs":90061,"sessions":2,"maxSessions":64,)"
      R"("sessionsAccepted":5,"connectionsRefused":7,"connectionsDenied":8,)"
      R"("handOvers":{"planned":11,"afterCrash":12},"connectionsResumed":13,)"
      R"("connectionsNotResumed":14,"sessionsClosed":{"peerClosed":2,)"
      R"("receiveError":0,"sendError":0,"sequenceBreak":1,"eventError":0,"idleTimeout":0,)"
      R"("stallTimeout":4,"other":0,"denied":5,"stopped":0},)"
      R"("drain":{"draining":false,"playersLeft":0,"elapsedMs":0,"timeoutMs":0}},)"
      R"("totals":{"framesReceived":100,"payloadBytesReceived":2000,"framesSent":150,)"
      R"("payloadBytesSent":3000,"framesByCommand":{"C":0,"T":90,"U":0,"S":0,"I":0,"P":0,)"
      R"("p":0,"other":10},"droppedQueueFull":3,"skippedOverLong":4,"sequenceBreaks":1,)"
      R"("keepalivePingsSent":6,"heldBackMs":1500},)"
      R"("sessions":[{"session":3,"address":"203.0.113.x","connectedMs":61000,)"
      R"("lastReceiveMs":250,"stations":["02:00:0a:1b:c3:f4","aa:02:03:04:05:06"],)"
      R"("framesReceived":12,"payloadBytesReceived":340,"framesSent":21,)"
      R"("payloadBytesSent":560,"framesByCommand":{"C":2,"T":10,"U":0,"S":0,"I":0,"P":0,)"
      R"("p":0,"other":0},"droppedQueueFull":7,"skippedOverLong":1,"sequenceBreaks":0,)"
      R"("keepalivePingsSent":2,"heldBackMs":250,"sendQueueBytes":4096,"receiveQueueBytes":17,)"
      R"("queueCapacityBytes":65535,"pingRoundTripMs":42},)"
      R"({"session":9,"address":"198.51.100.x","connectedMs":0,"lastReceiveMs":0,)"
      R"("stations":[],"framesReceived":0,"payloadBytesReceived":0,"framesSent":0,)"
      R"("payloadBytesSent":0,"framesByCommand":{"C":0,"T":0,"U":0,"S":0,"I":0,"P":0,)"
      R"("p":0,"other":0},"droppedQueueFull":0,"skippedOverLong":0,"sequenceBreaks":0,)"
      R"("keepalivePingsSent":0,"heldBackMs":0,"sendQueueBytes":0,"receiveQueueBytes":0,)"
      R"("queueCapacityBytes":65535,"pingRoundTripMs":null}]})"
      "\n";
  EXPECT_EQ(RenderStatusJson(SampleSnapshot(), false), expected);
}

TEST(StatusJson, ShowsWholeAddressesOnlyWhenAsked) {
  const std::string masked = RenderStatusJson(SampleSnapshot(), false);
  const std::string shown = RenderStatusJson(SampleSnapshot(), true);
  EXPECT_EQ(masked.find("203.0.113.7"), std::string::npos);
  EXPECT_NE(shown.find(R"("address":"203.0.113.7:50123")"), std::string::npos);
  EXPECT_NE(shown.find(R"("address":"198.51.100.20:1")"), std::string::npos);

  struct Case {
    const char* address;
    std::uint16_t port;
    const char* masked;
    const char* shown;
  };
  for (const Case& c : {Case{"127.0.0.1", 443, "127.0.0.x", "127.0.0.1:443"},
                        Case{"10.200.30.255", 65535, "10.200.30.x", "10.200.30.255:65535"},
                        Case{"0.0.0.0", 0, "0.0.0.x", "0.0.0.0:0"}}) {
    EXPECT_EQ(ClientAddressText(Ip(c.address), c.port, false), c.masked);
    EXPECT_EQ(ClientAddressText(Ip(c.address), c.port, true), c.shown);
  }
}

// Whatever a text holds, the document stays one valid JSON value in ASCII that gives the text
// back (invalid UTF-8 as U+FFFD), with no byte that could end a string or open a tag in a page.
TEST(StatusJson, EscapesEveryByteThatCouldBreakTheDocumentOrAPage) {
  struct Case {
    std::string text;
    std::string readBack;
  };
  // The NUL case needs its explicit length of 18, or the string would end at the NUL. The lone
  // 0xFF after a valid two-byte sequence must read back as the three-byte encoding of U+FFFD.
  const std::vector<Case> cases = {
      {"plain 1.2.3.4:5", "plain 1.2.3.4:5"},
      {"quote\" back\\slash", "quote\" back\\slash"},
      {std::string("nl\n tab\t nul\0 del\x1f", 18), std::string("nl\n tab\t nul\0 del\x1f", 18)},
      {"</script><b>&amp;", "</script><b>&amp;"},
      {"\xC3\xA9\xFF", "\xC3\xA9\xEF\xBF\xBD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.readBack);
    StatusSnapshot s;
    s.listen = c.text;
    const std::string json = RenderStatusJson(s, false);
    // The last byte is the document's trailing newline, which is left out of the byte check.
    for (const char ch : json.substr(0, json.size() - 1)) {
      const auto byte = static_cast<unsigned char>(ch);
      EXPECT_TRUE(byte >= 0x20 && byte < 0x7F && ch != '<' && ch != '>' && ch != '&')
          << "byte " << static_cast<int>(byte) << " in " << json;
    }
    // With a null callback and exceptions off, parse returns a discarded value instead of
    // throwing, so a bad document fails the assertion and the text is printed.
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << json;
    EXPECT_EQ(parsed["server"]["listen"], c.readBack);
  }
}

// Splits on each newline; a text ending in a newline gives no empty last line, and an empty text
// gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

TEST(StatusMetrics, FollowTheExpositionFormat) {
  const std::string text = RenderMetrics(SampleSnapshot());
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::string described;  // the metric the last # TYPE line named
  std::string type;
  for (const std::string& line : SplitLines(text)) {
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      // "# TYPE " is seven characters long, so the metric name runs from index 7 to the next space
      // and the type is the rest of the line.
      const std::size_t space = line.find(' ', 7);
      described = line.substr(7, space - 7);
      type = line.substr(space + 1);
      EXPECT_TRUE(type == "counter" || type == "gauge") << line;
      EXPECT_EQ(described.rfind("kavo_", 0), 0u) << line;
      // This holds in both directions: a counter must end in _total and a gauge must not. The
      // length check needs at least one character before the suffix.
      EXPECT_EQ(type == "counter",
                described.size() > 6 && described.compare(described.size() - 6, 6, "_total") == 0)
          << line;
      continue;
    }
    // Every sample belongs to the metric described just before it and carries a number.
    const std::size_t nameEnd = line.find_first_of("{ ");
    ASSERT_NE(nameEnd, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, nameEnd), described) << line;
    const std::string value = line.substr(line.rfind(' ') + 1);
    // Only digits and dots are allowed, so any sign, exponent, NaN or infinity fails.
    EXPECT_EQ(value.find_first_not_of("0123456789."), std::string::npos) << line;
  }
}

TEST(StatusMetrics, ShowTheSnapshotsFigures) {
  const std::vector<std::string> lines = SplitLines(RenderMetrics(SampleSnapshot()));
  // Seconds come from milliseconds with three decimals: uptimeMs 90061 gives 90.061 and heldBackMs
  // 1500 gives 1.500. Crash hand-overs take the label kind "crash" here, not the JSON key
  // "afterCrash".
  for (const char* line : {
           "kavo_uptime_seconds 90.061",
           "kavo_sessions 2",
           "kavo_sessions_accepted_total 5",
           "kavo_sessions_closed_total{cause=\"peerClosed\"} 2",
           "kavo_sessions_closed_total{cause=\"sequenceBreak\"} 1",
           "kavo_sessions_closed_total{cause=\"stallTimeout\"} 4",
           "kavo_connections_refused_total 7",
           "kavo_connections_denied_total 8",
           "kavo_sessions_closed_total{cause=\"denied\"} 5",
           "kavo_handovers_total{kind=\"planned\"} 11",
           "kavo_handovers_total{kind=\"crash\"} 12",
           "kavo_connections_resumed_total 13",
           "kavo_connections_not_resumed_total 14",
           "kavo_held_back_seconds_total 1.500",
           "kavo_session_held_back_seconds_total{session=\"3\"} 0.250",
           "kavo_frames_received_total{command=\"T\"} 90",
           "kavo_frames_received_total{command=\"other\"} 10",
           "kavo_payload_received_bytes_total 2000",
           "kavo_frames_sent_total 150",
           "kavo_payload_sent_bytes_total 3000",
           "kavo_frames_dropped_queue_full_total 3",
           "kavo_frames_skipped_over_long_total 4",
           "kavo_sequence_breaks_total 1",
           "kavo_keepalive_pings_sent_total 6",
           "kavo_session_frames_received_total{session=\"3\"} 12",
           "kavo_session_frames_sent_total{session=\"3\"} 21",
           "kavo_session_payload_received_bytes_total{session=\"3\"} 340",
           "kavo_session_payload_sent_bytes_total{session=\"3\"} 560",
           "kavo_session_frames_dropped_queue_full_total{session=\"3\"} 7",
           "kavo_session_send_queue_bytes{session=\"3\"} 4096",
           "kavo_session_receive_queue_bytes{session=\"3\"} 17",
           "kavo_session_connected_seconds{session=\"3\"} 61.000",
           "kavo_session_last_receive_age_seconds{session=\"3\"} 0.250",
           "kavo_session_stations{session=\"3\"} 2",
           "kavo_session_ping_round_trip_seconds{session=\"3\"} 0.042",
           "kavo_session_frames_received_total{session=\"9\"} 0",
       }) {
    EXPECT_TRUE(Contains(lines, line)) << line;
  }
  // No answered ping yet: no sample rather than a made-up one.
  for (const std::string& line : lines) {
    // rfind at position 0 only matches a line that starts with this prefix, whatever value follows
    // it.
    EXPECT_NE(line.rfind("kavo_session_ping_round_trip_seconds{session=\"9\"}", 0), 0u);
  }
}

// A room that drains says so, with its players left and the time it may still take; one
// that does not says 0 for each, so that a dashboard and the alerts see every room.
TEST(StatusDrain, JsonAndMetricsShowADrainingRoom) {
  StatusSnapshot draining = SampleSnapshot();
  draining.draining = true;
  draining.drainingMs = 12000;
  // The remaining time is the timeout minus the elapsed time: 600000 - 12000 = 588000 ms, shown as
  // 588.000. The players left are 2, the number of sessions in the sample.
  draining.drainTimeoutMs = 600000;
  EXPECT_NE(RenderStatusJson(draining, false)
                .find(R"("drain":{"draining":true,"playersLeft":2,"elapsedMs":12000,)"
                      R"("timeoutMs":600000}})"),
            std::string::npos);
  struct Case {
    const StatusSnapshot snapshot;
    const char* lines[3];
  };
  // The sample that is not draining still reports all three lines, each as 0.
  const Case cases[] = {
      {draining,
       {"kavo_draining 1", "kavo_drain_players_left 2", "kavo_drain_remaining_seconds 588.000"}},
      {SampleSnapshot(),
       {"kavo_draining 0", "kavo_drain_players_left 0", "kavo_drain_remaining_seconds 0.000"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = SplitLines(RenderMetrics(c.snapshot));
    for (const char* line : c.lines) EXPECT_TRUE(Contains(lines, line)) << line;
  }
}

TEST(StatusMetrics, EscapeLabelValues) {
  StatusSnapshot s;
  s.listen = "a\"b\\c\nd";
  // The quote, backslash and newline become backslash-quote, a doubled backslash and backslash-n.
  // kavo_info carries listen as a label, with the value 1.
  EXPECT_TRUE(Contains(SplitLines(RenderMetrics(s)), R"(kavo_info{listen="a\"b\\c\nd"} 1)"));
}

}  // namespace
}  // namespace kavo
