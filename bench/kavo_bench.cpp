// kavo-bench: a load generator that talks to the relay as its clients do, and the same framed
// bytes without the relay, for comparison.
//
//   kavo-bench WORKLOAD (--server HOST:PORT | --direct | --via HOST:PORT --listen PORT) [options]
//
// WORKLOAD is rtt, stream, fanout or room; see Usage() below. Each run prints exactly one line of
// key=value pairs on standard output; failed checks are described on standard error, counted
// in errors= and make the exit code 1.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "load_frames.h"
#include "load_room.h"
#include "load_sockets.h"

namespace bench {
namespace {

// Server sends every frame through the relay server. Direct and Forwarder both build TCP pairs
// from A to each receiver: Direct uses a loopback listener of its own, and Forwarder goes through
// the given forwarder to the --listen port.
enum class Mode { Server, Direct, Forwarder };

// Command-line settings. frames, window and ackEvery start at -1, meaning not given, and
// ParseOptions replaces them with the workload's defaults; receivers is overwritten for every
// workload except fanout.
struct Options {
  std::string workload;
  Mode mode = Mode::Server;
  bool modeGiven = false;
  Endpoint target;  // server or forwarder
  Endpoint listen;  // forwarder mode: where the receiving clients listen
  bool listenGiven = false;
  // Payload bytes per frame, range-checked on parsing against
  // kMinBenchPayload..kavo::kMaxPayloadBytes.
  int payload = 64;
  int rounds = 10000;
  int warmup = 1000;
  long frames = -1;
  int window = -1;
  int ackEvery = -1;
  int receivers = 63;
  // Whole-run limit in seconds; a room run raises it so that all its phases fit.
  double timeout = 60;
  // Seconds without acknowledgement progress, once every frame has been sent, before the flow
  // sender stops waiting and the rest count as lost; no option sets it.
  double stall = 1.0;
  bool allowLoss = false;
  bool threaded = false;
  int clients = 16;
  RoomOptions room;
};

// Gives the mode= field of the result line; "?" is reached only for a value outside the three
// enumerators.
const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::Server:
      return "server";
    case Mode::Direct:
      return "direct";
    case Mode::Forwarder:
      return "forwarder";
  }
  return "?";
}

void Usage(FILE* to) {
  std::fprintf(
      to,
      "usage: kavo-bench WORKLOAD MODE [options]\n"
      "       kavo-bench free-port\n"
      "workloads:\n"
      "  rtt     A sends a 'T' frame to B's station, B answers A the same way; reports the\n"
      "          round-trip percentiles in microseconds\n"
      "  stream  A sends --frames frames to B with at most --window frames unacknowledged;\n"
      "          B acknowledges every --ack-every frames with a small frame of its own\n"
      "  fanout  A broadcasts --frames frames to --receivers clients, same window rule\n"
      "  room    --clients clients each send --rate frames per second (jittered), a share\n"
      "          broadcast, the rest unicast within groups; reports one-way latency, loss,\n"
      "          and the server's CPU and memory (--server only)\n"
      "modes:\n"
      "  --server HOST:PORT   through a KAVO server (clients announce their stations first)\n"
      "  --direct             the same framed bytes over loopback TCP pairs, no server\n"
      "  --via HOST:PORT --listen PORT\n"
      "                       A connects through a 1:1 TCP forwarder at HOST:PORT that\n"
      "                       connects on to the receivers listening on 127.0.0.1:PORT\n"
      "options:\n"
      "  --payload S      payload bytes, 16..4080 (default 64)\n"
      "  --rounds K       rtt: measured round trips (default 10000)\n"
      "  --warmup K       rtt: round trips before measuring (default 1000)\n"
      "  --threaded       rtt: each client on a thread of its own, blocking in recv\n"
      "  --frames M       stream/fanout: frames sent by A (default 100000 / 10000)\n"
      "  --window W       stream/fanout: frames in flight (default 64)\n"
      "  --ack-every K    stream/fanout: receiver acknowledges every K frames (default W/4)\n"
      "  --receivers N    fanout: receiving clients, 1..63 (default 63)\n"
      "  --clients N      room: clients, 2..64 (default 16)\n"
      "  --rate R         room: frames per second each client sends (default 30)\n"
      "  --jitter PCT     room: each gap is 1/rate +- PCT %% of it (default 50)\n"
      "  --broadcast PCT  room: share of frames sent to the broadcast address (default 10)\n"
      "  --group G        room: unicast goes to one of the other G-1 clients of a group (default "
      "4)\n"
      "  --seconds S      room: measured sending time (default 10)\n"
      "  --settle S       room: sending time before that, checked, not measured (default 1)\n"
      "  --load-threads T room: threads that serve all clients, 1..8 (default 2)\n"
      "  --server-pid PID room: the server process whose CPU and memory are reported\n"
      "  --seed K         room: seed of the per-client random choices (default 1)\n"
      "  --timeout SEC    whole-run limit (default 60)\n"
      "  --allow-loss     frames lost by the relay do not fail the run\n"
      "Only loopback addresses are accepted.\n");
}

// Accepts only a whole base-10 number within lo..hi inclusive; "12x", an empty string or an
// out-of-range value give false and leave out unchanged.
bool ParseInt(const char* text, long lo, long hi, long& out) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Arguments may come in any order and a later one overrides an earlier one, so "--server X
// --direct" runs direct. The checks after the loop fill in defaults and reject combinations that
// cannot run; every false return has printed its reason first.
bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Consumes the following argument by advancing i, so the loop does not read it again; at the
    // end of argv it prints the complaint and yields null.
    auto value = [&](const char* what) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kavo-bench: %s needs a value\n", what);
        return nullptr;
      }
      return argv[++i];
    };
    auto number = [&](const char* what, long lo, long hi, long& out) {
      const char* v = value(what);
      if (v == nullptr) return false;
      if (!ParseInt(v, lo, hi, out)) {
        std::fprintf(stderr, "kavo-bench: %s must be %ld..%ld\n", what, lo, hi);
        return false;
      }
      return true;
    };
    long n = 0;
    std::string why;
    if (a == "rtt" || a == "stream" || a == "fanout" || a == "room") {
      o.workload = a;
    } else if (a == "--server" || a == "--via") {
      const char* v = value(a.c_str());
      if (v == nullptr) return false;
      if (!ParseEndpoint(v, o.target, why)) {
        std::fprintf(stderr, "kavo-bench: %s %s: %s\n", a.c_str(), v, why.c_str());
        return false;
      }
      o.mode = a == "--server" ? Mode::Server : Mode::Forwarder;
      o.modeGiven = true;
    } else if (a == "--direct") {
      o.mode = Mode::Direct;
      o.modeGiven = true;
    } else if (a == "--listen") {
      if (!number("--listen", 1, 65535, n)) return false;
      ParseLoopback("127.0.0.1", o.listen.address);
      o.listen.port = static_cast<std::uint16_t>(n);
      o.listenGiven = true;
    } else if (a == "--payload") {
      if (!number("--payload", kMinBenchPayload, kavo::kMaxPayloadBytes, n)) return false;
      o.payload = static_cast<int>(n);
    } else if (a == "--rounds") {
      if (!number("--rounds", 1, 100000000, n)) return false;
      o.rounds = static_cast<int>(n);
    } else if (a == "--warmup") {
      if (!number("--warmup", 0, 100000000, n)) return false;
      o.warmup = static_cast<int>(n);
    } else if (a == "--frames") {
      if (!number("--frames", 1, 1000000000, n)) return false;
      o.frames = n;
    } else if (a == "--window") {
      if (!number("--window", 1, 1000000, n)) return false;
      o.window = static_cast<int>(n);
    } else if (a == "--ack-every") {
      if (!number("--ack-every", 1, 1000000, n)) return false;
      o.ackEvery = static_cast<int>(n);
    } else if (a == "--receivers") {
      // Client 0 is A, so at most kMaxClients - 1 clients can receive.
      if (!number("--receivers", 1, kMaxClients - 1, n)) return false;
      o.receivers = static_cast<int>(n);
    } else if (a == "--timeout") {
      if (!number("--timeout", 1, 3600, n)) return false;
      o.timeout = static_cast<double>(n);
    } else if (a == "--allow-loss") {
      o.allowLoss = true;
    } else if (a == "--threaded") {
      o.threaded = true;
    } else if (a == "--clients") {
      if (!number("--clients", 2, kMaxClients, n)) return false;
      o.clients = static_cast<int>(n);
    } else if (a == "--rate") {
      if (!number("--rate", 1, 1000, n)) return false;
      o.room.rate = static_cast<double>(n);
    } else if (a == "--jitter") {
      if (!number("--jitter", 0, 90, n)) return false;
      // The percentage is stored as a fraction: --jitter 50 becomes 0.5.
      o.room.jitter = static_cast<double>(n) / 100.0;
    } else if (a == "--broadcast") {
      if (!number("--broadcast", 0, 100, n)) return false;
      o.room.broadcastPercent = static_cast<int>(n);
    } else if (a == "--group") {
      if (!number("--group", 2, kMaxClients, n)) return false;
      o.room.groupSize = static_cast<int>(n);
    } else if (a == "--seconds") {
      if (!number("--seconds", 1, 3600, n)) return false;
      o.room.seconds = static_cast<double>(n);
    } else if (a == "--settle") {
      if (!number("--settle", 0, 60, n)) return false;
      o.room.warmupSeconds = static_cast<double>(n);
    } else if (a == "--load-threads") {
      if (!number("--load-threads", 1, 8, n)) return false;
      o.room.threads = static_cast<int>(n);
    } else if (a == "--server-pid") {
      if (!number("--server-pid", 1, 1 << 30, n)) return false;
      o.room.serverPid = static_cast<int>(n);
    } else if (a == "--seed") {
      if (!number("--seed", 0, 1000000, n)) return false;
      o.room.seed = static_cast<unsigned>(n);
    } else if (a == "-h" || a == "--help") {
      Usage(stdout);
      std::exit(0);
    } else {
      std::fprintf(stderr, "kavo-bench: unknown argument %s\n", a.c_str());
      return false;
    }
  }
  // A workload and a mode are both required; when either is missing the usage text goes to
  // standard error.
  if (o.workload.empty() || !o.modeGiven) {
    Usage(stderr);
    return false;
  }
  if (o.mode == Mode::Forwarder && !o.listenGiven) {
    std::fprintf(stderr, "kavo-bench: --via needs --listen PORT (where the forwarder connects)\n");
    return false;
  }
  if (o.workload == "room") {
    if (o.mode != Mode::Server) {
      std::fprintf(stderr, "kavo-bench: room runs through a server only (--server HOST:PORT)\n");
      return false;
    }
    // A room payload carries a time stamp after the fixed head, so it must hold both.
    if (o.payload < kMinBenchPayload + kStampBytes) {
      std::fprintf(stderr, "kavo-bench: room needs --payload of at least %d\n",
                   kMinBenchPayload + kStampBytes);
      return false;
    }
    o.room.payload = o.payload;
    // The room's clients are A plus the receivers, so setting receivers this way makes the set-up
    // connect --clients clients and the clients= field report them.
    o.receivers = o.clients - 1;
    // Room for the set-up, the measured time and the wait for the last frames.
    const double needed = o.room.warmupSeconds + o.room.seconds + o.room.drainSeconds + 30;
    // For example, --settle 1 --seconds 10 gives a limit of at least 41 s plus the drain time; a
    // larger --timeout is kept as given.
    if (o.timeout < needed) o.timeout = needed;
  } else if (o.workload != "fanout") {
    // rtt and stream always use exactly one receiver, B, whatever --receivers says.
    o.receivers = 1;
  }
  if (o.frames < 0) o.frames = o.workload == "fanout" ? 10000 : 100000;
  if (o.window < 0) o.window = 64;
  // The default acknowledgement step is a quarter of the window and never below 1: a window of 64
  // gives 16, a window of 3 gives 1.
  if (o.ackEvery < 0) o.ackEvery = std::max(1, o.window / 4);
  // This check applies to every workload, rtt included, even though only the flows use these
  // values.
  if (o.ackEvery > o.window) {
    std::fprintf(stderr, "kavo-bench: --ack-every must not exceed --window\n");
    return false;
  }
  return true;
}

// Who talks to whom. Client 0 is A; clients 1..N receive. In server mode every client has one
// connection to the server; otherwise A has one connection to each receiver.
struct Setup {
  Mode mode = Mode::Server;
  int receivers = 1;
  std::vector<std::unique_ptr<Conn>> a;
  std::vector<std::unique_ptr<Conn>> b;  // b[r - 1] belongs to receiver r
  // sourceByteOf[k] is the header source byte that frames from client k carry when they arrive;
  // the set-up fills it for clients 0..receivers only.
  int sourceByteOf[kMaxClients];
  // The command letter a receiving client sees; Main sets 't' in server mode and 'T' otherwise.
  char relayed = 'T';
  // In server mode A has a single connection shared by all receivers; in the pair modes receiver r
  // is reached through a[r - 1].
  Conn& AFor(int receiver) {
    return a.size() == 1 ? *a[0] : *a[static_cast<std::size_t>(receiver - 1)];
  }
  Conn& B(int receiver) { return *b[static_cast<std::size_t>(receiver - 1)]; }
  // Totals over all connections, reported as frames_checked= and pings= in the result line.
  std::uint64_t FramesChecked() const {
    std::uint64_t n = 0;
    for (const auto& c : a) n += c->framesChecked();
    for (const auto& c : b) n += c->framesChecked();
    return n;
  }
  std::uint64_t Pings() const {
    std::uint64_t n = 0;
    for (const auto& c : a) n += c->pingsSeen();
    for (const auto& c : b) n += c->pingsSeen();
    return n;
  }
};

// Server mode: every client proves its session is open with a ping, then announces its own
// station with one broadcast 'T'; from the copies the others receive, each client learns the
// source byte (session id) the server gives every other client.
bool SetUpServer(Setup& s, const Options& o, double deadline) {
  const int clients = s.receivers + 1;
  std::vector<Conn*> all;
  for (int k = 0; k < clients; ++k) {
    const int fd = ConnectTo(o.target, deadline);
    if (fd < 0) return false;
    auto conn = std::make_unique<Conn>(fd, "client " + std::to_string(k));
    all.push_back(conn.get());
    if (k == 0) {
      s.a.push_back(std::move(conn));
    } else {
      s.b.push_back(std::move(conn));
    }
  }
  // The set-up frames use the shortest bench payload: destination, source and counter 0.
  std::uint8_t payload[kMinBenchPayload];
  // Each client's ping is sent and flushed in turn; no answer is awaited until every ping is out.
  for (int k = 0; k < clients; ++k) {
    FillPayload(payload, kMinBenchPayload, StationMac(k), k, 0);
    all[static_cast<std::size_t>(k)]->QueueFrame('P', static_cast<std::uint8_t>(k), payload,
                                                 kMinBenchPayload);
    if (!all[static_cast<std::size_t>(k)]->FlushAll(deadline)) return false;
  }
  for (int k = 0; k < clients; ++k) {
    Conn& c = *all[static_cast<std::size_t>(k)];
    Frame f;
    if (!c.WaitFrame(f, deadline)) return false;
    FillPayload(payload, kMinBenchPayload, StationMac(k), k, 0);
    // The ping must come back as 'p', with the same source byte, size and bytes it was sent with.
    if (f.header.command != 'p' || f.header.source != k || f.payloadBytes != kMinBenchPayload ||
        std::memcmp(f.payload, payload, kMinBenchPayload) != 0) {
      ReportError(c.name(), "the answer to its ping was not its own ping as 'p'");
      return false;
    }
  }
  // All announcements are queued before any is flushed, so no client waits on another client's
  // send.
  for (int k = 0; k < clients; ++k) {
    FillPayload(payload, kMinBenchPayload, kBroadcastMac, k, 0);
    all[static_cast<std::size_t>(k)]->QueueFrame('T', static_cast<std::uint8_t>(k), payload,
                                                 kMinBenchPayload);
  }
  for (Conn* c : all) {
    if (!c->FlushAll(deadline)) return false;
  }
  // id[k] is the source byte seen on client k's announcement, or -1 until a copy arrives.
  std::vector<int> id(static_cast<std::size_t>(clients), -1);
  bool ok = true;
  for (int k = 0; k < clients; ++k) {
    Conn& c = *all[static_cast<std::size_t>(k)];
    std::vector<bool> seen(static_cast<std::size_t>(clients), false);
    Expect e;
    e.command = 't';
    e.destination = &kBroadcastMac;
    e.size = kMinBenchPayload;
    e.self = k;
    // Each client must see exactly one announcement from each of the other clients - 1 clients;
    // its own must not come back.
    for (int n = 0; n < clients - 1; ++n) {
      Frame f;
      if (!c.WaitFrame(f, deadline)) return false;
      int from = -1;
      // CheckTunnel has already reported its own mismatches (returning -1). The extra report below
      // covers only a counter-0 frame from a client out of range or already seen.
      const long long counter = CheckTunnel(c, f, e, &from);
      if (counter != 0 || from >= clients || seen[static_cast<std::size_t>(from)]) {
        if (counter == 0) ReportError(c.name(), "unexpected announcement");
        ok = false;
        continue;
      }
      seen[static_cast<std::size_t>(from)] = true;
      int& known = id[static_cast<std::size_t>(from)];
      // The first observer fixes the sender's source byte and every later observer must agree. For
      // example, if client 0 sees client 2's announcement with source byte 7, client 1 must see 7
      // as well.
      if (known < 0) known = f.header.source;
      if (known != f.header.source) {
        ReportError(c.name(), "client " + std::to_string(from) + " seen with two source bytes");
        ok = false;
      }
    }
  }
  // Source bytes must be distinct and below kMaxClients; a client whose announcement nobody saw
  // still has -1 and fails here.
  std::vector<bool> taken(256, false);
  for (int k = 0; k < clients; ++k) {
    const int v = id[static_cast<std::size_t>(k)];
    if (v < 0 || v >= kMaxClients || taken[static_cast<std::size_t>(v)]) {
      ReportError("set-up", "client " + std::to_string(k) + " has no session id of its own");
      ok = false;
      continue;
    }
    taken[static_cast<std::size_t>(v)] = true;
    s.sourceByteOf[k] = v;
  }
  return ok;
}

// Builds one TCP pair per receiver. A connects first, then the listener accepts the other end,
// which becomes receiver r; accepting right after each connect pairs the r-th accept with the r-th
// connect.
bool SetUpPairs(Setup& s, const Options& o, double deadline) {
  Endpoint at = o.listen;
  // Direct mode listens on loopback port 0, leaving the choice of port to the system. Forwarder
  // mode listens where --listen says and connects to the forwarder instead.
  if (s.mode == Mode::Direct) {
    ParseLoopback("127.0.0.1", at.address);
    at.port = 0;
  }
  const int listener = ListenOn(at);
  if (listener < 0) return false;
  Endpoint to = s.mode == Mode::Direct ? at : o.target;
  bool ok = true;
  for (int r = 1; r <= s.receivers && ok; ++r) {
    const int fa = ConnectTo(to, deadline);
    const int fb = fa < 0 ? -1 : AcceptOne(listener, deadline);
    if (fa < 0 || fb < 0) {
      // Only A's socket needs closing here, because a failed accept leaves no socket.
      if (fa >= 0) ::close(fa);
      ok = false;
      break;
    }
    s.a.push_back(std::make_unique<Conn>(fa, "client 0 (to " + std::to_string(r) + ")"));
    s.b.push_back(std::make_unique<Conn>(fb, "client " + std::to_string(r)));
  }
  ::close(listener);
  // No server renumbers these frames, so each client's source byte is its own index.
  for (int k = 0; k <= s.receivers; ++k) s.sourceByteOf[k] = k;
  return ok;
}

// fields is the workload's key=value text for the result line; lost counts frames never delivered
// and fails the run unless --allow-loss is given.
struct Result {
  bool ok = false;
  std::string fields;
  std::uint64_t lost = 0;
};

// Formats one number into at most 63 characters.
std::string Fmt(const char* format, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, v);
  return buffer;
}

// Interpolates linearly between the two nearest ranks of a sorted sample. With 10, 20, 30, 40, 50
// and p = 90 the rank is 0.9 × 4 = 3.6, giving 40 + 0.6 × 10 = 46; an empty sample gives 0.
double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(rank));
  const std::size_t hi = std::min(sorted.size() - 1, lo + 1);
  const double t = rank - static_cast<double>(lo);
  return sorted[lo] + (sorted[hi] - sorted[lo]) * t;
}

// Sums before sorting, for the mean, then sorts in place for the percentiles. samples is never
// empty here: a successful run records every measured round, and there is at least one.
std::string RttFields(const Options& o, std::vector<double>& samples) {
  double sum = 0;
  for (double v : samples) sum += v;
  std::sort(samples.begin(), samples.end());
  return "rounds=" + std::to_string(o.rounds) + " warmup=" + std::to_string(o.warmup) +
         " threaded=" + std::to_string(o.threaded ? 1 : 0) +
         " p50_us=" + Fmt("%.1f", Percentile(samples, 50)) +
         " p90_us=" + Fmt("%.1f", Percentile(samples, 90)) +
         " p99_us=" + Fmt("%.1f", Percentile(samples, 99)) +
         " max_us=" + Fmt("%.1f", samples.back()) +
         " mean_us=" + Fmt("%.1f", sum / static_cast<double>(samples.size()));
}

// One frame goes A -> B and B answers A; the time is taken around the pair. Either one thread
// drives both clients, or (--threaded) B answers from a thread of its own and each client
// waits blocked in recv, as two separate programs would.
Result RunRtt(Setup& s, const Options& o, double deadline) {
  Conn& a = s.AFor(1);
  Conn& b = s.B(1);
  const Mac macA = StationMac(0);
  const Mac macB = StationMac(1);
  std::vector<std::uint8_t> payload(static_cast<std::size_t>(o.payload));
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(o.rounds));
  // What B must receive: A's frame addressed to B's station, from client 0, carrying the round's
  // counter, with the source byte checked against the table.
  Expect toB;
  toB.command = s.relayed;
  toB.destination = &macB;
  toB.size = o.payload;
  toB.fromClient = 0;
  toB.self = 1;
  toB.sourceByteOf = s.sourceByteOf;
  // A's expectation is B's with the roles swapped.
  Expect toA = toB;
  toA.destination = &macA;
  toA.fromClient = 1;
  toA.self = 0;
  // Counters run from 1 to warmup + rounds; the first warmup rounds are run and checked but not
  // timed.
  const long total = static_cast<long>(o.warmup) + o.rounds;
  Result result;

  // B's side of round trip i: take A's frame, answer it. False once anything failed.
  std::vector<std::uint8_t> answer(static_cast<std::size_t>(o.payload));
  auto answerOne = [&](long i) {
    const std::uint32_t counter = static_cast<std::uint32_t>(i);
    Frame f;
    if (!b.WaitFrame(f, deadline)) return false;
    // B's frame must carry exactly this round's counter, so a lost, repeated or reordered frame
    // fails the run.
    if (CheckTunnel(b, f, toB) != static_cast<long long>(counter)) {
      ReportError(b.name(), "round trip " + std::to_string(i) + " got another frame");
      return false;
    }
    // The answer goes to A's station from client 1 with the same counter, so A can match it to its
    // round.
    FillPayload(answer.data(), o.payload, macA, 1, counter);
    b.QueueFrame('T', 1, answer.data(), o.payload);
    return b.FlushAll(deadline);
  };
  std::thread answerer;
  if (o.threaded) {
    // In blocking mode each recv waits at most 0.2 s before Receive reports nothing, so a blocked
    // thread still checks the deadline that often.
    a.SetBlocking(0.2);
    b.SetBlocking(0.2);
    // The answerer handles rounds 1..total in the same order that A sends them.
    answerer = std::thread([&]() {
      for (long i = 1; i <= total; ++i) {
        if (answerOne(i)) continue;
        // A waits in recv for an answer that will not come: end its wait now.
        ::shutdown(a.fd(), SHUT_RDWR);
        return;
      }
    });
  }
  bool ok = true;
  for (long i = 1; i <= total && ok; ++i) {
    const std::uint32_t counter = static_cast<std::uint32_t>(i);
    // The timed span covers filling and sending A's frame and, without --threaded, B's handling on
    // this same thread.
    const double t0 = Now();
    FillPayload(payload.data(), o.payload, macB, 0, counter);
    a.QueueFrame('T', 0, payload.data(), o.payload);
    // Without --threaded this thread plays B between A's send and A's wait.
    ok = a.FlushAll(deadline) && (o.threaded || answerOne(i));
    Frame f;
    if (ok) ok = a.WaitFrame(f, deadline);
    if (ok && CheckTunnel(a, f, toA) != static_cast<long long>(counter)) {
      ReportError(a.name(), "round trip " + std::to_string(i) + " got another answer");
      ok = false;
    }
    const double t1 = Now();
    // Stored in microseconds: 0.000035 s becomes 35.
    if (ok && i > o.warmup) samples.push_back((t1 - t0) * 1e6);
  }
  if (answerer.joinable()) {
    // A stopped early, so the answerer may be waiting for a frame that will never come; shutting
    // B's socket ends that wait and lets the join return.
    if (!ok) ::shutdown(b.fd(), SHUT_RDWR);
    answerer.join();
  }
  if (!ok) return result;
  result.ok = true;
  result.fields = RttFields(o, samples);
  return result;
}

// A sends M frames (to B's station, or to the broadcast address) with at most W of them not
// yet acknowledged by every receiver; each receiver acknowledges every K frames with a small
// 'T' frame of its own to A's station that carries the highest counter it has received.
Result RunFlow(Setup& s, const Options& o, double deadline, bool broadcast) {
  const int n = s.receivers;
  // Counters run from 1 to total; in the acked and last tables 0 means nothing yet.
  const std::uint32_t total = static_cast<std::uint32_t>(o.frames);
  const Mac macA = StationMac(0);
  const Mac dataDestination = broadcast ? kBroadcastMac : StationMac(1);
  // senderDone and ready are shared across the two threads and are atomic. delivered,
  // lastDataTime, startTime and sentFrames are each written by one thread and read only after the
  // join.
  std::atomic<bool> senderDone{false};
  // ready works as a start barrier: each side increments it and spins until both have, so
  // startTime is taken with the receiver already running.
  std::atomic<int> ready{0};
  double startTime = 0;
  double lastDataTime = 0;
  std::uint64_t delivered = 0;
  std::uint32_t sentFrames = 0;

  auto sender = [&]() {
    // acked[r] is the highest counter receiver r has acknowledged; index 0 is unused.
    std::vector<std::uint32_t> acked(static_cast<std::size_t>(n + 1), 0);
    std::vector<std::uint8_t> payload(static_cast<std::size_t>(o.payload));
    std::vector<pollfd> fds(s.a.size());
    const std::size_t frameBytes = static_cast<std::size_t>(o.payload) + kavo::kMinFrameBytes;
    // Frames are queued in batches of about 64 KiB: 1000-byte frames give batches of 65, and
    // frames over 64 KiB batches of 1.
    const std::uint32_t batch =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, 65536 / frameBytes));
    Expect ack;
    ack.command = s.relayed;
    ack.destination = &macA;
    ack.size = kAckPayload;
    ack.self = 0;
    ack.sourceByteOf = s.sourceByteOf;
    std::uint32_t sent = 0;
    double lastProgress = Now();
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    startTime = Now();
    for (;;) {
      // The window is measured against the slowest receiver, since minAck is the lowest
      // acknowledged counter of all of them.
      std::uint32_t minAck = total;
      for (int r = 1; r <= n; ++r) minAck = std::min(minAck, acked[static_cast<std::size_t>(r)]);
      if (minAck >= total) break;
      const double now = Now();
      if (now > deadline) {
        ReportError("client 0", "time-out with " + std::to_string(minAck) + " of " +
                                    std::to_string(total) + " frames acknowledged");
        break;
      }
      // Every frame is out and no acknowledgement has advanced for o.stall seconds, so the missing
      // frames are taken as lost and the sender stops.
      if (sent == total && now - lastProgress > o.stall) break;  // the rest was lost
      // For example, 100 sent with the slowest acknowledgement at 40 gives 60 in flight; with a
      // window of 64 only 4 more may be queued.
      const std::uint32_t inFlight = sent - minAck;
      bool roomLeft = false;
      if (sent < total && inFlight < static_cast<std::uint32_t>(o.window)) {
        bool backlog = false;
        // Nothing more is queued while any connection holds over 256 KiB unsent, so a slow reader
        // does not let the output buffers grow further.
        for (const auto& c : s.a) backlog = backlog || c->PendingBytes() > (1u << 18);
        if (!backlog) {
          const std::uint32_t count =
              std::min({static_cast<std::uint32_t>(o.window) - inFlight, total - sent, batch});
          for (std::uint32_t j = 1; j <= count; ++j) {
            FillPayload(payload.data(), o.payload, dataDestination, 0, sent + j);
            // In the pair modes each frame is written to every receiver's connection; in server
            // mode a has one connection and the server does any fan-out.
            for (auto& c : s.a) c->QueueFrame('T', 0, payload.data(), o.payload);
          }
          sent += count;
          // Flush sends what the socket accepts now; the rest waits for POLLOUT below.
          for (auto& c : s.a) c->Flush();
        }
        // While window room is left the poll below does not wait, so sending continues at once.
        roomLeft = sent < total && sent - minAck < static_cast<std::uint32_t>(o.window);
      }
      for (std::size_t i = 0; i < s.a.size(); ++i) {
        fds[i] = pollfd{s.a[i]->fd(),
                        static_cast<short>(POLLIN | (s.a[i]->PendingBytes() ? POLLOUT : 0)), 0};
      }
      // The poll waits 0 ms while more can be sent and 20 ms otherwise; when nothing is ready the
      // loop starts over.
      if (::poll(fds.data(), fds.size(), roomLeft ? 0 : 20) <= 0) continue;
      for (std::size_t i = 0; i < s.a.size(); ++i) {
        Conn& c = *s.a[i];
        if (fds[i].revents & POLLOUT) c.Flush();
        if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
        if (c.Receive() < 0) {
          ReportError(c.name(), "connection lost");
          senderDone = true;
          sentFrames = sent;
          return;
        }
        Frame f;
        while (c.NextFrame(f)) {
          Expect e = ack;
          // In the pair modes connection i leads only to receiver i + 1, so an acknowledgement
          // arriving there must come from that client.
          if (s.a.size() > 1) e.fromClient = static_cast<int>(i) + 1;
          int from = -1;
          const long long counter = CheckTunnel(c, f, e, &from);
          if (counter < 0) continue;
          std::uint32_t& mine = acked[static_cast<std::size_t>(from)];
          // An acknowledgement must not go backwards or exceed what was sent; from > n would name
          // a client that is not a receiver.
          if (from > n || counter < mine || counter > sent) {
            ReportError(c.name(), "acknowledgement " + std::to_string(counter) + " out of order");
            continue;
          }
          // Only a rise counts as progress for the stall check.
          if (counter > mine) lastProgress = Now();
          mine = static_cast<std::uint32_t>(counter);
        }
      }
    }
    sentFrames = sent;
    senderDone = true;
  };

  auto receiver = [&]() {
    // last[r] is the highest counter receiver r has taken in order; ackSent[r] is the counter it
    // last acknowledged.
    std::vector<std::uint32_t> last(static_cast<std::size_t>(n + 1), 0);
    std::vector<std::uint32_t> ackSent(static_cast<std::size_t>(n + 1), 0);
    std::vector<pollfd> fds(static_cast<std::size_t>(n));
    std::vector<std::uint8_t> ackPayload(kAckPayload);
    int complete = 0;
    double doneSeen = 0;
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    while (complete < n) {
      const double now = Now();
      if (now > deadline) break;
      // After the sender has ended, the receiver keeps polling for 0.2 s more, for frames and
      // acknowledgements still on their way, then stops.
      if (senderDone.load()) {
        if (doneSeen == 0) doneSeen = now;
        if (now - doneSeen > 0.2) break;
      }
      for (int r = 1; r <= n; ++r) {
        Conn& c = s.B(r);
        fds[static_cast<std::size_t>(r - 1)] =
            pollfd{c.fd(), static_cast<short>(POLLIN | (c.PendingBytes() ? POLLOUT : 0)), 0};
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      for (int r = 1; r <= n; ++r) {
        const pollfd& p = fds[static_cast<std::size_t>(r - 1)];
        Conn& c = s.B(r);
        if (p.revents & POLLOUT) c.Flush();
        if (!(p.revents & (POLLIN | POLLERR | POLLHUP))) continue;
        if (c.Receive() < 0) {
          ReportError(c.name(), "connection lost");
          return;
        }
        // One receipt time is taken per read, before parsing; the last read that brought new data
        // sets lastDataTime.
        const double got = Now();
        Expect e;
        e.command = s.relayed;
        e.destination = &dataDestination;
        e.size = o.payload;
        e.fromClient = 0;
        e.self = r;
        e.sourceByteOf = s.sourceByteOf;
        std::uint32_t& mine = last[static_cast<std::size_t>(r)];
        const std::uint32_t before = mine;
        Frame f;
        while (c.NextFrame(f)) {
          const long long counter = CheckTunnel(c, f, e);
          if (counter < 0) continue;
          // Counters must rise. A gap means loss and simply lowers delivered, but a repeat or a
          // step back is reported as an error.
          if (counter <= mine || counter > total) {
            ReportError(c.name(),
                        "frame " + std::to_string(counter) + " after " + std::to_string(mine));
            continue;
          }
          mine = static_cast<std::uint32_t>(counter);
          ++delivered;
        }
        // A read that brought no new in-order frame sends no acknowledgement.
        if (mine == before) continue;
        lastDataTime = got;
        // A receiver counts as complete once it holds frame total.
        if (mine == total) ++complete;
        std::uint32_t& acknowledged = ackSent[static_cast<std::size_t>(r)];
        // Acknowledges after ackEvery new frames, or at the last frame. With ackEvery 16, counters
        // 1..16 bring an acknowledgement of 16, and one read holding 17..40 brings a single
        // acknowledgement of 40.
        if (mine - acknowledged >= static_cast<std::uint32_t>(o.ackEvery) || mine == total) {
          FillPayload(ackPayload.data(), kAckPayload, macA, r, mine);
          // The acknowledgement is a kAckPayload-byte 'T' frame to A's station, from client r with
          // source byte r, carrying the highest counter received.
          c.QueueFrame('T', static_cast<std::uint8_t>(r), ackPayload.data(), kAckPayload);
          c.Flush();
          acknowledged = mine;
        }
      }
    }
    // Acknowledgements still queued go out before the connections close.
    for (int r = 1; r <= n; ++r) s.B(r).FlushAll(std::min(deadline, Now() + 1.0));
  };

  // The receiver runs on its own thread while this thread sends; the join makes its counts visible
  // here.
  std::thread rx(receiver);
  sender();
  rx.join();

  Result result;
  const std::uint64_t expected = static_cast<std::uint64_t>(total) * static_cast<std::uint64_t>(n);
  // Expected deliveries are total × n: for example, 10000 frames to 63 receivers makes 630000.
  result.lost = expected - delivered;
  // Elapsed time runs from the start barrier to the last read that brought data, floored at 1 ns
  // so the rates never divide by zero.
  const double elapsed = std::max(1e-9, lastDataTime - startTime);
  const double bytes = static_cast<double>(delivered) * o.payload;
  // The flow itself succeeds only if every frame was sent; Main judges loss from lost.
  result.ok = sentFrames == total;
  result.fields =
      (broadcast ? "receivers=" + std::to_string(n) + " " : std::string()) +
      "frames=" + std::to_string(total) + " window=" + std::to_string(o.window) +
      " ack_every=" + std::to_string(o.ackEvery) + " delivered=" + std::to_string(delivered) +
      " lost=" + std::to_string(result.lost) + " mb_s=" + Fmt("%.2f", bytes / elapsed / 1e6) +
      " frames_s=" + Fmt("%.0f", static_cast<double>(delivered) / elapsed) +
      " elapsed_s=" + Fmt("%.3f", elapsed);
  return result;
}

// "free-port" prints a port from FreePort and exits. Otherwise Main parses the options, sets up
// the clients, runs the workload and prints one result line. It exits with 0 on success, 1 for a
// failed run or a failed free-port, and 2 for bad arguments.
int Main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "free-port") == 0) {
    const std::uint16_t port = FreePort();
    if (port == 0) return 1;
    std::printf("%u\n", port);
    return 0;
  }
  Options o;
  if (!ParseOptions(argc, argv, o)) return 2;
  const double start = Now();
  const double deadline = start + o.timeout;

  Setup s;
  s.mode = o.mode;
  s.receivers = o.receivers;
  // Through the server, 'T' frames arrive as 't'; in the pair modes the bytes arrive exactly as
  // sent.
  s.relayed = o.mode == Mode::Server ? 't' : 'T';
  const bool setUp =
      o.mode == Mode::Server ? SetUpServer(s, o, deadline) : SetUpPairs(s, o, deadline);
  Result r;
  if (setUp) {
    if (o.workload == "rtt") {
      r = RunRtt(s, o, deadline);
    } else if (o.workload == "room") {
      // Clients are listed as A first, then the receivers, so a client's list index equals its
      // client number, as sourceByteOf expects.
      std::vector<Conn*> clients;
      for (auto& c : s.a) clients.push_back(c.get());
      for (auto& c : s.b) clients.push_back(c.get());
      const RoomResult room = RunRoom(clients, s.sourceByteOf, s.relayed, o.room, deadline);
      r.ok = room.ok;
      r.lost = room.lost;
      r.fields = room.fields;
    } else {
      r = RunFlow(s, o, deadline, o.workload == "fanout");
    }
  } else {
    ReportError("set-up", "the clients could not be connected and announced");
  }
  const std::uint64_t errors = ErrorCount();
  // Loss fails the run unless --allow-loss was given.
  const bool lossFails = r.lost > 0 && !o.allowLoss;
  // The line is printed even when set-up failed, with incomplete=1 in place of the workload's
  // fields.
  std::printf(
      "mode=%s workload=%s payload=%d clients=%d %s frames_checked=%llu pings=%llu "
      "errors=%llu result=%s\n",
      ModeName(o.mode), o.workload.c_str(), o.payload, o.receivers + 1,
      r.fields.empty() ? "incomplete=1" : r.fields.c_str(),
      static_cast<unsigned long long>(s.FramesChecked()),
      static_cast<unsigned long long>(s.Pings()), static_cast<unsigned long long>(errors),
      (r.ok && errors == 0 && !lossFails) ? "ok" : "fail");
  std::fflush(stdout);
  return (r.ok && errors == 0 && !lossFails) ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
