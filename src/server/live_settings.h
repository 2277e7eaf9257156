// The settings in force while the server runs (KeepSettingsCurrent in server.h looks again).
#pragma once

#include "server/settings.h"

namespace kavo {

// Reads the settings file beside the executable at start-up, once it has settled (a file
// changed a moment ago is read again once it has not changed for half a second), and puts the
// parts the relay reads while it runs in force. Main thread, once.
Settings ReadStartupSettings();
// The settings file's path, or nullptr when there is none.
const char* SettingsFileName();

}  // namespace kavo
