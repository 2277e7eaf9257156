// The look that tells a stuck relay thread from one that waits for work, across the tick
// count's wrap.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "session/liveness.h"
#include "session/session.h"
#include "support/fake_sessions.h"

namespace kavo {
namespace {

using kavo_test::FakeSessionTable;

class Liveness : public testing::TestWithParam<std::uint32_t> {
 protected:
  void TearDown() override { platform::ResumeTickCountForTest(); }
  // The tick count held `ms` after the start tick under test.
  static std::uint32_t At(std::uint32_t ms) {
    const std::uint32_t tick = GetParam() + ms;
    platform::SetTickCountForTest(tick);
    return tick;
  }
  FakeSessionTable table_;
};

TEST_P(Liveness, ThreadsThatWaitAreLiveAndThreadsStuckInAPassOrLateForATurnAreNot) {
  At(0);
  NoteAcceptLoopTurn();
  Session& session = table_.OpenQueueOnly(5);
  std::string stuck;
  // A network worker with nothing to do and a keepalive worker between turns.
  EXPECT_TRUE(RelayIsLive(At(kStuckAfterMs), &stuck)) << stuck;

  // The accept loop that missed its turns for longer than it ever waits.
  EXPECT_FALSE(RelayIsLive(At(kStuckAfterMs + 1), &stuck));
  EXPECT_EQ(stuck, "accept loop");
  NoteAcceptLoopTurn();

  // A network worker inside one pass for too long, and fine again once it waits.
  const std::uint32_t passBegan = kStuckAfterMs + 1;
  NoteNetworkPassBegins(session);
  NoteKeepaliveTurn(session);
  EXPECT_TRUE(RelayIsLive(At(passBegan + kStuckAfterMs), &stuck)) << stuck;
  NoteAcceptLoopTurn();
  EXPECT_FALSE(RelayIsLive(At(passBegan + kStuckAfterMs + 1), &stuck));
  EXPECT_EQ(stuck, "session 5 network worker");
  NoteNetworkPassEnds(session);
  EXPECT_TRUE(RelayIsLive(At(passBegan + kStuckAfterMs + 1), &stuck)) << stuck;

  // A keepalive worker that missed its period by the allowance.
  const std::uint32_t turn = passBegan;  // its last turn
  At(turn + kKeepalivePeriodMs + kStuckAfterMs);
  NoteAcceptLoopTurn();
  EXPECT_TRUE(RelayIsLive(At(turn + kKeepalivePeriodMs + kStuckAfterMs), &stuck)) << stuck;
  EXPECT_FALSE(RelayIsLive(At(turn + kKeepalivePeriodMs + kStuckAfterMs + 1), &stuck));
  EXPECT_EQ(stuck, "session 5 keepalive worker");

  // A closed session's workers are nobody's concern.
  CloseSession(session);
  EXPECT_TRUE(RelayIsLive(At(turn + kKeepalivePeriodMs + kStuckAfterMs + 1), &stuck)) << stuck;
}

// Before the wrap, across the signed half, and across the tick count's own wrap.
INSTANTIATE_TEST_SUITE_P(AcrossTheWrap, Liveness,
                         testing::Values(1000u, 0x80000000u - 5000u, 0xFFFFFFFFu - 5000u));

}  // namespace
}  // namespace kavo
