// A client's fair share: a second's worth at once, then the rate, and never more.
#include "session/token_bucket.h"

#include <gtest/gtest.h>

#include <climits>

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

TEST(TokenBucket, SlowRatesAndTheClocksWrap) {
  TokenBucket slow;
  EXPECT_EQ(slow.Allowance(300, 0), 300);
  slow.Take(300);
  EXPECT_EQ(slow.Allowance(300, 1), 0) << "0.3 bytes are not a byte yet";
  EXPECT_EQ(slow.Allowance(300, 4), 1) << "but the thousandths add up";
  EXPECT_EQ(slow.WaitMs(300, 4096), 13650) << "(4096 - 1.2) bytes at 0.3 a millisecond";

  TokenBucket wrapping;
  EXPECT_EQ(wrapping.Allowance(1000, INT_MAX - 1), 1000);
  wrapping.Take(1000);
  EXPECT_EQ(wrapping.Allowance(1000, INT_MIN + 9), 11) << "11 ms across the wrap";
  EXPECT_EQ(wrapping.Allowance(1000, INT_MIN + 5), 11) << "a clock that seems to go back";
}

}  // namespace
}  // namespace kavo
