/*
 * Tests ByteRing, a circular byte buffer whose read and write positions run from 0 up to the
 * capacity itself. A position equal to the capacity means the end, not 0, and positions past it,
 * such as C + 6, name the byte at offset 6. WriteAt and ReadAt copy at a given position, wrapping
 * to offset 0 at the end. AdvanceWrite and AdvanceRead move the positions separately, Pending
 * derives the unread count from them, and MoveUnreadToFront compacts unread bytes. Most tests run
 * over storage filled with a known byte, so any stray write shows.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "session/byte_ring.h"

namespace kavo {
namespace {

constexpr int C = kRingCapacity;

using Bytes = std::vector<unsigned char>;

// Bytes first, first + 1 and so on; unsigned char arithmetic wraps past 255.
Bytes Counting(int count, unsigned char first) {
  Bytes bytes(static_cast<std::size_t>(count));
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

Bytes Slice(const unsigned char* from, int count) { return Bytes(from, from + count); }

// A ring over storage the test owns and has filled with a known byte, so that every byte a
// copy must not touch can be checked.
class RingTest : public ::testing::Test {
 protected:
  // No test writes this value, so a byte still holding it was left alone by the ring.
  static constexpr unsigned char kUntouched = 0xEE;

  // The buffer is set before ResetRing, which keeps a buffer it already has, as the ByteRing test
  // shows; the assertion confirms the ring uses the test's storage.
  void SetUp() override {
    storage_.assign(static_cast<std::size_t>(C), kUntouched);
    ring_.buffer = storage_.data();
    ring_.ResetRing(C);
    ASSERT_EQ(ring_.buffer, storage_.data());
  }

  Bytes storage_;
  ByteRing ring_;
};

TEST_F(RingTest, WriteAcrossTheEndWrapsToOffsetZeroAndPositionsPastCapacityComeBack) {
  const Bytes first = Counting(12, 1);
  const Bytes second = Counting(4, 100);
  // Six bytes fit before the end, so the twelve split into 6 at the end and 6 at offset 0; offsets
  // 6 and C - 7 bound the write.
  ring_.writePos = C - 6;
  ring_.WriteAt(ring_.writePos, first.data(), 12);
  EXPECT_EQ(Slice(&storage_[C - 6], 6), Slice(first.data(), 6));
  EXPECT_EQ(Slice(&storage_[0], 6), Slice(first.data() + 6, 6));
  EXPECT_EQ(storage_[6], kUntouched);
  EXPECT_EQ(storage_[C - 7], kUntouched);

  ring_.WriteAt(C + 6, second.data(), 4);
  EXPECT_EQ(Slice(&storage_[6], 4), second);
  EXPECT_EQ(storage_[10], kUntouched);

  // C - 6 + 16 = C + 10, which folds to 10; WriteAt itself never moved writePos.
  ring_.AdvanceWrite(16);
  EXPECT_EQ(ring_.writePos, 10);

  Bytes out(16);
  ring_.ReadAt(C - 6, out.data(), 16);
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(out, expected);
  Bytes tail(4);
  ring_.ReadAt(C + 6, tail.data(), 4);
  EXPECT_EQ(tail, second);
}

TEST_F(RingTest, FrameEndingExactlyAtTheEndLeavesWritePosAtCapacity) {
  const Bytes header = Counting(12, 1);
  const Bytes marker = {0x3C, 0x45, 0x3E, 0x00};
  ring_.writePos = C - 16;
  ring_.WriteAt(ring_.writePos, header.data(), 12);
  ring_.WriteAt(ring_.writePos + 12, marker.data(), 4);
  EXPECT_EQ(Slice(&storage_[C - 4], 4), marker);
  EXPECT_EQ(storage_[0], kUntouched) << "nothing of the marker may land at offset 0";

  // The 12 + 4 bytes from C - 16 end exactly at the end, so writePos stays C, and the next write
  // starts at offset 0.
  ring_.AdvanceWrite(16);
  EXPECT_EQ(ring_.writePos, C);  // the end, not 0

  const Bytes next = Counting(3, 50);
  ring_.WriteAt(ring_.writePos, next.data(), 3);
  EXPECT_EQ(Slice(&storage_[0], 3), next);
  EXPECT_EQ(Slice(&storage_[C - 4], 4), marker);

  Bytes out(3);
  ring_.ReadAt(C, out.data(), 3);
  EXPECT_EQ(out, next);
  Bytes lastFour(4);
  ring_.ReadAt(C - 4, lastFour.data(), 4);
  EXPECT_EQ(lastFour, marker);
}

TEST_F(RingTest, PendingAtTheLimits) {
  struct Case {
    int writePos;
    int readPos;
    int pending;
  };
  // Write 10 after read C - 6 wrapped: 6 + 10 = 16. Write C over read 0 is full, C. Write 5 behind
  // read 10 gives C - 5. Equal positions, and write 0 with read C, are empty.
  const Case cases[] = {
      {0, 0, 0}, {C, C - 16, 16}, {10, C - 6, 16}, {C, 0, C},         {100, 100, 0},
      {C, C, 0}, {0, C, 0},       {5, 10, C - 5},  {C - 1, 0, C - 1},
  };
  for (const Case& c : cases) {
    ring_.writePos = c.writePos;
    ring_.readPos = c.readPos;
    EXPECT_EQ(ring_.Pending(), c.pending) << "writePos " << c.writePos << " readPos " << c.readPos;
  }
}

TEST_F(RingTest, AdvanceWrapsOnlyPastCapacity) {
  struct Case {
    int start;
    int count;
    int end;
  };
  // C - 6 + 16 folds to 10 and C - 1 + 2 folds to 1, but landing exactly on C stays C; both
  // positions follow the same rule.
  const Case cases[] = {{C - 16, 16, C}, {C, 16, 16}, {C - 6, 16, 10}, {0, C, C}, {C - 1, 2, 1}};
  for (const Case& c : cases) {
    ring_.writePos = c.start;
    ring_.AdvanceWrite(c.count);
    EXPECT_EQ(ring_.writePos, c.end) << "write from " << c.start << " by " << c.count;
    ring_.readPos = c.start;
    ring_.AdvanceRead(c.count);
    EXPECT_EQ(ring_.readPos, c.end) << "read from " << c.start << " by " << c.count;
  }
}

TEST_F(RingTest, EmptyCopiesTouchNothing) {
  const Bytes source = Counting(8, 1);
  ring_.writePos = 40;
  ring_.readPos = 20;
  ring_.WriteAt(C - 2, source.data(), 0);
  // Counts of 0 and -1 copy nothing, even at C - 2 where a copy would wrap, and neither position
  // moves.
  ring_.WriteAt(30, source.data(), -1);
  EXPECT_EQ(storage_, Bytes(static_cast<std::size_t>(C), kUntouched));
  EXPECT_EQ(ring_.writePos, 40);
  EXPECT_EQ(ring_.readPos, 20);

  Bytes destination(8, 0x11);
  ring_.ReadAt(C - 2, destination.data(), 0);
  EXPECT_EQ(destination, Bytes(8, 0x11));
}

// Unread bytes in one block move to the front whole and in order; bytes that wrap stay where
// they are (moving them would take a second copy); an empty ring starts over at 0.
TEST_F(RingTest, UnreadBytesInOneBlockMoveToTheFront) {
  struct Case {
    int readPos;
    int pending;
    bool moves;
  };
  // From C - 10, 16 bytes wrap across the end; from C they sit at offset 0 but readPos is still at
  // the end. Both rows keep their positions.
  const Case cases[] = {{100, 0, true},     {C, 0, true},        {C - 16, 16, true},
                        {5000, 3000, true}, {C - 10, 16, false}, {C, 16, false}};
  for (const Case& c : cases) {
    // Fresh storage and a reset ring for each row.
    SetUp();
    const Bytes unread = Counting(c.pending, 7);
    ring_.readPos = c.readPos;
    ring_.writePos = c.readPos;
    ring_.WriteAt(c.readPos, unread.data(), c.pending);
    ring_.AdvanceWrite(c.pending);
    const int writeBefore = ring_.writePos;
    ring_.MoveUnreadToFront();
    EXPECT_EQ(ring_.Pending(), c.pending) << "from " << c.readPos;
    if (c.moves) {
      EXPECT_EQ(ring_.readPos, 0) << "from " << c.readPos;
      EXPECT_EQ(ring_.writePos, c.pending) << "from " << c.readPos;
    } else {
      EXPECT_EQ(ring_.readPos, c.readPos) << "from " << c.readPos;
      EXPECT_EQ(ring_.writePos, writeBefore) << "from " << c.readPos;
    }
    Bytes read(static_cast<std::size_t>(c.pending));
    ring_.ReadAt(ring_.readPos, read.data(), c.pending);
    EXPECT_EQ(read, unread) << "from " << c.readPos;
  }
}

TEST(ByteRing, ResetAllocatesOnceAndThenKeepsTheBuffer) {
  ByteRing ring;
  EXPECT_EQ(ring.Pending(), 0);
  ring.ResetRing(C);
  ASSERT_NE(ring.buffer, nullptr);
  unsigned char* const first = ring.buffer;
  EXPECT_EQ(ring.capacity, C);
  EXPECT_EQ(ring.Pending(), 0);

  ring.buffer[7] = 0x5A;
  ring.writePos = 300;
  ring.readPos = 123;
  ring.ResetRing(C);
  EXPECT_EQ(ring.buffer, first);
  EXPECT_EQ(ring.writePos, 0);
  EXPECT_EQ(ring.readPos, 0);
  // The reset rewinds both positions and leaves the bytes as they were.
  EXPECT_EQ(ring.buffer[7], 0x5A) << "a reset does not clear the contents";
  delete[] ring.buffer;
}

}  // namespace
}  // namespace kavo
