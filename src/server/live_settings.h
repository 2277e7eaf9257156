// The settings in force while the server runs (KeepSettingsCurrent in server.h looks again).
#pragma once

#include "server/settings.h"

namespace kavo {

// Reads the settings file beside the executable at start-up, once it has settled (see
// SettleWatch), and puts the parts the relay reads while it runs in force. Main thread, once.
Settings ReadStartupSettings();
// The settings file's path, or nullptr when there is none.
const char* SettingsFileName();

// The settings in force, into the room's state record (where a service manager keeps one), for
// a next process that cannot use the file; and the status line names the first value `settings`
// (the file as read) reads otherwise than written. Main thread, once the record is in force;
// re-reads keep both current from then on.
void KeepSettingsInRecord(const Settings& settings);
// For a process handed a kept room whose settings file would stop a fresh start (`why` says
// how): the settings the record kept from the process before go in force instead, in
// `settings`, and that is said (console, journal, status line) until a re-read finds the file
// usable again, which is said too. False when the record kept none: then the start stops.
bool HoldKeptSettings(const std::string& why, Settings* settings);

// When a look at the settings file may be taken. A file caught while it is being written must
// not be: it is taken once it has not changed for half a second, or once two looks find the
// same bytes (a file rewritten with the same bytes more often than that, by a tool that keeps
// it current, would otherwise never be), and never later than five seconds after the first look
// that found it unsettled, so that no writer can hold a re-read back for good. Time is the tick
// count (TickCount64); how long ago the file changed is told by the wall clock.
class SettleWatch {
 public:
  static constexpr std::int64_t kSettledAfterMs = 500;
  static constexpr std::int64_t kLongestWaitMs = 5000;
  // Milliseconds to wait before looking again, or 0 when `look` may be taken now.
  std::int64_t WaitBeforeTaking(const platform::ProfileText& look);

 private:
  platform::ProfileText last_;
  bool haveLast_ = false;
  bool waiting_ = false;
  std::uint64_t waitingSince_ = 0;
};

}  // namespace kavo
