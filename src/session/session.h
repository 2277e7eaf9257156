// The fixed table of session slots, each session's record and the life of its connection.
//
// A connection's life is the slot's state word, changed only by the functions of this file:
//
//             ResetSession            OpenSession            MarkSessionFailed
//     Free ----------------> Ready --------------> Open ---------------------> Failed
//      ^  <------------------'                      |                            |
//      |     ReleaseSlot                            +--------- CloseSession -----+
//      |                                            v
//      +------------------------------------- Closing
//                 the last LeaveSession
//
// The accept loop prepares a Free slot (ResetSession), gives it back if no client comes of it
// (ReleaseSlot), or opens it on the accepted socket (OpenSession, from StartSession). Only an
// Open connection becomes Failed: a receive or send found it broken. Any thread that ends a
// connection calls CloseSession; the one call that moves Open or Failed on to Closing wins,
// so a close is never undone or done twice. Closing lasts until the last thread of the
// connection leaves the slot; it closes the socket and sets Free.
//
// Who is inside a slot is counted in `users`: one for the open connection itself, one for
// each worker for its whole run, one for every frame writer while it works. CloseSession shuts
// the socket's sending side, wakes both workers and drops the connection's own count. So a
// socket handle is never closed while a thread of its connection may still use it, and a slot
// is reused only when nobody is inside it.
//
// Each connection of a slot has its own number (`connection`), set as the slot opens and
// before its count is. A thread that relays decides on a target by slot and connection, and
// checks the number once it is counted in (so the slot cannot change under it): between the
// decision and the entry the slot may have closed and taken a new client, and a frame meant
// for the old one must not reach it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "protocol/frame_format.h"
#include "session/byte_ring.h"
#include "session/station_table.h"
#include "session/token_bucket.h"

namespace kavo {

constexpr int kMaxSessions = 64;
constexpr int kKeepalivePeriodMs = 3000;
constexpr int kKeepaliveQuietMs = 1000;

enum class SessionState : std::int32_t { Free = 0, Ready = 1, Open = 3, Failed = -1, Closing = -2 };
// Whether a send (or receive) of the channel is under way. A channel whose call failed stays
// Busy, so that nobody starts another on a broken socket; that it failed is the session's
// state (Failed), not the channel's.
enum class IoStatus : std::int32_t { Idle = 0, Busy = 1 };

// Why a connection ended, as the status service counts it; the first cause noted wins.
enum class CloseCause : std::int32_t {
  None = 0,
  PeerClosed,
  ReceiveError,
  SendError,
  SequenceBreak,
  EventError,
  IdleTimeout,
  StallTimeout,
  Other,
  Denied,   // its address was denied while it was connected
  Stopped,  // the room was stopped for good by its service manager
  Count
};

// Frame kinds counted by command letter: C T U S I P p and everything else.
constexpr int kCommandKinds = 8;
struct CommandKindTable {
  unsigned char kind[256];
};
constexpr CommandKindTable MakeCommandKindTable() {
  CommandKindTable table{};
  const char letters[kCommandKinds - 1] = {command::kChat,     command::kTunnel,  command::kAll,
                                           command::kState,    command::kIndexed, command::kPing,
                                           command::kPingReply};
  for (int c = 0; c < 256; ++c) table.kind[c] = kCommandKinds - 1;
  for (int k = 0; k < kCommandKinds - 1; ++k) {
    table.kind[static_cast<unsigned char>(letters[k])] = static_cast<unsigned char>(k);
  }
  return table;
}
// A table look-up, as it is made once per frame received.
inline constexpr CommandKindTable kCommandKindTable = MakeCommandKindTable();
inline int CommandKind(char command) {
  return kCommandKindTable.kind[static_cast<unsigned char>(command)];
}

// Figures about one connection for the status service. Each is a relaxed atomic with one
// writer where it can be (the session's own network worker for what it receives; a holder of
// the send lock for what is queued to it), so counting costs a plain load and store per frame:
// no lock, no allocation, no system call. Cleared when the slot takes its next connection.
// Counts are 64-bit: a connection's own numbering (receiveCount, sendCount) wraps at 2^32,
// which a busy client reaches in a fortnight, and totals made from it must never go back.
// Counters of different writers live on cache lines of their own, so that the thread that
// queues to a session and the session's own worker never write one line between them.
struct SessionCounters {
  // Written by the session's own network worker.
  alignas(64) std::atomic<std::uint64_t> payloadReceived{0};
  std::atomic<std::uint64_t> framesByCommand[kCommandKinds] = {};
  std::atomic<std::uint64_t> overLong{0};  // over-long frames (or unframed bytes) skipped
  std::atomic<std::uint64_t> sequenceBreaks{0};
  std::atomic<std::uint64_t> heldBackMs{0};  // reading held back for the client's fair share
  // Written by whoever holds the session's send lock.
  alignas(64) std::atomic<std::uint64_t> payloadSent{0};  // of the frames queued to it
  std::atomic<std::uint64_t> framesSent{0};               // its sendCount, without the wrap at 2^32
  // Rare: refusals, keepalive pings and the connection's own facts.
  alignas(64) std::atomic<std::uint64_t> queueFull{0};  // frames for it refused: queue full
  std::atomic<std::uint64_t> pingsSent{0};              // keepalive 'P' frames queued by the server
  std::atomic<std::int32_t> pingSentAt{0};              // SessionClock of the 'P' still unanswered
  std::atomic<std::int32_t> pingPending{0};
  std::atomic<std::int32_t> pingRoundTripMs{-1};  // -1 until a 'p' answers a 'P'
  std::atomic<std::int64_t> openedAt{0};          // SessionClock64 when the connection opened
  std::atomic<std::uint64_t> peer{0};             // address (low 32 bits) and port, network order
  std::atomic<CloseCause> closeCause{CloseCause::None};
};

// Adds to a counter that only the calling thread (or the holder of its lock) writes.
inline void Bump(std::atomic<std::uint64_t>& counter, std::uint64_t amount = 1) {
  counter.store(counter.load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
}

// One direction of a session. The lock guards the ring, and for the send channel also the
// session's sendCount; for the receive channel its lastSequence and receiveCount.
struct SessionChannel {
  platform::Lock lock;
  ByteRing ring;
  std::atomic<std::int32_t> lastActivity{0};  // SessionClock of the last I/O attempt or outcome
  std::atomic<IoStatus> status{IoStatus::Idle};
};

// The word that tells a connection's life (see the drawing at the top of this file). Anyone may
// read it, without a lock; only the session table's functions change it.
class LifeWord {
 public:
  SessionState load(std::memory_order order = std::memory_order_seq_cst) const {
    return word_.load(order);
  }

 private:
  friend struct LifeChange;  // session_table.cpp: the one place that changes it
  std::atomic<SessionState> word_{SessionState::Free};
};

struct Session {
  platform::SocketHandle socket = platform::kInvalidSocket;
  platform::PeerAddress peerAddress;
  LifeWord state;
  // Beside `state`: the relay's walk reads both for every slot (see the top of this file).
  std::atomic<std::uint32_t> connection{0};
  std::int32_t id = 0;
  SessionChannel send;
  SessionChannel receive;
  std::atomic<std::int32_t> sendCount{0};
  std::int32_t lastSequence = 0;
  std::atomic<std::int32_t> receiveCount{0};
  // Set under the receive lock by a sequence break, and by the accept loop when the client's
  // address is denied: nothing more is taken out. A flag of its own, not a state: any other end
  // of the connection reaches Closing too, but leaves the frames already received to be
  // relayed. Atomic, as the read to the end looks at it between receives without the lock.
  std::atomic<bool> readingStopped{false};
  StationTable stations;
  // For the limits: SessionClock64 of the last receive that brought bytes (an attempt that
  // found nothing does not count), and, under the send lock, since when the queued bytes have
  // waited without the client taking any (the stall timer, limits.cpp). 64-bit, so that a
  // client quiet for weeks is timed as such, not as one that just spoke.
  std::atomic<std::int64_t> lastReceived{0};
  std::int64_t sendWaitingSince = 0;
  // Where the system tells what the client acknowledged (`acksMeasured`, found as the slot
  // opens), that is what the client took: the bytes handed to the socket (under the send lock)
  // against what the keepalive worker saw acknowledged at its last look (its own).
  bool acksMeasured = false;
  std::uint64_t bytesIntoSocket = 0;
  std::uint64_t ackedSeen = 0;
  // The bytes taken from the socket since the connection was made, under the receive lock: with
  // bytesIntoSocket, what a next process compares with the system's own count of the
  // connection, to find a receive or send that a crash cut off before it was noted.
  std::uint64_t bytesFromSocket = 0;
  // The client's fair share of the reading, and whether its holding back has been told; the
  // network worker's own.
  TokenBucket share;
  bool heldBackTold = false;

  // Who is inside the slot (see the top of this file). Not a state: it counts the threads that
  // a close must wait for, whatever the state says.
  std::atomic<std::int32_t> users{0};
  platform::SocketEvents* events = nullptr;  // created at the slot's first reset, kept
  platform::Signal keepaliveWake;
  // The workers' progress stamps (liveness.h): TickCount when the network worker woke for its
  // current pass (0 while it waits), and of the keepalive worker's last turn.
  std::atomic<std::uint32_t> networkBusySince{0};
  std::atomic<std::uint32_t> keepaliveTurnAt{0};

  SessionCounters counters;  // last, so that it leaves the other fields where they were
};

// Frames are read from, queued to and relayed to open sessions only.
inline bool IsOpen(const Session& session) { return session.state.load() == SessionState::Open; }
// A CloseSession has taken the connection: its socket's sending side is shut, or about to be
// under the send lock, so nothing more may touch the socket. Asked only by a thread counted
// in, so the slot cannot move on to Free under it.
inline bool IsClosing(const Session& session) {
  return session.state.load() == SessionState::Closing;
}

// The number of the slot's current (or last) connection, taken where the relay decides on a
// target: read before the target is found open, it names that connection or an older one.
inline std::uint32_t ConnectionOf(const Session& session) {
  return session.connection.load(std::memory_order_acquire);
}

// The global table, indexed by slot; a session's id equals its index.
extern Session SessionTable[kMaxSessions];

// One bit per slot that holds a connection, from just before it opens until it is Free again:
// every Open slot's bit is set, so the relay walks these bits in slot order instead of
// looking at all 64 records. The slot's `state` stays the word that decides.
extern std::atomic<std::uint64_t> ConnectedSlots;

// Figures of the whole server. Sessions fold their counters in once, when they end, so no
// relaying thread ever writes a shared counter per frame; `folds` is odd while a fold runs, so
// a reader can tell whether it saw a fold half done.
struct ServerCounters {
  std::atomic<std::uint64_t> sessionsAccepted{0};
  std::atomic<std::uint64_t> sessionsClosed[static_cast<int>(CloseCause::Count)] = {};
  std::atomic<std::uint64_t> folds{0};
  std::atomic<std::uint64_t> framesReceived{0};
  std::atomic<std::uint64_t> payloadReceived{0};
  std::atomic<std::uint64_t> framesByCommand[kCommandKinds] = {};
  std::atomic<std::uint64_t> framesSent{0};
  std::atomic<std::uint64_t> payloadSent{0};
  std::atomic<std::uint64_t> queueFull{0};
  std::atomic<std::uint64_t> overLong{0};
  std::atomic<std::uint64_t> sequenceBreaks{0};
  std::atomic<std::uint64_t> pingsSent{0};
  std::atomic<std::uint64_t> heldBackMs{0};
  // What the room's keeper did, over every process that kept the room.
  std::atomic<std::uint64_t> handOversPlanned{0};     // a process before left the room whole
  std::atomic<std::uint64_t> handOversAfterCrash{0};  // it ended without handing over
  std::atomic<std::uint64_t> connectionsResumed{0};
  std::atomic<std::uint64_t> connectionsNotResumed{0};  // handed back, and closed instead
};
extern ServerCounters ServerTotals;

// Holds off every fold while it lives, for a reader of the totals that found no quiet moment
// between folds. Folds wait for it, so it is held only to read, never across a system call.
class FoldPause {
 public:
  FoldPause();
  ~FoldPause();
  FoldPause(const FoldPause&) = delete;
  FoldPause& operator=(const FoldPause&) = delete;
};

// Notes why the session is about to close, unless a cause was noted already.
void NoteCloseCause(Session& session, CloseCause cause);
// The cause's name, as status.json, the metrics and the journal give it ("idleTimeout").
const char* CloseCauseName(CloseCause cause);
// A frame the session's own worker has just accepted from its client.
inline void CountReceived(Session& session, char command, int payloadBytes) {
  SessionCounters& c = session.counters;
  Bump(c.payloadReceived, static_cast<std::uint64_t>(payloadBytes));
  Bump(c.framesByCommand[CommandKind(command)]);
}
// A frame just queued to the session, under its send lock.
inline void CountSent(Session& session, int payloadBytes) {
  Bump(session.counters.payloadSent, static_cast<std::uint64_t>(payloadBytes));
  Bump(session.counters.framesSent);
}
// Frames accepted from and queued to the current connection: every frame accepted is counted
// by its command letter.
inline std::uint64_t FramesReceived(const Session& session) {
  std::uint64_t frames = 0;
  for (const auto& kind : session.counters.framesByCommand) {
    frames += kind.load(std::memory_order_relaxed);
  }
  return frames;
}
inline std::uint64_t FramesSent(const Session& session) {
  return session.counters.framesSent.load(std::memory_order_relaxed);
}
// The count after `count`: a connection's frame numbers and counts wrap at 32 bits (after
// 2147483647 comes -2147483648) instead of overflowing.
inline std::int32_t NextCount(std::int32_t count) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(count) + 1u);
}
// The keepalive worker is about to queue a 'P' at `now` (noted first, so that an answer that
// comes back before the send returns is timed), then counts it once queued or forgets it when
// it was refused; the client answered one with 'p'.
void NotePingSent(Session& session, std::int32_t now);
void CountPingSent(Session& session, bool queued);
void CountPingAnswer(Session& session);
// Life-cycle steps: counters cleared for a new connection, its address and start noted, its
// close counted by cause, and its figures folded into the totals as its slot is given back
// (which also takes its bit out of ConnectedSlots).
void ResetSessionCounters(Session& session);
void NoteSessionOpened(Session& session);
void CountSessionClosed(Session& session);
void RetireSession(Session& session);
// The journal's record of a connection that has ended: who, why, how long, what it moved.
// Written as its slot is given back, when its figures are final.
void JournalSessionEnd(const Session& session);

// Milliseconds since start-up as a wrapping signed count; compare values by subtraction. And
// the same clock in 64 bits, which never wraps, for the limits' timers and the status ages
// (SessionClock is its low 32 bits).
void StartSessionClock();
std::int32_t SessionClock();
std::int64_t SessionClock64();
// Milliseconds from `since` to `now` on the session clock, done in unsigned arithmetic so that
// it stays right across the clock's wrap (while less than 2^31 ms lie between the two);
// negative when `since` is the later one.
inline std::int32_t ElapsedMs(std::int32_t now, std::int32_t since) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(now) -
                                   static_cast<std::uint32_t>(since));
}
// The clock's value `ms` after `time`, wrapping as the clock does.
inline std::int32_t ClockAfter(std::int32_t time, std::int32_t ms) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(time) +
                                   static_cast<std::uint32_t>(ms));
}

// Puts every slot in its start state: no socket, Free, id = index. Start-up only, before any
// session runs (and tests between cases).
void ResetSessionTable();
// The lowest Free slot, or -1. Accept loop.
int FindFreeSession();
// Prepares a Free slot for a connection: rings empty, counts and stations cleared, Free ->
// Ready. False when its buffers cannot be had (the slot is Ready all the same; give it back
// with ReleaseSlot). Accept loop.
bool ResetSession(Session& session, int capacity);
// Gives a prepared slot that no client came of back to the accept loop: Ready -> Free.
void ReleaseSlot(Session& session);
// Opens a prepared slot on `socket` as a live connection: Ready -> Open, with a new connection
// number, counted once for the connection itself and once for each of the `workers` the caller
// is about to start, all before the slot turns Open: from that moment any thread may close it,
// and the slot must not come free while a worker of it has yet to start. A worker that cannot
// be started gives its count back with LeaveSession. The socket is made non-blocking first,
// since any thread may send to it from the moment it is Open, and every clock of the session
// starts now. False, with the slot left Ready, when the socket cannot be made non-blocking.
// Tests and benchmarks open slots without workers.
bool OpenSession(Session& session, platform::SocketHandle socket, std::int32_t workers = 0);
// Opens a prepared slot on a connection taken over from a process before: as OpenSession, but
// its positions, numbering, stations and figures are those RestoreSession brought back, and it
// keeps its connection number. Ready -> Open; false, with the slot left Ready, when the socket
// cannot be made non-blocking.
bool ReopenSession(Session& session, platform::SocketHandle socket, std::uint32_t connection,
                   std::int32_t workers);
// A receive or send found the connection broken: Open -> Failed (anything else stays). By a
// thread counted into the slot.
void MarkSessionFailed(Session& session);
// Ends the current connection of the slot: Open or Failed -> Closing, once per connection;
// does nothing to a slot in any other state. Any thread, with no lock held.
void CloseSession(Session& session);

// Counts the calling thread in while the slot holds a connection. False for a Free slot.
bool EnterSession(Session& session);
// Counts it out again; the last one out of a closed connection closes the socket and frees
// the slot (Closing -> Free). No lock held.
void LeaveSession(Session& session);

}  // namespace kavo
