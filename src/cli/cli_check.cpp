// kavo-cli check: what a server would take from a settings file, read with the server's own
// reader, and what it would read otherwise than written.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "platform/platform.h"
#include "relay/access.h"
#include "server/settings.h"

namespace kavo::cli {
namespace {

// Lists of thousands are counted, not printed whole.
constexpr std::size_t kShownEntries = 8;

std::string ShownList(const std::vector<AddressRange>& ranges) {
  std::string shown;
  for (std::size_t i = 0; i < ranges.size() && i < kShownEntries; ++i) {
    shown += (i == 0 ? "" : ",") + FormatAddressRanges({ranges[i]});
  }
  if (ranges.size() > kShownEntries) shown += ",...";
  return std::to_string(ranges.size()) + (ranges.size() == 1 ? " entry" : " entries") +
         (ranges.empty() ? "" : " (" + shown + ")");
}

std::string ListenText(const Settings& settings) {
  const std::uint32_t address = platform::ParseIPv4(settings.server);
  if (address == platform::kAddressNone) return "none: the server does not start";
  char quad[16];
  platform::FormatIPv4(address, quad);
  const auto port = static_cast<std::uint16_t>(ConvertPortText(settings.port));
  return std::string(quad) + ":" + std::to_string(port) +
         (settings.server[0] == '\0' ? " (every interface)" : "");
}

std::string LimitsText(const LimitSettings& limits) {
  if (limits == LimitSettings{}) return "none";
  return "IdleTimeout=" + std::to_string(limits.idleTimeoutSeconds) +
         " StallTimeout=" + std::to_string(limits.stallTimeoutSeconds) +
         " MaxSessionsPerAddress=" + std::to_string(limits.maxSessionsPerAddress) +
         " MaxBytesPerSecond=" + std::to_string(limits.maxBytesPerSecond);
}

std::string AllowText(const AccessList& access) {
  if (!access.allowGiven) return "everyone not denied";
  if (access.allow.empty()) return "nobody";
  return ShownList(access.allow);
}

std::string StatusText(const StatusSettings& status) {
  if (!status.enabled) return "off";
  return status.server + ":" + std::to_string(status.port) + ", client addresses " +
         (status.showAddresses ? "shown whole" : "masked");
}

const char* KindLabel(NoteKind kind) {
  switch (kind) {
    case NoteKind::Stops:
      return "error";
    case NoteKind::ReadOtherwise:
      return "read otherwise";
    case NoteKind::Warning:
    case NoteKind::UnknownKey:
      return "warning";
  }
  return "warning";
}

std::string Where(const SettingsNote& note) {
  return note.section.empty() ? "" : "[" + note.section + "] ";
}

// Run by a service manager before the server (the units' ExecStartPre), a check that refuses
// the file says why in the unit's status line, where `systemctl status` shows it whatever the
// journal kept of this short-lived program.
void TellServiceManager(const std::string& why) {
  platform::NotifyServiceManager("STATUS=settings: " + why);
}

bool Exists(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  std::fclose(file);
  return true;
}

// The settings file of the server an operator means when naming none: the one beside a server
// executable beside kavo-cli (a build folder, a Windows folder), else the one beside the
// installed server of the same prefix (kavo-cli in PREFIX/bin, the server in PREFIX/lib/kavo).
// Empty, with the places looked at, when there is no such server.
std::string ServerSettingsFile(std::string* looked) {
  char path[kSettingsPathSize];
  const int length = platform::ExecutablePath(path, kSettingsPathSize);
  if (length <= 0) return "";
  const std::string self(path, static_cast<std::size_t>(length));
  const std::size_t slash = self.find_last_of("/\\");
  if (slash == std::string::npos) return "";
  const std::string folder = self.substr(0, slash + 1);
  std::vector<std::string> places = {folder};
  const std::string parent = folder.substr(0, folder.find_last_of("/\\", slash - 1) + 1);
  if (!parent.empty() && folder.compare(parent.size(), std::string::npos, "bin/") == 0) {
    places.push_back(parent + "lib/kavo/");
  }
  for (const std::string& place : places) {
    for (const char* server : {"kavo.srv", "kavo.exe"}) {
      char settings[kSettingsPathSize];
      const std::string executable = place + server;
      if (Exists(executable) && SettingsPathFor(executable.c_str(), settings, kSettingsPathSize)) {
        return settings;
      }
    }
    *looked += (looked->empty() ? "" : " or ") + place;
  }
  return "";
}

}  // namespace

int RunCheck(const Options& options, std::FILE* out, std::FILE* err) {
  std::string path = options.file;
  if (path.empty()) {
    std::string looked;
    path = ServerSettingsFile(&looked);
    if (path.empty()) {
      std::fprintf(err,
                   "kavo-cli: no FILE given, and no server executable found in %s to take its "
                   "settings file: name the file (kavo-cli check /etc/kavo/kavo.ini)\n",
                   looked.empty() ? "kavo-cli's folder" : looked.c_str());
      return kExitUsage;
    }
  }
  const platform::ProfileText file = platform::LoadProfileText(path.c_str());
  if (file.state == platform::ProfileText::State::Missing) {
    std::fprintf(err,
                 "kavo-cli: %s: no such file (a server would take every default: port 443 on "
                 "every interface, no limits)\n",
                 path.c_str());
    TellServiceManager(path + ": no such file");
    return kExitUnreadable;
  }
  if (file.state == platform::ProfileText::State::Unreadable) {
    std::fprintf(err, "kavo-cli: %s cannot be read: %s (a server does not start on it)\n",
                 path.c_str(), file.error.c_str());
    TellServiceManager(path + " cannot be read: " + file.error);
    return kExitUnreadable;
  }
  const Settings settings = ReadSettingsText(file);
  std::fprintf(out, "file: %s (%zu bytes)\n", path.c_str(), file.bytes.size());
  std::fprintf(out, "listen: %s\n", ListenText(settings).c_str());
  std::fprintf(out, "limits: %s\n", LimitsText(settings.limits).c_str());
  std::fprintf(out, "deny: %s\n", ShownList(settings.access.deny).c_str());
  std::fprintf(out, "allow: %s\n", AllowText(settings.access).c_str());
  std::fprintf(out, "status: %s\n", StatusText(settings.status).c_str());
  const SettingsNote* firstStop = nullptr;
  const SettingsNote* firstOtherwise = nullptr;
  for (const SettingsNote& note : settings.notes) {
    if (note.kind == NoteKind::Stops && firstStop == nullptr) firstStop = &note;
    const bool otherwise =
        note.kind == NoteKind::ReadOtherwise || note.kind == NoteKind::UnknownKey;
    if (otherwise && firstOtherwise == nullptr) firstOtherwise = &note;
    std::fprintf(out, "%s: %s%s\n", KindLabel(note.kind), Where(note).c_str(), note.text.c_str());
  }
  // The verdict comes last, with the first reason, so that a service manager's short view of
  // the output shows why. Only what stops a start fails the check: a server that starts on a
  // note says it in its own lines, and a unit whose start the check failed would keep the room
  // it was handed from being served.
  if (firstStop != nullptr) {
    const std::string reason = ": " + Where(*firstStop) + firstStop->text;
    std::fprintf(out, "result: a server does not start on this file%s\n", reason.c_str());
    TellServiceManager(path + reason);
    return kExitFailed;
  }
  if (firstOtherwise != nullptr) {
    std::fprintf(out, "result: a server starts, but reads this file otherwise than written: %s%s\n",
                 Where(*firstOtherwise).c_str(), firstOtherwise->text.c_str());
    return kExitOk;
  }
  std::fprintf(out, "result: a server starts on this file as written\n");
  return kExitOk;
}

}  // namespace kavo::cli
