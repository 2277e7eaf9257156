// The crash-loop breaker's decision: a connection served at two crashes in a row is closed and
// the others go on; five quiet ends in a row empty the room; a planned hand-over, a kill and a
// process that did its work each break the row they would otherwise extend.
#include "session/crash_breaker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kavo {
namespace {

struct Case {
  const char* what;
  RoomEnding ending;
  std::vector<SlotCrashMarks> slots;  // {connection, crashedIn, strikes}
  bool emptyRoom;
  std::uint32_t quietEnds;
  std::vector<std::uint32_t> strikes;
  std::vector<bool> close;
};

// Three slots: 0 and 1 hold connections 7 and 9, 2 is free.
const Case kCases[] = {
    {"a first crash in the middle of a connection strikes it once",
     {false, true, 0},
     {{7, 0, 0}, {9, 9, 0}, {0, 0, 0}},
     false,
     0,
     {0, 1, 0},
     {false, false, false}},
    {"a second crash in a row closes it, and only it",
     {false, true, 0},
     {{7, 0, 0}, {9, 9, 1}, {0, 0, 0}},
     false,
     0,
     {0, 0, 0},
     {false, true, false}},
    {"a crash elsewhere breaks its row",
     {false, true, 0},
     {{7, 7, 0}, {9, 0, 1}, {0, 0, 0}},
     false,
     0,
     {1, 0, 0},
     {false, false, false}},
    {"a kill blames nobody and breaks every row",
     {false, true, 0},
     {{7, 0, 1}, {9, 0, 1}, {0, 0, 0}},
     false,
     0,
     {0, 0, 0},
     {false, false, false}},
    {"a planned hand-over breaks every row and the quiet ends",
     {true, false, 4},
     {{7, 7, 1}, {9, 0, 0}, {0, 0, 0}},
     false,
     0,
     {0, 0, 0},
     {false, false, false}},
    {"a crash blamed on a connection the slot no longer holds strikes nobody",
     {false, true, 0},
     {{7, 0, 0}, {12, 9, 1}, {0, 0, 0}},
     false,
     0,
     {0, 0, 0},
     {false, false, false}},
    {"a quiet end counts on",
     {false, false, 3},
     {{7, 0, 0}, {9, 0, 0}, {0, 0, 0}},
     false,
     4,
     {0, 0, 0},
     {false, false, false}},
    {"the fifth quiet end in a row empties the room and counts anew",
     {false, false, 4},
     {{7, 0, 0}, {9, 0, 0}, {0, 0, 0}},
     true,
     0,
     {0, 0, 0},
     {true, true, false}},
    {"an empty room wins over a connection's first strike",
     {false, false, 4},
     {{7, 7, 0}, {9, 0, 0}, {0, 0, 0}},
     true,
     0,
     {0, 0, 0},
     {true, true, false}},
    {"a process that did its work ends the quiet ends",
     {false, true, 4},
     {{7, 0, 0}, {9, 0, 0}, {0, 0, 0}},
     false,
     0,
     {0, 0, 0},
     {false, false, false}},
    {"quiet ends and a connection's strikes count together",
     {false, false, 1},
     {{7, 7, 1}, {9, 0, 0}, {0, 0, 0}},
     false,
     2,
     {0, 0, 0},
     {true, false, false}},
};

TEST(CrashBreaker, DecidesFromTheRecordsCounts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const BreakerDecision decision = DecideAfterEnding(c.ending, c.slots);
    EXPECT_EQ(decision.emptyRoom, c.emptyRoom);
    EXPECT_EQ(decision.quietEnds, c.quietEnds);
    EXPECT_EQ(decision.strikes, c.strikes);
    EXPECT_EQ(decision.close, c.close);
  }
}

}  // namespace
}  // namespace kavo
