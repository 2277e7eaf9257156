// The [Limits] section: read once at start-up, before any session runs.
#include "diag/diag.h"
#include "server/server.h"
#include "session/limits.h"

namespace kavo {
namespace {

// One limit's value; a value that cannot be used leaves that limit off, and says so, so that an
// operator who mistyped it does not believe it is on.
std::int32_t ReadLimit(const char* key, std::int32_t largest, bool* anySet) {
  char text[kLimitValueSize];
  ReadSettingIn("Limits", key, "", text, kLimitValueSize);
  const std::int32_t value = ParseLimitValue(text, largest);
  if (value < 0) {
    PrintOut("Limits: %s=%s ignored (a whole number from 0 to %d expected): off\n", key, text,
             largest);
    *anySet = true;
    return 0;
  }
  if (value > 0) *anySet = true;
  return value;
}

}  // namespace

void LoadLimits() {
  bool anySet = false;
  LimitSettings limits;
  limits.idleTimeoutSeconds = ReadLimit("IdleTimeout", kMaxTimeoutSeconds, &anySet);
  limits.stallTimeoutSeconds = ReadLimit("StallTimeout", kMaxTimeoutSeconds, &anySet);
  limits.maxSessionsPerAddress = ReadLimit("MaxSessionsPerAddress", kMaxLimitValue, &anySet);
  SessionLimits = limits;
  if (!anySet) return;
  PrintOut("Limits: IdleTimeout=%d StallTimeout=%d MaxSessionsPerAddress=%d\n",
           limits.idleTimeoutSeconds, limits.stallTimeoutSeconds, limits.maxSessionsPerAddress);
}

}  // namespace kavo
