// The settings file, read once into one Settings value: the only place that knows its sections.
#include <cstring>
#include <vector>

#include "diag/diag.h"
#include "platform/platform.h"
#include "server/server.h"

namespace kavo {
namespace {

constexpr const char* kSettingSection = "Setting";
constexpr const char* kLimitsSection = "Limits";
constexpr const char* kStatusSection = "Status";
constexpr const char* kAccessSection = "Access";
// Room for a list of a few dozen addresses and prefixes.
constexpr int kAccessValueSize = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct LimitKey {
  const char* key;
  std::int32_t largest;
  std::int32_t LimitSettings::*value;
};
constexpr LimitKey kLimits[kLimitKeys] = {
    {"IdleTimeout", kMaxTimeoutSeconds, &LimitSettings::idleTimeoutSeconds},
    {"StallTimeout", kMaxTimeoutSeconds, &LimitSettings::stallTimeoutSeconds},
    {"MaxSessionsPerAddress", kMaxLimitValue, &LimitSettings::maxSessionsPerAddress},
    {"MaxBytesPerSecond", kMaxLimitValue, &LimitSettings::maxBytesPerSecond},
};

struct AccessKey {
  const char* key;
  std::vector<AddressRange> AccessList::*ranges;
};
constexpr AccessKey kAccess[kAccessKeys] = {{"Deny", &AccessList::deny},
                                            {"Allow", &AccessList::allow}};

std::string ReadText(const platform::ProfileText& file, const char* section, const char* key,
                     int size) {
  std::vector<char> text(static_cast<std::size_t>(size));
  platform::FindProfileString(file, section, key, "", text.data(), size);
  return text.data();
}

std::string LimitProblem(const LimitKey& limit, const std::string& text) {
  return std::string(limit.key) + "=" + text + " ignored (a whole number from 0 to " +
         std::to_string(limit.largest) + " expected)";
}

std::string AccessProblem(const AccessKey& access, const std::string& text) {
  return std::string(access.key) + "=" + text + " ignored (IPv4 addresses or prefixes expected)";
}

// A value of the sections this server adds may end in a ';' or '#' comment, as a line of the
// file may; [Setting] keeps its own reading.
std::string WithoutComment(const char* value) {
  std::string text = value;
  text = text.substr(0, text.find_first_of(";#"));
  while (!text.empty() && IsBlank(text.back())) text.pop_back();
  return text;
}

StatusSettings ReadStatus(const platform::ProfileText& file) {
  StatusSettings status;
  char server[kServerValueSize];
  char value[kServerValueSize];
  platform::FindProfileString(file, kStatusSection, "Server", "127.0.0.1", server,
                              kServerValueSize);
  platform::FindProfileString(file, kStatusSection, "Port", "0", value, kServerValueSize);
  // As the relay's own Port: no more than nine characters are read.
  const std::string port = WithoutComment(value).substr(0, kPortValueSize - 1);
  platform::FindProfileString(file, kStatusSection, "ShowAddresses", "0", value, kServerValueSize);
  const std::string show = WithoutComment(value).substr(0, kPortValueSize - 1);
  // The port text reads as the relay's own Port does: leading digits, low 16 bits.
  status.port = static_cast<std::uint16_t>(ConvertPortText(port.c_str()));
  status.enabled = status.port != 0;
  status.server = WithoutComment(server);
  status.showAddresses = ConvertPortText(show.c_str()) != 0;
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

bool AnyLimitSet(const Settings& settings) {
  return settings.limits != LimitSettings{} || !settings.rejectedLimits.empty();
}

Settings ReadSettings(const char* path) {
  Settings settings;
  const platform::ProfileText file = platform::LoadProfileText(path);
  settings.fileRead = file.present && !file.bytes.empty();
  platform::FindProfileString(file, kSettingSection, "Server", "", settings.server,
                              kServerValueSize);
  platform::FindProfileString(file, kSettingSection, "Port", "443", settings.port, kPortValueSize);
  for (int k = 0; k < kLimitKeys; ++k) {
    const LimitKey& limit = kLimits[k];
    const std::string text = ReadText(file, kLimitsSection, limit.key, kLimitValueSize);
    settings.limitTexts[k] = text;
    // A value that cannot be used leaves that limit off and is noted, so that an operator who
    // mistyped it does not believe it is on.
    const std::int32_t value = ParseLimitValue(text.c_str(), limit.largest);
    if (value < 0) {
      settings.rejectedLimits.push_back({limit.key, text, limit.largest});
      continue;
    }
    settings.limits.*limit.value = value;
  }
  for (int k = 0; k < kAccessKeys; ++k) {
    const AccessKey& access = kAccess[k];
    const std::string text = ReadText(file, kAccessSection, access.key, kAccessValueSize);
    settings.accessTexts[k] = text;
    std::string bad;
    if (!ParseAddressRanges(text.c_str(), &(settings.access.*access.ranges), &bad)) {
      settings.rejectedAccess.push_back({access.key, text, 0});
    }
  }
  settings.status = ReadStatus(file);
  settings.startOnlyTexts = std::string(settings.server) + '\n' + settings.port + '\n' +
                            settings.status.server + '\n' + std::to_string(settings.status.port) +
                            '\n' + (settings.status.showAddresses ? "1" : "0");
  return settings;
}

void PrintLimitLines(const Settings& settings) {
  for (const RejectedLimit& rejected : settings.rejectedLimits) {
    PrintOut("Limits: %s=%s ignored (a whole number from 0 to %d expected): off\n",
             rejected.key.c_str(), rejected.text.c_str(), rejected.largest);
  }
  if (AnyLimitSet(settings)) {
    const LimitSettings& limits = settings.limits;
    // The rate is named only when it is set, so that the line reads as it always has.
    const std::string rate = limits.maxBytesPerSecond > 0
                                 ? " MaxBytesPerSecond=" + std::to_string(limits.maxBytesPerSecond)
                                 : std::string();
    PrintOut("Limits: IdleTimeout=%d StallTimeout=%d MaxSessionsPerAddress=%d%s\n",
             limits.idleTimeoutSeconds, limits.stallTimeoutSeconds, limits.maxSessionsPerAddress,
             rate.c_str());
  }
  for (const RejectedLimit& rejected : settings.rejectedAccess) {
    PrintOut("Access: %s=%s ignored (IPv4 addresses or prefixes expected): off\n",
             rejected.key.c_str(), rejected.text.c_str());
  }
  const AccessList& access = settings.access;
  if (access.deny.empty() && access.allow.empty()) return;
  PrintOut("Access: Deny=%s Allow=%s\n", FormatAddressRanges(access.deny).c_str(),
           FormatAddressRanges(access.allow).c_str());
}

SettingsReload CompareSettings(const Settings& inForce, const Settings& read) {
  SettingsReload reload;
  Settings& next = reload.inForce;
  next = inForce;
  next.fileRead = inForce.fileRead || read.fileRead;
  for (int k = 0; k < kLimitKeys; ++k) {
    if (read.limitTexts[k] == inForce.limitTexts[k]) continue;
    const LimitKey& limit = kLimits[k];
    const std::string& text = read.limitTexts[k];
    next.limitTexts[k] = text;
    const std::int32_t old = inForce.limits.*limit.value;
    const std::int32_t value = ParseLimitValue(text.c_str(), limit.largest);
    if (value < 0) {
      reload.kept.push_back(LimitProblem(limit, text) + ": " + std::to_string(old) + " kept");
    } else if (value != old) {
      reload.changed.push_back(std::string(limit.key) + ' ' + std::to_string(old) + " -> " +
                               std::to_string(value));
      next.limits.*limit.value = value;
    }
  }
  for (int k = 0; k < kAccessKeys; ++k) {
    if (read.accessTexts[k] == inForce.accessTexts[k]) continue;
    const AccessKey& access = kAccess[k];
    const std::string& text = read.accessTexts[k];
    next.accessTexts[k] = text;
    const std::string old = FormatAddressRanges(inForce.access.*access.ranges);
    std::vector<AddressRange> ranges;
    std::string bad;
    if (!ParseAddressRanges(text.c_str(), &ranges, &bad)) {
      reload.kept.push_back(AccessProblem(access, text) + ": " + old + " kept");
    } else if (!(ranges == inForce.access.*access.ranges)) {
      reload.changed.push_back(std::string(access.key) + ' ' + old + " -> " +
                               FormatAddressRanges(ranges));
      next.access.*access.ranges = ranges;
    }
  }
  if (read.startOnlyTexts != inForce.startOnlyTexts) {
    next.startOnlyTexts = read.startOnlyTexts;
    reload.startOnlyChanged = true;
  }
  return reload;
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
