// The status service: a small HTTP server on its own socket and thread that shows who is
// online and how the relay is doing, as a page, as JSON and as Prometheus metrics. It is off
// unless the settings file has a [Status] section with a Port; it only reads the relay's
// counters and never holds up a relaying thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/limits.h"
#include "session/session.h"

namespace kavo {

// ---- Settings -------------------------------------------------------------------------------
struct StatusSettings {
  bool enabled = false;  // a Port other than 0
  std::string server = "127.0.0.1";
  std::uint16_t port = 0;      // host byte order
  bool showAddresses = false;  // otherwise the last octet of clients' addresses is masked
};

// ---- Snapshot -------------------------------------------------------------------------------
struct TrafficFigures {
  std::uint64_t framesReceived = 0;
  std::uint64_t payloadReceived = 0;
  std::uint64_t framesByCommand[kCommandKinds] = {};
  std::uint64_t framesSent = 0;
  std::uint64_t payloadSent = 0;
  std::uint64_t queueFull = 0;
  std::uint64_t overLong = 0;
  std::uint64_t sequenceBreaks = 0;
  std::uint64_t pingsSent = 0;
  std::uint64_t heldBackMs = 0;  // reading held back for MaxBytesPerSecond
};

struct SessionStatus {
  int session = 0;
  std::uint32_t address = 0;  // network byte order
  std::uint16_t port = 0;     // host byte order
  std::int64_t connectedMs = 0;
  std::int64_t lastReceiveMs = 0;       // since the last receive
  std::vector<std::uint64_t> stations;  // as StationKey keeps them
  TrafficFigures traffic;
  int sendQueued = 0;
  int receiveQueued = 0;
  int queueCapacity = 0;
  int pingRoundTripMs = -1;  // -1: no keepalive answered yet
};

struct StatusSnapshot {
  std::string listen;               // the relay's listen address and port
  bool draining = false;            // no newcomers: the room ends when its players have left
  std::int64_t drainingMs = 0;      // since the drain began
  std::int64_t drainTimeoutMs = 0;  // when it ends at the latest, from its start
  std::int64_t uptimeMs = 0;
  int maxSessions = kMaxSessions;
  std::uint64_t sessionsAccepted = 0;
  std::uint64_t connectionsRefused = 0;  // closed at once by MaxSessionsPerAddress
  std::uint64_t connectionsDenied = 0;   // closed at once by the access lists
  // Over every process that kept the room (a service manager's restarts, upgrades, crashes).
  std::uint64_t handOversPlanned = 0;
  std::uint64_t handOversAfterCrash = 0;
  std::uint64_t connectionsResumed = 0;
  std::uint64_t connectionsNotResumed = 0;
  std::uint64_t sessionsClosed[static_cast<int>(CloseCause::Count)] = {};
  TrafficFigures totals;                // ended sessions and the open ones together
  std::vector<SessionStatus> sessions;  // in session order
};

// Reads the counters and ring fills of the relay now. Ring fills are read under each ring's
// own lock, held only for the reading.
StatusSnapshot TakeStatusSnapshot(const std::string& listen, std::int64_t uptimeMs);

// ---- Rendering ------------------------------------------------------------------------------
// Names used in JSON and in metric labels (the close causes' are CloseCauseName's).
const char* CommandKindName(int kind);
// "203.0.113.x" when masked, else "203.0.113.7:50123".
std::string ClientAddressText(std::uint32_t address, std::uint16_t port, bool showAddresses);
// "02:00:0a:1b:c3:f4".
std::string StationText(std::uint64_t key);
// status.json, one ASCII line: the server's figures, the totals and one object per session.
std::string RenderStatusJson(const StatusSnapshot& snapshot, bool showAddresses);
// Whether status.json shows clients' whole addresses: [Status] ShowAddresses, taken in at
// start and whenever the settings are re-read. Any thread.
void ShowWholeAddresses(bool show);
bool ShowingWholeAddresses();
// Prometheus text exposition format 0.0.4.
std::string RenderMetrics(const StatusSnapshot& snapshot);
// The self-contained page served at "/".
const char* StatusPageHtml();

// ---- Probes -------------------------------------------------------------------------------
// The answers of /healthz and /readyz, from the relay's own state at `now` (a TickCount).
// /healthz: 200 while the accept loop and every open session's workers make progress (the same
// look as the service manager's watchdog), 503 naming the stuck thread. /readyz: 200 while
// that holds and a slot is free, else 503; what a load balancer or an allocator asks before it
// sends a player here.
struct ProbeAnswer {
  int status = 200;
  std::string body;
};
// A draining room is not ready, whatever its slots: it takes no newcomer.
ProbeAnswer AnswerHealth(std::uint32_t now);
ProbeAnswer AnswerReady(std::uint32_t now);
// The relay does not listen where its settings ask (a listener that moved and could not be
// opened while players were kept): `text` says what, and both probes answer 503 while
// `listening` is false (no newcomer can join). An empty text: all is well again. Any thread.
void NoteListenerTrouble(const std::string& text, bool listening);
// /servingz: as /healthz, and 503 while the room drains; a full room still serves. What a
// load balancer in front of a single room asks, so that newcomers to a full room wait for a
// slot as they would on a machine of its own, but none is sent to a room that drains.
ProbeAnswer AnswerServing(std::uint32_t now);
// Slots that hold a connection: Open, Failed or Closing. The slot the accept loop has prepared
// and waits in (Ready) is free for a newcomer, so it does not count.
int SlotsTaken();

// ---- Drain ----------------------------------------------------------------------------------
// The room drains from now on, for at most `timeoutMs`: /readyz says so, and the snapshot
// carries it. Any thread; once.
void NoteDrainStarted(std::int64_t timeoutMs);
bool Draining();
// Milliseconds since the drain began (0 when there is none).
std::int64_t DrainingMs();
std::int64_t DrainTimeoutMs();

// ---- HTTP -----------------------------------------------------------------------------------
constexpr int kMaxStatusConnections = 8;
constexpr int kMaxRequestHeadBytes = 8192;
constexpr int kStatusClientTimeoutMs = 5000;

enum class StatusRoute { None, Page, Json, Metrics, Health, Ready, Serving };
struct StatusRequest {
  int status = 400;  // 200 when it names a route; otherwise the error status to answer
  bool head = false;
  StatusRoute route = StatusRoute::None;
};
// Index just past the blank line that ends a request head in `data`, or 0 when it has not
// arrived yet.
std::size_t FindRequestHeadEnd(std::string_view data);
// The request line and header lines of one request head (up to and including its blank line).
StatusRequest ParseStatusRequest(std::string_view head);
// A whole response with Connection: close; HEAD gets the head alone.
std::string BuildHttpResponse(int status, const char* contentType, const std::string& body,
                              bool headOnly);

// Opens the status listener and starts its thread when `settings` ask for it; prints one line
// and returns false when the listener cannot be opened (the relay runs on without it).
// `listenAddress` and `listenPort` are the relay's own, shown on the page. Main thread, once.
// `handed` is a listener kept from a process before (kInvalidSocket: none), used instead of a
// new one.
bool StartStatusService(const StatusSettings& settings, const char* listenAddress,
                        std::uint16_t listenPort,
                        platform::SocketHandle handed = platform::kInvalidSocket);
// The status service's listener, or kInvalidSocket when it does not run.
platform::SocketHandle StatusServiceListener();

}  // namespace kavo
