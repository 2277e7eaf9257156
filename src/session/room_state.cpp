// The room's state record: laid out, written through as the relay works, and read back.
#include "session/room_state.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

#include "session/room_state_layout.h"

namespace kavo {

// Computed from the layout's field lists when the program starts; RoomStateProblem refuses any
// record whose header holds another value.
const std::uint64_t kStateLayoutFingerprint = room_layout::LayoutFingerprint();

namespace {

// Every byte of the record is in a list, so that every field counts in the fingerprint.
static_assert(room_layout::Covers<ReceiveMark>() && room_layout::Covers<SendMark>() &&
                  room_layout::Covers<MarkCopy<ReceiveMark>>() &&
                  room_layout::Covers<MarkCopy<SendMark>>() &&
                  room_layout::Covers<MarkPair<ReceiveMark>>() &&
                  room_layout::Covers<MarkPair<SendMark>>() &&
                  room_layout::Covers<StationRecord>() && room_layout::Covers<FigureRecord>() &&
                  room_layout::Covers<SlotRecord>() && room_layout::Covers<TotalsRecord>() &&
                  room_layout::Covers<RoomStateHeader>() && room_layout::Covers<RoomState>(),
              "a field of the state record is missing from its list in room_state_layout.h");
// The 8-byte magic comes first and the fingerprint right after it, so any layout can be told apart
// before the rest of its header is trusted.
static_assert(offsetof(RoomStateHeader, fingerprint) == 8,
              "every layout keeps its fingerprint where every other looks for it");

constexpr char kMagic[8] = {'K', 'A', 'V', 'O', 'R', 'O', 'O', 'M'};

// The record is mapped by more than one process, so each atomic must keep its value in its own
// word and not behind a lock private to one process.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "a record shared between processes needs lock-free words");
// Standard layout is what makes offsetof on these types well defined.
static_assert(std::is_standard_layout<RoomState>::value, "the record is laid out as declared");

// Reads both copies' sequence words and lets NewestWhole pick which copy to take; a negative
// answer means neither is usable, and *out is then left as it was.
template <typename Mark>
bool TakeWhole(const MarkPair<Mark>& pair, Mark* out) {
  const int newest =
      room_state_detail::NewestWhole(pair.copy[0].sequence.load(std::memory_order_acquire),
                                     pair.copy[1].sequence.load(std::memory_order_acquire));
  if (newest < 0) return false;
  *out = pair.copy[newest].mark;
  return true;
}

bool PositionsFit(std::int32_t readPos, std::int32_t writePos) {
  // Both ends are inclusive, because a ring position may equal its capacity: readPos 65536 with
  // writePos 0 is an empty ring.
  return readPos >= 0 && readPos <= kRingCapacity && writePos >= 0 && writePos <= kRingCapacity;
}

// A check word over the kept settings, all but the word itself.
std::uint32_t SettingsCheckOf(const KeptSettings& settings) {
  // An FNV-1a hash: each byte is XORed in, then the hash is multiplied. It covers every byte
  // before `check`, so the word and any bytes after it are left out.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&settings);
  std::uint32_t hash = 2166136261u;
  for (std::size_t i = 0; i < offsetof(KeptSettings, check); ++i) {
    hash = (hash ^ bytes[i]) * 16777619u;
  }
  return hash;
}

// Indexes the slots by session.id and needs a record in force, which every caller checks first.
SlotRecord& RecordOf(const Session& session) { return RoomStateInForce()->slots[session.id]; }

// The server's totals as the record and ServerCounters keep them (the tables apart).
struct TotalField {
  std::uint64_t TotalsRecord::*record;
  std::atomic<std::uint64_t> ServerCounters::*live;
};
// One table drives both KeepServerTotals and RestoreServerTotals, so a total listed here is both
// kept and restored; the per-cause and per-command arrays are copied by their own loops.
const TotalField kTotalFields[] = {
    {&TotalsRecord::sessionsAccepted, &ServerCounters::sessionsAccepted},
    {&TotalsRecord::framesReceived, &ServerCounters::framesReceived},
    {&TotalsRecord::payloadReceived, &ServerCounters::payloadReceived},
    {&TotalsRecord::framesSent, &ServerCounters::framesSent},
    {&TotalsRecord::payloadSent, &ServerCounters::payloadSent},
    {&TotalsRecord::queueFull, &ServerCounters::queueFull},
    {&TotalsRecord::overLong, &ServerCounters::overLong},
    {&TotalsRecord::sequenceBreaks, &ServerCounters::sequenceBreaks},
    {&TotalsRecord::pingsSent, &ServerCounters::pingsSent},
    {&TotalsRecord::heldBackMs, &ServerCounters::heldBackMs},
    {&TotalsRecord::handOversPlanned, &ServerCounters::handOversPlanned},
    {&TotalsRecord::handOversAfterCrash, &ServerCounters::handOversAfterCrash},
    {&TotalsRecord::connectionsResumed, &ServerCounters::connectionsResumed},
    {&TotalsRecord::connectionsNotResumed, &ServerCounters::connectionsNotResumed},
};

// framesSent is not copied here; KeepSessionFigures copies it itself.
template <typename Counters>
void CopyFigures(const Counters& from, FigureRecord& to) {
  constexpr auto relaxed = std::memory_order_relaxed;
  to.payloadReceived = from.payloadReceived.load(relaxed);
  for (int k = 0; k < kCommandKinds; ++k)
    to.framesByCommand[k] = from.framesByCommand[k].load(relaxed);
  to.overLong = from.overLong.load(relaxed);
  to.sequenceBreaks = from.sequenceBreaks.load(relaxed);
  to.heldBackMs = from.heldBackMs.load(relaxed);
  to.payloadSent = from.payloadSent.load(relaxed);
  to.queueFull = from.queueFull.load(relaxed);
  to.pingsSent = from.pingsSent.load(relaxed);
}

}  // namespace

// The record is published before anything else. clockBase stores TickCount64 minus the session
// clock, giving a later process a shared base for the stored times. Each session's rings are
// pointed at the record's ring storage, and since ResetRing allocates only when no buffer is held,
// the ring bytes then live in the shared record.
void UseRoomState(RoomState* state) {
  room_state_detail::inForce.store(state);
  if (state == nullptr) return;
  state->header.clockBase = static_cast<std::uint64_t>(platform::TickCount64() - SessionClock64());
  for (int i = 0; i < kMaxSessions; ++i) {
    SessionTable[i].receive.ring.buffer = state->slots[i].receiveRing;
    SessionTable[i].send.ring.buffer = state->slots[i].sendRing;
  }
}

void LayOutRoomState(RoomState& state) {
  // Zeroing the header also leaves settings.current at 0, which ReadKeptSettings refuses, and
  // every total and flag at 0.
  std::memset(static_cast<void*>(&state.header), 0, sizeof state.header);
  std::memcpy(state.header.magic, kMagic, sizeof kMagic);
  state.header.fingerprint = kStateLayoutFingerprint;
  state.header.headerBytes = sizeof(RoomStateHeader);
  state.header.slotBytes = sizeof(SlotRecord);
  state.header.slots = kMaxSessions;
  state.header.ringBytes = kRingCapacity;
  // Only the markers are reset: a connection of 0 leaves a slot empty, and both copies of each
  // mark start with sequence 0. Ring bytes and the other fields keep whatever they held.
  for (SlotRecord& slot : state.slots) {
    slot.connection.store(0);
    for (auto& copy : slot.receive.copy) copy.sequence.store(0, std::memory_order_relaxed);
    for (auto& copy : slot.send.copy) copy.sequence.store(0, std::memory_order_relaxed);
  }
}

std::string StoredSocketName(int slot, std::uint32_t connection) {
  char name[32];
  // E.g. slot 3, connection 17 gives "s03c17".
  std::snprintf(name, sizeof name, "s%02dc%u", slot, connection);
  return name;
}

bool ParseStoredSocketName(const std::string& name, int* slot, std::uint32_t* connection) {
  unsigned s = 0;
  unsigned c = 0;
  char end = 0;
  // A result of 2 means nothing follows the connection's digits, since a trailing character would
  // be read into `end` and make 3. A connection of 0 is refused, because 0 means none.
  if (std::sscanf(name.c_str(), "s%2uc%u%c", &s, &c, &end) != 2 || s >= kMaxSessions || c == 0) {
    return false;
  }
  // The round trip refuses looser spellings that sscanf accepts, e.g. "s3c17" parses but prints
  // back as "s03c17".
  if (name != StoredSocketName(static_cast<int>(s), c)) return false;
  *slot = static_cast<int>(s);
  *connection = c;
  return true;
}

void NoteConnectionKept(const Session& session) {
  if (RoomStateInForce() == nullptr) return;
  const std::uint32_t connection = session.connection.load(std::memory_order_relaxed);
  // The service manager keeps the socket, so that the connection outlives this process.
  if (session.socket != platform::kInvalidSocket) {
    platform::NotifyServiceManager("FDSTORE=1\nFDNAME=" + StoredSocketName(session.id, connection),
                                   &session.socket, 1);
  }
  SlotRecord& slot = RecordOf(session);
  // The connection is set to 0 first and stored again last, both with release, so a reader that
  // sees it nonzero with acquire sees every field written in between.
  slot.connection.store(0, std::memory_order_release);
  slot.peerAddress = session.peerAddress.address;
  slot.peerPort = session.peerAddress.port;
  slot.failed = 0;
  // A newly kept connection carries no crash blame or strikes from the one before it.
  slot.crashedIn.store(0, std::memory_order_relaxed);
  slot.crashStrikes = 0;
  slot.acksMeasured = session.acksMeasured ? 1 : 0;
  // Every station row is marked unused here; KeepStation marks each one again as it is recorded.
  for (StationRecord& row : slot.stations) row.inUse.store(0, std::memory_order_relaxed);
  WriteReceiveMark(session);
  WriteSendMark(session);
  KeepSessionFigures(session);
  KeepSessionShare(session);
  slot.connection.store(connection, std::memory_order_release);
}

namespace {
// Per thread, so a crash is blamed on the connection that the crashing thread itself was serving.
thread_local int t_servingSlot = -1;
thread_local std::uint32_t t_servingConnection = 0;
}  // namespace

void NoteServing(int slot, std::uint32_t connection) {
  // A connection of 0 clears the slot to -1, so a crash outside any serving blames no connection.
  t_servingSlot = connection == 0 ? -1 : slot;
  t_servingConnection = connection;
}

void NoteSettled() {
  // The exchange lets only the first call after awaitingReceive is set write the flag.
  if (!room_state_detail::awaitingReceive.exchange(false)) return;
  RoomState* state = RoomStateInForce();
  if (state != nullptr) state->header.settled.store(1, std::memory_order_release);
}

void NoteCrash(int signal) {
  RoomState* state = RoomStateInForce();
  if (state == nullptr) return;
  // The range check keeps a stale or unset slot from indexing outside the record.
  if (t_servingSlot >= 0 && t_servingSlot < kMaxSessions) {
    state->slots[t_servingSlot].crashedIn.store(t_servingConnection, std::memory_order_relaxed);
  }
  // Released after crashedIn, so a reader that acquires the signal also sees the blamed
  // connection.
  state->header.crashSignal.store(static_cast<std::uint32_t>(signal), std::memory_order_release);
}

void NoteConnectionGone(const Session& session) {
  if (RoomStateInForce() == nullptr) return;
  // The slot is marked empty before its stored socket is removed.
  RecordOf(session).connection.store(0, std::memory_order_release);
  // Its copy in the store goes too, so that the client sees its connection end now.
  if (session.socket != platform::kInvalidSocket) {
    platform::NotifyServiceManager(
        "FDSTOREREMOVE=1\nFDNAME=" +
        StoredSocketName(session.id, session.connection.load(std::memory_order_relaxed)));
  }
}

void KeepStation(const Session& session, int row) {
  if (RoomStateInForce() == nullptr) return;
  StationRecord& record = RecordOf(session).stations[row];
  // The address is written before inUse is released, so a reader that acquires inUse == 1, as
  // RestoreSession does, sees it.
  record.address = session.stations.rows[row].address.load(std::memory_order_relaxed);
  record.inUse.store(1, std::memory_order_release);
}

void KeepSessionFigures(const Session& session) {
  if (RoomStateInForce() == nullptr) return;
  SlotRecord& slot = RecordOf(session);
  const SessionCounters& c = session.counters;
  CopyFigures(c, slot.figures);
  slot.figures.framesSent = c.framesSent.load(std::memory_order_relaxed);
  // A failed session is recorded as such, and ReadSlotMarks then refuses to resume it.
  slot.failed = session.state.load() == SessionState::Failed ? 1 : 0;
  slot.openedAt = c.openedAt.load(std::memory_order_relaxed);
  slot.lastReceived = session.lastReceived.load(std::memory_order_relaxed);
}

void KeepSessionShare(const Session& session) {
  if (RoomStateInForce() == nullptr) return;
  SlotRecord& slot = RecordOf(session);
  slot.shareCredit = session.share.credit;
  slot.shareFilledAt = session.share.filledAt;
  slot.shareStarted = session.share.started ? 1 : 0;
  slot.heldBackTold = session.heldBackTold ? 1 : 0;
}

void KeepServerTotals() {
  RoomState* state = RoomStateInForce();
  if (state == nullptr) return;
  TotalsRecord& t = state->header.totals;
  const ServerCounters& c = ServerTotals;
  for (const TotalField& field : kTotalFields) {
    t.*field.record = (c.*field.live).load(std::memory_order_relaxed);
  }
  for (int k = 0; k < static_cast<int>(CloseCause::Count); ++k) {
    t.sessionsClosed[k] = c.sessionsClosed[k].load(std::memory_order_relaxed);
  }
  for (int k = 0; k < kCommandKinds; ++k) {
    t.framesByCommand[k] = c.framesByCommand[k].load(std::memory_order_relaxed);
  }
}

// Returns nullptr when the record fits, otherwise a phrase saying why not. The fingerprint is
// compared before the total size, so a record of another layout reports that rather than a size
// mismatch.
const char* RoomStateProblem(const void* memory, std::size_t bytes) {
  if (memory == nullptr || bytes < sizeof(RoomStateHeader)) return "it is too short";
  const auto& header = *static_cast<const RoomStateHeader*>(memory);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0) return "it is no room state";
  if (header.fingerprint != kStateLayoutFingerprint) return "it has another layout";
  if (bytes != sizeof(RoomState)) return "its size is not this layout's";
  if (header.headerBytes != sizeof(RoomStateHeader) || header.slotBytes != sizeof(SlotRecord) ||
      header.slots != kMaxSessions || header.ringBytes != kRingCapacity) {
    return "its sizes are not this layout's";
  }
  return nullptr;
}

bool ReadSlotMarks(const SlotRecord& slot, ResumedPositions* out, std::string* why) {
  if (!TakeWhole(slot.receive, &out->receive) || !TakeWhole(slot.send, &out->send)) {
    *why = "its positions are damaged";
    return false;
  }
  const ReceiveMark& r = out->receive;
  const SendMark& s = out->send;
  if (!PositionsFit(r.readPos, r.writePos) || !PositionsFit(s.readPos, s.writePos)) {
    *why = "its positions lie outside the rings";
    return false;
  }
  // A session that had stopped reading or had failed is not resumed, even with whole positions.
  if (r.readingStopped != 0 || slot.failed != 0) {
    *why = "it was ending already";
    return false;
  }
  return true;
}

void RestoreSession(Session& session, const SlotRecord& slot, const ResumedPositions& marks,
                    std::int64_t clockShift) {
  session.peerAddress.address = slot.peerAddress;
  session.peerAddress.port = slot.peerPort;
  session.receive.ring.readPos = marks.receive.readPos;
  session.receive.ring.writePos = marks.receive.writePos;
  session.lastSequence = marks.receive.lastSequence;
  session.receiveCount.store(marks.receive.receiveCount);
  session.bytesFromSocket = marks.receive.bytesRead;
  session.send.ring.readPos = marks.send.readPos;
  session.send.ring.writePos = marks.send.writePos;
  session.sendCount.store(marks.send.sendCount);
  session.bytesIntoSocket = marks.send.bytesWritten;
  // ackedSeen starts over at 0 rather than coming from the record.
  session.ackedSeen = 0;
  for (int i = 0; i < kMaxStations; ++i) {
    const StationRecord& row = slot.stations[i];
    // Rows not in use are skipped and keep what the session already holds.
    if (row.inUse.load(std::memory_order_acquire) == 0) continue;
    session.stations.rows[i].address.store(row.address, std::memory_order_relaxed);
    session.stations.rows[i].inUse.store(1, std::memory_order_release);
  }
  SessionCounters& c = session.counters;
  const FigureRecord& f = slot.figures;
  c.payloadReceived.store(f.payloadReceived);
  for (int k = 0; k < kCommandKinds; ++k) c.framesByCommand[k].store(f.framesByCommand[k]);
  c.overLong.store(f.overLong);
  c.sequenceBreaks.store(f.sequenceBreaks);
  c.heldBackMs.store(f.heldBackMs);
  c.payloadSent.store(f.payloadSent);
  c.framesSent.store(f.framesSent);
  c.queueFull.store(f.queueFull);
  c.pingsSent.store(f.pingsSent);
  c.openedAt.store(slot.openedAt + clockShift);
  session.lastReceived.store(slot.lastReceived + clockShift);
  session.share.credit = slot.shareCredit;
  session.share.filledAt = slot.shareFilledAt + clockShift;
  session.share.started = slot.shareStarted != 0;
  session.heldBackTold = slot.heldBackTold != 0;
}

void KeepSettings(const KeptSettings& settings) {
  RoomState* state = RoomStateInForce();
  if (state == nullptr) return;
  KeptSettingsRecord& record = state->header.settings;
  // Writes into the copy not in force and only then switches to it: with current 1 it writes
  // copy[1] and stores 2, and with 0 or 2 it writes copy[0] and stores 1. A crash mid-write leaves
  // current on the older whole copy.
  const std::uint32_t next = record.current.load(std::memory_order_relaxed) == 1 ? 2 : 1;
  KeptSettings& copy = record.copy[next - 1];
  copy = settings;
  copy.check = SettingsCheckOf(copy);
  record.current.store(next, std::memory_order_release);
}

bool ReadKeptSettings(const RoomState& state, KeptSettings* out) {
  const KeptSettingsRecord& record = state.header.settings;
  const std::uint32_t current = record.current.load(std::memory_order_acquire);
  // 0 is what a newly laid-out header holds, so no settings were ever kept.
  if (current != 1 && current != 2) return false;
  *out = record.copy[current - 1];
  const bool whole = out->check == SettingsCheckOf(*out) && out->denyCount <= kKeptRanges &&
                     out->allowCount <= kKeptRanges;
  // Both strings are terminated even when false is returned, since *out is filled either way.
  out->server[sizeof out->server - 1] = '\0';
  out->statusServer[sizeof out->statusServer - 1] = '\0';
  return whole;
}

void RestoreServerTotals(const RoomState& state) {
  // Reads the record it is given rather than the one in force, so it works before UseRoomState.
  const TotalsRecord& t = state.header.totals;
  ServerCounters& c = ServerTotals;
  for (const TotalField& field : kTotalFields) (c.*field.live).store(t.*field.record);
  for (int k = 0; k < static_cast<int>(CloseCause::Count); ++k) {
    c.sessionsClosed[k].store(t.sessionsClosed[k]);
  }
  for (int k = 0; k < kCommandKinds; ++k) c.framesByCommand[k].store(t.framesByCommand[k]);
}

}  // namespace kavo
