// The crash-loop breaker: what a process that takes a room over after its predecessor ended
// without handing it over (a crash or a kill) closes, so that a room whose state makes every
// next process crash recovers instead of looping. Two signs, kept in the state record:
//
//   - the connection a crash came in the middle of serving (noted by the crashing thread, only
//     for a crash of the process's own making, never for a kill): one that was being served at
//     two crashes in a row is closed, and the others go on;
//   - processes in a row that ended soon after they started, with nothing received or relayed:
//     after five, the next one closes everything it was handed and starts an empty room.
//
// An operator's kills while the room relays leave neither sign: a kill blames no connection,
// and each process relays before the next kill.
#pragma once

#include <cstdint>
#include <vector>

namespace kavo {

constexpr std::uint32_t kCrashesToClose = 2;
constexpr std::uint32_t kQuietEndsToEmpty = 5;
// A process that has lived this long has not ended "soon after it started", relayed or not.
constexpr std::uint64_t kSettledAfterMs = 10000;

// How the process before ended, as the record says.
struct RoomEnding {
  bool handedOverWhole = false;  // a planned hand-over: no crash, no kill
  bool settled = false;          // it received or relayed, or lived long, before it ended
  std::uint32_t quietEnds = 0;   // quiet ends in a row before it
};
// One slot, as the record says.
struct SlotCrashMarks {
  std::uint32_t connection = 0;  // the connection it holds, 0 for none
  std::uint32_t crashedIn = 0;   // the connection a crash came in the middle of serving
  std::uint32_t strikes = 0;     // crashes in a row it was being served at, before this end
};

struct BreakerDecision {
  bool emptyRoom = false;              // everything handed over is closed
  std::uint32_t quietEnds = 0;         // to keep in the record
  std::vector<std::uint32_t> strikes;  // per slot, to keep in the record
  std::vector<bool> close;             // per slot: closed at this resume
};

BreakerDecision DecideAfterEnding(const RoomEnding& ending,
                                  const std::vector<SlotCrashMarks>& slots);

}  // namespace kavo
