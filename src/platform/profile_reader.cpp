// The INI reader both backends use, so a settings file reads the same on every system.
#include <cstring>

#include "platform/platform_internal.h"

namespace platform {
namespace {

struct Span {
  const char* begin;
  const char* end;
  std::size_t size() const { return static_cast<std::size_t>(end - begin); }
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

Span Trim(Span s) {
  while (s.begin < s.end && IsBlank(*s.begin)) ++s.begin;
  while (s.end > s.begin && IsBlank(s.end[-1])) --s.end;
  return s;
}

bool SameName(Span s, const char* name) {
  std::size_t n = std::strlen(name);
  if (s.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char a = s.begin[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

ProfileText LoadProfileText(const char* path) {
  ProfileText text;
  if (path == nullptr) return text;
  internal::ReadWholeFile(path, &text);
  // Editors on Windows start UTF-8 files with a byte order mark; it is no part of the first
  // line, which may well be a section name.
  static const char kMark[] = "\xEF\xBB\xBF";
  if (text.bytes.size() >= 3 && std::memcmp(text.bytes.data(), kMark, 3) == 0) {
    text.bytes.erase(text.bytes.begin(), text.bytes.begin() + 3);
    text.byteOrderMark = true;
  }
  return text;
}

namespace {

// Calls visit(key, value) for each "key = value" line of `section`, in file order, both
// trimmed; a visit that returns true ends the walk, and so the call's result.
template <typename Visit>
bool ForEachEntry(const ProfileText& text, const char* section, Visit visit) {
  const char* const end = text.bytes.data() + text.bytes.size();
  bool inSection = false;
  for (const char* line = text.bytes.data(); line < end;) {
    const char* lineEnd = static_cast<const char*>(std::memchr(line, '\n', end - line));
    if (lineEnd == nullptr) lineEnd = end;
    Span s = Trim({line, lineEnd});
    line = lineEnd + 1;
    if (s.size() == 0 || *s.begin == ';' || *s.begin == '#') continue;
    if (*s.begin == '[') {
      const char* close = static_cast<const char*>(std::memchr(s.begin, ']', s.size()));
      inSection = close != nullptr && SameName(Trim({s.begin + 1, close}), section);
      continue;
    }
    if (!inSection) continue;
    const char* equals = static_cast<const char*>(std::memchr(s.begin, '=', s.size()));
    if (equals == nullptr) continue;
    if (visit(Trim({s.begin, equals}), Trim({equals + 1, s.end}))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ProfileKeys(const ProfileText& text, const char* section) {
  std::vector<std::string> keys;
  ForEachEntry(text, section, [&keys](Span key, Span) {
    keys.emplace_back(key.begin, key.end);
    return false;
  });
  return keys;
}

bool FindProfileText(const ProfileText& text, const char* section, const char* key,
                     std::string* value) {
  return ForEachEntry(text, section, [key, value](Span name, Span found) {
    if (!SameName(name, key)) return false;
    if (found.size() >= 2 && (*found.begin == '"' || *found.begin == '\'') &&
        found.end[-1] == *found.begin) {
      ++found.begin;
      --found.end;
    }
    // A value is a text: a zero byte in the file ends it.
    const char* zero = static_cast<const char*>(std::memchr(found.begin, '\0', found.size()));
    value->assign(found.begin, zero != nullptr ? zero : found.end);
    return true;
  });
}

}  // namespace platform
