// The relay's own figures: per-session counters and the server totals they are folded into.
#include <initializer_list>
#include <string>

#include "diag/diag.h"
#include "platform/platform.h"
#include "session/session.h"

namespace kavo {

// Keeps each session's own counters, then folds them into the server totals when the session
// retires. The close cause is first-write-wins, and ping timing pairs a stored send time with a
// pending flag. RetireSession adds every counter under g_foldLock and bumps `folds` once before
// and once after. With both bumps under the lock, `folds` is odd while a fold is in progress and
// even between folds. A reader that sees `folds` change across its read, or sees it odd, reads
// again. FoldPause holds the same lock to keep folds out entirely.
ServerCounters ServerTotals;

namespace {

// Folds run once per connection; the lock only keeps two ending sessions from interleaving
// their folds, which a reader could not tell apart from one.
platform::Lock g_foldLock;

// Release: a reader that sees any part of a fold also sees the fold begun (`folds` odd or
// moved on), so it knows to read again.
void Add(std::atomic<std::uint64_t>& total, std::uint64_t part) {
  total.fetch_add(part, std::memory_order_release);
}

// Takes a relaxed snapshot of a session counter that other threads may still be bumping and adds
// that value.
void Add(std::atomic<std::uint64_t>& total, const std::atomic<std::uint64_t>& part) {
  Add(total, part.load(std::memory_order_relaxed));
}

}  // namespace

// Holds the fold lock for the object's lifetime, so no session retires between its construction
// and destruction.
FoldPause::FoldPause() { g_foldLock.Enter(); }
FoldPause::~FoldPause() { g_foldLock.Leave(); }

// None and any unlisted value fall to "other".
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
    case CloseCause::Denied:
      return "denied";
    case CloseCause::Stopped:
      return "stopped";
    default:
      return "other";
  }
}

// The exchange succeeds only while the cause is still None, so the first cause noted after
// ResetSessionCounters sticks and later ones are ignored.
void NoteCloseCause(Session& session, CloseCause cause) {
  CloseCause none = CloseCause::None;
  session.counters.closeCause.compare_exchange_strong(none, cause, std::memory_order_relaxed);
}

// The send time is stored before the flag is raised with release, so CountPingAnswer's acquire
// exchange sees this time.
void NotePingSent(Session& session, std::int32_t now) {
  SessionCounters& c = session.counters;
  c.pingSentAt.store(now, std::memory_order_relaxed);
  c.pingPending.store(1, std::memory_order_release);
}

void CountPingSent(Session& session, bool queued) {
  if (queued) {
    Bump(session.counters.pingsSent);
  } else {
    // A ping that could not be queued clears the flag, so a later answer is not timed against it.
    session.counters.pingPending.store(0, std::memory_order_relaxed);
  }
}

void CountPingAnswer(Session& session) {
  SessionCounters& c = session.counters;
  // The exchange clears the flag, so only the first answer after a ping is timed and unsolicited
  // answers are ignored.
  if (c.pingPending.exchange(0, std::memory_order_acquire) == 0) return;
  const std::int32_t elapsed =
      ElapsedMs(SessionClock(), c.pingSentAt.load(std::memory_order_relaxed));
  // A negative elapsed time is clamped to 0; -1 stays reserved for "not measured yet".
  c.pingRoundTripMs.store(elapsed < 0 ? 0 : elapsed, std::memory_order_relaxed);
}

void ResetSessionCounters(Session& session) {
  SessionCounters& c = session.counters;
  for (auto* counter : {&c.payloadReceived, &c.payloadSent, &c.framesSent, &c.queueFull,
                        &c.overLong, &c.sequenceBreaks, &c.pingsSent, &c.heldBackMs}) {
    counter->store(0, std::memory_order_relaxed);
  }
  for (auto& counter : c.framesByCommand) counter.store(0, std::memory_order_relaxed);
  c.pingPending.store(0, std::memory_order_relaxed);
  // -1 marks that no round trip has been measured for this connection.
  c.pingRoundTripMs.store(-1, std::memory_order_relaxed);
  c.closeCause.store(CloseCause::None, std::memory_order_relaxed);
}

void NoteSessionOpened(Session& session) {
  session.counters.openedAt.store(SessionClock64(), std::memory_order_relaxed);
  // Packs the address into the low 32 bits and the port into the bits above. The port keeps its
  // network order, and JournalSessionEnd converts it back with NetToHost16.
  session.counters.peer.store(
      session.peerAddress.address | (std::uint64_t{session.peerAddress.port} << 32),
      std::memory_order_relaxed);
}

void CountSessionClosed(Session& session) {
  CloseCause cause = session.counters.closeCause.load(std::memory_order_relaxed);
  // A session closed without a noted cause is counted as Other; the enum value indexes the array.
  if (cause == CloseCause::None) cause = CloseCause::Other;
  ServerTotals.sessionsClosed[static_cast<int>(cause)].fetch_add(1, std::memory_order_relaxed);
}

void JournalSessionEnd(const Session& session) {
  if (!JournalEnabled()) return;
  const SessionCounters& c = session.counters;
  CloseCause cause = c.closeCause.load(std::memory_order_relaxed);
  if (cause == CloseCause::None) cause = CloseCause::Other;
  const std::uint64_t peer = c.peer.load(std::memory_order_relaxed);
  char address[16];
  platform::FormatIPv4(static_cast<std::uint32_t>(peer), address);
  const std::string port =
      std::to_string(platform::NetToHost16(static_cast<std::uint16_t>(peer >> 32)));
  const std::string id = std::to_string(session.id);
  const std::string duration =
      std::to_string(SessionClock64() - c.openedAt.load(std::memory_order_relaxed));
  const std::string framesIn = std::to_string(FramesReceived(session));
  const std::string bytesIn = std::to_string(c.payloadReceived.load(std::memory_order_relaxed));
  const std::string framesOut = std::to_string(FramesSent(session));
  const std::string bytesOut = std::to_string(c.payloadSent.load(std::memory_order_relaxed));
  // One human-readable MESSAGE line, followed by one KAVO_ field per line that repeats the same
  // figures for filtering.
  WriteJournal("MESSAGE=session " + id + " ended (" + CloseCauseName(cause) + ") for " + address +
               ":" + port + " after " + duration + " ms: " + framesIn + " frames (" + bytesIn +
               " payload bytes) received, " + framesOut + " frames (" + bytesOut +
               " payload bytes) sent\nKAVO_EVENT=session-end\nKAVO_SESSION=" + id +
               "\nKAVO_PEER=" + address + "\nKAVO_PEER_PORT=" + port +
               "\nKAVO_CAUSE=" + CloseCauseName(cause) + "\nKAVO_DURATION_MS=" + duration +
               "\nKAVO_FRAMES_RECEIVED=" + framesIn + "\nKAVO_BYTES_RECEIVED=" + bytesIn +
               "\nKAVO_FRAMES_SENT=" + framesOut + "\nKAVO_BYTES_SENT=" + bytesOut);
}

void RetireSession(Session& session) {
  platform::LockGuard guard(g_foldLock);
  ServerCounters& t = ServerTotals;
  const SessionCounters& c = session.counters;
  // Makes `folds` odd; a reader that sees any of the adds below also sees this bump.
  t.folds.fetch_add(1, std::memory_order_acq_rel);
  Add(t.framesReceived, FramesReceived(session));
  Add(t.framesSent, FramesSent(session));
  Add(t.payloadReceived, c.payloadReceived);
  for (int k = 0; k < kCommandKinds; ++k) Add(t.framesByCommand[k], c.framesByCommand[k]);
  Add(t.payloadSent, c.payloadSent);
  Add(t.queueFull, c.queueFull);
  Add(t.overLong, c.overLong);
  Add(t.sequenceBreaks, c.sequenceBreaks);
  Add(t.pingsSent, c.pingsSent);
  Add(t.heldBackMs, c.heldBackMs);
  // Within the fold, so that a reader sees the session either live or in the totals.
  ConnectedSlots.fetch_and(~(std::uint64_t{1} << session.id));
  // Makes `folds` even again, and the release publishes every add above before it.
  t.folds.fetch_add(1, std::memory_order_release);
}

}  // namespace kavo
