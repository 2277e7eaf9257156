// When a re-read takes the settings file: time moves by the held tick count, never by sleeping.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/platform.h"
#include "server/live_settings.h"

namespace kavo {
namespace {

constexpr std::uint64_t kStart = 1'000'000;

// A look at the file as it is now: `contents`, changed `agoMs` before the wall clock's now.
platform::ProfileText Look(const std::string& contents, std::int64_t agoMs = 0) {
  platform::ProfileText look;
  look.state = platform::ProfileText::State::Read;
  look.bytes.assign(contents.begin(), contents.end());
  look.modifiedMs = platform::WallClockMs() - agoMs;
  return look;
}

class SettleWatchTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetTickCountForTest(kStart); }
  void TearDown() override { platform::ResumeTickCountForTest(); }
  void At(std::uint64_t ms) { platform::SetTickCountForTest(kStart + ms); }
  SettleWatch watch;
};

TEST_F(SettleWatchTest, AFileLeftAloneIsTakenAtOnceAndOneJustWrittenOnceItSettles) {
  EXPECT_EQ(watch.WaitBeforeTaking(Look("[Limits]\nIdleTimeout=30\n", 60'000)), 0);
  // Changed 100 ms ago: looked at again when it will have stood for half a second.
  const std::int64_t wait = watch.WaitBeforeTaking(Look("[Limits]\nIdleTimeout=40\n", 100));
  EXPECT_GT(wait, 0);
  EXPECT_LE(wait, SettleWatch::kSettledAfterMs);
  At(static_cast<std::uint64_t>(wait));
  EXPECT_EQ(watch.WaitBeforeTaking(Look("[Limits]\nIdleTimeout=40\n", 100 + wait)), 0);
  // No file, or one that cannot be read, has nothing to settle.
  EXPECT_EQ(watch.WaitBeforeTaking(platform::ProfileText{}), 0);
}

TEST_F(SettleWatchTest, TheSameBytesOnTwoLooksAreTakenWhateverTheirTimeSays) {
  // A tool that rewrites the same bytes every 100 ms: its time of change is always new.
  const std::string same = "[Access]\nDeny=127.0.0.5\n";
  EXPECT_GT(watch.WaitBeforeTaking(Look(same)), 0);
  At(100);
  EXPECT_EQ(watch.WaitBeforeTaking(Look(same)), 0);
  // A time ahead of the clock (the clock was set back) is the same case.
  At(1100);
  EXPECT_GT(watch.WaitBeforeTaking(Look("[Access]\nDeny=127.0.0.6\n", -60'000)), 0);
  At(1600);
  EXPECT_EQ(watch.WaitBeforeTaking(Look("[Access]\nDeny=127.0.0.6\n", -60'000)), 0);
}

TEST_F(SettleWatchTest, AFileThatNeverStandsStillIsTakenWithinFiveSeconds) {
  // Different bytes at every look, each written a moment ago.
  std::uint64_t now = 0;
  int looks = 0;
  std::int64_t wait = 0;
  do {
    At(now);
    wait = watch.WaitBeforeTaking(Look("[Limits]\nIdleTimeout=" + std::to_string(100 + looks)));
    // Never a wait past the bound.
    EXPECT_LE(now + static_cast<std::uint64_t>(wait),
              static_cast<std::uint64_t>(SettleWatch::kLongestWaitMs));
    now += static_cast<std::uint64_t>(wait);
  } while (wait > 0 && ++looks < 1000);
  EXPECT_EQ(wait, 0);
  EXPECT_EQ(now, static_cast<std::uint64_t>(SettleWatch::kLongestWaitMs));
  // Taken: the next change has a bound of its own.
  At(now + 10);
  EXPECT_GT(watch.WaitBeforeTaking(Look("[Limits]\nIdleTimeout=1")), 0);
}

}  // namespace
}  // namespace kavo
