// The room's state record: everything a connection needs to go on in a next process, kept in
// memory that a service manager holds between processes (a memory file in its descriptor
// store). While a store is in use, each slot's two rings live in the record itself, and every
// change of a ring's positions and of the numbering is written through to it as it happens, so
// that the record is whole at any instant, a crash's included:
//
//   - The positions and counts of each direction are kept twice, each copy with a sequence
//     word. A change writes the older copy: its word turns odd, the positions follow, and the
//     word turns even again, two above the newer copy's. A writer cut off at any step leaves an
//     odd word on the copy it was writing and the other copy whole; the newest copy with an even
//     word is the one to read. No word is computed over the copy, so a change costs a few
//     stores, not a pass over its bytes.
//   - Bytes are written into a ring beyond its committed positions before the positions move,
//     so what the positions name is never overwritten.
//   - A receive or send call whose count did not reach the record before a crash is found from
//     the system's own totals of the connection (the record keeps the bytes read and written).
//
// Everything else (figures, stations, the fair share) is copied at a planned hand-over and
// from time to time, which is all a restart needs of them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "session/byte_ring.h"
#include "session/session.h"

namespace kavo {

// The record's layout is checked, not trusted: its header carries a fingerprint of every
// field's name, offset, size and kind (see room_state_layout.h), and a next process reads only
// a record whose fingerprint is its own; the connections that any other describes are closed.
//
// Adding a field: declare it in its struct below and add one line for it to that struct's list
// in room_state_layout.h, in declaration order (the build fails until the list covers every
// byte of the struct). Nothing is bumped by hand: the new field changes the fingerprint, so a
// record of the old layout is refused rather than misread. A field whose meaning changes while
// its size stays gets a new name, which changes the fingerprint too. New fields go at the end
// of their struct where possible; a reordered, resized or renamed field is a new layout.

// One direction's positions and counts, as one consistent copy.
struct ReceiveMark {
  std::int32_t readPos;
  std::int32_t writePos;
  std::int32_t lastSequence;
  std::int32_t receiveCount;
  std::uint64_t bytesRead;  // taken from the socket since the connection was made
  std::uint32_t readingStopped;
  std::uint32_t unused;
};
struct SendMark {
  std::int32_t readPos;
  std::int32_t writePos;
  std::int32_t sendCount;
  std::uint32_t unused;
  std::uint64_t bytesWritten;  // handed to the socket since the connection was made
};
// A copy and its sequence word: odd while the copy is being written, even once it is whole.
template <typename Mark>
struct MarkCopy {
  std::atomic<std::uint64_t> sequence;
  Mark mark;
};
template <typename Mark>
struct MarkPair {
  MarkCopy<Mark> copy[2];
};

struct StationRecord {
  std::uint64_t address;
  std::atomic<std::uint32_t> inUse;  // set after the address, as a learned row is
  std::uint32_t unused;
};

// A connection's figures, as SessionCounters keeps them.
struct FigureRecord {
  std::uint64_t payloadReceived;
  std::uint64_t framesByCommand[kCommandKinds];
  std::uint64_t overLong;
  std::uint64_t sequenceBreaks;
  std::uint64_t heldBackMs;
  std::uint64_t payloadSent;
  std::uint64_t framesSent;
  std::uint64_t queueFull;
  std::uint64_t pingsSent;
};

struct SlotRecord {
  // The connection the slot holds (its number in the slot), 0 for none. Written last when a
  // connection is noted, first when it goes, so that a slot is never taken for a half-noted one.
  std::atomic<std::uint32_t> connection;
  std::uint32_t peerAddress;  // network byte order
  std::uint16_t peerPort;     // network byte order
  std::uint16_t failed;       // a receive or send had found it broken
  std::uint32_t acksMeasured;
  std::int64_t openedAt;      // SessionClock64 of the process that wrote it
  std::int64_t lastReceived;  // the same
  FigureRecord figures;
  std::int64_t shareCredit;
  std::int64_t shareFilledAt;
  std::uint32_t shareStarted;
  std::uint32_t heldBackTold;
  StationRecord stations[kMaxStations];
  MarkPair<ReceiveMark> receive;
  MarkPair<SendMark> send;
  // The crash-loop breaker's (session/crash_breaker.h): the connection a crash of the process's
  // own came in the middle of serving, written by the crashing thread; and the crashes in a
  // row the slot's connection was being served at.
  std::atomic<std::uint32_t> crashedIn;
  std::uint32_t crashStrikes;
  alignas(64) unsigned char receiveRing[kRingCapacity];
  unsigned char sendRing[kRingCapacity];
};

// The server's totals, as ServerCounters keeps them, with the limits' counts.
struct TotalsRecord {
  std::uint64_t sessionsAccepted;
  std::uint64_t sessionsClosed[static_cast<int>(CloseCause::Count)];
  std::uint64_t framesReceived;
  std::uint64_t payloadReceived;
  std::uint64_t framesByCommand[kCommandKinds];
  std::uint64_t framesSent;
  std::uint64_t payloadSent;
  std::uint64_t queueFull;
  std::uint64_t overLong;
  std::uint64_t sequenceBreaks;
  std::uint64_t pingsSent;
  std::uint64_t heldBackMs;
  std::uint64_t limitCounts[5];  // idle, stall, address refused, access refused, access closed
  std::uint64_t handOversPlanned;
  std::uint64_t handOversAfterCrash;
  std::uint64_t connectionsResumed;
  std::uint64_t connectionsNotResumed;
};

// The settings in force, as one whole copy: a next process that cannot use the settings file
// (unreadable, gone, a list too long to take whole) keeps the room on them. Plain values, so
// that the session layer needs to know nothing of the settings reader.
constexpr int kKeptRanges = 8192;  // the most items a list of 65535 characters can hold
struct KeptRange {
  std::uint32_t network;  // host byte order
  std::uint32_t prefix;
};
struct KeptSettings {
  char server[256];  // [Setting] as read: Server, and the port as the listener reads it
  std::uint32_t port;
  char statusServer[64];
  std::uint32_t statusPort;
  std::int32_t limits[4];  // IdleTimeout StallTimeout MaxSessionsPerAddress MaxBytesPerSecond
  std::uint32_t allowGiven;
  std::uint32_t showAddresses;
  std::uint32_t freezeAcceptLoop;
  std::uint32_t denyCount;
  std::uint32_t allowCount;
  KeptRange deny[kKeptRanges];
  KeptRange allow[kKeptRanges];
  std::uint32_t check;
};
// Two copies: a change writes the one not in use, then turns `current` to it, so that a crash
// in the middle leaves the one before whole.
struct KeptSettingsRecord {
  KeptSettings copy[2];
  std::atomic<std::uint32_t> current;  // 0: none kept yet; 1 or 2: copy[current - 1]
  std::uint32_t unused;
};

// The magic and the fingerprint stay the first 16 bytes in every layout, so that any process
// can tell a record of another layout.
struct RoomStateHeader {
  char magic[8];              // "KAVOROOM"
  std::uint64_t fingerprint;  // kStateLayoutFingerprint of the layout that wrote it
  std::uint32_t headerBytes;
  std::uint32_t slotBytes;
  std::uint32_t slots;
  std::uint32_t ringBytes;
  std::atomic<std::uint32_t> handedOver;  // 1: left whole by a planned hand-over
  std::uint32_t unused;
  std::uint64_t clockBase;   // TickCount64 at the writer's SessionClock start
  std::uint64_t generation;  // processes that kept the record so far
  TotalsRecord totals;
  KeptSettingsRecord settings;
  // The crash-loop breaker's: the signal of a crash of the process's own making, 0 for none;
  // whether the process received or relayed, or lived long, since it started; and how many
  // processes in a row ended soon after they started, with nothing received or relayed.
  std::atomic<std::uint32_t> crashSignal;
  std::atomic<std::uint32_t> settled;
  std::uint32_t quietEnds;
  std::uint32_t breakerUnused;
#ifdef KAVO_STATE_TEST_PADDING
  // A build of another layout, for the tests that hand a room to one.
  std::uint64_t testPadding;
#endif
};

struct RoomState {
  RoomStateHeader header;
  alignas(64) SlotRecord slots[kMaxSessions];
};

// ---- The record in force ------------------------------------------------------------------

// Puts `state` (mapped shared memory of sizeof(RoomState) bytes, already checked or freshly
// laid out) in force: from now on every slot's rings live in it, and the changes below are
// written through. Before the first ResetSession, main thread; nullptr puts none in force.
void UseRoomState(RoomState* state);
// The record in force, or nullptr. Looked at for every frame queued and every receive, so it
// is read in line: without a service manager that keeps the room, a load and a branch are all
// the record costs the relay.
namespace room_state_detail {
inline std::atomic<RoomState*> inForce{nullptr};
}  // namespace room_state_detail
inline RoomState* RoomStateInForce() {
  return room_state_detail::inForce.load(std::memory_order_relaxed);
}
// Until the first bytes a client sends after a start, a process's end would be a quiet one
// (session/crash_breaker.h). A receive notes them once; every other costs a load and a branch.
namespace room_state_detail {
inline std::atomic<bool> awaitingReceive{false};
}  // namespace room_state_detail
void NoteSettled();
inline void NoteReceivedSomething() {
  if (__builtin_expect(room_state_detail::awaitingReceive.load(std::memory_order_relaxed), 0)) {
    NoteSettled();
  }
}
// Lays a fresh record out in `state`: the header of this layout, every slot empty.
void LayOutRoomState(RoomState& state);
// The fingerprint of this executable's layout (see room_state_layout.h).
extern const std::uint64_t kStateLayoutFingerprint;

namespace room_state_detail {
// The copy to read: the newer of the two whose sequence word is even; -1 when neither is.
inline int NewestWhole(std::uint64_t first, std::uint64_t second) {
  const bool firstWhole = (first & 1) == 0;
  const bool secondWhole = (second & 1) == 0;
  if (firstWhole && secondWhole) return second > first ? 1 : 0;
  if (firstWhole) return 0;
  return secondWhole ? 1 : -1;
}

// Writes the older copy and leaves the newer one alone until the older is whole again. Only the
// thread holding the direction's lock writes, so the words are its own to read back relaxed.
// The fences keep the compiler (and a weakly ordered processor) from moving the copy's stores
// out from between its two words: a writer stopped anywhere leaves an odd word on the copy it
// was writing, never an even word on a half-written copy.
// The fields are stored straight into the copy, one by one: a mark built aside and copied in
// whole is read back in wider pieces than it was written, which stalls the processor on every
// write (the store cannot be forwarded to the load).
template <typename Mark, typename Fill>
inline void Commit(MarkPair<Mark>& pair, const Fill& fill) {
  const std::uint64_t first = pair.copy[0].sequence.load(std::memory_order_relaxed);
  const std::uint64_t second = pair.copy[1].sequence.load(std::memory_order_relaxed);
  const int newest = NewestWhole(first, second);
  MarkCopy<Mark>& target = pair.copy[newest == 0 ? 1 : 0];
  const std::uint64_t next = (std::max(first, second) | 1) + 1;
  target.sequence.store(next - 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  fill(target.mark);
  target.sequence.store(next, std::memory_order_release);
}
}  // namespace room_state_detail

// Write-through of one direction's positions and counts, under that direction's lock, to the
// record in force. In line: it is made for every frame taken in and every copy queued.
inline void WriteReceiveMark(const Session& session) {
  room_state_detail::Commit(
      RoomStateInForce()->slots[session.id].receive, [&session](ReceiveMark& mark) {
        mark.readPos = session.receive.ring.readPos;
        mark.writePos = session.receive.ring.writePos;
        mark.lastSequence = session.lastSequence;
        mark.receiveCount = session.receiveCount.load(std::memory_order_relaxed);
        mark.bytesRead = session.bytesFromSocket;
        mark.readingStopped = session.readingStopped.load(std::memory_order_relaxed) ? 1 : 0;
      });
}
inline void WriteSendMark(const Session& session) {
  room_state_detail::Commit(RoomStateInForce()->slots[session.id].send, [&session](SendMark& mark) {
    mark.readPos = session.send.ring.readPos;
    mark.writePos = session.send.ring.writePos;
    mark.sendCount = session.sendCount.load(std::memory_order_relaxed);
    mark.bytesWritten = session.bytesIntoSocket;
  });
}
inline void KeepReceiveMark(const Session& session) {
  if (__builtin_expect(RoomStateInForce() != nullptr, 0)) WriteReceiveMark(session);
}
inline void KeepSendMark(const Session& session) {
  if (__builtin_expect(RoomStateInForce() != nullptr, 0)) WriteSendMark(session);
}
// The name its socket has in the service manager's store: slot and connection ("s07c123").
std::string StoredSocketName(int slot, std::uint32_t connection);
bool ParseStoredSocketName(const std::string& name, int* slot, std::uint32_t* connection);
// A connection noted in its slot as it opens (its number last) and its socket given to the
// store; let go as it is released (its number first) and its socket taken out of the store. A
// learned station, as it is learned.
void NoteConnectionKept(const Session& session);
// The connection the calling thread serves from now on (0: none), for a crash to blame: a
// network worker's, for its whole run, so that noting it costs its passes nothing.
void NoteServing(int slot, std::uint32_t connection);
// A crash of the process's own making, on the thread that crashed: its signal, and the
// connection that thread was serving, into the record in force. Only what a signal handler may.
void NoteCrash(int signal);
void NoteConnectionGone(const Session& session);
void KeepStation(const Session& session, int row);
// Copies of what changes too often to write through: a session's figures and clocks (any
// thread), its fair share (its network worker, or nobody once the workers have ended); and the
// server's totals.
void KeepSessionFigures(const Session& session);
void KeepSessionShare(const Session& session);
void KeepServerTotals();

// ---- Reading a record a process before this one left -------------------------------------

// Why a record cannot be used, or nullptr when it can: this executable's layout, its size
// exactly.
const char* RoomStateProblem(const void* memory, std::size_t bytes);
// A slot's record as a connection to go on with, the connection number given by the
// descriptor that came with it; false, with why, when it cannot be trusted.
struct ResumedPositions {
  ReceiveMark receive;
  SendMark send;
};
bool ReadSlotMarks(const SlotRecord& slot, ResumedPositions* out, std::string* why);
// Brings a slot's record back into `session` (rings already in the record): positions,
// numbering, stations, figures, fair share, its clocks moved onto this process's clock.
void RestoreSession(Session& session, const SlotRecord& slot, const ResumedPositions& marks,
                    std::int64_t clockShift);
// The settings in force, into the record in force (nothing while none is); the accept loop's.
void KeepSettings(const KeptSettings& settings);
// The settings the record keeps, whole: false when none were kept or the copy is damaged.
bool ReadKeptSettings(const RoomState& state, KeptSettings* out);

// The server's totals back from the record (the limits' counts are the keeper's).
void RestoreServerTotals(const RoomState& state);

}  // namespace kavo
