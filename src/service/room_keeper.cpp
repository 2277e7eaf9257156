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
#include <string>
#include <vector>

#include "diag/diag.h"
#include "platform/platform.h"
#include "relay/limits.h"
#include "relay/relay.h"
#include "service/service.h"
#include "session/room_state.h"
#include "session/session.h"

namespace kavo {
namespace {

constexpr const char* kListenerName = "listener";
constexpr const char* kStatusName = "status";
constexpr const char* kStateName = "state";
constexpr int kHandOverWaitMs = 3000;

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

void Notify(const std::string& state, platform::SocketHandle handle = platform::kInvalidSocket) {
  if (handle == platform::kInvalidSocket) {
    platform::NotifyServiceManager(state);
  } else {
    platform::NotifyServiceManager(state, &handle, 1);
  }
}

void Forget(const std::string& name) { Notify("FDSTOREREMOVE=1\nFDNAME=" + name); }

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

// A connection that cannot go on: closed as the session table would, its copy in the store let
// go, and a line with why.
void TurnAwayHanded(const platform::HandedDescriptor& handed, const std::string& why) {
  PrintOut("Resume: %s closed: %s\n", handed.name.c_str(), why.c_str());
  WriteJournal("MESSAGE=connection " + handed.name + " not resumed: " + why +
               "\nKAVO_EVENT=resume-refused\nKAVO_SOCKET=" + handed.name);
  platform::ShutdownSending(handed.handle);
  platform::CloseSocket(handed.handle);
  Forget(handed.name);
}

// The record handed back, when it can be used; otherwise a fresh one, given to the store.
RoomState* TakeStateRecord(std::string* why) {
  const platform::SocketHandle handle = TakeHanded(kStateName);
  if (handle != platform::kInvalidSocket) {
    std::size_t bytes = 0;
    void* memory = platform::MapSharedMemory(handle, &bytes);
    const char* problem = RoomStateProblem(memory, bytes);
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

// A listener handed back that listens where the settings say, or kInvalidSocket (and the one
// handed back, if any, let go).
platform::SocketHandle TakeListener(const char* name, std::uint32_t address, std::uint16_t port) {
  const platform::SocketHandle handle = TakeHanded(name);
  if (handle == platform::kInvalidSocket) return handle;
  platform::PeerAddress local;
  bool listening = false;
  if (platform::LocalAddress(handle, &local, &listening) && listening && local.address == address &&
      local.port == port) {
    return handle;
  }
  platform::CloseSocket(handle);
  Forget(name);
  return platform::kInvalidSocket;
}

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
    for (const auto& handed : g_handed) TurnAwayHanded(handed, "no state record");
    g_handed.clear();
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
  state->header.handedOver.store(0);
  ++state->header.generation;
  UseRoomState(state);
  platform::CatchStopRequests();
  g_keeping = true;
  return true;
}

platform::SocketHandle TakeBackListener(std::uint32_t address, std::uint16_t port) {
  if (!g_keeping) return platform::kInvalidSocket;
  return TakeListener(kListenerName, address, port);
}

platform::SocketHandle TakeBackStatusListener(std::uint32_t address, std::uint16_t port) {
  if (!g_keeping) return platform::kInvalidSocket;
  return TakeListener(kStatusName, address, port);
}

void KeepListener(platform::SocketHandle listener, bool status) {
  if (!g_keeping || listener == platform::kInvalidSocket) return;
  Notify(std::string("FDSTORE=1\nFDNAME=") + (status ? kStatusName : kListenerName), listener);
}

void ResumeConnections() {
  if (!g_keeping) return;
  // Every connection is open again before any worker runs: a worker relays at once, and a
  // frame for a session not yet taken back would be lost.
  std::vector<Session*> resumed;
  for (const platform::HandedDescriptor& handed : g_handed) {
    std::string why;
    Session* session = TakeBackConnection(handed, &why);
    if (session != nullptr) {
      resumed.push_back(session);
    } else {
      TurnAwayHanded(handed, why);
    }
  }
  g_handed.clear();
  for (Session* session : resumed) ResumeSessionWorkers(*session);
  // Slots whose connection ended while no process ran: the store let go of their sockets.
  RoomState* state = RoomStateInForce();
  for (int slot = 0; slot < kMaxSessions; ++slot) {
    if (SessionTable[slot].state.load() != SessionState::Free) continue;
    const std::uint32_t connection = state->slots[slot].connection.load();
    if (connection == 0) continue;
    PrintOut("Resume: s%02dc%u ended while the room was handed over\n", slot, connection);
    state->slots[slot].connection.store(0);
  }
  if (state->header.generation <= 1) return;  // a first start: nothing was handed over
  const std::uint64_t tookMs = platform::TickCount64() - g_resumeStartedAt;
  PrintOut("Resume: %d sessions taken over in %llu ms (%s)\n", static_cast<int>(resumed.size()),
           static_cast<unsigned long long>(tookMs),
           g_handedOverWhole ? "handed over whole" : "after a crash");
  WriteJournal("MESSAGE=" + std::to_string(resumed.size()) + " sessions taken over in " +
               std::to_string(tookMs) + " ms" +
               (g_handedOverWhole ? " (handed over whole)" : " (after a crash)") +
               "\nKAVO_EVENT=resumed\nKAVO_SESSIONS=" + std::to_string(resumed.size()) +
               "\nKAVO_HANDOVER_MS=" + std::to_string(tookMs));
}

bool HandOverRequested() { return g_keeping && platform::StopRequested(); }

void HandOverRoom() {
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
  PrintOut("Hand-over: %d sessions left to the next process in %llu ms\n", kept,
           static_cast<unsigned long long>(tookMs));
  WriteJournal("MESSAGE=" + std::to_string(kept) + " sessions left to the next process in " +
               std::to_string(tookMs) +
               " ms\nKAVO_EVENT=handed-over\nKAVO_SESSIONS=" + std::to_string(kept));
}

void ForgetListener() {
  if (g_keeping) Forget(kListenerName);
}

void KeepServerFigures() {
  if (!g_keeping) return;
  KeepServerTotals();
}

}  // namespace kavo
