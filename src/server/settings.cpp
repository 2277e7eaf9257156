// The settings file, read once into one Settings value: the only place that knows its sections.
#include "server/settings.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diag/diag.h"
#include "platform/platform.h"

namespace kavo {
namespace {

constexpr const char* kSettingSection = "Setting";
constexpr const char* kLimitsSection = "Limits";
constexpr const char* kAccessSection = "Access";
constexpr const char* kStatusSection = "Status";
constexpr const char* kDebugSection = "Debug";
constexpr const char* kDrainSection = "Drain";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

struct LimitKey {
  const char* key;
  std::int32_t largest;
  std::int32_t smallest;  // a value from 1 up to this is raised to it; 0 stays off
  std::int32_t LimitSettings::*value;
};
constexpr LimitKey kLimits[kLimitKeys] = {
    {"IdleTimeout", kMaxTimeoutSeconds, kMinIdleTimeoutSeconds, &LimitSettings::idleTimeoutSeconds},
    {"StallTimeout", kMaxTimeoutSeconds, 0, &LimitSettings::stallTimeoutSeconds},
    {"MaxSessionsPerAddress", kMaxLimitValue, 0, &LimitSettings::maxSessionsPerAddress},
    {"MaxBytesPerSecond", kMaxLimitValue, 0, &LimitSettings::maxBytesPerSecond},
};

struct AccessKey {
  const char* key;
  std::vector<AddressRange> AccessList::*ranges;
};
constexpr AccessKey kAccess[kAccessKeys] = {{"Deny", &AccessList::deny},
                                            {"Allow", &AccessList::allow}};

// The value of a key, or `fallback` when the file has none.
std::string ValueOf(const platform::ProfileText& file, const char* section, const char* key,
                    const char* fallback = "") {
  std::string value;
  if (!platform::FindProfileText(file, section, key, &value)) value = fallback;
  return value;
}

// A limit's reading: its value, and what the operator should know when it is not the number
// written (then the note says so).
struct LimitReading {
  std::int32_t value = 0;
  bool usable = true;  // false: the text is no such number, and the limit stays as it was
  std::string note;
};

LimitReading ReadLimit(const LimitKey& limit, const std::string& text) {
  LimitReading reading;
  const std::int32_t value = ParseLimitValue(text.c_str(), limit.largest);
  if (value < 0) {
    reading.usable = false;
    reading.note = std::string(limit.key) + "=" + text + " ignored (a whole number from 0 to " +
                   std::to_string(limit.largest) + " expected)";
    return reading;
  }
  reading.value = value;
  if (value > 0 && value < limit.smallest) {
    reading.value = limit.smallest;
    reading.note = std::string(limit.key) + "=" + std::to_string(value) + " raised to " +
                   std::to_string(limit.smallest) +
                   " (a quiet client is first pinged after 3 seconds, and answers then)";
  }
  return reading;
}

// A list's reading: its ranges, each item that is not one named in `notes`.
struct ListReading {
  std::vector<AddressRange> ranges;
  bool given = false;    // some item was written
  bool tooLong = false;  // the value cannot be taken whole
  std::vector<std::string> notes;
};

ListReading ReadList(const AccessKey& access, const std::string& text) {
  ListReading reading;
  if (text.size() > kLongestAccessValue) {
    reading.tooLong = true;
    reading.notes.push_back(std::string(access.key) + " value is longer than " +
                            std::to_string(kLongestAccessValue) +
                            " characters: it cannot be taken whole");
    return reading;
  }
  std::vector<std::string> bad;
  int items = 0;
  reading.ranges = ParseAddressRanges(text, &bad, &items);
  reading.given = items > 0;
  for (const std::string& item : bad) {
    reading.notes.push_back(std::string(access.key) + " item " + item +
                            " ignored (an IPv4 address or prefix expected)");
  }
  return reading;
}

const char kNobodyNote[] = "Allow has no usable item: nobody may connect";

// "KEY OLD -> NEW", as a re-read tells a change.
std::string ChangeText(const char* key, const std::string& from, const std::string& to) {
  std::string text = key;
  text += ' ';
  text += from;
  text += " -> ";
  text += to;
  return text;
}

const char* SwitchText(bool on) { return on ? "1" : "0"; }

std::string PortText(std::uint16_t port) { return std::to_string(port); }

// What the server's reading of a port text makes of it, when that is not the number written:
// `text` is the whole value, the server reads its first nine characters' leading digits and
// listens on their low 16 bits.
std::string PortNote(const char* name, const std::string& text) {
  const std::string nine = text.substr(0, kPortValueSize - 1);
  const auto port = static_cast<std::uint16_t>(ConvertPortText(nine.c_str()));
  const std::string written = WithoutComment(text);
  const bool digits = !written.empty() && written.size() <= 5 &&
                      written.find_first_not_of("0123456789") == std::string::npos;
  if (digits && port != 0 && written == PortText(port)) return "";
  std::string note = std::string(name) + "=" + written + " is read as port " + PortText(port);
  if (port == 0) note += ": the system picks one, which is printed nowhere";
  return note;
}

// Addresses that are reached from the internet at large: not loopback, private or link-local.
bool IsPublicListenAddress(const char* server) {
  const std::uint32_t wire = platform::ParseIPv4(server);
  if (wire == platform::kAddressNone) return false;
  unsigned char b[4];
  std::memcpy(b, &wire, sizeof b);
  if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return true;  // every interface
  const bool loopback = b[0] == 127;
  const bool privateNet =
      b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  const bool linkLocal = b[0] == 169 && b[1] == 254;
  const bool shared = b[0] == 100 && (b[1] & 0xC0) == 64;
  return !(loopback || privateNet || linkLocal || shared);
}

void Note(Settings& settings, NoteKind kind, const char* section, std::string text) {
  if (!text.empty()) settings.notes.push_back({kind, section, std::move(text)});
}

void ReadRelaySection(const platform::ProfileText& file, Settings& settings) {
  const std::string server = ValueOf(file, kSettingSection, "Server");
  const std::string port = ValueOf(file, kSettingSection, "Port", "443");
  // Cut to the buffers as they always were.
  std::snprintf(settings.server, sizeof settings.server, "%s", server.c_str());
  std::snprintf(settings.port, sizeof settings.port, "%s", port.c_str());
  if (server.size() >= sizeof settings.server) {
    Note(settings, NoteKind::ReadOtherwise, kSettingSection,
         "Server value is longer than 255 characters: only its first 255 are read");
  }
  if (platform::ParseIPv4(settings.server) == platform::kAddressNone) {
    Note(settings, NoteKind::Stops, kSettingSection,
         "Server=" + WithoutComment(settings.server) +
             " is not an IPv4 address to listen on (a dotted quad, or empty for every interface)");
  }
  Note(settings, NoteKind::ReadOtherwise, kSettingSection, PortNote("Port", port));
}

void ReadLimitsSection(const platform::ProfileText& file, Settings& settings) {
  for (int k = 0; k < kLimitKeys; ++k) {
    const LimitKey& limit = kLimits[k];
    const std::string text = WithoutComment(ValueOf(file, kLimitsSection, limit.key));
    settings.limitTexts[k] = text;
    const LimitReading reading = ReadLimit(limit, text);
    // A value that cannot be used leaves that limit off and is noted, so that an operator who
    // mistyped it does not believe it is on.
    Note(settings, NoteKind::ReadOtherwise, kLimitsSection,
         reading.usable ? reading.note : reading.note + ": off");
    if (reading.usable) settings.limits.*limit.value = reading.value;
  }
}

void ReadAccessSection(const platform::ProfileText& file, Settings& settings) {
  for (int k = 0; k < kAccessKeys; ++k) {
    const AccessKey& access = kAccess[k];
    const std::string text = WithoutComment(ValueOf(file, kAccessSection, access.key));
    settings.accessTexts[k] = text;
    ListReading reading = ReadList(access, text);
    settings.accessTooLong[k] = reading.tooLong;
    for (std::string& note : reading.notes) {
      Note(settings, reading.tooLong ? NoteKind::Stops : NoteKind::ReadOtherwise, kAccessSection,
           std::move(note));
    }
    settings.access.*access.ranges = std::move(reading.ranges);
    if (access.ranges == &AccessList::allow) settings.access.allowGiven = reading.given;
  }
  if (settings.access.allowGiven && settings.access.allow.empty()) {
    Note(settings, NoteKind::Warning, kAccessSection, kNobodyNote);
  }
}

bool ReadSwitch(const std::string& text) { return ConvertPortText(text.c_str()) != 0; }

void ReadStatusSection(const platform::ProfileText& file, Settings& settings) {
  StatusSettings& status = settings.status;
  const std::string port = ValueOf(file, kStatusSection, "Port", "0");
  // The port reads as the relay's own Port does: leading digits of nine characters, low 16
  // bits; a trailing comment is no part of it.
  const std::string portText = WithoutComment(port).substr(0, kPortValueSize - 1);
  status.port = static_cast<std::uint16_t>(ConvertPortText(portText.c_str()));
  status.enabled = status.port != 0;
  status.server = WithoutComment(ValueOf(file, kStatusSection, "Server", "127.0.0.1"));
  settings.showAddressesText =
      WithoutComment(ValueOf(file, kStatusSection, "ShowAddresses", "0")).substr(0, 9);
  status.showAddresses = ReadSwitch(settings.showAddressesText);
  if (WithoutComment(port) != "0" && !WithoutComment(port).empty()) {
    Note(settings, NoteKind::ReadOtherwise, kStatusSection, PortNote("Port", port));
  }
  if (status.enabled && platform::ParseIPv4(status.server.c_str()) == platform::kAddressNone) {
    Note(settings, NoteKind::ReadOtherwise, kStatusSection,
         "Server=" + status.server + " is not an IPv4 address: the status service does not start");
  }
  const std::string& show = settings.showAddressesText;
  if (show != "0" && show != "1") {
    Note(settings, NoteKind::ReadOtherwise, kStatusSection,
         "ShowAddresses=" + show + " is read as " + (status.showAddresses ? "1" : "0"));
  }
}

// The keys of each section this server reads.
struct SectionKeys {
  const char* section;
  std::vector<const char*> keys;
};
const std::vector<SectionKeys>& KnownKeys() {
  static const std::vector<SectionKeys> known = {
      {kSettingSection, {"Server", "Port"}},
      {kLimitsSection, {kLimits[0].key, kLimits[1].key, kLimits[2].key, kLimits[3].key}},
      {kAccessSection, {kAccess[0].key, kAccess[1].key}},
      {kStatusSection, {"Server", "Port", "ShowAddresses"}},
      {kDrainSection, {"Timeout"}},
      {kDebugSection, {"FreezeAcceptLoop", "CrashOnChat", "CrashAfterResume"}},
  };
  return known;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameKey(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// How many letters must change, go or come to make one name the other, letter case aside.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t change = diagonal + (Lower(a[i - 1]) == Lower(b[j - 1]) ? 0 : 1);
      row[j] = std::min({above + 1, row[j - 1] + 1, change});
      diagonal = above;
    }
  }
  return row[b.size()];
}

constexpr std::size_t kLongestKeyShown = 64;

// A key the section does not know is left unread: a misspelt limit would be off without a word.
void NoteUnknownKeys(const platform::ProfileText& file, Settings& settings) {
  for (const SectionKeys& section : KnownKeys()) {
    std::vector<std::string> told;
    for (const std::string& key : platform::ProfileKeys(file, section.section)) {
      bool known = false;
      for (const char* name : section.keys) known = known || SameKey(key, name);
      if (known || std::find(told.begin(), told.end(), key) != told.end()) continue;
      told.push_back(key);
      std::string hint;
      for (const char* name : section.keys) {
        if (hint.empty() && EditDistance(key, name) <= 2)
          hint = std::string(" (did you mean ") + name + "?)";
      }
      for (const SectionKeys& other : KnownKeys()) {
        for (const char* name : other.keys) {
          if (hint.empty() && SameKey(key, name)) {
            hint = std::string(" (a key of [") + other.section + "])";
          }
        }
      }
      const std::string shown =
          key.size() > kLongestKeyShown ? key.substr(0, kLongestKeyShown) + "..." : key;
      std::string text = shown;
      text += " is not a key this server knows: it is ignored";
      text += hint;
      // The console of a server says nothing of [Setting] beyond what it always said; kavo-cli
      // check names such a key all the same.
      if (section.section != kSettingSection) {
        settings.unknownKeys.push_back("[" + std::string(section.section) + "] " + text);
      }
      Note(settings, NoteKind::UnknownKey, section.section, std::move(text));
    }
  }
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

std::string WithoutComment(const std::string& value) {
  std::string text = value.substr(0, value.find_first_of(";#"));
  while (!text.empty() && IsBlank(text.back())) text.pop_back();
  return text;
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

namespace {

void ReadDrainSection(const platform::ProfileText& file, Settings& settings) {
  settings.drainText = WithoutComment(ValueOf(file, kDrainSection, "Timeout"));
  const std::int32_t seconds = ParseLimitValue(settings.drainText.c_str(), kMaxDrainSeconds);
  if (seconds >= 0) {
    settings.drainTimeoutSeconds = seconds;
    return;
  }
  // A mistyped value must not leave the operator believing a stop lets the games finish.
  Note(settings, NoteKind::ReadOtherwise, kDrainSection,
       "Timeout=" + settings.drainText + " ignored (a whole number from 0 to " +
           std::to_string(kMaxDrainSeconds) + " expected): a stop ends the room at once");
}

}  // namespace

Settings ReadSettingsText(const platform::ProfileText& file) {
  Settings settings;
  settings.file = file.state;
  settings.fileError = file.error;
  settings.byteOrderMark = file.byteOrderMark;
  settings.fileRead = file.state == platform::ProfileText::State::Read && !file.bytes.empty();
  if (file.byteOrderMark) {
    Note(settings, NoteKind::Warning, "",
         "the file begins with a UTF-8 byte order mark, which is skipped");
  }
  ReadRelaySection(file, settings);
  ReadLimitsSection(file, settings);
  ReadAccessSection(file, settings);
  ReadStatusSection(file, settings);
  ReadDrainSection(file, settings);
  NoteUnknownKeys(file, settings);
  settings.freezeText = WithoutComment(ValueOf(file, kDebugSection, "FreezeAcceptLoop", "0"));
  settings.freezeAcceptLoop = ReadSwitch(settings.freezeText);
  settings.crashOnChat = WithoutComment(ValueOf(file, kDebugSection, "CrashOnChat", ""));
  settings.crashAfterResume =
      ReadSwitch(WithoutComment(ValueOf(file, kDebugSection, "CrashAfterResume", "0")));
  if (settings.limits == LimitSettings{} && IsPublicListenAddress(settings.server)) {
    Note(settings, NoteKind::Warning, kLimitsSection,
         "no limits on a public address: one client can hold the room (see [Limits])");
  }
  settings.startOnlyTexts = std::string(settings.server) + '\n' + settings.port + '\n' +
                            settings.status.server + '\n' + std::to_string(settings.status.port);
  return settings;
}

Settings ReadSettings(const char* path) {
  return ReadSettingsText(platform::LoadProfileText(path));
}

bool AnyLimitSet(const Settings& settings) {
  if (settings.limits != LimitSettings{}) return true;
  for (const std::string& text : settings.limitTexts) {
    if (ParseLimitValue(text.c_str(), kMaxLimitValue) != 0) return true;  // given, if unusable
  }
  return false;
}

const SettingsNote* StartStopper(const Settings& settings) {
  for (const SettingsNote& note : settings.notes) {
    if (note.kind == NoteKind::Stops) return &note;
  }
  return nullptr;
}

void PrintSettingsLines(const Settings& settings) {
  auto notesOf = [&](const char* section) {
    for (const SettingsNote& note : settings.notes) {
      // The server speaks of the lists and limits; warnings are kavo-cli check's.
      if (note.section == section && note.kind == NoteKind::ReadOtherwise) {
        PrintOut("%s: %s\n", section, note.text.c_str());
      }
    }
  };
  notesOf(kLimitsSection);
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
  notesOf(kAccessSection);
  const AccessList& access = settings.access;
  if (access.allowGiven && access.allow.empty()) PrintOut("Access: %s\n", kNobodyNote);
  if (!access.deny.empty() || access.allowGiven) {
    PrintOut("Access: Deny=%s Allow=%s\n", FormatAddressRanges(access.deny).c_str(),
             FormatAllowList(access).c_str());
  }
  // [Status] says what it makes of its values when the service starts, or fails to.
  notesOf(kDrainSection);
  // [Drain] says what it is in force as once the requests are caught (RunServer).
  for (const std::string& unknown : settings.unknownKeys)
    PrintOut("Settings: %s\n", unknown.c_str());
}

SettingsReload CompareSettings(const Settings& inForce, const Settings& read) {
  SettingsReload reload;
  Settings& next = reload.inForce;
  next = inForce;
  next.fileRead = inForce.fileRead || read.fileRead;
  for (int k = 0; k < kLimitKeys; ++k) {
    if (read.limitTexts[k] == inForce.limitTexts[k]) continue;
    const LimitKey& limit = kLimits[k];
    next.limitTexts[k] = read.limitTexts[k];
    const std::int32_t old = inForce.limits.*limit.value;
    const LimitReading reading = ReadLimit(limit, read.limitTexts[k]);
    if (!reading.usable) {
      reload.notes.push_back(reading.note + ": " + std::to_string(old) + " kept");
      continue;
    }
    if (!reading.note.empty()) reload.notes.push_back(reading.note);
    if (reading.value != old) {
      reload.changed.push_back(
          ChangeText(limit.key, std::to_string(old), std::to_string(reading.value)));
      next.limits.*limit.value = reading.value;
    }
  }
  for (int k = 0; k < kAccessKeys; ++k) {
    if (read.accessTexts[k] == inForce.accessTexts[k]) continue;
    const AccessKey& access = kAccess[k];
    const bool allow = access.ranges == &AccessList::allow;
    next.accessTexts[k] = read.accessTexts[k];
    ListReading reading = ReadList(access, read.accessTexts[k]);
    const std::string old = allow ? FormatAllowList(inForce.access)
                                  : FormatAddressRanges(inForce.access.*access.ranges);
    if (reading.tooLong) {
      // The list in force was taken whole; one that cannot be is no reason to drop it.
      reload.notes.push_back(reading.notes.front() + ": " + old + " kept");
      continue;
    }
    for (const std::string& note : reading.notes) reload.notes.push_back(note);
    next.access.*access.ranges = std::move(reading.ranges);
    if (allow) {
      next.access.allowGiven = reading.given;
      if (reading.given && next.access.allow.empty()) reload.notes.push_back(kNobodyNote);
    }
    const std::string now =
        allow ? FormatAllowList(next.access) : FormatAddressRanges(next.access.*access.ranges);
    if (now != old) reload.changed.push_back(ChangeText(access.key, old, now));
  }
  if (read.showAddressesText != inForce.showAddressesText) {
    next.showAddressesText = read.showAddressesText;
    next.status.showAddresses = read.status.showAddresses;
    if (read.status.showAddresses != inForce.status.showAddresses) {
      reload.changed.push_back(ChangeText("ShowAddresses", SwitchText(inForce.status.showAddresses),
                                          SwitchText(read.status.showAddresses)));
    }
  }
  if (read.freezeText != inForce.freezeText) {
    next.freezeText = read.freezeText;
    next.freezeAcceptLoop = read.freezeAcceptLoop;
    if (read.freezeAcceptLoop != inForce.freezeAcceptLoop) {
      reload.changed.push_back(ChangeText("FreezeAcceptLoop", SwitchText(inForce.freezeAcceptLoop),
                                          SwitchText(read.freezeAcceptLoop)));
    }
  }
  for (const std::string& unknown : read.unknownKeys) {
    const auto& before = inForce.unknownKeys;
    if (std::find(before.begin(), before.end(), unknown) == before.end()) {
      reload.notes.push_back(unknown);
    }
  }
  next.unknownKeys = read.unknownKeys;
  if (read.startOnlyTexts != inForce.startOnlyTexts) {
    next.startOnlyTexts = read.startOnlyTexts;
    reload.startOnlyChanged = true;
  }
  return reload;
}

}  // namespace kavo
