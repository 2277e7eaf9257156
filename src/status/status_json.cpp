// status.json: the snapshot as JSON, and the names and texts it shares with the metrics.
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "status/status.h"

namespace kavo {
namespace {

// Members keep the order they are written in, as a reader of the raw text expects.
using Json = nlohmann::ordered_json;

// Builds one object of plain counts, used both for each session and for the totals, so the two
// carry the same keys. framesByCommand nests one member per command kind under the names
// CommandKindName gives, such as {"C":12,"T":0,...}.
Json Traffic(const TrafficFigures& t) {
  Json byCommand = Json::object();
  for (int k = 0; k < kCommandKinds; ++k) byCommand[CommandKindName(k)] = t.framesByCommand[k];
  return {{"framesReceived", t.framesReceived}, {"payloadBytesReceived", t.payloadReceived},
          {"framesSent", t.framesSent},         {"payloadBytesSent", t.payloadSent},
          {"framesByCommand", byCommand},       {"droppedQueueFull", t.queueFull},
          {"skippedOverLong", t.overLong},      {"sequenceBreaks", t.sequenceBreaks},
          {"keepalivePingsSent", t.pingsSent},  {"heldBackMs", t.heldBackMs}};
}

// The session's own members come first. Traffic's members are then merged in flat by update, with
// no nested traffic object, followed by the queue and ping figures. The page script reads keys
// such as s.framesReceived and s.droppedQueueFull straight off this object, so it depends on these
// key names and this flat layout.
Json SessionObject(const SessionStatus& s, bool showAddresses) {
  Json stations = Json::array();
  for (const std::uint64_t station : s.stations) stations.push_back(StationText(station));
  Json out = {{"session", s.session},
              {"address", ClientAddressText(s.address, s.port, showAddresses)},
              {"connectedMs", s.connectedMs},
              {"lastReceiveMs", s.lastReceiveMs},
              {"stations", stations}};
  out.update(Traffic(s.traffic));
  out["sendQueueBytes"] = s.sendQueued;
  out["receiveQueueBytes"] = s.receiveQueued;
  out["queueCapacityBytes"] = s.queueCapacity;
  // The snapshot keeps an unanswered ping as -1; here it becomes JSON null, which the page tests
  // with === null to show a dash.
  out["pingRoundTripMs"] = s.pingRoundTripMs < 0 ? Json(nullptr) : Json(s.pingRoundTripMs);
  return out;
}

}  // namespace

// An index outside 0..kCommandKinds-1 also gets "other", so any int may be passed. The same names
// label the metrics series, so changing one renames both.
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

// The key's lowest byte is the address's first byte, as StationKey packs it: 0xF4C31B0A0002 gives
// "02:00:0a:1b:c3:f4". Six two-digit fields and five colons make 17 characters, so the 18-byte
// buffer leaves room for the terminator.
std::string StationText(std::uint64_t key) {
  char text[18];
  std::snprintf(
      text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>(key & 0xFF),
      static_cast<unsigned>((key >> 8) & 0xFF), static_cast<unsigned>((key >> 16) & 0xFF),
      static_cast<unsigned>((key >> 24) & 0xFF), static_cast<unsigned>((key >> 32) & 0xFF),
      static_cast<unsigned>((key >> 40) & 0xFF));
  return text;
}

namespace {
// A lone flag with nothing else published alongside it, so relaxed loads and stores are enough; a
// reader needs only the flag's own value.
std::atomic<bool> g_showWholeAddresses{false};
}  // namespace

void ShowWholeAddresses(bool show) { g_showWholeAddresses.store(show, std::memory_order_relaxed); }
bool ShowingWholeAddresses() { return g_showWholeAddresses.load(std::memory_order_relaxed); }

// Index 0 of sessionsClosed is left out here, as in RenderMetrics, so both outputs show the same
// causes. The page adds these values up for its closed count.
std::string RenderStatusJson(const StatusSnapshot& snapshot, bool showAddresses) {
  Json closed = Json::object();
  for (int k = 1; k < static_cast<int>(CloseCause::Count); ++k) {
    closed[CloseCauseName(static_cast<CloseCause>(k))] = snapshot.sessionsClosed[k];
  }
  Json sessions = Json::array();
  for (const SessionStatus& s : snapshot.sessions) {
    sessions.push_back(SessionObject(s, showAddresses));
  }
  // Players left are the sessions still open; a room that does not drain has none left.
  const Json drain = {{"draining", snapshot.draining},
                      {"playersLeft", snapshot.draining ? snapshot.sessions.size() : 0},
                      {"elapsedMs", snapshot.drainingMs},
                      {"timeoutMs", snapshot.drainTimeoutMs}};
  const Json document = {
      {"server",
       {{"listen", snapshot.listen},
        {"uptimeMs", snapshot.uptimeMs},
        {"sessions", snapshot.sessions.size()},
        {"maxSessions", snapshot.maxSessions},
        {"sessionsAccepted", snapshot.sessionsAccepted},
        {"connectionsRefused", snapshot.connectionsRefused},
        {"connectionsDenied", snapshot.connectionsDenied},
        {"handOvers",
         {{"planned", snapshot.handOversPlanned}, {"afterCrash", snapshot.handOversAfterCrash}}},
        {"connectionsResumed", snapshot.connectionsResumed},
        {"connectionsNotResumed", snapshot.connectionsNotResumed},
        {"sessionsClosed", closed},
        {"drain", drain}}},
      {"totals", Traffic(snapshot.totals)},
      {"sessions", sessions}};
  // ASCII only, and text that is not UTF-8 replaced rather than thrown over.
  const std::string text = document.dump(-1, ' ', true, Json::error_handler_t::replace);
  // < > & appear only inside strings; as \u escapes the document is safe inside a page too.
  std::string out;
  out.reserve(text.size() + 1);
  for (const char ch : text) {
    if (ch == '<' || ch == '>' || ch == '&') {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(ch));
      out += escape;
    } else {
      out += ch;
    }
  }
  return out + '\n';
}

}  // namespace kavo
