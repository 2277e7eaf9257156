// The room's state record: what the relay writes through to it comes back whole in a next
// process, every field, whenever the writer was stopped; a damaged pair, a record of another
// layout and positions outside the rings are not trusted; the layout's fingerprint tells every
// change of a field.
#include "session/room_state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#if __has_include(<sys/ptrace.h>) && __has_include(<sys/mman.h>) && __has_include(<sys/wait.h>)
#include <signal.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#define KAVO_TEST_CAN_STEP 1
#endif

#include "relay/relay.h"
#include "session/room_state_layout.h"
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

// A pair with no whole copy (both sequence words odd), positions outside the rings and a
// connection that was ending are each refused, with why; a copy left half-written falls back
// to the other one.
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
      {"both receive copies half-written",
       [](SlotRecord& s) {
         for (auto& copy : s.receive.copy) copy.sequence.store(copy.sequence.load() | 1);
       },
       "its positions are damaged"},
      {"both send copies half-written",
       [](SlotRecord& s) {
         for (auto& copy : s.send.copy) copy.sequence.store(copy.sequence.load() | 1);
       },
       "its positions are damaged"},
      {"positions past the ring",
       [](SlotRecord& s) {
         for (auto& copy : s.send.copy) copy.mark.writePos = kRingCapacity + 1;
       },
       "its positions lie outside the rings"},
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
  EXPECT_STREQ(RoomStateProblem(state_.get(), bytes - 1), "its size is not this layout's");
  EXPECT_STREQ(RoomStateProblem(state_.get(), bytes + 4096), "its size is not this layout's");
  EXPECT_STREQ(RoomStateProblem(state_.get(), 16), "it is too short");
  RoomStateHeader& header = state_->header;
  EXPECT_EQ(header.fingerprint, kStateLayoutFingerprint);
  header.fingerprint ^= 1;
  EXPECT_STREQ(RoomStateProblem(state_.get(), bytes), "it has another layout");
  header.fingerprint ^= 1;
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

// Every instruction of a write, as a crash can cut it: a writer stopped after each one in turn
// (stepped under ptrace; the record is shared memory, read as the next process would read it
// at that instant) always leaves a copy whose fields all belong to one write, and never one
// older than the last write the writer had finished.
#ifdef KAVO_TEST_CAN_STEP
TEST_F(RoomStateRecord, AWriterStoppedAtAnyInstructionLeavesAWholeCopy) {
  const std::size_t bytes = sizeof(RoomState);
  void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = static_cast<RoomState*>(memory);
  LayOutRoomState(*shared);
  // The writer notes here, outside the record, the last write it finished.
  void* note = ::mmap(nullptr, sizeof(std::int64_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(note, MAP_FAILED);
  auto* finished = static_cast<volatile std::int64_t*>(note);
  *finished = 0;
  Session& session = table_->OpenQueueOnly(3);
  constexpr std::int64_t kWrites = 6;
  const pid_t writer = ::fork();
  if (writer == 0) {
    UseRoomState(shared);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(3);
    ::raise(SIGSTOP);
    // Every field of a write comes from its number, so a mix of two writes shows.
    for (std::int64_t n = 1; n <= kWrites; ++n) {
      session.receive.ring.readPos = static_cast<std::int32_t>(n * 100);
      session.receive.ring.writePos = static_cast<std::int32_t>(n * 100 + 7);
      session.lastSequence = static_cast<std::int32_t>(n);
      session.receiveCount.store(static_cast<std::int32_t>(n));
      session.bytesFromSocket = static_cast<std::uint64_t>(n) * 3;
      session.readingStopped.store(false);
      WriteReceiveMark(session);
      *finished = n;
    }
    ::_exit(0);
  }
  ASSERT_GT(writer, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "ptrace is not allowed here";
  ASSERT_TRUE(WIFSTOPPED(status));
  int steps = 0;
  int failures = 0;
  std::int64_t newest = 0;
  for (; steps < 200000 && failures < 5; ++steps) {
    ASSERT_EQ(::ptrace(PTRACE_SINGLESTEP, writer, nullptr, nullptr), 0);
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    const std::int64_t last = *finished;
    ResumedPositions marks{};
    std::string why;
    if (!ReadSlotMarks(shared->slots[3], &marks, &why)) {
      ADD_FAILURE() << "step " << steps << ": " << why;
      ++failures;
      continue;
    }
    const ReceiveMark& r = marks.receive;
    const std::int64_t n = r.lastSequence;
    const bool whole = r.receiveCount == n && r.bytesRead == static_cast<std::uint64_t>(n) * 3 &&
                       r.readPos == n * 100 && r.writePos == (n == 0 ? 0 : n * 100 + 7);
    if (!whole || n < last || n > last + 1) {
      ADD_FAILURE() << "step " << steps << ": read write " << n << " (receive count "
                    << r.receiveCount << ", positions " << r.readPos << ".." << r.writePos
                    << ", bytes " << r.bytesRead << ") after write " << last << " had finished";
      ++failures;
    }
    newest = std::max(newest, n);
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    ::kill(writer, SIGKILL);
    ::waitpid(writer, &status, 0);
  }
  EXPECT_EQ(newest, kWrites) << "the writer did not finish within " << steps << " steps";
  ::munmap(note, sizeof(std::int64_t));
  ::munmap(memory, bytes);
}
#endif

}  // namespace

// Two shapes of one struct, to see what the fingerprint tells apart.
struct PlainShape {
  std::int32_t first;
  std::int32_t second;
  std::uint64_t third;
};
struct SwappedShape {
  std::int32_t second;
  std::int32_t first;
  std::uint64_t third;
};
struct ResizedShape {
  std::int32_t first;
  std::int32_t second;
  std::int64_t third;  // same size, another kind: a signed word
};
struct LongerShape {
  std::int32_t first;
  std::int32_t second;
  std::uint64_t third;
  std::uint64_t fourth;
};
struct ShortListShape {
  std::int32_t first;
  std::int32_t second;
  std::uint64_t third;
};

namespace room_layout {
#define SHAPE_FIELD(Struct, member)                            \
  Field {                                                      \
#member, offsetof(Struct, member), sizeof(Struct::member), \
        ShapeOf < decltype(Struct::member)>()                  \
  }
template <>
struct RecordFields<PlainShape> {
  static constexpr Field kList[] = {SHAPE_FIELD(PlainShape, first), SHAPE_FIELD(PlainShape, second),
                                    SHAPE_FIELD(PlainShape, third)};
};
template <>
struct RecordFields<SwappedShape> {
  static constexpr Field kList[] = {SHAPE_FIELD(SwappedShape, second),
                                    SHAPE_FIELD(SwappedShape, first),
                                    SHAPE_FIELD(SwappedShape, third)};
};
template <>
struct RecordFields<ResizedShape> {
  static constexpr Field kList[] = {SHAPE_FIELD(ResizedShape, first),
                                    SHAPE_FIELD(ResizedShape, second),
                                    SHAPE_FIELD(ResizedShape, third)};
};
template <>
struct RecordFields<LongerShape> {
  static constexpr Field kList[] = {
      SHAPE_FIELD(LongerShape, first), SHAPE_FIELD(LongerShape, second),
      SHAPE_FIELD(LongerShape, third), SHAPE_FIELD(LongerShape, fourth)};
};
template <>
struct RecordFields<ShortListShape> {  // `second` left out of the list
  static constexpr Field kList[] = {SHAPE_FIELD(ShortListShape, first),
                                    SHAPE_FIELD(ShortListShape, third)};
};
#undef SHAPE_FIELD
}  // namespace room_layout

namespace {

// Two fields of one size swapped (the fault a hand-kept version number let through), a word of
// another kind, a field added: each is another fingerprint. A field missing from its list is
// seen by the same check that keeps the record's own lists whole.
TEST(RoomStateLayout, EveryChangeOfAFieldChangesTheFingerprint) {
  using room_layout::Covers;
  using room_layout::RecordFingerprint;
  const std::uint64_t plain = RecordFingerprint<PlainShape>();
  struct Case {
    const char* what;
    std::uint64_t fingerprint;
  };
  const Case cases[] = {
      {"two fields of one size swapped", RecordFingerprint<SwappedShape>()},
      {"an unsigned word made signed", RecordFingerprint<ResizedShape>()},
      {"a field added", RecordFingerprint<LongerShape>()},
  };
  for (const Case& c : cases) EXPECT_NE(c.fingerprint, plain) << c.what;
  EXPECT_EQ(RecordFingerprint<PlainShape>(), plain) << "the same layout, the same fingerprint";
  EXPECT_TRUE(Covers<PlainShape>());
  EXPECT_TRUE(Covers<LongerShape>());
  EXPECT_FALSE(Covers<ShortListShape>()) << "a field left out of the list";
}

}  // namespace
}  // namespace kavo
