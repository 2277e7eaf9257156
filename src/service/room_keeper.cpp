// The room kept by the service manager across processes: what a process takes back from the
// store as it starts, and what it leaves there when it is asked to stop.
//
// The store holds the listening socket ("listener"), the status service's ("status"), the state
// record's memory ("state") and every client's socket under its slot and connection ("s07c123",
// kept and let go by the session table as connections come and go). A process that starts
// finds them handed back: it puts the record in force (or a fresh one, when the record cannot
// be read), listens on the listener it gets back if it is the one its settings ask for, and
// takes every connection that the record describes whole back into its slot. A stop request
// (SIGTERM: a restart, an upgrade, a stop) hands the room over: the accept loop stops, every
// worker ends at the end of its pass without closing its connection, the figures are copied
// into the record and the process ends; systemd keeps the store for a restart and drops it,
// ending every connection, for a stop.
#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "platform/platform.h"
#include "relay/access.h"
#include "relay/limits.h"
#include "relay/relay.h"
#include "service/service.h"
#include "session/crash_breaker.h"
#include "session/room_state.h"
#include "session/session.h"

namespace kavo {
namespace {

constexpr const char* kListenerName = "listener";
constexpr const char* kStatusName = "status";
constexpr const char* kStateName = "state";
constexpr int kHandOverWaitMs = 3000;
constexpr int kStoreWaitMs = 2000;

// The limits' counts, in the order the record keeps them.
std::atomic<std::uint64_t>* const kLimitCounts[] = {
    &LimitCounts.idleClosed, &LimitCounts.stallClosed, &LimitCounts.addressRefused,
    &LimitCounts.accessRefused, &LimitCounts.accessClosed};
constexpr int kLimitCountsKept = static_cast<int>(sizeof kLimitCounts / sizeof kLimitCounts[0]);
static_assert(kLimitCountsKept == sizeof(TotalsRecord::limitCounts) / sizeof(std::uint64_t),
              "every limit count has its place in the record");

// The accept loop's own.
bool g_keeping = false;
std::vector<platform::HandedDescriptor> g_handed;
std::int64_t g_clockShift = 0;
bool g_handedOverWhole = false;
std::uint64_t g_resumeStartedAt = 0;
void* g_mapping = nullptr;
std::size_t g_mappingBytes = 0;
// The crash-loop breaker's decision on what was handed over.
BreakerDecision g_breaker;

void Notify(const std::string& state, platform::SocketHandle handle = platform::kInvalidSocket) {
  if (handle == platform::kInvalidSocket) {
    platform::NotifyServiceManager(state);
  } else {
    platform::NotifyServiceManager(state, &handle, 1);
  }
}

void Forget(const std::string& name) { Notify("FDSTOREREMOVE=1\nFDNAME=" + name); }

// Whether the store keeps a client's connection under that name.
bool IsConnectionName(const std::string& name) {
  int slot = 0;
  std::uint32_t connection = 0;
  return ParseStoredSocketName(name, &slot, &connection);
}

// "1 session", "3 sessions".
std::string SessionsText(int count) {
  return std::to_string(count) + (count == 1 ? " session" : " sessions");
}

// Takes the descriptor of that name out of the handed ones, or kInvalidSocket.
platform::SocketHandle TakeHanded(const std::string& name) {
  for (auto it = g_handed.begin(); it != g_handed.end(); ++it) {
    if (it->name != name) continue;
    const platform::SocketHandle handle = it->handle;
    g_handed.erase(it);
    return handle;
  }
  return platform::kInvalidSocket;
}

// Players the room kept and that this process drops, all for one reason: one record, which an
// operator finds with journalctl -p err.
void TellRoomDropped(int count, const std::string& cause) {
  if (count == 0) return;
  PrintOut("Resume: %s of the kept room closed: %s\n", SessionsText(count).c_str(), cause.c_str());
  WriteJournal("MESSAGE=" + SessionsText(count) + " of the kept room closed: " + cause +
               "\nKAVO_EVENT=room-dropped\nKAVO_SESSIONS=" + std::to_string(count) +
               "\nKAVO_CAUSE=" + cause);
}

// A connection handed over that is not taken: closed as the session table would, and its copy
// in the store let go.
void CloseHanded(const platform::HandedDescriptor& handed) {
  platform::ShutdownSending(handed.handle);
  platform::CloseSocket(handed.handle);
  Forget(handed.name);
}

// A connection that cannot go on: closed, with a line with why.
void TurnAwayHanded(const platform::HandedDescriptor& handed, const std::string& why) {
  PrintOut("Resume: %s closed: %s\n", handed.name.c_str(), why.c_str());
  WriteJournal("MESSAGE=connection " + handed.name + " not resumed: " + why +
               "\nKAVO_EVENT=resume-refused\nKAVO_SOCKET=" + handed.name);
  CloseHanded(handed);
}

// The crash-loop breaker's counts of the process before, read, decided on and written back, so
// that the record counts from this process on; and what its crash, if it crashed, came from.
void DecideOnCrashes(RoomState& state) {
  RoomStateHeader& header = state.header;
  RoomEnding ending;
  ending.handedOverWhole = g_handedOverWhole;
  ending.settled = header.settled.load(std::memory_order_acquire) != 0;
  ending.quietEnds = header.quietEnds;
  std::vector<SlotCrashMarks> slots(kMaxSessions);
  std::string blamed;
  for (int i = 0; i < kMaxSessions; ++i) {
    const SlotRecord& record = state.slots[i];
    slots[i].connection = record.connection.load(std::memory_order_acquire);
    slots[i].crashedIn = record.crashedIn.load(std::memory_order_acquire);
    slots[i].strikes = record.crashStrikes;
    if (slots[i].crashedIn != 0) blamed = StoredSocketName(i, slots[i].crashedIn);
  }
  g_breaker = DecideAfterEnding(ending, slots);
  header.quietEnds = g_breaker.quietEnds;
  for (int i = 0; i < kMaxSessions; ++i) {
    state.slots[i].crashStrikes = g_breaker.strikes[i];
    state.slots[i].crashedIn.store(0, std::memory_order_relaxed);
  }
  const std::uint32_t signal = header.crashSignal.load(std::memory_order_acquire);
  header.crashSignal.store(0, std::memory_order_relaxed);
  header.settled.store(0, std::memory_order_release);
  if (signal == 0) return;
  const std::string serving = blamed.empty() ? "" : " while serving " + blamed;
  PrintOut("Resume: the process before this one crashed (signal %u)%s\n", signal, serving.c_str());
  WriteJournal("MESSAGE=the process before this one crashed (signal " + std::to_string(signal) +
               ")" + serving + "\nPRIORITY=3\nKAVO_EVENT=crashed\nKAVO_SIGNAL=" +
               std::to_string(signal) + (blamed.empty() ? "" : "\nKAVO_SOCKET=" + blamed));
}

// The record handed back, when it can be used; otherwise a fresh one, given to the store.
RoomState* TakeStateRecord(std::string* why) {
  const platform::SocketHandle handle = TakeHanded(kStateName);
  if (handle != platform::kInvalidSocket) {
    std::size_t bytes = 0;
    const char* problem = nullptr;
    void* memory = platform::MapSharedMemory(handle, &bytes, &problem);
    if (memory != nullptr) problem = RoomStateProblem(memory, bytes);
    if (problem == nullptr) {
      platform::CloseSocket(handle);  // the store keeps its own copy; the mapping stays
      g_mapping = memory;
      g_mappingBytes = bytes;
      return static_cast<RoomState*>(memory);
    }
    *why = std::string("the state record cannot be read: ") + problem;
    platform::UnmapSharedMemory(memory, bytes);
    platform::CloseSocket(handle);
    Forget(kStateName);
  }
  platform::SocketHandle fresh = platform::kInvalidSocket;
  void* memory = platform::CreateSharedMemory(sizeof(RoomState), &fresh);
  if (memory == nullptr) return nullptr;
  auto* state = static_cast<RoomState*>(memory);
  LayOutRoomState(*state);
  Notify(std::string("FDSTORE=1\nFDNAME=") + kStateName, fresh);
  platform::CloseSocket(fresh);
  g_mapping = memory;
  g_mappingBytes = sizeof(RoomState);
  return state;
}

// A listener handed back that listens where the settings say, or kInvalidSocket; one handed
// back for another address is put in *other (kept in the store until it is let go).
platform::SocketHandle TakeListener(const char* name, std::uint32_t address, std::uint16_t port,
                                    platform::SocketHandle* other) {
  const platform::SocketHandle handle = TakeHanded(name);
  if (handle == platform::kInvalidSocket) return handle;
  platform::PeerAddress local;
  bool listening = false;
  if (platform::LocalAddress(handle, &local, &listening) && listening && local.address == address &&
      local.port == port) {
    return handle;
  }
  *other = handle;
  return platform::kInvalidSocket;
}

// Closes a listener and takes it out of the store, and waits until the store has closed its
// copy too: until then the address stays taken, and a listener for the same port on another
// address of the same machine would not bind.
void LetGo(const char* name, platform::SocketHandle* handle) {
  if (*handle == platform::kInvalidSocket) return;
  platform::CloseSocket(*handle);
  *handle = platform::kInvalidSocket;
  Forget(name);
  platform::WaitForServiceManager(kStoreWaitMs);
}

platform::SocketHandle g_previousListener = platform::kInvalidSocket;

// A ring's positions as the record keeps them, to ask how full it was.
ByteRing RingAt(std::int32_t readPos, std::int32_t writePos) {
  ByteRing ring;
  ring.capacity = kRingCapacity;
  ring.readPos = readPos;
  ring.writePos = writePos;
  return ring;
}

// What the system counted of a connection, against what the record says: a receive or send
// that a crash cut off before its count was noted moves the positions on. False, with why,
// when the two cannot be brought together.
bool MatchStreamTotals(platform::SocketHandle handle, ResumedPositions* marks, std::string* why) {
  platform::StreamTotals totals;
  if (!platform::ReadStreamTotals(handle, &totals)) {
    if (g_handedOverWhole) return true;  // left whole, nothing can be missing
    *why = "its byte counts cannot be checked after a crash";
    return false;
  }
  ReceiveMark& r = marks->receive;
  SendMark& s = marks->send;
  if (totals.read < r.bytesRead || totals.written < s.bytesWritten) {
    *why = "the record counts more bytes than the connection carried (read " +
           std::to_string(r.bytesRead) + " of " + std::to_string(totals.read) + ", written " +
           std::to_string(s.bytesWritten) + " of " + std::to_string(totals.written) + ")";
    return false;
  }
  const std::uint64_t unnotedRead = totals.read - r.bytesRead;
  const std::uint64_t unnotedWritten = totals.written - s.bytesWritten;
  if (g_handedOverWhole && (unnotedRead != 0 || unnotedWritten != 0)) {
    *why = "its byte counts do not match the record";
    return false;
  }
  if (unnotedRead > 0) {
    // The receive put its bytes where the next one goes; they only were not counted.
    const int offset = r.writePos == kRingCapacity ? 0 : r.writePos;
    if (unnotedRead > static_cast<std::uint64_t>(kRingCapacity - offset) ||
        unnotedRead > static_cast<std::uint64_t>(RingAt(r.readPos, r.writePos).FreeSpace())) {
      *why = "a receive cut off by the crash does not fit its ring";
      return false;
    }
    r.writePos = offset + static_cast<std::int32_t>(unnotedRead);
    r.bytesRead += unnotedRead;
  }
  if (unnotedWritten > 0) {
    // The send took its bytes from where the queue starts.
    const int position = s.readPos == kRingCapacity ? 0 : s.readPos;
    if (unnotedWritten > static_cast<std::uint64_t>(RingAt(s.readPos, s.writePos).Pending()) ||
        unnotedWritten > static_cast<std::uint64_t>(kRingCapacity - position)) {
      *why = "a send cut off by the crash is not in its ring";
      return false;
    }
    s.readPos = position + static_cast<std::int32_t>(unnotedWritten);
    s.bytesWritten += unnotedWritten;
  }
  return true;
}

// Takes one connection back into its slot, open but without its workers yet; nullptr, with
// why, when it cannot go on.
Session* TakeBackConnection(const platform::HandedDescriptor& handed, std::string* why) {
  int slot = 0;
  std::uint32_t connection = 0;
  if (!ParseStoredSocketName(handed.name, &slot, &connection)) {
    *why = "the store holds it under a name this server does not know";
    return nullptr;
  }
  RoomState* state = RoomStateInForce();
  const SlotRecord& record = state->slots[slot];
  if (record.connection.load(std::memory_order_acquire) != connection) {
    *why = "the state record does not describe it";
    return nullptr;
  }
  ResumedPositions marks{};
  if (!ReadSlotMarks(record, &marks, why) || !MatchStreamTotals(handed.handle, &marks, why)) {
    return nullptr;
  }
  Session& session = SessionTable[slot];
  if (!ResetSession(session, kRingCapacity)) {
    ReleaseSlot(session);
    *why = "its slot cannot be prepared";
    return nullptr;
  }
  RestoreSession(session, record, marks, g_clockShift);
  if (!ReopenSession(session, handed.handle, connection, 2)) {
    ReleaseSlot(session);
    *why = "its socket cannot be made non-blocking";
    return nullptr;
  }
  return &session;
}

}  // namespace

bool KeepRoomWithServiceManager() {
  if (!platform::ServiceManagerListens()) return false;
  g_resumeStartedAt = platform::TickCount64();
  g_handed = platform::TakeHandedDescriptors();
  std::string why;
  RoomState* state = TakeStateRecord(&why);
  if (state == nullptr) {
    PrintOut("Resume: no memory for the state record: the room is not kept across restarts\n");
    int dropped = 0;
    for (const auto& handed : g_handed) {
      TurnAwayHanded(handed, "no state record");
      if (IsConnectionName(handed.name)) ++dropped;
    }
    g_handed.clear();
    TellRoomDropped(dropped, "no memory for the state record");
    return false;
  }
  if (!why.empty()) PrintOut("Resume: %s\n", why.c_str());
  const RoomStateHeader& header = state->header;
  const bool handedBack = header.generation > 0;
  g_handedOverWhole = handedBack && header.handedOver.load() == 1;
  // Times in the record are on the clock of the process that wrote them.
  const auto base = static_cast<std::int64_t>(platform::TickCount64() - SessionClock64());
  g_clockShift = handedBack ? static_cast<std::int64_t>(header.clockBase) - base : 0;
  if (handedBack) RestoreServerTotals(*state);
  if (handedBack) {
    const TotalsRecord& t = header.totals;
    for (int k = 0; k < kLimitCountsKept; ++k) kLimitCounts[k]->store(t.limitCounts[k]);
  }
  if (handedBack) DecideOnCrashes(*state);
  state->header.handedOver.store(0);
  ++state->header.generation;
  UseRoomState(state);
  room_state_detail::awaitingReceive.store(true);
  platform::NoteCrashes(NoteCrash);
  platform::CatchStopRequests();
  g_keeping = true;
  return true;
}

platform::SocketHandle TakeBackListener(std::uint32_t address, std::uint16_t port) {
  if (!g_keeping) return platform::kInvalidSocket;
  return TakeListener(kListenerName, address, port, &g_previousListener);
}

platform::SocketHandle TakeBackStatusListener(std::uint32_t address, std::uint16_t port) {
  if (!g_keeping) return platform::kInvalidSocket;
  platform::SocketHandle other = platform::kInvalidSocket;
  const platform::SocketHandle handle = TakeListener(kStatusName, address, port, &other);
  // The status service runs on without its listener when the new one cannot be had.
  LetGo(kStatusName, &other);
  return handle;
}

platform::SocketHandle PreviousListener() { return g_previousListener; }

void LetGoOfPreviousListener() { LetGo(kListenerName, &g_previousListener); }

void ReplaceKeptListener(platform::SocketHandle* current, platform::SocketHandle next) {
  if (g_previousListener == *current) g_previousListener = platform::kInvalidSocket;
  if (g_keeping) {
    LetGo(kListenerName, current);
  } else if (*current != platform::kInvalidSocket) {
    platform::CloseSocket(*current);
  }
  *current = next;
  KeepListener(next, false);
}

int KeptConnections() {
  int kept = 0;
  for (const platform::HandedDescriptor& handed : g_handed) kept += IsConnectionName(handed.name);
  return kept;
}

void DropKeptRoom(const std::string& cause) { TellRoomDropped(KeptConnections(), cause); }

void KeepListener(platform::SocketHandle listener, bool status) {
  if (!g_keeping || listener == platform::kInvalidSocket) return;
  Notify(std::string("FDSTORE=1\nFDNAME=") + (status ? kStatusName : kListenerName), listener);
}

void ResumeConnections() {
  if (!g_keeping) return;
  // Every connection is open again before any worker runs: a worker relays at once, and a
  // frame for a session not yet taken back would be lost.
  std::vector<Session*> resumed;
  RoomState* state = RoomStateInForce();
  int emptied = 0;
  int turnedAway = 0;
  std::map<std::string, int> reasons;  // why connections were turned away, and how many
  for (const platform::HandedDescriptor& handed : g_handed) {
    int slot = 0;
    std::uint32_t connection = 0;
    const bool named = ParseStoredSocketName(handed.name, &slot, &connection);
    if (g_breaker.emptyRoom) {
      CloseHanded(handed);
      if (named) state->slots[slot].connection.store(0);
      ++emptied;
      ++turnedAway;
      continue;
    }
    if (named && !g_breaker.close.empty() && g_breaker.close[slot] &&
        state->slots[slot].connection.load() == connection) {
      const std::string why =
          "it was being served at " + std::to_string(kCrashesToClose) + " crashes in a row";
      PrintOut("Resume: %s closed: %s\n", handed.name.c_str(), why.c_str());
      WriteJournal("MESSAGE=connection " + handed.name + " not resumed: " + why +
                   "\nPRIORITY=4\nKAVO_EVENT=crash-closed\nKAVO_SOCKET=" + handed.name);
      CloseHanded(handed);
      state->slots[slot].connection.store(0);
      ++turnedAway;
      ++reasons[why];
      continue;
    }
    std::string why;
    Session* session = TakeBackConnection(handed, &why);
    if (session != nullptr) {
      resumed.push_back(session);
    } else {
      TurnAwayHanded(handed, why);
      ++turnedAway;
      // The counts that a crash cut short differ from connection to connection; the reason
      // without them groups alike ones.
      ++reasons[why.substr(0, why.find(" ("))];
    }
  }
  for (const auto& reason : reasons) TellRoomDropped(reason.second, reason.first);
  g_handed.clear();
  // The lists in force decide for every connection taken over, before it relays a frame: a ban
  // written just before a restart, or a kick that a crash cut short, holds in this process too.
  CloseDeniedSessions();
  if (g_breaker.emptyRoom) {
    const std::string why = std::to_string(kQuietEndsToEmpty) +
                            " processes in a row ended soon after they started, with nothing "
                            "received or relayed";
    PrintOut("Resume: the room starts empty: %s; %d connections closed\n", why.c_str(), emptied);
    if (emptied > 0) {
      WriteJournal("MESSAGE=" + SessionsText(emptied) +
                   " of the kept room closed: the room starts empty: " + why +
                   "\nPRIORITY=3\nKAVO_EVENT=room-dropped\nKAVO_SESSIONS=" +
                   std::to_string(emptied) + "\nKAVO_CAUSE=crash loop: " + why);
    }
  }
  // Before any worker runs, so that nothing is received or relayed: the crash comes "soon after
  // a start, with nothing done", whatever the clients send.
  if (CrashAfterResumeSet() && !resumed.empty()) {
    CrashOnPurpose("Debug: CrashAfterResume=1: the server aborts after taking over " +
                   std::to_string(resumed.size()) + " sessions");
  }
  for (Session* session : resumed) ResumeSessionWorkers(*session);
  // Slots whose connection ended while no process ran: the store let go of their sockets.
  for (int slot = 0; slot < kMaxSessions; ++slot) {
    if (SessionTable[slot].state.load() != SessionState::Free) continue;
    const std::uint32_t connection = state->slots[slot].connection.load();
    if (connection == 0) continue;
    PrintOut("Resume: s%02dc%u ended while the room was handed over\n", slot, connection);
    state->slots[slot].connection.store(0);
  }
  if (state->header.generation <= 1) return;  // a first start: nothing was handed over
  const int taken = static_cast<int>(resumed.size());
  (g_handedOverWhole ? ServerTotals.handOversPlanned : ServerTotals.handOversAfterCrash)
      .fetch_add(1);
  ServerTotals.connectionsResumed.fetch_add(static_cast<std::uint64_t>(taken));
  ServerTotals.connectionsNotResumed.fetch_add(static_cast<std::uint64_t>(turnedAway));
  KeepServerTotals();
  const std::uint64_t tookMs = platform::TickCount64() - g_resumeStartedAt;
  const char* kind = g_handedOverWhole ? "handed over whole" : "after a crash";
  PrintOut("Resume: %s taken over in %llu ms (%s)\n", SessionsText(taken).c_str(),
           static_cast<unsigned long long>(tookMs), kind);
  WriteJournal("MESSAGE=" + SessionsText(taken) + " taken over in " + std::to_string(tookMs) +
               " ms (" + kind + ")\nKAVO_EVENT=resumed\nKAVO_SESSIONS=" + std::to_string(taken) +
               "\nKAVO_NOT_RESUMED=" + std::to_string(turnedAway) +
               "\nKAVO_HANDOVER=" + (g_handedOverWhole ? "planned" : "crash") +
               "\nKAVO_HANDOVER_MS=" + std::to_string(tookMs));
  TellServiceKept(taken, !g_handedOverWhole);
}

bool HandOverRequested() { return g_keeping && platform::StopRequested(); }

namespace {

// A stop that ends the service: nothing is kept for a next process, so every connection ends
// now, each with its record, rather than silently when the store is dropped.
void EndRoomOnStop() {
  const std::uint64_t started = platform::TickCount64();
  int ended = 0;
  for (Session& session : SessionTable) {
    if (!IsOpen(session)) continue;
    NoteCloseCause(session, CloseCause::Stopped);
    CloseSession(session);
    ++ended;
  }
  for (int waited = 0; RunningWorkers() > 0 && waited < kHandOverWaitMs; ++waited) {
    platform::SleepMs(1);
  }
  KeepServerTotals();
  const std::uint64_t tookMs = platform::TickCount64() - started;
  PrintOut("Stop: %s ended with the room in %llu ms\n", SessionsText(ended).c_str(),
           static_cast<unsigned long long>(tookMs));
  // The journal learns which unit a record came from by looking at its sender; one whose
  // sender has gone already is filed under no unit, and `journalctl -u` would not show the last
  // sessions' ends. A moment's wait keeps them in the room's journal; nobody waits on a stop.
  constexpr int kJournalCatchUpMs = 250;
  const bool recorded = ended > 0 && JournalEnabled();
  WriteJournal("MESSAGE=room stopped: " + SessionsText(ended) + " ended in " +
               std::to_string(tookMs) + " ms\nKAVO_EVENT=stopped\nKAVO_SESSIONS=" +
               std::to_string(ended) + "\nKAVO_HANDOVER_MS=" + std::to_string(tookMs));
  if (recorded) platform::SleepMs(kJournalCatchUpMs);
}

}  // namespace

void HandOverRoom() {
  // The units' stop command says so before the stop request comes, when no restart follows.
  if (platform::WhatFollowsStop() == platform::StopFollowedBy::End) {
    EndRoomOnStop();
    return;
  }
  const std::uint64_t started = platform::TickCount64();
  BeginHandOver();
  // Each worker ends at the end of the pass it is in; none takes long.
  for (int waited = 0; RunningWorkers() > 0 && waited < kHandOverWaitMs; ++waited) {
    platform::SleepMs(1);
  }
  const bool whole = RunningWorkers() == 0 && WaitForSendHelper(kHandOverWaitMs);
  int kept = 0;
  for (const Session& session : SessionTable) {
    if (!IsOpen(session)) continue;
    KeepSessionFigures(session);
    KeepSessionShare(session);
    ++kept;
  }
  KeepServerTotals();
  RoomState* state = RoomStateInForce();
  TotalsRecord& t = state->header.totals;
  for (int k = 0; k < kLimitCountsKept; ++k) t.limitCounts[k] = kLimitCounts[k]->load();
  // Only a record whose every writer has stopped is whole; otherwise the next process treats
  // it as after a crash, and checks every connection against the system's counts.
  state->header.handedOver.store(whole ? 1 : 0);
  const std::uint64_t tookMs = platform::TickCount64() - started;
  PrintOut("Hand-over: %s left to the next process in %llu ms\n", SessionsText(kept).c_str(),
           static_cast<unsigned long long>(tookMs));
  WriteJournal("MESSAGE=" + SessionsText(kept) + " left to the next process in " +
               std::to_string(tookMs) + " ms\nKAVO_EVENT=handed-over\nKAVO_SESSIONS=" +
               std::to_string(kept) + "\nKAVO_HANDOVER_MS=" + std::to_string(tookMs));
}

void ForgetListener() {
  if (g_keeping) Forget(kListenerName);
}

void KeepServerFigures() {
  if (!g_keeping) return;
  KeepServerTotals();
  // A process that has run this long without a byte received (a room whose players are all
  // gone quiet) does not end "soon after it started" either.
  if (platform::TickCount64() - g_resumeStartedAt >= kSettledAfterMs) NoteSettled();
}

}  // namespace kavo
