// /metrics: the snapshot in the Prometheus text format.
#include <cinttypes>
#include <cstdio>

#include "status/status.h"

namespace kavo {
namespace {

// Writes a family's HELP and TYPE lines, which must come once per metric name and before any of
// its samples. The help text is copied unescaped, and every help text passed in this file contains
// no backslash or line end.
void Describe(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// A label value with backslash, double quote and line end escaped as the format asks.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '\\' || ch == '"') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out += ch;
    }
  }
  return out;
}

// name{label="value"} number.
void Sample(std::string& out, const char* name, const char* label, const std::string& value,
            const char* number) {
  // With a null label the line is just the name and the number, and value is ignored; Single
  // relies on this and passes an empty value.
  out += name;
  if (label != nullptr) {
    out += '{';
    out += label;
    out += "=\"";
    out += LabelValue(value);
    out += "\"}";
  }
  out += ' ';
  out += number;
  out += '\n';
}

// PRIu64 gives the right format for uint64_t on each platform. The largest value has 20 digits, so
// 24 bytes are always enough.
std::string Count(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  return text;
}

// Turns milliseconds into seconds with three decimals, the %03d padding the remainder: 61005 gives
// "61.005" and 7 gives "0.007".
std::string Seconds(std::int64_t milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ".%03d", milliseconds / 1000,
                static_cast<int>(milliseconds % 1000));
  return text;
}

// Writes a family that has exactly one unlabelled sample.
void Single(std::string& out, const char* name, const char* type, const char* help,
            const std::string& number) {
  Describe(out, name, type, help);
  Sample(out, name, nullptr, {}, number.c_str());
}

// One series per open session, labelled by its number.
template <typename Value>
void PerSession(std::string& out, const StatusSnapshot& snapshot, const char* name,
                const char* type, const char* help, Value value) {
  // HELP and TYPE are written even when no session is open, so the family is described on every
  // scrape. A value function that returns an empty string drops that session's sample; in this
  // file only the ping round trip does so.
  Describe(out, name, type, help);
  for (const SessionStatus& s : snapshot.sessions) {
    const std::string number = value(s);
    if (number.empty()) continue;
    // The label is the session number, for example kavo_session_frames_sent_total{session="3"} 41.
    Sample(out, name, "session", std::to_string(s.session), number.c_str());
  }
}

}  // namespace

std::string RenderMetrics(const StatusSnapshot& snapshot) {
  const TrafficFigures& t = snapshot.totals;
  std::string out;
  // Only a capacity guess; output larger than this just makes the string reallocate.
  out.reserve(4096 + snapshot.sessions.size() * 1200);
  // An info-style gauge: its value is always 1, and the listen address is carried in its label.
  Describe(out, "kavo_info", "gauge", "Always 1; the label names the relay's listen address.");
  Sample(out, "kavo_info", "listen", snapshot.listen, "1");
  Single(out, "kavo_uptime_seconds", "gauge", "Seconds since the server started.",
         Seconds(snapshot.uptimeMs));
  Single(out, "kavo_sessions", "gauge", "Sessions open now.", Count(snapshot.sessions.size()));
  Single(out, "kavo_sessions_max", "gauge", "Sessions the server can hold at once.",
         Count(static_cast<std::uint64_t>(snapshot.maxSessions)));
  Single(out, "kavo_draining", "gauge",
         "1 while the room drains: it takes no newcomer and ends when its players have left.",
         snapshot.draining ? "1" : "0");
  Single(out, "kavo_drain_players_left", "gauge",
         "Players still in a draining room (0 when the room does not drain).",
         Count(snapshot.draining ? snapshot.sessions.size() : 0));
  // Clamped at zero so it never goes negative when no drain runs or when the drain has passed its
  // timeout. For example, a 30000 ms timeout with 12500 ms elapsed gives 17.500.
  Single(out, "kavo_drain_remaining_seconds", "gauge",
         "Seconds until a draining room ends at the latest (0 when it does not drain).",
         Seconds(snapshot.draining && snapshot.drainTimeoutMs > snapshot.drainingMs
                     ? snapshot.drainTimeoutMs - snapshot.drainingMs
                     : 0));
  Single(out, "kavo_sessions_accepted_total", "counter", "Client connections accepted.",
         Count(snapshot.sessionsAccepted));
  Single(out, "kavo_connections_refused_total", "counter",
         "Connections closed at once because their address held MaxSessionsPerAddress sessions.",
         Count(snapshot.connectionsRefused));
  Single(out, "kavo_connections_denied_total", "counter",
         "Connections closed at once because the access lists (Deny, Allow) turned them away.",
         Count(snapshot.connectionsDenied));
  // One family holding two series, told apart by the kind label: planned and crash.
  Describe(out, "kavo_handovers_total", "counter",
           "Times a next process took the room over from the one before: planned (a restart or "
           "an upgrade) or after a crash.");
  Sample(out, "kavo_handovers_total", "kind", "planned", Count(snapshot.handOversPlanned).c_str());
  Sample(out, "kavo_handovers_total", "kind", "crash", Count(snapshot.handOversAfterCrash).c_str());
  Single(out, "kavo_connections_resumed_total", "counter",
         "Connections a next process took over and went on with.",
         Count(snapshot.connectionsResumed));
  Single(out, "kavo_connections_not_resumed_total", "counter",
         "Connections handed to a next process that it closed instead.",
         Count(snapshot.connectionsNotResumed));
  Describe(out, "kavo_sessions_closed_total", "counter", "Sessions closed, by cause.");
  // Starts at 1, skipping index 0 of sessionsClosed as the JSON does, so both show the same
  // causes.
  for (int k = 1; k < static_cast<int>(CloseCause::Count); ++k) {
    Sample(out, "kavo_sessions_closed_total", "cause", CloseCauseName(static_cast<CloseCause>(k)),
           Count(snapshot.sessionsClosed[k]).c_str());
  }
  Describe(out, "kavo_frames_received_total", "counter",
           "Frames accepted from clients, by command letter.");
  // Every command kind gets a sample, zeros included, so each series exists from the first scrape.
  for (int k = 0; k < kCommandKinds; ++k) {
    Sample(out, "kavo_frames_received_total", "command", CommandKindName(k),
           Count(t.framesByCommand[k]).c_str());
  }
  Single(out, "kavo_payload_received_bytes_total", "counter",
         "Payload bytes of the frames accepted from clients.", Count(t.payloadReceived));
  Single(out, "kavo_frames_sent_total", "counter",
         "Frames queued to clients (relayed frames and keepalive pings).", Count(t.framesSent));
  Single(out, "kavo_payload_sent_bytes_total", "counter",
         "Payload bytes of the frames queued to clients.", Count(t.payloadSent));
  Single(out, "kavo_frames_dropped_queue_full_total", "counter",
         "Frames not queued because the target's send queue was full.", Count(t.queueFull));
  Single(out, "kavo_frames_skipped_over_long_total", "counter",
         "Over-long frames (or unframed bytes) passed over.", Count(t.overLong));
  Single(out, "kavo_sequence_breaks_total", "counter",
         "Breaks in clients' frame numbering (each closes its session).", Count(t.sequenceBreaks));
  Single(out, "kavo_keepalive_pings_sent_total", "counter",
         "Keepalive pings queued to quiet clients.", Count(t.pingsSent));
  // heldBackMs is unsigned; it is cast because Seconds takes signed milliseconds.
  Single(out, "kavo_held_back_seconds_total", "counter",
         "Time the reading of clients was held back to their MaxBytesPerSecond.",
         Seconds(static_cast<std::int64_t>(t.heldBackMs)));

  PerSession(out, snapshot, "kavo_session_frames_received_total", "counter",
             "Frames accepted from this session's client.",
             [](const SessionStatus& s) { return Count(s.traffic.framesReceived); });
  PerSession(out, snapshot, "kavo_session_frames_sent_total", "counter",
             "Frames queued to this session's client.",
             [](const SessionStatus& s) { return Count(s.traffic.framesSent); });
  PerSession(out, snapshot, "kavo_session_payload_received_bytes_total", "counter",
             "Payload bytes accepted from this session's client.",
             [](const SessionStatus& s) { return Count(s.traffic.payloadReceived); });
  PerSession(out, snapshot, "kavo_session_payload_sent_bytes_total", "counter",
             "Payload bytes queued to this session's client.",
             [](const SessionStatus& s) { return Count(s.traffic.payloadSent); });
  PerSession(out, snapshot, "kavo_session_frames_dropped_queue_full_total", "counter",
             "Frames for this session not queued because its send queue was full.",
             [](const SessionStatus& s) { return Count(s.traffic.queueFull); });
  PerSession(out, snapshot, "kavo_session_held_back_seconds_total", "counter",
             "Time the reading of this session's client was held back to MaxBytesPerSecond.",
             [](const SessionStatus& s) {
               return Seconds(static_cast<std::int64_t>(s.traffic.heldBackMs));
             });
  PerSession(out, snapshot, "kavo_session_send_queue_bytes", "gauge",
             "Bytes waiting in this session's send queue.", [](const SessionStatus& s) {
               return Count(static_cast<std::uint64_t>(s.sendQueued));
             });
  PerSession(
      out, snapshot, "kavo_session_receive_queue_bytes", "gauge",
      "Received bytes of this session not yet taken apart into frames.",
      [](const SessionStatus& s) { return Count(static_cast<std::uint64_t>(s.receiveQueued)); });
  // connectedMs and lastReceiveMs already hold ages in milliseconds in the snapshot, so they
  // become gauges in seconds directly.
  PerSession(out, snapshot, "kavo_session_connected_seconds", "gauge",
             "Seconds since this session's client connected.",
             [](const SessionStatus& s) { return Seconds(s.connectedMs); });
  PerSession(out, snapshot, "kavo_session_last_receive_age_seconds", "gauge",
             "Seconds since this session last received from its client.",
             [](const SessionStatus& s) { return Seconds(s.lastReceiveMs); });
  // Only the number of learned stations is exported; the addresses themselves are shown in
  // status.json.
  PerSession(out, snapshot, "kavo_session_stations", "gauge",
             "Station addresses learned behind this session.",
             [](const SessionStatus& s) { return Count(s.stations.size()); });
  // A session whose client has not yet answered a keepalive (pingRoundTripMs below zero) gets no
  // sample, rather than a -1 that would read as a round trip.
  PerSession(out, snapshot, "kavo_session_ping_round_trip_seconds", "gauge",
             "Round trip of the last keepalive ping this session's client answered.",
             [](const SessionStatus& s) {
               return s.pingRoundTripMs < 0 ? std::string() : Seconds(s.pingRoundTripMs);
             });
  return out;
}

}  // namespace kavo
