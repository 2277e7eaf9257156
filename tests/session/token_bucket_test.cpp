// A client's fair share: a second's worth at once, then the rate, and never more.
#include "session/token_bucket.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace kavo {
namespace {

TEST(TokenBucket, ASecondOfBurstThenTheRate) {
  constexpr std::int32_t kRate = 1000000;
  TokenBucket bucket;
  EXPECT_EQ(bucket.Allowance(kRate, 5000), kRate) << "a full second at the start";
  bucket.Take(kRate);
  EXPECT_EQ(bucket.Allowance(kRate, 5000), 0);
  EXPECT_EQ(bucket.WaitMs(kRate, 4096), 5) << "4096 bytes at 1000 bytes a millisecond";
  EXPECT_EQ(bucket.Allowance(kRate, 5004), 4000);
  EXPECT_EQ(bucket.Allowance(kRate, 5005), 5000);
  // Reading more than allowed (a whole receive) is paid back before anything more comes.
  bucket.Take(8000);
  EXPECT_EQ(bucket.Allowance(kRate, 5006), 0);
  EXPECT_EQ(bucket.Allowance(kRate, 5008), 0);
  EXPECT_EQ(bucket.Allowance(kRate, 5010), 2000);
  // A long quiet spell fills it to one second's worth, no more.
  EXPECT_EQ(bucket.Allowance(kRate, 60000), kRate);
  EXPECT_EQ(bucket.WaitMs(kRate, 4096), 0);
}

TEST(TokenBucket, SlowRates) {
  TokenBucket slow;
  EXPECT_EQ(slow.Allowance(300, 0), 300);
  slow.Take(300);
  EXPECT_EQ(slow.Allowance(300, 1), 0) << "0.3 bytes are not a byte yet";
  EXPECT_EQ(slow.Allowance(300, 4), 1) << "but the thousandths add up";
  EXPECT_EQ(slow.WaitMs(300, 4096), 13650) << "(4096 - 1.2) bytes at 0.3 a millisecond";
}

// However long the gap (past the 32-bit clocks' wraps, or one that cannot be real because the
// clock seems to have gone back), a drained bucket is full again and goes on from there.
TEST(TokenBucket, AnyLongGapOrOneThatCannotBeRealFillsIt) {
  constexpr std::int64_t kStart = 5000;
  for (const std::int64_t gap :
       {std::int64_t{1} << 31, std::int64_t{1} << 32, (std::int64_t{1} << 32) + 7, std::int64_t{-1},
        -(std::int64_t{1} << 31)}) {
    TokenBucket bucket;
    EXPECT_EQ(bucket.Allowance(1000, kStart), 1000);
    bucket.Take(9000);  // a whole receive beyond the share: owed
    EXPECT_EQ(bucket.Allowance(1000, kStart + gap), 1000) << "gap " << gap;
    bucket.Take(1000);
    EXPECT_EQ(bucket.Allowance(1000, kStart + gap + 11), 11) << "gap " << gap;
  }
}

}  // namespace
}  // namespace kavo
