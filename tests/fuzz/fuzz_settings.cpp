// The settings reader the server uses, on arbitrary files: a whole file in, a Settings value
// out, every section and key, hostile values included. It has no reference of its own here; it
// is held to what must be true of any reading: the [Setting] values cut to their buffers, every
// limit in its range, a re-read of the same file that changes and tells nothing, a first read
// that a re-read from the defaults reaches as well, the first of two duplicates winning, names
// that match without regard to case, other sections that do not matter, and a file read from
// disk (with or without a byte order mark) that reads as the same text in memory. The port
// conversion and the settings path are checked against references.
//
// Input: a selector byte, then the settings text, which runs to the end of the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/platform.h"
#include "server/settings.h"

namespace {

using kavo::Settings;
using kavo_fuzz::InputCursor;

constexpr std::uint8_t kUntouched = 0xCC;

platform::ProfileText InMemory(const std::string& text) {
  platform::ProfileText file;
  file.state = platform::ProfileText::State::Read;
  file.bytes.assign(text.begin(), text.end());
  return file;
}

Settings Read(const std::string& text) { return kavo::ReadSettingsText(InMemory(text)); }

// What the server takes from a file: the values it acts on, not the texts it compares.
bool SameReading(const Settings& a, const Settings& b) {
  return std::strcmp(a.server, b.server) == 0 && std::strcmp(a.port, b.port) == 0 &&
         a.limits == b.limits && a.access == b.access && a.status.enabled == b.status.enabled &&
         a.status.server == b.status.server && a.status.port == b.status.port &&
         a.status.showAddresses == b.status.showAddresses &&
         a.freezeAcceptLoop == b.freezeAcceptLoop;
}

void CheckRanges(const Settings& s) {
  FUZZ_CHECK(std::memchr(s.server, '\0', sizeof s.server) != nullptr);
  FUZZ_CHECK(std::memchr(s.port, '\0', sizeof s.port) != nullptr);
  const kavo::LimitSettings& l = s.limits;
  FUZZ_CHECK(l.idleTimeoutSeconds == 0 || (l.idleTimeoutSeconds >= kavo::kMinIdleTimeoutSeconds &&
                                           l.idleTimeoutSeconds <= kavo::kMaxTimeoutSeconds));
  FUZZ_CHECK(l.stallTimeoutSeconds >= 0 && l.stallTimeoutSeconds <= kavo::kMaxTimeoutSeconds);
  FUZZ_CHECK(l.maxSessionsPerAddress >= 0 && l.maxSessionsPerAddress <= kavo::kMaxLimitValue);
  FUZZ_CHECK(l.maxBytesPerSecond >= 0 && l.maxBytesPerSecond <= kavo::kMaxLimitValue);
  for (const kavo::AddressRange& r : s.access.deny) FUZZ_CHECK(r.prefix >= 0 && r.prefix <= 32);
  if (!s.access.allow.empty()) FUZZ_CHECK(s.access.allowGiven);
  FUZZ_CHECK(s.status.enabled == (s.status.port != 0));
  for (const kavo::SettingsNote& note : s.notes) {
    FUZZ_CHECK(!note.text.empty());
    FUZZ_CHECK(note.text.find('\n') == std::string::npos);
  }
}

void CheckRereads(const Settings& read) {
  // The same file again: nothing changes and nothing is told.
  const kavo::SettingsReload same = kavo::CompareSettings(read, read);
  FUZZ_CHECK(same.changed.empty() && same.notes.empty() && !same.startOnlyChanged);
  FUZZ_CHECK(SameReading(same.inForce, read));
  // From the defaults, a re-read reaches what a start on the file takes (but the start-only
  // keys, which wait for the next start).
  const Settings defaults = Read("");
  const kavo::SettingsReload fromDefaults = kavo::CompareSettings(defaults, read);
  FUZZ_CHECK(fromDefaults.inForce.limits == read.limits);
  FUZZ_CHECK(fromDefaults.inForce.access == read.access);
  FUZZ_CHECK(fromDefaults.inForce.status.showAddresses == read.status.showAddresses);
  FUZZ_CHECK(fromDefaults.inForce.freezeAcceptLoop == read.freezeAcceptLoop);
}

// Lines placed before the text: a section of another name changes nothing, and a key written
// first wins over whatever the text says of it, in any letter case.
void CheckPlacedKeys(const std::string& text, const Settings& read) {
  FUZZ_CHECK(SameReading(Read("[kavo-elsewhere]\nIdleTimeout=5\nPort=9\n" + text), read));
  const Settings first = Read(
      "[lImItS]\nidletimeout=77\nMaxBytesPerSecond=5000 ; a comment\n[ACCESS]\nDENY=192.0.2.0/24\n"
      "[Status]\nShowAddresses=1\n[setting]\nPORT=6004\n" +
      text);
  FUZZ_CHECK(first.limits.idleTimeoutSeconds == 77);
  FUZZ_CHECK(first.limits.maxBytesPerSecond == 5000);
  FUZZ_CHECK(kavo::FormatAddressRanges(first.access.deny) == "192.0.2.0/24");
  FUZZ_CHECK(first.status.showAddresses);
  FUZZ_CHECK(std::strcmp(first.port, "6004") == 0);
}

// The same text through a file, once with a byte order mark in front, so that the file reader
// and its pieces are on the road too.
void CheckFile(const std::string& text, const Settings& read, bool mark) {
  const std::string contents = (mark ? "\xEF\xBB\xBF" : "") + text;
  const int fd = memfd_create("kavo-settings", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, contents.data(), contents.size()) ==
             static_cast<ssize_t>(contents.size()));
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const Settings fromFile = kavo::ReadSettings(path);
  ::close(fd);
  FUZZ_CHECK(fromFile.file == platform::ProfileText::State::Read);
  FUZZ_CHECK(fromFile.byteOrderMark == mark);
  FUZZ_CHECK(SameReading(fromFile, read));
}

std::int32_t ReferencePort(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  std::int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + (*p - '0');
  return static_cast<std::int32_t>(negative ? -value : value);
}

void CheckSettingsPath(const std::string& path, int size) {
  std::unique_ptr<char[]> copy(new char[path.size() + 1]);
  std::memcpy(copy.get(), path.c_str(), path.size() + 1);
  std::unique_ptr<char[]> out(new char[static_cast<std::size_t>(size)]);
  std::memset(out.get(), kUntouched, static_cast<std::size_t>(size));
  const bool made = kavo::SettingsPathFor(copy.get(), out.get(), size);
  const std::size_t length = path.size();
  FUZZ_CHECK(made == (length >= 3 && length < static_cast<std::size_t>(size)));
  if (!made) return;
  FUZZ_CHECK(std::memcmp(out.get(), path.data(), length - 3) == 0);
  FUZZ_CHECK(std::memcmp(out.get() + length - 3, "ini", 3) == 0);
  FUZZ_CHECK(out[length] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputCursor in(data, size);
  const std::uint8_t selector = in.Byte();
  std::size_t taken = 0;
  const std::uint8_t* rest = in.Take(in.Remaining(), &taken);
  const std::string text(reinterpret_cast<const char*>(rest), taken);

  const Settings read = Read(text);
  CheckRanges(read);
  FUZZ_CHECK(kavo::ConvertPortText(read.port) == ReferencePort(read.port));
  CheckRereads(read);
  CheckPlacedKeys(text, read);
  // A file costs far more than the text in memory; one input in eight takes that road too.
  // (A text that begins with a mark of its own reads otherwise from a file, which drops it.)
  if (selector % 8 == 7 && text.rfind("\xEF\xBB\xBF", 0) != 0) {
    CheckFile(text, read, (selector & 0x80) != 0);
  }

  const std::string path = text.substr(0, text.find('\0'));
  CheckSettingsPath(path.substr(0, 600), kavo::kSettingsPathSize);
  CheckSettingsPath(path.substr(0, 40), 1 + selector % 40);
  return 0;
}
