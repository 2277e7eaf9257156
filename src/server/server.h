// The process: the settings file read once, the listener and the accept loop on the main
// thread.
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
constexpr int kSlotWaitMs = 5000;
constexpr int kExitSocketsUnavailable = 255;
constexpr int kExitListenerFailed = 3;

// The settings file for an executable path: its last three characters replaced by "ini".
// False when the path is shorter than three characters or does not fit `size`.
bool SettingsPathFor(const char* executablePath, char* out, int size);
// The settings file beside the running executable, written into `path`; nullptr when the
// executable's own path is unavailable (then there is no settings file: the defaults apply).
const char* SettingsFilePath(char* path, int size);

// A limit's text from the settings file: decimal digits, optionally followed by blanks and a
// ';' or '#' comment; empty text is 0. -1 for anything else (a sign, a unit, other words) and
// for values above `largest`.
std::int32_t ParseLimitValue(const char* text, std::int32_t largest);

// A limit value that could not be used: that limit is off, and the console says so.
struct RejectedLimit {
  std::string key;
  std::string text;
  std::int32_t largest = 0;
};

constexpr int kLimitKeys = 4;   // IdleTimeout StallTimeout MaxSessionsPerAddress MaxBytesPerSecond
constexpr int kAccessKeys = 2;  // Deny Allow

// Everything the settings file says, read at once. This reader is the only code that knows
// the file's sections and keys; every part of the server gets its share from this value.
struct Settings {
  // [Setting], read as it always was: values cut to the buffers' sizes, the port converted as
  // a C library would.
  char server[kServerValueSize] = "";
  char port[kPortValueSize] = "443";
  // [Limits]
  LimitSettings limits;
  std::vector<RejectedLimit> rejectedLimits;
  // [Access]
  AccessList access;
  std::vector<RejectedLimit> rejectedAccess;  // `largest` unused
  // [Status]
  StatusSettings status;
  // The texts as written, so that a re-read can tell what the operator changed: each key of
  // [Limits] and [Access], and the sections that take effect only at the next start.
  std::array<std::string, kLimitKeys> limitTexts;
  std::array<std::string, kAccessKeys> accessTexts;
  std::string startOnlyTexts;
  // Whether a file with something in it was read: a re-read that finds none (the file being
  // replaced or rewritten just then) is not taken for an operator's change.
  bool fileRead = false;
};
// Whether some limit was given, even one whose value could not be used.
bool AnyLimitSet(const Settings& settings);
// Reads the settings file at `path` (nullptr: there is none, so every default applies).
Settings ReadSettings(const char* path);
// The limit lines: one for each value that could not be used, then what is on; nothing when
// no limit was given. Then the same for the access lists.
void PrintLimitLines(const Settings& settings);

// What a re-read of the settings file changes in the settings in force: [Limits] and [Access]
// keys whose text changed take their new value, or keep the old one when the new text cannot
// be used; [Setting] and [Status] take effect only at the next start. Each change is reported
// once.
struct SettingsReload {
  Settings inForce;                  // the settings in force afterwards
  std::vector<std::string> changed;  // "IdleTimeout 0 -> 120"
  std::vector<std::string> kept;     // "StallTimeout=abc ignored (...): 30 kept"
  bool startOnlyChanged = false;
};
SettingsReload CompareSettings(const Settings& inForce, const Settings& read);

// Re-reads the settings file when it is due (every second or so) or asked for (SIGHUP), takes
// the new limits and access lists in, prints what changed, and closes the sessions of a newly
// denied address. Accept loop only; `force` reads at once.
void KeepSettingsCurrent(bool force = false);
// Decimal conversion of the port text: leading white space, one optional sign, digits.
std::int32_t ConvertPortText(const char* text);

// The relay's listening socket on `address` (dotted quad, empty for every interface) and
// `port` (network byte order). kInvalidSocket, with the socket error kept as the thread's last
// one, when it cannot be had; a failed bind also prints its own line. Main thread.
platform::SocketHandle OpenListener(const char* address, std::uint16_t port);
// One turn of the accept loop: waits for a free slot, accepts the next client into the lowest
// one and starts its session, printing what happened.
void AcceptNextClient(platform::SocketHandle listener);
// Banner, settings, listener, then the accept loop for ever. Returns only when start-up fails.
int RunServer();
// The process entry: starts the socket library and runs the server; the exit code.
int ProcessEntry();

}  // namespace kavo
