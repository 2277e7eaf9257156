// The settings in force while the server runs: read at start, looked at again every second
// and on request, and taken in only once the file has settled.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "platform/platform.h"
#include "relay/access.h"
#include "relay/limits.h"
#include "server/live_settings.h"
#include "server/server.h"
#include "service/service.h"
#include "session/room_state.h"
#include "status/status.h"

namespace kavo {
namespace {

// The settings file beside the executable (empty when there is none), the settings in force,
// and what the last look found; the accept loop's own.
char g_settingsPath[kSettingsPathSize];
Settings g_inForce;
std::uint32_t g_lastLookAt = 0;
std::string g_toldUnreadable;
std::uint32_t g_nextLookMs = 0;  // when the file has not settled yet: sooner than a second
SettleWatch g_settle;
// Why the file in force is not the settings file's, while the room is held on the settings the
// record kept; empty otherwise.
std::string g_heldBecause;
constexpr std::uint32_t kSettingsLookMs = 1000;
constexpr std::int64_t kShortestLookMs = 20;
constexpr int kMostStartLooks = 300;

const char* SettingsPath() { return g_settingsPath[0] != '\0' ? g_settingsPath : nullptr; }

bool SameContent(const platform::ProfileText& a, const platform::ProfileText& b) {
  return a.state == b.state && a.bytes == b.bytes && a.byteOrderMark == b.byteOrderMark;
}

// The texts of kept settings are none a file can hold (a value has no line end), so that the
// first re-read compares every value of the file with the one in force, and tells each change.
constexpr const char* kNoText = "\n";

KeptSettings* KeptCopy() {
  static KeptSettings* copy = new KeptSettings();
  return copy;
}

void CopyRanges(const std::vector<AddressRange>& ranges, KeptRange* out, std::uint32_t* count) {
  *count = 0;
  for (const AddressRange& range : ranges) {
    if (*count == static_cast<std::uint32_t>(kKeptRanges)) break;
    out[(*count)++] = {range.network, static_cast<std::uint32_t>(range.prefix)};
  }
}

std::vector<AddressRange> RangesOf(const KeptRange* ranges, std::uint32_t count) {
  std::vector<AddressRange> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    AddressRange range;
    range.network = ranges[i].network;
    range.prefix = static_cast<int>(ranges[i].prefix > 32 ? 32 : ranges[i].prefix);
    out.push_back(range);
  }
  return out;
}

const KeptSettings& ToKept(const Settings& settings) {
  KeptSettings& kept = *KeptCopy();
  kept = KeptSettings{};
  std::snprintf(kept.server, sizeof kept.server, "%s", settings.server);
  kept.port = static_cast<std::uint16_t>(ConvertPortText(settings.port));
  std::snprintf(kept.statusServer, sizeof kept.statusServer, "%s", settings.status.server.c_str());
  kept.statusPort = settings.status.port;
  const LimitSettings& limits = settings.limits;
  kept.limits[0] = limits.idleTimeoutSeconds;
  kept.limits[1] = limits.stallTimeoutSeconds;
  kept.limits[2] = limits.maxSessionsPerAddress;
  kept.limits[3] = limits.maxBytesPerSecond;
  kept.allowGiven = settings.access.allowGiven ? 1 : 0;
  kept.showAddresses = settings.status.showAddresses ? 1 : 0;
  kept.freezeAcceptLoop = settings.freezeAcceptLoop ? 1 : 0;
  CopyRanges(settings.access.deny, kept.deny, &kept.denyCount);
  CopyRanges(settings.access.allow, kept.allow, &kept.allowCount);
  return kept;
}

Settings FromKept(const KeptSettings& kept) {
  Settings settings;
  settings.file = platform::ProfileText::State::Read;
  // A look that finds no file, or an empty one, is not taken for the operator's change.
  settings.fileRead = true;
  std::snprintf(settings.server, sizeof settings.server, "%s", kept.server);
  std::snprintf(settings.port, sizeof settings.port, "%u", static_cast<unsigned>(kept.port));
  settings.status.server = kept.statusServer;
  settings.status.port = static_cast<std::uint16_t>(kept.statusPort);
  settings.status.enabled = settings.status.port != 0;
  settings.status.showAddresses = kept.showAddresses != 0;
  LimitSettings& limits = settings.limits;
  limits.idleTimeoutSeconds = kept.limits[0];
  limits.stallTimeoutSeconds = kept.limits[1];
  limits.maxSessionsPerAddress = kept.limits[2];
  limits.maxBytesPerSecond = kept.limits[3];
  settings.access.deny = RangesOf(kept.deny, kept.denyCount);
  settings.access.allow = RangesOf(kept.allow, kept.allowCount);
  settings.access.allowGiven = kept.allowGiven != 0;
  settings.freezeAcceptLoop = kept.freezeAcceptLoop != 0;
  settings.limitTexts.fill(kNoText);
  settings.accessTexts.fill(kNoText);
  settings.showAddressesText = kNoText;
  settings.freezeText = kNoText;
  settings.startOnlyTexts = std::string(settings.server) + '\n' + settings.port + '\n' +
                            settings.status.server + '\n' + std::to_string(settings.status.port);
  return settings;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

// The parts of the settings that the relay reads while it runs.
void TakeIn(const Settings& settings) {
  g_inForce = settings;
  ApplyLimits(settings.limits);
  AccessRules = settings.access;
  ShowWholeAddresses(settings.status.showAddresses);
  if (RoomStateInForce() != nullptr) KeepSettings(ToKept(settings));
  // SIGHUP keeps its old meaning (the process ends) until a limit or list is in use, so that a
  // server without them behaves as it always has.
  if (settings.limits != LimitSettings{} || !settings.access.deny.empty() ||
      settings.access.allowGiven) {
    platform::CatchReloadRequests();
  }
}

// A debugging switch, for the watchdog and the health check to be shown at work: the accept
// loop stops for good, as a hung one would.
[[noreturn]] void FreezeAcceptLoop() {
  PrintOut("Debug: FreezeAcceptLoop=1: the accept loop stops here for good\n");
  for (;;) platform::SleepMs(60000);
}

// The status line names the first value of the file read otherwise than written, so that a
// room that started on a note says why where `systemctl status` shows it.
void TellNotesOf(const Settings& read) {
  if (!g_heldBecause.empty()) return;
  for (const SettingsNote& note : read.notes) {
    if (note.kind != NoteKind::ReadOtherwise && note.kind != NoteKind::UnknownKey) continue;
    TellServiceSettingsTrouble("settings read otherwise than written: " +
                               (note.section.empty() ? "" : "[" + note.section + "] ") + note.text);
    return;
  }
  TellServiceSettingsTrouble("");
}

// The file can be used again: what the re-read took from it is in force, and the record keeps it.
void TellFileMended() {
  const std::string file = SettingsPath() != nullptr ? SettingsPath() : "the settings file";
  PrintOut("Settings: %s can be used again: the room runs on it\n", file.c_str());
  WriteJournal("MESSAGE=settings file " + file +
               " can be used again: the room runs on it\nKAVO_EVENT=settings-mended");
  g_heldBecause.clear();
  KeepSettings(ToKept(g_inForce));
}

void TakeLook(const platform::ProfileText& look) {
  const Settings read = ReadSettingsText(look);
  // Caught between a truncation and the write after it, say: looked at again next time.
  if (g_inForce.fileRead && !read.fileRead) return;
  SettingsReload reload = CompareSettings(g_inForce, read);
  if (!reload.changed.empty()) {
    PrintOut("Settings reloaded: %s\n", Joined(reload.changed).c_str());
    WriteJournal("MESSAGE=settings reloaded: " + Joined(reload.changed) +
                 "\nKAVO_EVENT=settings-reloaded");
  }
  for (const std::string& note : reload.notes) {
    PrintOut("Settings: %s\n", note.c_str());
    WriteJournal("MESSAGE=settings: " + note + "\nKAVO_EVENT=settings-note");
  }
  if (reload.startOnlyChanged) {
    PrintOut("Settings: [Setting] or [Status] changed: that takes effect at the next start\n");
  }
  const bool freeze = reload.inForce.freezeAcceptLoop && !g_inForce.freezeAcceptLoop;
  if (!reload.changed.empty()) {
    TakeIn(reload.inForce);
    CloseDeniedSessions();
  } else {
    g_inForce = reload.inForce;  // texts already told of are not told again
  }
  if (!g_heldBecause.empty() && StartStopper(read) == nullptr) TellFileMended();
  TellNotesOf(read);
  if (freeze) FreezeAcceptLoop();
}

}  // namespace

Settings ReadStartupSettings() {
  const char* path = SettingsFilePath(g_settingsPath, kSettingsPathSize);
  platform::ProfileText look = platform::LoadProfileText(path);
  // A file that changed a moment ago may be half written: it is read again once it has settled.
  for (int i = 0; i < kMostStartLooks; ++i) {
    const std::int64_t wait = g_settle.WaitBeforeTaking(look);
    if (wait == 0) break;
    platform::SleepMs(static_cast<int>(wait));
    look = platform::LoadProfileText(path);
  }
  g_lastLookAt = platform::TickCount();
  Settings settings = ReadSettingsText(look);
  TakeIn(settings);
  return settings;
}

const char* SettingsFileName() { return SettingsPath(); }

void KeepSettingsInRecord(const Settings& settings) {
  KeepSettings(ToKept(g_inForce));
  TellNotesOf(settings);
}

bool HoldKeptSettings(const std::string& why, Settings* settings) {
  const RoomState* state = RoomStateInForce();
  if (state == nullptr || !ReadKeptSettings(*state, KeptCopy())) return false;
  *settings = FromKept(*KeptCopy());
  TakeIn(*settings);
  g_heldBecause = why;
  const std::string file = SettingsPath() != nullptr ? SettingsPath() : "the settings file";
  PrintOut(
      "Settings: %s cannot be used (%s): the room goes on with the settings in force "
      "before the restart\n",
      file.c_str(), why.c_str());
  WriteJournal("MESSAGE=settings file " + file + " cannot be used (" + why +
               "): the room goes on with the settings in force before the restart"
               "\nKAVO_EVENT=settings-held");
  TellServiceSettingsTrouble("settings file cannot be used (" + why +
                             "): on the settings in force before the restart");
  PrintSettingsLines(*settings);
  return true;
}

std::int64_t SettleWatch::WaitBeforeTaking(const platform::ProfileText& look) {
  const std::uint64_t now = platform::TickCount64();
  std::int64_t wait = 0;
  // Two looks that find the same bytes settle it, whatever its time of change says (a time
  // ahead of the clock, after the clock was set back, included).
  if (look.state == platform::ProfileText::State::Read &&
      !(haveLast_ && SameContent(look, last_))) {
    const std::int64_t age = platform::WallClockMs() - look.modifiedMs;
    if (age < 0) {
      wait = kSettledAfterMs;
    } else if (age < kSettledAfterMs) {
      wait = std::max(kSettledAfterMs - age, kShortestLookMs);
    }
  }
  last_ = look;
  haveLast_ = true;
  if (wait == 0) {
    waiting_ = false;
    return 0;
  }
  if (!waiting_) {
    waiting_ = true;
    waitingSince_ = now;
  }
  const auto waited = static_cast<std::int64_t>(now - waitingSince_);
  if (waited >= kLongestWaitMs) {
    waiting_ = false;
    return 0;
  }
  return std::min(wait, kLongestWaitMs - waited);
}

int KeepSettingsCurrent(bool force) {
  const std::uint32_t now = platform::TickCount();
  const bool asked = force || platform::TakeReloadRequest();
  const std::uint32_t sinceLook = now - g_lastLookAt;
  const std::uint32_t interval = g_nextLookMs != 0 ? g_nextLookMs : kSettingsLookMs;
  if (!asked && sinceLook < interval) return static_cast<int>(interval - sinceLook);
  g_lastLookAt = now;
  platform::ProfileText look = platform::LoadProfileText(SettingsPath());
  if (look.state == platform::ProfileText::State::Unreadable) {
    if (look.error != g_toldUnreadable) {
      PrintOut("Settings: %s cannot be read (%s): the settings in force are kept\n", SettingsPath(),
               look.error.c_str());
      g_toldUnreadable = look.error;
    }
    g_settle.WaitBeforeTaking(look);
    g_nextLookMs = 0;
    return kSettingsLookMs;
  }
  g_toldUnreadable.clear();
  // A file that changed a moment ago is looked at again once it has settled, sooner than the
  // next second, without holding up the accept loop meanwhile.
  const std::int64_t unsettled = g_settle.WaitBeforeTaking(look);
  g_nextLookMs = static_cast<std::uint32_t>(unsettled);
  if (unsettled == 0) TakeLook(look);
  return static_cast<int>(g_nextLookMs != 0 ? g_nextLookMs : kSettingsLookMs);
}

}  // namespace kavo
