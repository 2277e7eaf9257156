// kavo-room-client: a room of clients that play until told to stop and check strictly that the
// relay lost, repeated, reordered and damaged nothing, for tests that restart a running room.
//
//   kavo-room-client --server HOST:PORT [--clients N] [--rate R] [--seconds S] [--stop-file F]
//
// Every client sends numbered 'T' frames at about R a second: a share to the broadcast address,
// the rest to one of the stations it has learned from the source address of the frames it got.
// Every receiver checks the server's numbering of its connection, and every frame from every
// sender once, in order and whole. At the end it prints one line of JSON: the totals and each
// client's counts, how its connection ended if it did, and its longest wait for a frame.
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "load_frames.h"
#include "load_sockets.h"

namespace bench {
namespace {

volatile std::sig_atomic_t stopSignal = 0;
void OnStopSignal(int) { stopSignal = 1; }

struct Options {
  Endpoint server;
  bool serverGiven = false;
  int clients = 16;
  double rate = 30;
  int broadcastPercent = 10;
  int payload = 64;
  double seconds = 0;  // 0: until a signal or the stop file
  std::string stopFile;
  double drainSeconds = 2;
  double connectSeconds = 10;
  unsigned seed = 1;
};

// Frames from one sender of one kind (unicast to this receiver, or broadcast), numbered 1, 2...
// by the sender. Gaps are kept, so that a late frame is told from a repeated one.
struct Stream {
  static constexpr std::size_t kMaxMissing = 100000;
  std::uint32_t last = 0;
  std::set<std::uint32_t> missing;
  std::uint64_t missingNotKept = 0;  // beyond kMaxMissing: lost, and a late one counts as repeated
};

struct Client {
  std::unique_ptr<Conn> conn;
  int index = 0;
  std::vector<int> learned;  // client indices whose station this client has seen
  std::vector<bool> known;
  std::vector<std::uint32_t> unicastSentTo;  // per receiver: the last counter sent to it
  std::uint32_t broadcastsSent = 0;
  std::vector<Stream> unicastFrom, broadcastFrom;  // per sender
  std::uint64_t sent = 0, delivered = 0, duplicated = 0, outOfOrder = 0, damaged = 0;
  double nextSend = 0;
  double lastDelivery = 0;
  double longestPause = 0;
  double longestPauseFrom = 0;  // seconds from the start of play, to find it in a server's log
  double endedAt = -1;          // seconds from the start of play
  std::string ended;
  std::mt19937 random;
};

void Usage(FILE* to) {
  std::fprintf(
      to,
      "usage: kavo-room-client --server HOST:PORT [options]\n"
      "Connects N clients to one room; each sends numbered frames at R a second, mostly\n"
      "unicast to the stations it learned, some broadcast, and checks every frame it gets.\n"
      "Runs until S seconds have passed, SIGINT or SIGTERM, or the stop file exists; then\n"
      "waits up to 2 s for frames in flight and prints one line of JSON.\n"
      "Exit code 0 when nothing was lost, repeated, reordered or damaged, the numbering of\n"
      "every connection held and no connection ended; 1 otherwise; 2 for bad arguments.\n"
      "options:\n"
      "  --clients N      clients, 2..64 (default 16)\n"
      "  --rate R         frames per second each client sends, 1..1000 (default 30)\n"
      "  --broadcast PCT  share of frames sent to the broadcast address (default 10)\n"
      "  --payload S      payload bytes, 16..4080 (default 64)\n"
      "  --seconds S      play for S seconds (default: until stopped)\n"
      "  --stop-file F    stop once the file F exists\n"
      "  --seed K         seed of the clients' random choices (default 1)\n"
      "Only loopback addresses are accepted.\n");
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    auto number = [&](long lo, long hi, long& out) {
      char* end = nullptr;
      if (v == nullptr) return false;
      out = std::strtol(v, &end, 10);
      ++i;
      if (end == v || *end != '\0' || out < lo || out > hi) {
        std::fprintf(stderr, "kavo-room-client: %s must be %ld..%ld\n", a.c_str(), lo, hi);
        return false;
      }
      return true;
    };
    long n = 0;
    std::string why;
    if (a == "-h" || a == "--help") {
      Usage(stdout);
      std::exit(0);
    } else if (a == "--server" && v != nullptr) {
      ++i;
      if (!ParseEndpoint(v, o.server, why)) {
        std::fprintf(stderr, "kavo-room-client: --server %s: %s\n", v, why.c_str());
        return false;
      }
      o.serverGiven = true;
    } else if (a == "--stop-file" && v != nullptr) {
      ++i;
      o.stopFile = v;
    } else if (a == "--clients") {
      if (!number(2, kMaxClients, n)) return false;
      o.clients = static_cast<int>(n);
    } else if (a == "--rate") {
      if (!number(1, 1000, n)) return false;
      o.rate = static_cast<double>(n);
    } else if (a == "--broadcast") {
      if (!number(0, 100, n)) return false;
      o.broadcastPercent = static_cast<int>(n);
    } else if (a == "--payload") {
      if (!number(kMinBenchPayload, kavo::kMaxPayloadBytes, n)) return false;
      o.payload = static_cast<int>(n);
    } else if (a == "--seconds") {
      if (!number(1, 86400, n)) return false;
      o.seconds = static_cast<double>(n);
    } else if (a == "--seed") {
      if (!number(0, 1000000, n)) return false;
      o.seed = static_cast<unsigned>(n);
    } else {
      std::fprintf(stderr, "kavo-room-client: unknown argument or missing value: %s\n", a.c_str());
      return false;
    }
  }
  if (!o.serverGiven) {
    Usage(stderr);
    return false;
  }
  return true;
}

bool StopFileExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

// The time of day in UTC to the millisecond, as journalctl -o short-precise shows it.
std::string UtcTimeOfDay() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const std::time_t seconds = system_clock::to_time_t(now);
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(millis));
  return text;
}

class Room {
 public:
  explicit Room(const Options& o)
      : o_(o), sourceByteOf_(static_cast<std::size_t>(o.clients), -1), payload_(o.payload) {}

  // Every client connects and has a ping answered, so that all are in the room before the
  // first broadcast: one that joined later would miss it.
  bool Connect() {
    const double deadline = Now() + o_.connectSeconds;
    const int n = o_.clients;
    for (int k = 0; k < n; ++k) {
      const int fd = ConnectTo(o_.server, deadline);
      if (fd < 0) return false;
      auto c = std::make_unique<Client>();
      c->conn = std::make_unique<Conn>(fd, "client " + std::to_string(k));
      c->index = k;
      c->known.assign(static_cast<std::size_t>(n), false);
      c->unicastSentTo.assign(static_cast<std::size_t>(n), 0);
      c->unicastFrom.resize(static_cast<std::size_t>(n));
      c->broadcastFrom.resize(static_cast<std::size_t>(n));
      c->random.seed(o_.seed * 1000003u + static_cast<unsigned>(k));
      c->conn->QueueFrame(kavo::command::kPing, static_cast<std::uint8_t>(k), nullptr, 0);
      if (!c->conn->FlushAll(deadline)) return false;
      clients_.push_back(std::move(c));
    }
    for (auto& c : clients_) {
      Frame f;
      if (!c->conn->WaitFrame(f, deadline)) return false;
      if (f.header.command != kavo::command::kPingReply) {
        ReportError(c->conn->name(),
                    std::string("got '") + f.header.command + "' before the answer to its ping");
        return false;
      }
    }
    return true;
  }

  void Play() {
    start_ = Now();
    startedUtc_ = UtcTimeOfDay();
    std::uniform_real_distribution<double> phase(0.0, 1.0);
    for (auto& c : clients_) {
      c->nextSend = start_ + phase(c->random) / o_.rate;
      c->lastDelivery = start_;
    }
    std::vector<pollfd> fds;
    std::vector<Client*> polled;
    double nextStopLook = start_;
    double drainUntil = 0;
    for (;;) {
      const double now = Now();
      if (stopAt_ == 0) {
        if (now >= nextStopLook) {
          nextStopLook = now + 0.1;
          if (stopSignal != 0 || StopFileExists(o_.stopFile) ||
              (o_.seconds > 0 && now - start_ >= o_.seconds)) {
            stopAt_ = now;
            drainUntil = now + o_.drainSeconds;
          }
        }
      } else if (now >= drainUntil || AllDelivered()) {
        break;
      }
      double wake = now + 0.1;
      fds.clear();
      polled.clear();
      for (auto& c : clients_) {
        if (!c->ended.empty()) continue;
        if (stopAt_ == 0) {
          while (c->nextSend <= now && c->ended.empty()) SendOne(*c);
          wake = std::min(wake, c->nextSend);
        }
        if (!c->ended.empty()) continue;
        const short out = c->conn->PendingBytes() > 0 ? POLLOUT : 0;
        fds.push_back(pollfd{c->conn->fd(), static_cast<short>(POLLIN | out), 0});
        polled.push_back(c.get());
      }
      if (polled.empty()) {
        if (stopAt_ == 0) stopAt_ = now;
        break;
      }
      const int waitMs = static_cast<int>(std::max(0.0, wake - Now()) * 1000) + 1;
      if (::poll(fds.data(), fds.size(), waitMs) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        Client& c = *polled[i];
        if ((fds[i].revents & POLLOUT) != 0 && !c.conn->Flush()) End(c);
        if ((fds[i].revents & (POLLIN | POLLERR | POLLHUP)) == 0 || !c.ended.empty()) continue;
        if (c.conn->Receive() < 0) {
          Take(c);  // what arrived before the end still counts
          End(c);
          continue;
        }
        Take(c);
      }
    }
    const double end = stopAt_;
    for (auto& c : clients_) {
      NotePause(*c, end);
    }
    playedSeconds_ = end - start_;
  }

  bool Report() const {
    std::uint64_t sent = 0, delivered = 0, lost = 0, duplicated = 0, outOfOrder = 0, damaged = 0;
    std::uint64_t breaks = 0;
    int ended = 0;
    double longest = 0;
    std::string each;
    for (const auto& c : clients_) {
      const std::uint64_t lostHere = Lost(*c);
      sent += c->sent;
      delivered += c->delivered;
      lost += lostHere;
      duplicated += c->duplicated;
      outOfOrder += c->outOfOrder;
      damaged += c->damaged;
      breaks += c->conn->numberingBreaks();
      ended += c->ended.empty() ? 0 : 1;
      longest = std::max(longest, c->longestPause);
      char line[512];
      std::snprintf(
          line, sizeof line,
          "%s{\"client\":%d,\"session\":%d,\"sent\":%llu,\"delivered\":%llu,"
          "\"lost\":%llu,\"duplicated\":%llu,\"out_of_order\":%llu,\"damaged\":%llu,"
          "\"numbering_breaks\":%llu,\"ended\":%s,\"ended_after_s\":%.3f,"
          "\"longest_pause_ms\":%.0f,\"longest_pause_from_s\":%.3f}",
          each.empty() ? "" : ",", c->index, sourceByteOf_[static_cast<std::size_t>(c->index)],
          Count(c->sent), Count(c->delivered), Count(lostHere), Count(c->duplicated),
          Count(c->outOfOrder), Count(c->damaged), Count(c->conn->numberingBreaks()),
          c->ended.empty() ? "null" : ("\"" + c->ended + "\"").c_str(),
          c->endedAt < 0 ? -1.0 : c->endedAt, c->longestPause * 1000, c->longestPauseFrom);
      each += line;
    }
    const bool ok = lost == 0 && duplicated == 0 && outOfOrder == 0 && damaged == 0 &&
                    breaks == 0 && ended == 0 && delivered > 0 && ErrorCount() == 0;
    std::printf(
        "{\"clients\":%d,\"rate\":%g,\"started_utc\":\"%s\",\"played_s\":%.3f,\"sent\":%llu,"
        "\"delivered\":%llu,\"lost\":%llu,\"duplicated\":%llu,\"out_of_order\":%llu,"
        "\"damaged\":%llu,\"numbering_breaks\":%llu,\"connections_ended\":%d,"
        "\"longest_pause_ms\":%.0f,\"room_pauses_ms\":[%s],\"errors\":%llu,\"result\":\"%s\","
        "\"per_client\":[%s]}\n",
        o_.clients, o_.rate, startedUtc_.c_str(), playedSeconds_, Count(sent), Count(delivered),
        Count(lost), Count(duplicated), Count(outOfOrder), Count(damaged), Count(breaks), ended,
        longest * 1000, PausesText().c_str(), Count(ErrorCount()), ok ? "ok" : "fail",
        each.c_str());
    std::fflush(stdout);
    return ok;
  }

 private:
  static unsigned long long Count(std::uint64_t v) { return static_cast<unsigned long long>(v); }

  std::string PausesText() const {
    std::string text;
    for (const double pause : pauses_) {
      text += (text.empty() ? "" : ",") + std::to_string(static_cast<long>(pause * 1000));
    }
    return text;
  }

  void SendOne(Client& c) {
    const bool broadcast =
        c.learned.empty() || static_cast<int>(c.random() % 100u) < o_.broadcastPercent;
    std::uint32_t counter;
    Mac destination = kBroadcastMac;
    if (broadcast) {
      counter = ++c.broadcastsSent;
    } else {
      const int peer = c.learned[c.random() % c.learned.size()];
      counter = ++c.unicastSentTo[static_cast<std::size_t>(peer)];
      destination = StationMac(peer);
    }
    FillPayload(payload_.data(), o_.payload, destination, c.index, counter);
    c.conn->QueueFrame(kavo::command::kTunnel, static_cast<std::uint8_t>(c.index), payload_.data(),
                       o_.payload);
    ++c.sent;
    // The gap is 1/rate with half of it either way, so that the clients do not send in step.
    std::uniform_real_distribution<double> spread(0.5, 1.5);
    c.nextSend += spread(c.random) / o_.rate;
    if (!c.conn->Flush()) End(c);
  }

  void NotePause(Client& c, double until) {
    if (until - c.lastDelivery <= c.longestPause) return;
    c.longestPause = until - c.lastDelivery;
    c.longestPauseFrom = c.lastDelivery - start_;
  }

  void Take(Client& c) {
    const Mac own = StationMac(c.index);
    Expect e;
    e.command = 't';
    e.size = o_.payload;
    e.self = c.index;
    e.sourceByteOf = sourceByteOf_.data();
    Frame f;
    while (c.conn->NextFrame(f, true)) {
      if (f.header.command == kavo::command::kPing) {
        c.conn->QueueFrame(kavo::command::kPingReply, f.header.source, f.payload, f.payloadBytes);
        continue;
      }
      int from = -1;
      const long long counter = CheckTunnel(*c.conn, f, e, &from);
      if (counter < 0) {
        ++c.damaged;
        continue;
      }
      const bool broadcast = std::memcmp(f.payload, kBroadcastMac.data(), 6) == 0;
      if (!broadcast && std::memcmp(f.payload, own.data(), 6) != 0) {
        ReportError(c.conn->name(),
                    "a frame for another station from client " + std::to_string(from));
        ++c.damaged;
        continue;
      }
      // A sender keeps its session number while its connection lasts.
      int& source = sourceByteOf_[static_cast<std::size_t>(from)];
      if (source < 0) source = f.header.source;
      if (!c.known[static_cast<std::size_t>(from)]) {
        c.known[static_cast<std::size_t>(from)] = true;
        c.learned.push_back(from);
      }
      Stream& s = broadcast ? c.broadcastFrom[static_cast<std::size_t>(from)]
                            : c.unicastFrom[static_cast<std::size_t>(from)];
      Order(c, s, static_cast<std::uint32_t>(counter), from);
      const double now = Now();
      if (stopAt_ == 0) NotePause(c, now);
      c.lastDelivery = now;
      // A room-wide silence: no client got any frame (a restart of the server, say).
      if (stopAt_ == 0 && roomLastDelivery_ > 0 && now - roomLastDelivery_ > kRoomPauseSeconds) {
        pauses_.push_back(now - roomLastDelivery_);
      }
      roomLastDelivery_ = now;
    }
    if (!c.conn->Flush()) End(c);
  }

  void Order(Client& c, Stream& s, std::uint32_t counter, int from) {
    if (counter == s.last + 1) {
      s.last = counter;
      ++c.delivered;
      return;
    }
    if (counter > s.last) {
      for (std::uint32_t k = s.last + 1; k < counter; ++k) {
        if (s.missing.size() < Stream::kMaxMissing) {
          s.missing.insert(k);
        } else {
          ++s.missingNotKept;
        }
      }
      s.last = counter;
      ++c.delivered;
      return;
    }
    if (s.missing.erase(counter) > 0) {
      ReportError(c.conn->name(), "frame " + std::to_string(counter) + " from client " +
                                      std::to_string(from) + " came late");
      ++c.outOfOrder;
      ++c.delivered;
      return;
    }
    ReportError(c.conn->name(), "frame " + std::to_string(counter) + " from client " +
                                    std::to_string(from) + " came again");
    ++c.duplicated;
  }

  // What every other client sent to c (to its station or to all) that never reached it.
  std::uint64_t Lost(const Client& c) const {
    std::uint64_t lost = 0;
    for (const auto& s : clients_) {
      if (s->index == c.index) continue;
      const auto from = static_cast<std::size_t>(s->index);
      const Stream& u = c.unicastFrom[from];
      const Stream& b = c.broadcastFrom[from];
      const std::uint32_t unicastSent = s->unicastSentTo[static_cast<std::size_t>(c.index)];
      lost +=
          u.missing.size() + u.missingNotKept + (unicastSent > u.last ? unicastSent - u.last : 0);
      lost += b.missing.size() + b.missingNotKept +
              (s->broadcastsSent > b.last ? s->broadcastsSent - b.last : 0);
    }
    return lost;
  }

  bool AllDelivered() const {
    for (const auto& c : clients_) {
      if (c->ended.empty() && Lost(*c) > 0) return false;
    }
    return true;
  }

  void End(Client& c) {
    if (!c.ended.empty()) return;
    c.ended = c.conn->ended().empty() ? "failed" : c.conn->ended();
    c.endedAt = Now() - start_;
    ReportError(c.conn->name(), "connection ended (" + c.ended + ")");
  }

  const Options& o_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<int> sourceByteOf_;  // per client: the session number its frames carry
  std::vector<std::uint8_t> payload_;
  double start_ = 0;
  std::string startedUtc_;  // the play's start as a server's journal times it
  double stopAt_ = 0;
  double playedSeconds_ = 0;
  // Gaps in the whole room's deliveries longer than this are pauses, each reported.
  static constexpr double kRoomPauseSeconds = 0.1;
  double roomLastDelivery_ = 0;
  std::vector<double> pauses_;
};

int Main(int argc, char** argv) {
  SetProgramName("kavo-room-client");
  Options o;
  if (!ParseOptions(argc, argv, o)) return 2;
  struct sigaction stop {};
  stop.sa_handler = OnStopSignal;
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  Room room(o);
  if (!room.Connect()) {
    ReportError("set-up", "the clients could not all connect and have a ping answered");
    std::printf("{\"clients\":%d,\"result\":\"fail\",\"errors\":%llu}\n", o.clients,
                static_cast<unsigned long long>(ErrorCount()));
    return 1;
  }
  std::fprintf(stderr, "kavo-room-client: %d clients connected, playing\n", o.clients);
  room.Play();
  return room.Report() ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
