// The token bucket of a client's fair share.
#include "session/token_bucket.h"

#include <algorithm>

namespace kavo {

std::int64_t TokenBucket::Allowance(std::int32_t rate, std::int32_t now) {
  const std::int64_t full = std::int64_t{rate} * 1000;  // a second's worth
  if (!started) {
    started = true;
    credit = full;
    filledAt = now;
  }
  // Unsigned, so that the clock's wrap is no jump; a clock that seems to go back adds nothing.
  const auto elapsed = static_cast<std::int32_t>(static_cast<std::uint32_t>(now) -
                                                 static_cast<std::uint32_t>(filledAt));
  if (elapsed > 0) {
    credit = std::min(full, credit + std::int64_t{rate} * elapsed);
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
