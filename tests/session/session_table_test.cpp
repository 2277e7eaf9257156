#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "relay/relay.h"
#include "session/session.h"
#include "support/console_capture.h"
#include "support/fake_sessions.h"
#include "support/local_socket_pair.h"

namespace kavo {
namespace {

using kavo_test::ConsoleCapture;
using kavo_test::FakeSessionTable;

// Puts a slot in `state` the way the server gets it there. A Closing slot keeps the count the
// test took, as a thread still at work in it would.
void Take(FakeSessionTable& table, int slot, SessionState state) {
  if (state == SessionState::Ready) {
    table.Prepare(slot);
    return;
  }
  Session& session = table.OpenQueueOnly(slot);
  if (state == SessionState::Failed) MarkSessionFailed(session);
  if (state == SessionState::Closing) {
    ASSERT_TRUE(EnterSession(session));
    CloseSession(session);
  }
  ASSERT_EQ(session.state.load(), state);
}

TEST(SessionTable, StartsWithEverySlotFreeUnderItsOwnIndex) {
  FakeSessionTable table;
  Take(table, 9, SessionState::Failed);
  SessionTable[9].id = 55;
  ResetSessionTable();
  for (int i = 0; i < kMaxSessions; ++i) {
    EXPECT_EQ(SessionTable[i].id, i);
    EXPECT_EQ(SessionTable[i].socket, platform::kInvalidSocket);
    EXPECT_EQ(SessionTable[i].state.load(), SessionState::Free);
  }
}

TEST(SessionTable, FindFreeSessionTakesTheLowestFreeSlot) {
  FakeSessionTable table;
  ConsoleCapture console;
  EXPECT_EQ(FindFreeSession(), 0);
  const SessionState taken[] = {SessionState::Ready, SessionState::Open, SessionState::Failed,
                                SessionState::Closing};
  constexpr int kTakenStates = static_cast<int>(sizeof taken / sizeof taken[0]);
  for (int i = 0; i < kMaxSessions; ++i) Take(table, i, taken[i % kTakenStates]);
  EXPECT_EQ(FindFreeSession(), -1);
  CloseSession(SessionTable[5]);  // Open, and nobody inside: Free at once
  CloseSession(SessionTable[2]);  // Failed, the same
  EXPECT_EQ(FindFreeSession(), 2);
  Take(table, 2, SessionState::Failed);
  EXPECT_EQ(FindFreeSession(), 5);
  LeaveSession(SessionTable[63]);  // the last one out of a Closing slot
  Take(table, 5, SessionState::Open);
  EXPECT_EQ(FindFreeSession(), 63);
}

TEST(SessionTable, ResetStartsTheSlotAfreshOnTheSameBuffers) {
  FakeSessionTable table;
  ConsoleCapture console;
  Session& session = table.OpenQueueOnly(7);
  unsigned char* const sendBuffer = session.send.ring.buffer;
  unsigned char* const receiveBuffer = session.receive.ring.buffer;
  ASSERT_NE(sendBuffer, nullptr);
  ASSERT_NE(receiveBuffer, nullptr);
  // Everything a connection leaves behind.
  session.send.ring.readPos = 11;
  session.send.ring.writePos = 12;
  session.receive.ring.readPos = 13;
  session.receive.ring.writePos = 14;
  session.sendCount.store(5);
  session.receiveCount.store(6);
  session.lastSequence = 9;
  session.send.status.store(IoStatus::Busy);
  session.receive.status.store(IoStatus::Busy);
  const unsigned char station[6] = {2, 0, 0, 0, 0, 1};
  LearnStation(session, station);
  CloseSession(session);
  ASSERT_EQ(session.state.load(), SessionState::Free);

  const std::int32_t before = SessionClock();
  ASSERT_TRUE(ResetSession(session, kRingCapacity));
  const std::int32_t after = SessionClock();
  EXPECT_EQ(session.send.ring.buffer, sendBuffer);
  EXPECT_EQ(session.receive.ring.buffer, receiveBuffer);
  for (const ByteRing* ring : {&session.send.ring, &session.receive.ring}) {
    EXPECT_EQ(ring->readPos, 0);
    EXPECT_EQ(ring->writePos, 0);
    EXPECT_EQ(ring->capacity, kRingCapacity);
  }
  EXPECT_EQ(session.sendCount.load(), 0);
  EXPECT_EQ(session.receiveCount.load(), 0);
  EXPECT_EQ(session.lastSequence, 0);
  EXPECT_EQ(session.send.status.load(), IoStatus::Idle);
  EXPECT_EQ(session.receive.status.load(), IoStatus::Idle);
  EXPECT_EQ(session.state.load(), SessionState::Ready);
  EXPECT_EQ(session.id, 7);
  EXPECT_EQ(FindStation(session.stations, station), -1);
  for (const SessionChannel* channel : {&session.send, &session.receive}) {
    const std::int32_t stamp = channel->lastActivity.load();
    EXPECT_GE(stamp - before, 0);
    EXPECT_GE(after - stamp, 0);
  }
}

// Needs a local socket pair.
TEST(SessionTable, CloseTakesEffectOncePerConnection) {
  FakeSessionTable table;
  ConsoleCapture console;
  platform::SocketHandle peer;
  Session* session = table.OpenWithPeer(1, &peer);
  if (session == nullptr) GTEST_SKIP() << "no local socket pair here";
  const platform::SocketHandle socket = session->socket;

  CloseSession(*session);
  EXPECT_EQ(session->state.load(), SessionState::Free);
  EXPECT_TRUE(kavo_test::PeerSeesEndOfStream(peer));
  EXPECT_FALSE(kavo_test::IsHandleOpen(socket));

  // The system hands the same handle number out again; a second close must not touch it.
  kavo_test::LocalSocketPair next;
  ASSERT_TRUE(kavo_test::OpenLocalSocketPair(&next));
  CloseSession(*session);
  EXPECT_TRUE(kavo_test::IsHandleOpen(next.server));
  EXPECT_TRUE(kavo_test::IsHandleOpen(next.peer));
  kavo_test::CloseLocalSocket(next.server);
  kavo_test::CloseLocalSocket(next.peer);
  EXPECT_TRUE(console.OutLines().empty());
}

// Needs a local socket pair.
TEST(SessionTable, SlotIsFreedOnlyWhenTheLastThreadOfTheConnectionLeaves) {
  FakeSessionTable table;
  ConsoleCapture console;
  platform::SocketHandle peer;
  Session* session = table.OpenWithPeer(1, &peer);
  if (session == nullptr) GTEST_SKIP() << "no local socket pair here";
  const platform::SocketHandle socket = session->socket;

  ASSERT_TRUE(EnterSession(*session));  // say, a frame writer on another thread
  CloseSession(*session);
  CloseSession(*session);
  EXPECT_EQ(session->state.load(), SessionState::Closing);
  EXPECT_NE(FindFreeSession(), 1);
  EXPECT_TRUE(kavo_test::PeerSeesEndOfStream(peer)) << "the sending side goes at once";
  EXPECT_TRUE(kavo_test::IsHandleOpen(socket)) << "the handle stays while a thread is inside";
  EXPECT_FALSE(SendFrame(*session, FrameHeader{'u', 0, 0, 0, 0}, nullptr));

  LeaveSession(*session);
  EXPECT_EQ(session->state.load(), SessionState::Free);
  EXPECT_FALSE(kavo_test::IsHandleOpen(socket));
  EXPECT_FALSE(EnterSession(*session));
  EXPECT_TRUE(console.OutLines().empty());
}

// Needs a local socket pair. The accept loop opens a slot for the two workers it is about to
// start; a relaying thread that finds the client gone in between must not free it under them.
TEST(SessionTable, CloseBeforeTheWorkersRunLeavesTheSlotToThem) {
  FakeSessionTable table;
  ConsoleCapture console;
  kavo_test::LocalSocketPair pair;
  if (!kavo_test::OpenLocalSocketPair(&pair)) GTEST_SKIP() << "no local socket pair here";
  Session& session = table.Prepare(2);
  ASSERT_TRUE(OpenSession(session, pair.server, 2));

  ASSERT_TRUE(EnterSession(session));  // a broadcast to the newcomer, whose send fails
  CloseSession(session);
  LeaveSession(session);
  EXPECT_EQ(session.state.load(), SessionState::Closing) << "freed before its workers ran";
  EXPECT_NE(FindFreeSession(), 2);

  LeaveSession(session);  // each worker starts late, finds it closed and leaves
  EXPECT_EQ(session.state.load(), SessionState::Closing);
  LeaveSession(session);
  EXPECT_EQ(session.state.load(), SessionState::Free);
  EXPECT_FALSE(kavo_test::IsHandleOpen(pair.server));
  kavo_test::CloseLocalSocket(pair.peer);
}

// Needs a local socket pair.
TEST(SessionTable, FailureFoundAfterTheCloseDoesNotMakeItACloseableConnectionAgain) {
  FakeSessionTable table;
  ConsoleCapture console;
  platform::SocketHandle peer;
  Session* session = table.OpenWithPeer(1, &peer);
  if (session == nullptr) GTEST_SKIP() << "no local socket pair here";
  const auto closedSoFar = [] {
    std::uint64_t sum = 0;
    for (const auto& count : ServerTotals.sessionsClosed) sum += count.load();
    return sum;
  };
  const std::uint64_t closedBefore = closedSoFar();

  ASSERT_TRUE(EnterSession(*session));  // the session's own worker, still inside
  CloseSession(*session);
  platform::FailSocketCallForTest(platform::SocketCall::Receive, 10054);
  PumpReceive(*session);  // its receive was already under way when the close came
  platform::FailSocketCallForTest(platform::SocketCall::Receive, 0, 0);
  EXPECT_EQ(session->state.load(), SessionState::Closing);
  CloseSession(*session);
  EXPECT_EQ(closedSoFar(), closedBefore + 1) << "the connection is counted closed once";

  LeaveSession(*session);
  EXPECT_EQ(session->state.load(), SessionState::Free);
}

// Any thread may relay to a session from the moment it is Open, before its network worker has
// looked at the socket; the socket the accept loop hands over is blocking. A newcomer that
// reads nothing must not make a relaying thread wait in a send under the send lock, where
// every other thread that needs the lock would wait behind it.
TEST(SessionTable, FramesForANewcomerBeforeItsWorkerRunsNeverHoldTheSender) {
  FakeSessionTable table;
  platform::SocketHandle peer = platform::kInvalidSocket;
  Session* newcomer = table.OpenWithPeer(0, &peer, 4096, kavo_test::ServerEnd::Blocking);
  if (newcomer == nullptr) GTEST_SKIP() << "no local socket pair here";
  ConsoleCapture console;  // the refusals once its ring is full
  std::atomic<bool> done{false};
  std::thread relaying([&] {
    FrameHeader header{};
    header.command = 'u';
    header.payloadLength = 4000;
    const std::vector<unsigned char> payload(4000, 0x42);
    const std::uint32_t connection = ConnectionOf(*newcomer);
    // Four times what the ring and the socket hold between them.
    for (int i = 0; i < 64; ++i) SendFrame(*newcomer, connection, header, payload.data());
    done = true;
  });
  for (int i = 0; i < 100 && !done; ++i) platform::SleepMs(50);
  const bool finished = done.load();
  if (!finished) table.ClosePeer(peer);  // the blocked send fails, and the thread ends
  relaying.join();
  EXPECT_TRUE(finished) << "a send to the newcomer blocked the relaying thread";
  EXPECT_TRUE(IsOpen(*newcomer));  // its sends waited for room instead of failing
}

}  // namespace
}  // namespace kavo
