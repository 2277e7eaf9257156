// A client's fair share of the server's reading: a token bucket of bytes.
#pragma once

#include <cstdint>

namespace kavo {

// About a second's worth may come at once, then `rate` bytes a second. One thread's own (a
// session's network worker).
struct TokenBucket {
  // In thousandths of a byte, so that a millisecond at any rate adds an exact amount.
  std::int64_t credit = 0;
  std::int64_t filledAt = 0;  // SessionClock64
  bool started = false;

  // Bytes that may be read at `now` (SessionClock64) at `rate` bytes a second; 0 when the
  // client must wait. The first call fills the bucket, and so does a gap that cannot be a real
  // elapsed time (the clock seems to have gone back).
  std::int64_t Allowance(std::int32_t rate, std::int64_t now);
  // `bytes` were read.
  void Take(std::int64_t bytes) { credit -= bytes * 1000; }
  // Milliseconds until at least `bytes` may be read at `rate`; 0 when they may now.
  std::int32_t WaitMs(std::int32_t rate, std::int64_t bytes) const;
};

}  // namespace kavo
