// The token bucket of a client's fair share.
#include "session/token_bucket.h"

#include <algorithm>

namespace kavo {
namespace {

// Past a minute any bucket is full again, whatever it owed; counting further would only risk
// an overflow of rate times gap.
constexpr std::int64_t kLongestCountedGapMs = 60000;

}  // namespace

std::int64_t TokenBucket::Allowance(std::int32_t rate, std::int64_t now) {
  const std::int64_t full = std::int64_t{rate} * 1000;  // a second's worth
  const std::int64_t elapsed = now - filledAt;
  if (!started || elapsed < 0) {
    started = true;
    credit = full;
    filledAt = now;
  } else if (elapsed > 0) {
    credit = std::min(full, credit + std::int64_t{rate} * std::min(elapsed, kLongestCountedGapMs));
    filledAt = now;
  }
  return std::max<std::int64_t>(credit / 1000, 0);
}

std::int32_t TokenBucket::WaitMs(std::int32_t rate, std::int64_t bytes) const {
  const std::int64_t missing = bytes * 1000 - credit;
  if (missing <= 0 || rate <= 0) return 0;
  return static_cast<std::int32_t>(std::min<std::int64_t>((missing + rate - 1) / rate, 60000));
}

}  // namespace kavo
