// The probes' answers from the relay's own state: /healthz follows the progress stamps of the
// accept loop and the sessions' workers, /readyz adds whether a newcomer would get a slot.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/platform.h"
#include "session/liveness.h"
#include "session/session.h"
#include "status/status.h"
#include "support/fake_sessions.h"

namespace kavo {
namespace {

using kavo_test::FakeSessionTable;

class StatusProbes : public testing::Test {
 protected:
  void TearDown() override { platform::ResumeTickCountForTest(); }
  static std::uint32_t At(std::uint32_t ms) {
    platform::SetTickCountForTest(kStart + ms);
    return kStart + ms;
  }
  static constexpr std::uint32_t kStart = 50000;
  FakeSessionTable table_;
};

TEST_F(StatusProbes, HealthTurnsUnhealthyWhenARelayThreadStopsMakingProgress) {
  At(0);
  NoteAcceptLoopTurn();
  Session& session = table_.OpenQueueOnly(3);
  ProbeAnswer answer = AnswerHealth(At(kStuckAfterMs));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ok\n");

  // A frozen accept loop: unhealthy, and not ready either, though slots are free.
  answer = AnswerHealth(At(kStuckAfterMs + 1));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "stuck: accept loop\n");
  EXPECT_EQ(AnswerReady(At(kStuckAfterMs + 1)).body, "stuck: accept loop\n");

  // A network worker caught inside one pass.
  NoteAcceptLoopTurn();
  NoteNetworkPassBegins(session);
  NoteKeepaliveTurn(session);
  At(2 * kStuckAfterMs + 2);
  NoteAcceptLoopTurn();
  answer = AnswerHealth(platform::TickCount());
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "stuck: session 3 network worker\n");
  NoteNetworkPassEnds(session);
  EXPECT_EQ(AnswerHealth(platform::TickCount()).status, 200);
}

TEST_F(StatusProbes, ReadyWhileASlotIsFreeCountingEveryConnectedStateButThePreparedSlot) {
  At(0);
  NoteAcceptLoopTurn();
  for (int i = 0; i < kMaxSessions - 1; ++i) table_.OpenQueueOnly(i);
  table_.Prepare(kMaxSessions - 1);  // the accept loop waits in it: still free for a newcomer
  ProbeAnswer answer = AnswerReady(At(1));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "ready: 63 of 64 slots taken\n");

  OpenSession(SessionTable[kMaxSessions - 1], platform::kInvalidSocket);
  SessionTable[kMaxSessions - 1].send.status.store(IoStatus::Busy);
  answer = AnswerReady(At(2));
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.body, "full: 64 of 64 slots taken\n");
  EXPECT_EQ(AnswerHealth(At(2)).status, 200) << "a full room is a healthy one";

  // A failed or closing connection still holds its slot until its threads have left.
  MarkSessionFailed(SessionTable[5]);
  EXPECT_EQ(SlotsTaken(), kMaxSessions);
  EnterSession(SessionTable[6]);
  CloseSession(SessionTable[6]);
  EXPECT_EQ(SlotsTaken(), kMaxSessions);
  LeaveSession(SessionTable[6]);
  EXPECT_EQ(SlotsTaken(), kMaxSessions - 1);
  EXPECT_EQ(AnswerReady(At(3)).status, 200);
}

}  // namespace
}  // namespace kavo
