// The room's state record: what the relay writes through to it comes back whole in a next
// process, every field; a damaged copy, a record of another layout and positions outside the
// rings are not trusted.
#include "session/room_state.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "relay/relay.h"
#include "support/console_capture.h"
#include "support/fake_sessions.h"
#include "support/wire_frames.h"

namespace kavo {
namespace {

using kavo_test::ConsoleCapture;
using kavo_test::FakeSessionTable;

class RoomStateRecord : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < kMaxSessions; ++i) {
      saved_[i][0] = SessionTable[i].receive.ring.buffer;
      saved_[i][1] = SessionTable[i].send.ring.buffer;
    }
    state_.reset(new RoomState());
    LayOutRoomState(*state_);
    UseRoomState(state_.get());
  }
  void TearDown() override {
    // The slots' rings lived in the record: they get their own buffers back.
    table_.reset();
    UseRoomState(nullptr);
    for (int i = 0; i < kMaxSessions; ++i) {
      SessionTable[i].receive.ring.buffer = saved_[i][0];
      SessionTable[i].send.ring.buffer = saved_[i][1];
    }
  }
  unsigned char* saved_[kMaxSessions][2] = {};
  std::unique_ptr<RoomState> state_;
  std::unique_ptr<FakeSessionTable> table_ = std::make_unique<FakeSessionTable>();
  ConsoleCapture console_;
};

TEST_F(RoomStateRecord, WhatTheRelayDoesComesBackWholeInTheNextProcess) {
  Session& session = table_->OpenQueueOnly(4);
  EXPECT_EQ(session.receive.ring.buffer, state_->slots[4].receiveRing) << "rings live in it";
  session.peerAddress = {platform::ParseIPv4("203.0.113.7"), platform::HostToNet16(50123)};
  NoteConnectionKept(session);
  // Frames in, stations learned, frames queued out (the slot sends nowhere).
  const unsigned char station[6] = {2, 0, 0, 0, 0, 9};
  std::vector<std::uint8_t> tunnel(12, 0xFF);
  std::memcpy(tunnel.data() + 6, station, 6);
  for (std::int32_t sequence : {41, 42}) {
    kavo_test::AppendToRing(session.receive.ring,
                            kavo_test::Encode(kavo_test::MakeFrame('T', 0, sequence, 0, tunnel)));
  }
  session.bytesFromSocket = session.receive.ring.Pending();
  ProcessFrames(session);
  kavo_test::AppendToRing(session.receive.ring, {'h', 'a', 'l', 'f'});  // a frame cut short
  WriteReceiveMark(session);
  const FrameHeader ping{'P', 0, 0, 0, 0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(SendFrame(session, ping, nullptr));
  KeepSessionFigures(session);

  ResumedPositions marks{};
  std::string why;
  ASSERT_TRUE(ReadSlotMarks(state_->slots[4], &marks, &why)) << why;
  EXPECT_EQ(marks.receive.lastSequence, 42);
  EXPECT_EQ(marks.receive.receiveCount, 2);
  EXPECT_EQ(marks.receive.writePos - marks.receive.readPos, 4) << "the cut frame waits";
  EXPECT_EQ(marks.send.sendCount, 3);
  EXPECT_EQ(marks.send.writePos - marks.send.readPos, 3 * kMinFrameBytes);
  EXPECT_EQ(state_->slots[4].connection.load(), session.connection.load());

  // A next process: a fresh slot, brought back from the record with its clock moved on.
  Session& next = SessionTable[9];
  ASSERT_TRUE(ResetSession(next, kRingCapacity));
  RestoreSession(next, state_->slots[4], marks, 1000);
  EXPECT_EQ(next.peerAddress.address, session.peerAddress.address);
  EXPECT_EQ(next.peerAddress.port, session.peerAddress.port);
  EXPECT_EQ(next.lastSequence, 42);
  EXPECT_EQ(next.receiveCount.load(), 2);
  EXPECT_EQ(next.sendCount.load(), 3);
  EXPECT_EQ(FindStation(next.stations, station), 0);
  EXPECT_EQ(FramesReceived(next), 2u);
  EXPECT_EQ(FramesSent(next), 3u);
  EXPECT_EQ(next.counters.openedAt.load(), session.counters.openedAt.load() + 1000);
  ReleaseSlot(next);
}

// A copy whose words were damaged since it was written, a selector past the pair, positions
// outside the rings and a connection that was ending are each refused, with why.
TEST_F(RoomStateRecord, DamagedMarksAreNotTrusted) {
  Session& session = table_->OpenQueueOnly(2);
  NoteConnectionKept(session);
  SlotRecord& slot = state_->slots[2];
  ResumedPositions marks{};
  std::string why;
  ASSERT_TRUE(ReadSlotMarks(slot, &marks, &why)) << why;

  struct Case {
    const char* what;
    void (*damage)(SlotRecord&);
    const char* why;
  };
  const Case cases[] = {
      {"a word of the copy in use",
       [](SlotRecord& s) { s.receive.copy[s.receive.current.load()].receiveCount ^= 1; },
       "its positions are damaged"},
      {"the selector", [](SlotRecord& s) { s.send.current.store(7); }, "its positions are damaged"},
      {"the check word", [](SlotRecord& s) { s.send.copy[s.send.current.load()].check ^= 0x100; },
       "its positions are damaged"},
      {"a failed connection", [](SlotRecord& s) { s.failed = 1; }, "it was ending already"},
  };
  for (const Case& c : cases) {
    SlotRecord copy;
    std::memcpy(static_cast<void*>(&copy), &slot, sizeof copy);
    c.damage(copy);
    std::string reason;
    EXPECT_FALSE(ReadSlotMarks(copy, &marks, &reason)) << c.what;
    EXPECT_EQ(reason, c.why) << c.what;
  }
}

TEST_F(RoomStateRecord, OnlyThisLayoutWholeIsRead) {
  const std::size_t bytes = sizeof(RoomState);
  EXPECT_EQ(RoomStateProblem(state_.get(), bytes), nullptr);
  EXPECT_STREQ(RoomStateProblem(state_.get(), bytes - 1), "its sizes are not this layout's");
  EXPECT_STREQ(RoomStateProblem(state_.get(), 16), "it is too short");
  RoomStateHeader& header = state_->header;
  ++header.layoutVersion;
  EXPECT_STREQ(RoomStateProblem(state_.get(), bytes), "it has another layout version");
  --header.layoutVersion;
  ++header.slotBytes;
  EXPECT_STREQ(RoomStateProblem(state_.get(), bytes), "its sizes are not this layout's");
  --header.slotBytes;
  header.magic[0] = 'X';
  EXPECT_STREQ(RoomStateProblem(state_.get(), bytes), "it is no room state");
}

// The settings in force, for a next process that cannot use the file: the copy last written
// whole is read back, a damaged one is not trusted, and a write cut short leaves the one before.
TEST_F(RoomStateRecord, KeptSettingsComeBackWholeOrNotAtAll) {
  auto kept = std::make_unique<KeptSettings>();
  auto read = std::make_unique<KeptSettings>();
  EXPECT_FALSE(ReadKeptSettings(*state_, read.get()));  // a fresh record keeps none
  std::snprintf(kept->server, sizeof kept->server, "127.0.0.1");
  kept->port = 6004;
  kept->limits[0] = 120;
  kept->denyCount = 2;
  kept->deny[0] = {0x7F000005u, 32};
  kept->deny[1] = {0x0A000000u, 8};
  KeepSettings(*kept);
  ASSERT_TRUE(ReadKeptSettings(*state_, read.get()));
  EXPECT_STREQ(read->server, "127.0.0.1");
  EXPECT_EQ(read->port, 6004u);
  EXPECT_EQ(read->limits[0], 120);
  ASSERT_EQ(read->denyCount, 2u);
  EXPECT_EQ(read->deny[1].network, 0x0A000000u);
  EXPECT_EQ(read->deny[1].prefix, 8u);

  // The next change goes into the other copy; the selector turns only once it is whole.
  kept->limits[0] = 60;
  KeepSettings(*kept);
  KeptSettingsRecord& record = state_->header.settings;
  const std::uint32_t current = record.current.load();
  ASSERT_TRUE(ReadKeptSettings(*state_, read.get()));
  EXPECT_EQ(read->limits[0], 60);
  record.copy[current - 1].limits[0] = 61;  // damaged after it was written
  EXPECT_FALSE(ReadKeptSettings(*state_, read.get()));
  record.copy[current - 1].limits[0] = 60;
  record.current.store(current == 1 ? 2 : 1);  // a crash before the selector turned
  ASSERT_TRUE(ReadKeptSettings(*state_, read.get()));
  EXPECT_EQ(read->limits[0], 120);
}

}  // namespace
}  // namespace kavo
