// The crash-loop breaker's decision, from the record's counts alone.
#include "session/crash_breaker.h"

namespace kavo {

BreakerDecision DecideAfterEnding(const RoomEnding& ending,
                                  const std::vector<SlotCrashMarks>& slots) {
  BreakerDecision decision;
  decision.strikes.assign(slots.size(), 0);
  decision.close.assign(slots.size(), false);
  // A planned hand-over breaks every row: nothing crashed.
  if (ending.handedOverWhole) return decision;
  decision.quietEnds = ending.settled ? 0 : ending.quietEnds + 1;
  if (decision.quietEnds >= kQuietEndsToEmpty) {
    // The empty room is a fresh start; its own ends are counted anew.
    decision.emptyRoom = true;
    decision.quietEnds = 0;
    for (std::size_t i = 0; i < slots.size(); ++i) decision.close[i] = slots[i].connection != 0;
    return decision;
  }
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const SlotCrashMarks& slot = slots[i];
    if (slot.connection == 0 || slot.crashedIn != slot.connection) continue;
    const std::uint32_t strikes = slot.strikes + 1;
    if (strikes >= kCrashesToClose) {
      decision.close[i] = true;
    } else {
      decision.strikes[i] = strikes;
    }
  }
  return decision;
}

}  // namespace kavo
