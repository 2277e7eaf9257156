// The settings file: read whole into one Settings value, by the only code that knows its
// sections and keys. The server reads it at start and again while it runs; kavo-cli check reads
// it with the same code, so that what it says of a file is what a server would take.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "relay/access.h"
#include "relay/limits.h"
#include "status/status.h"

namespace kavo {

constexpr int kServerValueSize = 256;
constexpr int kPortValueSize = 10;
constexpr int kSettingsPathSize = 512;

// The settings file for an executable path: its last three characters replaced by "ini".
// False when the path is shorter than three characters or does not fit `size`.
bool SettingsPathFor(const char* executablePath, char* out, int size);
// The settings file beside the running executable, written into `path`; nullptr when the
// executable's own path is unavailable (then there is no settings file: the defaults apply).
const char* SettingsFilePath(char* path, int size);

// Decimal conversion of the port text: leading white space, one optional sign, digits.
std::int32_t ConvertPortText(const char* text);
// A limit's text: decimal digits, optionally followed by blanks and a ';' or '#' comment;
// empty text is 0. -1 for anything else (a sign, a unit, other words) and for values above
// `largest`.
std::int32_t ParseLimitValue(const char* text, std::int32_t largest);
// A value of the sections this server adds without its trailing ';' or '#' comment, as it is
// quoted back to the operator.
std::string WithoutComment(const std::string& value);

// The longest drain: a day, longer than any game session.
constexpr std::int32_t kMaxDrainSeconds = 86400;

constexpr int kLimitKeys = 4;   // IdleTimeout StallTimeout MaxSessionsPerAddress MaxBytesPerSecond
constexpr int kAccessKeys = 2;  // Deny Allow

// What the reading has to say about a value of the file, in one English line without a prefix.
enum class NoteKind {
  Stops,          // a server does not start on it
  ReadOtherwise,  // a server reads it otherwise than written, or leaves it off
  Warning,        // taken as written, but worth a look
  UnknownKey,     // a key of a section this server reads that it does not know: left unread
};
struct SettingsNote {
  NoteKind kind = NoteKind::Warning;
  std::string
      section;  // "Setting", "Limits", "Access", "Status", "Drain"; empty for the whole file
  std::string text;
};

// Everything the settings file says, read at once; every part of the server gets its share
// from this value.
struct Settings {
  // The file as it was found.
  platform::ProfileText::State file = platform::ProfileText::State::Missing;
  std::string fileError;  // why it could not be read
  bool byteOrderMark = false;
  // Whether a file with something in it was read: a re-read that finds none (the file being
  // replaced just then) is not taken for an operator's change.
  bool fileRead = false;
  // [Setting], read as it always was: values cut to their buffers' sizes, the port converted
  // from its leading digits.
  char server[kServerValueSize] = "";
  char port[kPortValueSize] = "443";
  // [Limits], [Access], [Status], [Debug]
  LimitSettings limits;
  AccessList access;
  StatusSettings status;
  bool freezeAcceptLoop = false;  // a debugging switch: see KeepSettingsCurrent
  // Test-only crashes, taken at start only (see SetDebugCrashes).
  std::string crashOnChat;
  bool crashAfterResume = false;
  // [Drain] Timeout: seconds a drain may take; 0 (absent) leaves a stop request as it always
  // was. Read at start only.
  std::int32_t drainTimeoutSeconds = 0;
  std::string drainText;
  // The texts as written (without comments), so that a re-read can tell what the operator
  // changed: each key that is taken in while the server runs, and the keys that take effect
  // only at the next start.
  std::array<std::string, kLimitKeys> limitTexts;
  std::array<std::string, kAccessKeys> accessTexts;
  std::array<bool, kAccessKeys> accessTooLong = {};
  std::string showAddressesText;
  std::string freezeText;
  std::string startOnlyTexts;
  std::vector<SettingsNote> notes;  // in the order of the file's sections
  // The notes on keys this server does not know in the sections it adds ("[Limits] IdelTimeout
  // ..."), as the console prints them, so that a re-read tells each once.
  std::vector<std::string> unknownKeys;
};

// Reads a loaded settings file; every key, every section.
Settings ReadSettingsText(const platform::ProfileText& file);
// Loads and reads the settings file at `path` (nullptr: there is none, so every default
// applies).
Settings ReadSettings(const char* path);
// Whether some limit was given, even one whose value could not be used.
bool AnyLimitSet(const Settings& settings);
// The first note that stops a start, or nullptr.
const SettingsNote* StartStopper(const Settings& settings);
// The start-up lines of [Limits] and [Access]: each value read otherwise than written, then
// what is on; nothing for a section that says nothing. Then a line for each key this server
// does not know in a section it reads (none for a file without such a key).
void PrintSettingsLines(const Settings& settings);

// What a re-read of the settings file changes in the settings in force: [Limits], [Access],
// ShowAddresses and the debugging switch take their new value, or keep the old one when the
// new text cannot be used; [Setting] and the rest of [Status] take effect only at the next
// start. Each change is told once.
struct SettingsReload {
  Settings inForce;                  // the settings in force afterwards
  std::vector<std::string> changed;  // "IdleTimeout 0 -> 120"
  std::vector<std::string> notes;    // "StallTimeout=abc ignored (...): 30 kept"
  bool startOnlyChanged = false;
};
SettingsReload CompareSettings(const Settings& inForce, const Settings& read);

}  // namespace kavo
