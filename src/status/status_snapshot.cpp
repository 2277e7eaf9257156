// A snapshot of the relay's figures for the status service: a copy, read without holding up
// any relaying thread.
#include "platform/platform.h"
#include "relay/limits.h"
#include "status/status.h"

namespace kavo {
namespace {

// The same figures are kept per session and, folded, for the server; the frame counts apart.
// Acquire, so that a part of a fold seen here brings the fold's start with it.
template <typename Counters>
void ReadCounters(const Counters& c, TrafficFigures& out) {
  constexpr auto order = std::memory_order_acquire;
  out.payloadReceived = c.payloadReceived.load(order);
  for (int k = 0; k < kCommandKinds; ++k) out.framesByCommand[k] = c.framesByCommand[k].load(order);
  out.payloadSent = c.payloadSent.load(order);
  out.queueFull = c.queueFull.load(order);
  out.overLong = c.overLong.load(order);
  out.sequenceBreaks = c.sequenceBreaks.load(order);
  out.pingsSent = c.pingsSent.load(order);
  out.heldBackMs = c.heldBackMs.load(order);
}

void ReadTraffic(const Session& session, TrafficFigures& out) {
  ReadCounters(session.counters, out);
  out.framesReceived = FramesReceived(session);
  out.framesSent = FramesSent(session);
}

void ReadTotals(const ServerCounters& c, TrafficFigures& out) {
  ReadCounters(c, out);
  out.framesReceived = c.framesReceived.load(std::memory_order_acquire);
  out.framesSent = c.framesSent.load(std::memory_order_acquire);
}

void AddTraffic(TrafficFigures& total, const TrafficFigures& part) {
  total.framesReceived += part.framesReceived;
  total.payloadReceived += part.payloadReceived;
  for (int k = 0; k < kCommandKinds; ++k) total.framesByCommand[k] += part.framesByCommand[k];
  total.framesSent += part.framesSent;
  total.payloadSent += part.payloadSent;
  total.queueFull += part.queueFull;
  total.overLong += part.overLong;
  total.sequenceBreaks += part.sequenceBreaks;
  total.pingsSent += part.pingsSent;
  total.heldBackMs += part.heldBackMs;
}

constexpr int kCleanReadingAttempts = 8;

// The folded totals plus every connected session's own figures.
void ReadAllTraffic(TrafficFigures& totals) {
  totals = TrafficFigures{};
  ReadTotals(ServerTotals, totals);
  const std::uint64_t slots = ConnectedSlots.load(std::memory_order_acquire);
  for (int slot = 0; slot < kMaxSessions; ++slot) {
    if ((slots & (std::uint64_t{1} << slot)) == 0) continue;
    TrafficFigures part;
    ReadTraffic(SessionTable[slot], part);
    AddTraffic(totals, part);
  }
}

int PendingUnderLock(SessionChannel& channel) {
  platform::LockGuard guard(channel.lock);
  return channel.ring.Pending();
}

// The age of a stamp read before `now` was: never below 0, however the threads interleaved.
std::int64_t Since(std::int64_t now, std::int64_t then) {
  const std::int64_t elapsed = now - then;
  return elapsed < 0 ? 0 : elapsed;
}

// One open connection, copied. The status thread never counts itself into a slot, so it can
// never be the last one out (and close a socket); everything it reads is an atomic, or a ring's
// fill read under the ring's lock, which the slot keeps for ever. The slot may close, or even
// take its next client, while it is read: only a reading that began and ended on the same open
// connection is shown. False when it did not.
bool ReadSession(Session& session, SessionStatus& out) {
  const std::uint32_t connection = ConnectionOf(session);
  if (!IsOpen(session)) return false;
  const SessionCounters& c = session.counters;
  out.session = session.id;
  const std::uint64_t peer = c.peer.load(std::memory_order_relaxed);
  out.address = static_cast<std::uint32_t>(peer);
  out.port = platform::NetToHost16(static_cast<std::uint16_t>(peer >> 32));
  // The stamps first, then the clock: a stamp written meanwhile cannot lie ahead of `now`.
  const std::int64_t openedAt = c.openedAt.load(std::memory_order_acquire);
  const std::int64_t lastReceived = session.lastReceived.load(std::memory_order_acquire);
  const std::int64_t now = SessionClock64();
  out.connectedMs = Since(now, openedAt);
  // The last byte that came, not the last attempt to read one: a client that sends nothing
  // must not look active.
  out.lastReceiveMs = Since(now, lastReceived);
  if (out.lastReceiveMs > out.connectedMs) out.lastReceiveMs = out.connectedMs;
  for (const StationEntry& row : session.stations.rows) {
    if (row.inUse.load(std::memory_order_acquire) != 0) {
      out.stations.push_back(row.address.load(std::memory_order_relaxed));
    }
  }
  ReadTraffic(session, out.traffic);
  out.pingRoundTripMs = c.pingRoundTripMs.load(std::memory_order_relaxed);
  out.sendQueued = PendingUnderLock(session.send);
  out.receiveQueued = PendingUnderLock(session.receive);
  out.queueCapacity = kRingCapacity - 1;
  return IsOpen(session) && ConnectionOf(session) == connection;
}

}  // namespace

StatusSnapshot TakeStatusSnapshot(const std::string& listen, std::int64_t uptimeMs) {
  StatusSnapshot snapshot;
  snapshot.listen = listen;
  snapshot.uptimeMs = uptimeMs;
  snapshot.draining = Draining();
  snapshot.drainingMs = DrainingMs();
  snapshot.drainTimeoutMs = snapshot.draining ? DrainTimeoutMs() : 0;

  // The totals are the ended sessions' folded figures plus the open ones'. A session that
  // ends while they are read is either counted twice or missed, so the reading is taken again
  // (a few times at most) until no fold ran in between; when sessions end so fast that no
  // reading is clean, the last one is taken with the folds held off. A reading that failed is
  // never published: a counter that went back would read as a restart to whoever scrapes it.
  bool clean = false;
  for (int attempt = 0; attempt < kCleanReadingAttempts && !clean; ++attempt) {
    const std::uint64_t before = ServerTotals.folds.load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
      platform::SleepMs(0);
      continue;
    }
    ReadAllTraffic(snapshot.totals);
    clean = ServerTotals.folds.load(std::memory_order_acquire) == before;
  }
  if (!clean) {
    const FoldPause pause;
    ReadAllTraffic(snapshot.totals);
  }

  snapshot.sessionsAccepted = ServerTotals.sessionsAccepted.load(std::memory_order_relaxed);
  snapshot.connectionsRefused = LimitCounts.addressRefused.load(std::memory_order_relaxed);
  snapshot.connectionsDenied = LimitCounts.accessRefused.load(std::memory_order_relaxed);
  snapshot.handOversPlanned = ServerTotals.handOversPlanned.load(std::memory_order_relaxed);
  snapshot.handOversAfterCrash = ServerTotals.handOversAfterCrash.load(std::memory_order_relaxed);
  snapshot.connectionsResumed = ServerTotals.connectionsResumed.load(std::memory_order_relaxed);
  snapshot.connectionsNotResumed =
      ServerTotals.connectionsNotResumed.load(std::memory_order_relaxed);
  for (int k = 0; k < static_cast<int>(CloseCause::Count); ++k) {
    snapshot.sessionsClosed[k] = ServerTotals.sessionsClosed[k].load(std::memory_order_relaxed);
  }

  const std::uint64_t slots = ConnectedSlots.load(std::memory_order_acquire);
  for (int slot = 0; slot < kMaxSessions; ++slot) {
    if ((slots & (std::uint64_t{1} << slot)) == 0) continue;
    SessionStatus status;
    if (ReadSession(SessionTable[slot], status)) snapshot.sessions.push_back(std::move(status));
  }
  return snapshot;
}

}  // namespace kavo
