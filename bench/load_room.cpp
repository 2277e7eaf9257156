#include "load_room.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace bench {
namespace {

constexpr std::uint64_t kNsPerSecond = 1000000000ull;

struct RoomClient {
  Conn* conn = nullptr;
  int index = 0;
  std::vector<int> peers;                    // unicast goes to one of these
  std::uint64_t nextSend = 0;                // ns
  std::vector<std::uint32_t> unicastSentTo;  // per receiver: the last counter sent to it
  std::uint32_t broadcastsSent = 0;
  std::vector<std::uint32_t> lastUnicastFrom;    // per sender: the last counter received
  std::vector<std::uint32_t> lastBroadcastFrom;  // per sender
  std::mt19937 random;
};

// What one load thread saw; merged at the end.
struct ThreadTally {
  std::vector<std::uint64_t> latencies;           // ns, frames sent in the measured window
  std::vector<std::uint64_t> unicastLatencies;    // the unicast ones among them
  std::vector<std::uint64_t> broadcastLatencies;  // and the broadcast copies
  std::vector<std::uint64_t> lateness;            // ns a send left after its scheduled time
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  std::uint64_t orderErrors = 0;
  std::uint64_t damaged = 0;
  std::uint64_t gaps = 0;
  bool failed = false;
};

struct Shared {
  std::atomic<std::uint64_t> expected{0};  // copies the relay owes the receivers
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<int> stoppedThreads{0};
};

struct Timeline {
  std::uint64_t start = 0;        // first sends are due from here
  std::uint64_t measureFrom = 0;  // frames sent from here on are measured
  std::uint64_t stopAt = 0;       // no send from here on
  std::uint64_t drainUntil = 0;   // the last wait for frames in flight ends here
};

double Seconds(std::uint64_t ns) { return static_cast<double>(ns) / 1e9; }

std::string Fixed(const char* format, double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, v);
  return buffer;
}

double PercentileUs(const std::vector<std::uint64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const double rank = p / 100.0 * static_cast<double>(sorted.size() - 1);
  const std::size_t lo = static_cast<std::size_t>(std::floor(rank));
  const std::size_t hi = std::min(sorted.size() - 1, lo + 1);
  const double t = rank - static_cast<double>(lo);
  return (static_cast<double>(sorted[lo]) +
          (static_cast<double>(sorted[hi]) - static_cast<double>(sorted[lo])) * t) /
         1e3;
}

// CPU time (user + system) of a process in clock ticks from /proc/<pid>/stat; -1 if gone.
long long ProcessTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string field;
  long long ticks = 0;
  // After the name: state is field 3, utime 14 and stime 15.
  for (int n = 3; n <= 15 && fields >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::atoll(field.c_str());
  }
  return ticks;
}

// A value in kB (or a count) from /proc/<pid>/status, e.g. "VmRSS"; -1 if not found.
long long ProcessStatus(int pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0)
      return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

double OwnCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class RoomThread {
 public:
  RoomThread(std::vector<RoomClient*> clients, int clientCount, const int* sourceByteOf,
             char relayed, const RoomOptions& o, const Timeline& time, Shared& shared,
             int threadCount, double deadline)
      : clients_(std::move(clients)),
        clientCount_(clientCount),
        sourceByteOf_(sourceByteOf),
        relayed_(relayed),
        o_(o),
        time_(time),
        shared_(shared),
        threadCount_(threadCount),
        deadline_(deadline),
        payload_(static_cast<std::size_t>(o.payload)),
        wantsOut_(clients_.size(), false) {
    const double frames = o.rate * (o.warmupSeconds + o.seconds) + 16;
    tally_.latencies.reserve(static_cast<std::size_t>(frames * clientCount));
    tally_.lateness.reserve(
        static_cast<std::size_t>(frames * static_cast<double>(clients_.size())));
  }

  void Run() {
    // epoll, not poll: a wake-up then costs what is ready, not a look at every socket, so the
    // tool's own time adds as little as it can to the latency it measures.
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
      ReportError("room", std::string("epoll failed: ") + std::strerror(errno));
      tally_.failed = true;
      return Finish(false);
    }
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      epoll_event watch{};
      watch.events = EPOLLIN;
      watch.data.u64 = i;
      ::epoll_ctl(epoll, EPOLL_CTL_ADD, clients_[i]->conn->fd(), &watch);
    }
    std::vector<epoll_event> events(clients_.size());
    Loop(epoll, events);
    ::close(epoll);
  }

  ThreadTally& tally() { return tally_; }

 private:
  void Loop(int epoll, std::vector<epoll_event>& events) {
    bool stopped = false;
    for (;;) {
      const std::uint64_t now = NowNanoseconds();
      if (Now() > deadline_) {
        ReportError("room", "time-out");
        tally_.failed = true;
        break;
      }
      if (!stopped && now >= time_.stopAt) {
        stopped = true;
        ++shared_.stoppedThreads;
      }
      std::uint64_t wake = now + 5 * 1000000ull;
      if (!stopped) {
        for (RoomClient* c : clients_) {
          if (c->nextSend <= now) SendOne(*c, now);
          wake = std::min(wake, c->nextSend);
        }
      } else if ((shared_.stoppedThreads.load() == threadCount_ &&
                  shared_.delivered.load() >= shared_.expected.load()) ||
                 now >= time_.drainUntil) {
        break;
      }
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        Conn& c = *clients_[i]->conn;
        const bool wantsOut = c.PendingBytes() > 0;
        if (wantsOut == wantsOut_[i]) continue;
        epoll_event watch{};
        watch.events = EPOLLIN | (wantsOut ? EPOLLOUT : 0u);
        watch.data.u64 = i;
        ::epoll_ctl(epoll, EPOLL_CTL_MOD, c.fd(), &watch);
        wantsOut_[i] = wantsOut;
      }
      const std::uint64_t after = NowNanoseconds();
      const std::uint64_t wait = wake > after ? wake - after : 0;
      timespec timeout{static_cast<time_t>(wait / kNsPerSecond),
                       static_cast<long>(wait % kNsPerSecond)};
      const int ready =
          ::epoll_pwait2(epoll, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
      if (ready < 0 && errno != EINTR) {
        ReportError("room", std::string("poll failed: ") + std::strerror(errno));
        tally_.failed = true;
        break;
      }
      for (int k = 0; k < ready; ++k) {
        const std::uint32_t happened = events[static_cast<std::size_t>(k)].events;
        RoomClient& c = *clients_[events[static_cast<std::size_t>(k)].data.u64];
        if ((happened & EPOLLOUT) != 0 && !c.conn->Flush()) tally_.failed = true;
        if ((happened & (EPOLLIN | EPOLLERR | EPOLLHUP)) == 0) continue;
        if (c.conn->Receive() < 0) {
          ReportError(c.conn->name(), "connection lost");
          tally_.failed = true;
          return Finish(stopped);
        }
        TakeFrames(c, NowNanoseconds());
      }
    }
    Finish(stopped);
  }

  void Finish(bool stopped) {
    if (!stopped) ++shared_.stoppedThreads;
  }

  void SendOne(RoomClient& c, std::uint64_t now) {
    const std::uint64_t scheduled = c.nextSend;
    const bool broadcast =
        static_cast<int>(c.random() % 100u) < o_.broadcastPercent || c.peers.empty();
    std::uint32_t counter;
    const Mac* destination;
    Mac unicast;
    if (broadcast) {
      counter = ++c.broadcastsSent;
      destination = &kBroadcastMac;
      shared_.expected += static_cast<std::uint64_t>(clientCount_ - 1);
    } else {
      const int peer = c.peers[c.random() % c.peers.size()];
      counter = ++c.unicastSentTo[static_cast<std::size_t>(peer)];
      unicast = StationMac(peer);
      destination = &unicast;
      shared_.expected += 1;
    }
    FillPayload(payload_.data(), o_.payload, *destination, c.index, counter);
    const std::uint64_t sentAt = NowNanoseconds();
    PutStamp(payload_.data() + kMinBenchPayload, sentAt);
    c.conn->QueueFrame('T', static_cast<std::uint8_t>(c.index), payload_.data(), o_.payload);
    if (!c.conn->Flush()) tally_.failed = true;
    ++tally_.sent;
    if (scheduled >= time_.measureFrom) tally_.lateness.push_back(sentAt - scheduled);
    // Jitter keeps the clients from sending in lock-step; the mean gap stays 1/rate.
    std::uniform_real_distribution<double> spread(1.0 - o_.jitter, 1.0 + o_.jitter);
    c.nextSend = scheduled + static_cast<std::uint64_t>(spread(c.random) * 1e9 / o_.rate);
    (void)now;
  }

  void TakeFrames(RoomClient& c, std::uint64_t receivedAt) {
    const Mac own = StationMac(c.index);
    Expect e;
    e.command = relayed_;
    e.size = o_.payload;
    e.self = c.index;
    e.sourceByteOf = sourceByteOf_;
    e.stampBytes = kStampBytes;
    Frame f;
    std::uint64_t delivered = 0;
    while (c.conn->NextFrame(f)) {
      int from = -1;
      const long long counter = CheckTunnel(*c.conn, f, e, &from);
      if (counter < 0) {
        ++tally_.damaged;
        continue;
      }
      const bool broadcast = std::memcmp(f.payload, kBroadcastMac.data(), 6) == 0;
      if (!broadcast && (std::memcmp(f.payload, own.data(), 6) != 0 ||
                         std::find(c.peers.begin(), c.peers.end(), from) == c.peers.end())) {
        ReportError(c.conn->name(), "unicast frame from client " + std::to_string(from) +
                                        " that was not meant for it");
        ++tally_.damaged;
        continue;
      }
      std::uint64_t sentAt = 0;
      if (!GetStamp(f.payload + kMinBenchPayload, sentAt) || sentAt > receivedAt) {
        ReportError(c.conn->name(), "bad send time");
        ++tally_.damaged;
        continue;
      }
      std::uint32_t& last = broadcast ? c.lastBroadcastFrom[static_cast<std::size_t>(from)]
                                      : c.lastUnicastFrom[static_cast<std::size_t>(from)];
      ++delivered;
      if (counter <= last) {
        ReportError(c.conn->name(), "frame " + std::to_string(counter) + " from client " +
                                        std::to_string(from) + " after " + std::to_string(last));
        ++tally_.orderErrors;
      } else {
        tally_.gaps += static_cast<std::uint64_t>(counter) - last - 1;
        last = static_cast<std::uint32_t>(counter);
      }
      if (sentAt >= time_.measureFrom) {
        tally_.latencies.push_back(receivedAt - sentAt);
        (broadcast ? tally_.broadcastLatencies : tally_.unicastLatencies)
            .push_back(receivedAt - sentAt);
      }
    }
    tally_.delivered += delivered;
    if (delivered > 0) shared_.delivered += delivered;
  }

  std::vector<RoomClient*> clients_;
  int clientCount_;
  const int* sourceByteOf_;
  char relayed_;
  const RoomOptions& o_;
  const Timeline& time_;
  Shared& shared_;
  int threadCount_;
  double deadline_;
  std::vector<std::uint8_t> payload_;
  std::vector<bool> wantsOut_;  // EPOLLOUT is asked for while a client has bytes unsent
  ThreadTally tally_;
};

void SleepUntil(std::uint64_t at) {
  const std::uint64_t now = NowNanoseconds();
  if (at > now) std::this_thread::sleep_for(std::chrono::nanoseconds(at - now));
}

}  // namespace

RoomResult RunRoom(const std::vector<Conn*>& conns, const int* sourceByteOf, char relayed,
                   const RoomOptions& o, double deadline) {
  const int n = static_cast<int>(conns.size());
  std::vector<RoomClient> clients(static_cast<std::size_t>(n));
  Timeline time;
  time.start = NowNanoseconds() + 20 * 1000000ull;
  time.measureFrom = time.start + static_cast<std::uint64_t>(o.warmupSeconds * 1e9);
  time.stopAt = time.measureFrom + static_cast<std::uint64_t>(o.seconds * 1e9);
  time.drainUntil = time.stopAt + static_cast<std::uint64_t>(o.drainSeconds * 1e9);
  for (int k = 0; k < n; ++k) {
    RoomClient& c = clients[static_cast<std::size_t>(k)];
    c.conn = conns[static_cast<std::size_t>(k)];
    c.index = k;
    const int group = k / o.groupSize;
    for (int p = group * o.groupSize; p < std::min(n, (group + 1) * o.groupSize); ++p) {
      if (p != k) c.peers.push_back(p);
    }
    // The last client of a room that does not divide into groups plays with everyone.
    if (c.peers.empty()) {
      for (int p = 0; p < n; ++p) {
        if (p != k) c.peers.push_back(p);
      }
    }
    c.unicastSentTo.assign(static_cast<std::size_t>(n), 0);
    c.lastUnicastFrom.assign(static_cast<std::size_t>(n), 0);
    c.lastBroadcastFrom.assign(static_cast<std::size_t>(n), 0);
    c.random.seed(o.seed * 1000003u + static_cast<unsigned>(k));
    // Each client starts at its own point of the first gap.
    std::uniform_real_distribution<double> phase(0.0, 1.0);
    c.nextSend = time.start + static_cast<std::uint64_t>(phase(c.random) * 1e9 / o.rate);
  }
  const int threadCount = std::min(o.threads, n);
  Shared shared;
  std::vector<std::unique_ptr<RoomThread>> workers;
  for (int t = 0; t < threadCount; ++t) {
    std::vector<RoomClient*> mine;
    for (int k = t; k < n; k += threadCount) mine.push_back(&clients[static_cast<std::size_t>(k)]);
    workers.push_back(std::make_unique<RoomThread>(std::move(mine), n, sourceByteOf, relayed, o,
                                                   time, shared, threadCount, deadline));
  }
  std::vector<std::thread> threads;
  for (auto& w : workers) threads.emplace_back([&w]() { w->Run(); });

  // The server's CPU time and this tool's own over the measured window, and the server's
  // memory and threads at its end, while every client is still connected.
  const long clockTicks = ::sysconf(_SC_CLK_TCK);
  SleepUntil(time.measureFrom);
  const long long serverTicks0 = o.serverPid > 0 ? ProcessTicks(o.serverPid) : -1;
  const double ownCpu0 = OwnCpuSeconds();
  const std::uint64_t delivered0 = shared.delivered.load();
  SleepUntil(time.stopAt);
  const long long serverTicks1 = o.serverPid > 0 ? ProcessTicks(o.serverPid) : -1;
  const double ownCpu1 = OwnCpuSeconds();
  const std::uint64_t delivered1 = shared.delivered.load();
  long long rss = -1, hwm = -1, serverThreads = -1;
  if (o.serverPid > 0) {
    rss = ProcessStatus(o.serverPid, "VmRSS");
    hwm = ProcessStatus(o.serverPid, "VmHWM");
    serverThreads = ProcessStatus(o.serverPid, "Threads");
  }
  for (auto& t : threads) t.join();

  ThreadTally all;
  for (auto& w : workers) {
    ThreadTally& t = w->tally();
    all.latencies.insert(all.latencies.end(), t.latencies.begin(), t.latencies.end());
    all.lateness.insert(all.lateness.end(), t.lateness.begin(), t.lateness.end());
    all.unicastLatencies.insert(all.unicastLatencies.end(), t.unicastLatencies.begin(),
                                t.unicastLatencies.end());
    all.broadcastLatencies.insert(all.broadcastLatencies.end(), t.broadcastLatencies.begin(),
                                  t.broadcastLatencies.end());
    all.sent += t.sent;
    all.delivered += t.delivered;
    all.orderErrors += t.orderErrors;
    all.damaged += t.damaged;
    all.gaps += t.gaps;
    all.failed = all.failed || t.failed;
  }
  std::sort(all.latencies.begin(), all.latencies.end());
  std::sort(all.lateness.begin(), all.lateness.end());
  std::sort(all.unicastLatencies.begin(), all.unicastLatencies.end());
  std::sort(all.broadcastLatencies.begin(), all.broadcastLatencies.end());
  const std::uint64_t expected = shared.expected.load();
  RoomResult result;
  result.lost = expected > all.delivered ? expected - all.delivered : 0;
  result.ok = !all.failed && !all.latencies.empty();
  double sum = 0;
  for (std::uint64_t v : all.latencies) sum += static_cast<double>(v);
  const double window = Seconds(time.stopAt - time.measureFrom);
  std::string f;
  f += "rate=" + Fixed("%g", o.rate) + " jitter=" + Fixed("%g", o.jitter) +
       " broadcast_pct=" + std::to_string(o.broadcastPercent) +
       " group=" + std::to_string(o.groupSize) + " seconds=" + Fixed("%g", o.seconds) +
       " load_threads=" + std::to_string(threadCount);
  f += " sent=" + std::to_string(all.sent) + " expected=" + std::to_string(expected) +
       " delivered=" + std::to_string(all.delivered) + " lost=" + std::to_string(result.lost) +
       " gaps=" + std::to_string(all.gaps) + " order_errors=" + std::to_string(all.orderErrors) +
       " damaged=" + std::to_string(all.damaged);
  f += " measured=" + std::to_string(all.latencies.size()) +
       " deliveries_s=" + Fixed("%.0f", static_cast<double>(delivered1 - delivered0) / window);
  if (!all.latencies.empty()) {
    f += " p50_us=" + Fixed("%.1f", PercentileUs(all.latencies, 50)) +
         " p99_us=" + Fixed("%.1f", PercentileUs(all.latencies, 99)) +
         " p999_us=" + Fixed("%.1f", PercentileUs(all.latencies, 99.9)) +
         " max_us=" + Fixed("%.1f", static_cast<double>(all.latencies.back()) / 1e3) +
         " mean_us=" + Fixed("%.1f", sum / static_cast<double>(all.latencies.size()) / 1e3);
  }
  if (!all.unicastLatencies.empty()) {
    f += " unicast_p50_us=" + Fixed("%.1f", PercentileUs(all.unicastLatencies, 50)) +
         " unicast_p99_us=" + Fixed("%.1f", PercentileUs(all.unicastLatencies, 99));
  }
  if (!all.broadcastLatencies.empty()) {
    f += " broadcast_p50_us=" + Fixed("%.1f", PercentileUs(all.broadcastLatencies, 50)) +
         " broadcast_p99_us=" + Fixed("%.1f", PercentileUs(all.broadcastLatencies, 99));
  }
  if (!all.lateness.empty()) {
    f += " send_late_p99_us=" + Fixed("%.1f", PercentileUs(all.lateness, 99)) +
         " send_late_max_us=" + Fixed("%.1f", static_cast<double>(all.lateness.back()) / 1e3);
  }
  f += " tool_cpu_pct=" + Fixed("%.1f", (ownCpu1 - ownCpu0) / window * 100);
  if (serverTicks0 >= 0 && serverTicks1 >= 0 && clockTicks > 0) {
    const double cpu =
        static_cast<double>(serverTicks1 - serverTicks0) / static_cast<double>(clockTicks);
    const double deliveries = static_cast<double>(delivered1 - delivered0);
    f += " server_cpu_pct=" + Fixed("%.1f", cpu / window * 100) + " server_cpu_us_per_delivery=" +
         Fixed("%.2f", deliveries > 0 ? cpu * 1e6 / deliveries : 0) +
         " server_rss_kib=" + std::to_string(rss) + " server_hwm_kib=" + std::to_string(hwm) +
         " server_threads=" + std::to_string(serverThreads);
  }
  result.fields = f;
  return result;
}

}  // namespace bench
