// The settings file, read once into one Settings value: the only place that knows its sections.
#include <cstring>

#include "diag/diag.h"
#include "platform/platform.h"
#include "server/server.h"

namespace kavo {
namespace {

constexpr const char* kSettingSection = "Setting";
constexpr const char* kLimitsSection = "Limits";
constexpr const char* kStatusSection = "Status";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One limit's value; a value that cannot be used leaves that limit off and is noted, so that
// an operator who mistyped it does not believe it is on.
std::int32_t ReadLimit(const char* path, const char* key, std::int32_t largest,
                       Settings& settings) {
  char text[kLimitValueSize];
  platform::ReadProfileString(kLimitsSection, key, "", text, kLimitValueSize, path);
  const std::int32_t value = ParseLimitValue(text, largest);
  if (value < 0) {
    settings.rejectedLimits.push_back({key, text, largest});
    settings.anyLimitSet = true;
    return 0;
  }
  if (value > 0) settings.anyLimitSet = true;
  return value;
}

StatusSettings ReadStatus(const char* path) {
  StatusSettings status;
  char server[kServerValueSize];
  char port[kPortValueSize];
  char show[kPortValueSize];
  platform::ReadProfileString(kStatusSection, "Server", "127.0.0.1", server, kServerValueSize,
                              path);
  platform::ReadProfileString(kStatusSection, "Port", "0", port, kPortValueSize, path);
  platform::ReadProfileString(kStatusSection, "ShowAddresses", "0", show, kPortValueSize, path);
  // The port text reads as the relay's own Port does: leading digits, low 16 bits.
  status.port = static_cast<std::uint16_t>(ConvertPortText(port));
  status.enabled = status.port != 0;
  status.server = server;
  status.showAddresses = ConvertPortText(show) != 0;
  return status;
}

}  // namespace

bool SettingsPathFor(const char* executablePath, char* out, int size) {
  std::size_t length = std::strlen(executablePath);
  if (length < 3 || length >= static_cast<std::size_t>(size)) return false;
  std::memcpy(out, executablePath, length + 1);
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the path's own zero was copied above
  std::memcpy(out + length - 3, "ini", 3);
  return true;
}

const char* SettingsFilePath(char* path, int size) {
  char executable[kSettingsPathSize];
  const bool havePath = platform::ExecutablePath(executable, kSettingsPathSize) > 0 &&
                        SettingsPathFor(executable, path, size);
  return havePath ? path : nullptr;
}

std::int32_t ParseLimitValue(const char* text, std::int32_t largest) {
  const char* p = text;
  std::int64_t value = 0;
  for (int digits = 0; *p >= '0' && *p <= '9'; ++p) {
    if (++digits > 10) return -1;
    value = value * 10 + (*p - '0');
  }
  // A comment may follow the number, as on the file's own comment lines.
  while (IsBlank(*p)) ++p;
  if (*p != '\0' && *p != ';' && *p != '#') return -1;
  if (value > largest) return -1;
  return static_cast<std::int32_t>(value);
}

Settings ReadSettings(const char* path) {
  Settings settings;
  platform::ReadProfileString(kSettingSection, "Server", "", settings.server, kServerValueSize,
                              path);
  platform::ReadProfileString(kSettingSection, "Port", "443", settings.port, kPortValueSize, path);
  LimitSettings& limits = settings.limits;
  limits.idleTimeoutSeconds = ReadLimit(path, "IdleTimeout", kMaxTimeoutSeconds, settings);
  limits.stallTimeoutSeconds = ReadLimit(path, "StallTimeout", kMaxTimeoutSeconds, settings);
  limits.maxSessionsPerAddress = ReadLimit(path, "MaxSessionsPerAddress", kMaxLimitValue, settings);
  settings.status = ReadStatus(path);
  return settings;
}

void PrintLimitLines(const Settings& settings) {
  for (const RejectedLimit& rejected : settings.rejectedLimits) {
    PrintOut("Limits: %s=%s ignored (a whole number from 0 to %d expected): off\n",
             rejected.key.c_str(), rejected.text.c_str(), rejected.largest);
  }
  if (!settings.anyLimitSet) return;
  const LimitSettings& limits = settings.limits;
  PrintOut("Limits: IdleTimeout=%d StallTimeout=%d MaxSessionsPerAddress=%d\n",
           limits.idleTimeoutSeconds, limits.stallTimeoutSeconds, limits.maxSessionsPerAddress);
}

std::int32_t ConvertPortText(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Unsigned arithmetic wraps instead of overflowing; the value buffer keeps at most nine
  // characters, so a settings value cannot get near the limit anyway.
  std::uint32_t value = 0;
  while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<std::uint32_t>(*p++ - '0');
  if (negative) value = 0u - value;
  return static_cast<std::int32_t>(value);
}

}  // namespace kavo
