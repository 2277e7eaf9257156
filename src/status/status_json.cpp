#include <cinttypes>
#include <cstdio>

#include "platform/platform.h"
#include "status/status.h"

namespace kavo {
namespace {

void AppendNumber(std::string& out, std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRIu64, value);
  out += text;
}

void AppendSigned(std::string& out, std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, value);
  out += text;
}

// ,"name":
void Key(std::string& out, const char* name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void Field(std::string& out, const char* name, std::uint64_t value) {
  Key(out, name);
  AppendNumber(out, value);
}

void SignedField(std::string& out, const char* name, std::int64_t value) {
  Key(out, name);
  AppendSigned(out, value);
}

void AppendTraffic(std::string& out, const TrafficFigures& t) {
  Field(out, "framesReceived", t.framesReceived);
  Field(out, "payloadBytesReceived", t.payloadReceived);
  Field(out, "framesSent", t.framesSent);
  Field(out, "payloadBytesSent", t.payloadSent);
  Key(out, "framesByCommand");
  out += '{';
  for (int k = 0; k < kCommandKinds; ++k) {
    Key(out, CommandKindName(k), k == 0);
    AppendNumber(out, t.framesByCommand[k]);
  }
  out += '}';
  Field(out, "droppedQueueFull", t.queueFull);
  Field(out, "skippedOverLong", t.overLong);
  Field(out, "sequenceBreaks", t.sequenceBreaks);
  Field(out, "keepalivePingsSent", t.pingsSent);
}

void AppendSession(std::string& out, const SessionStatus& s, bool showAddresses) {
  out += '{';
  Key(out, "session", true);
  AppendSigned(out, s.session);
  Key(out, "address");
  AppendJsonString(out, ClientAddressText(s.address, s.port, showAddresses));
  SignedField(out, "connectedMs", s.connectedMs);
  SignedField(out, "lastReceiveMs", s.lastReceiveMs);
  Key(out, "stations");
  out += '[';
  for (std::size_t i = 0; i < s.stations.size(); ++i) {
    if (i != 0) out += ',';
    AppendJsonString(out, StationText(s.stations[i]));
  }
  out += ']';
  AppendTraffic(out, s.traffic);
  SignedField(out, "sendQueueBytes", s.sendQueued);
  SignedField(out, "receiveQueueBytes", s.receiveQueued);
  SignedField(out, "queueCapacityBytes", s.queueCapacity);
  Key(out, "pingRoundTripMs");
  if (s.pingRoundTripMs < 0) {
    out += "null";
  } else {
    AppendSigned(out, s.pingRoundTripMs);
  }
  out += '}';
}

}  // namespace

const char* CloseCauseName(CloseCause cause) {
  switch (cause) {
    case CloseCause::PeerClosed:
      return "peerClosed";
    case CloseCause::ReceiveError:
      return "receiveError";
    case CloseCause::SendError:
      return "sendError";
    case CloseCause::SequenceBreak:
      return "sequenceBreak";
    case CloseCause::EventError:
      return "eventError";
    case CloseCause::IdleTimeout:
      return "idleTimeout";
    case CloseCause::StallTimeout:
      return "stallTimeout";
    default:
      return "other";
  }
}

const char* CommandKindName(int kind) {
  static const char* const kNames[kCommandKinds] = {"C", "T", "U", "S", "I", "P", "p", "other"};
  return kind >= 0 && kind < kCommandKinds ? kNames[kind] : "other";
}

std::string ClientAddressText(std::uint32_t address, std::uint16_t port, bool showAddresses) {
  char text[16];
  platform::FormatIPv4(address, text);
  std::string out = text;
  if (!showAddresses) {
    out.erase(out.rfind('.') + 1);
    out += 'x';
    return out;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

std::string StationText(std::uint64_t key) {
  char text[18];
  std::snprintf(
      text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(key & 0xFF),
      static_cast<unsigned>((key >> 8) & 0xFF), static_cast<unsigned>((key >> 16) & 0xFF),
      static_cast<unsigned>((key >> 24) & 0xFF), static_cast<unsigned>((key >> 32) & 0xFF),
      static_cast<unsigned>((key >> 40) & 0xFF));
  return text;
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += ch;
    } else if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(byte));
      out += escape;
    } else if (byte >= 0x80) {
      out += "\\ufffd";
    } else {
      out += ch;
    }
  }
  out += '"';
}

std::string RenderStatusJson(const StatusSnapshot& snapshot, bool showAddresses) {
  std::string out;
  out.reserve(1024 + snapshot.sessions.size() * 700);
  out += "{\"server\":{";
  Key(out, "listen", true);
  AppendJsonString(out, snapshot.listen);
  SignedField(out, "uptimeMs", snapshot.uptimeMs);
  Field(out, "sessions", snapshot.sessions.size());
  SignedField(out, "maxSessions", snapshot.maxSessions);
  Field(out, "sessionsAccepted", snapshot.sessionsAccepted);
  Field(out, "connectionsRefused", snapshot.connectionsRefused);
  Key(out, "sessionsClosed");
  out += '{';
  for (int k = 1; k < static_cast<int>(CloseCause::Count); ++k) {
    Key(out, CloseCauseName(static_cast<CloseCause>(k)), k == 1);
    AppendNumber(out, snapshot.sessionsClosed[k]);
  }
  out += "}}";
  Key(out, "totals");
  out += '{';
  std::string traffic;
  AppendTraffic(traffic, snapshot.totals);
  out.append(traffic, 1, std::string::npos);  // without the leading comma
  out += '}';
  Key(out, "sessions");
  out += '[';
  for (std::size_t i = 0; i < snapshot.sessions.size(); ++i) {
    if (i != 0) out += ',';
    AppendSession(out, snapshot.sessions[i], showAddresses);
  }
  out += "]}\n";
  return out;
}

}  // namespace kavo
