#include "platform/platform.h"
#include "session/limits.h"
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
}

int PendingUnderLock(SessionChannel& channel) {
  platform::LockGuard guard(channel.lock);
  return channel.ring.Pending();
}

std::int64_t Since(std::int32_t now, std::int32_t then) {
  return static_cast<std::uint32_t>(now) - static_cast<std::uint32_t>(then);
}

// One open session, read while this thread is counted in its slot, so the slot cannot be
// given back (and its rings reset) meanwhile. False when it was no longer open.
bool ReadSession(Session& session, std::int32_t now, SessionStatus& out) {
  if (!EnterSession(session)) return false;
  const SessionCounters& c = session.counters;
  out.session = session.id;
  const std::uint64_t peer = c.peer.load(std::memory_order_relaxed);
  out.address = static_cast<std::uint32_t>(peer);
  out.port = platform::NetToHost16(static_cast<std::uint16_t>(peer >> 32));
  out.connectedMs = Since(now, c.openedAt.load(std::memory_order_relaxed));
  out.lastReceiveMs = Since(now, session.receive.lastActivity.load(std::memory_order_relaxed));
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
  out.queueCapacity = session.send.ring.capacity - 1;
  const bool open = IsOpen(session);
  LeaveSession(session);
  return open;
}

}  // namespace

StatusSnapshot TakeStatusSnapshot(const std::string& listen, std::int64_t uptimeMs) {
  StatusSnapshot snapshot;
  snapshot.listen = listen;
  snapshot.uptimeMs = uptimeMs;
  const std::int32_t now = SessionClock();

  // The totals are the ended sessions' folded figures plus the open ones'. A session that
  // ends while they are read is either counted twice or missed, so the reading is taken again
  // (a few times at most) until no fold ran in between.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::uint64_t before = ServerTotals.folds.load(std::memory_order_acquire);
    if ((before & 1u) != 0) {
      platform::SleepMs(0);
      continue;
    }
    TrafficFigures totals;
    ReadTotals(ServerTotals, totals);
    std::uint64_t slots = ConnectedSlots.load(std::memory_order_acquire);
    for (int slot = 0; slot < kMaxSessions; ++slot) {
      if ((slots & (std::uint64_t{1} << slot)) == 0) continue;
      TrafficFigures part;
      ReadTraffic(SessionTable[slot], part);
      AddTraffic(totals, part);
    }
    snapshot.totals = totals;
    if (ServerTotals.folds.load(std::memory_order_acquire) == before) break;
  }

  snapshot.sessionsAccepted = ServerTotals.sessionsAccepted.load(std::memory_order_relaxed);
  snapshot.connectionsRefused = LimitCounts.addressRefused.load(std::memory_order_relaxed);
  for (int k = 0; k < static_cast<int>(CloseCause::Count); ++k) {
    snapshot.sessionsClosed[k] = ServerTotals.sessionsClosed[k].load(std::memory_order_relaxed);
  }

  const std::uint64_t slots = ConnectedSlots.load(std::memory_order_acquire);
  for (int slot = 0; slot < kMaxSessions; ++slot) {
    if ((slots & (std::uint64_t{1} << slot)) == 0) continue;
    SessionStatus status;
    if (ReadSession(SessionTable[slot], now, status))
      snapshot.sessions.push_back(std::move(status));
  }
  return snapshot;
}

}  // namespace kavo
