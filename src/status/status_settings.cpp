#include "platform/platform.h"
#include "server/server.h"
#include "status/status.h"

namespace kavo {
namespace {

void ReadStatusValue(const char* path, const char* key, const char* fallback, char* value,
                     int size) {
  platform::ReadProfileString("Status", key, fallback, value, size, path);
}

}  // namespace

StatusSettings ReadStatusSettings() {
  char executable[kSettingsPathSize];
  char path[kSettingsPathSize];
  StatusSettings settings;
  if (platform::ExecutablePath(executable, kSettingsPathSize) <= 0 ||
      !SettingsPathFor(executable, path, kSettingsPathSize)) {
    return settings;
  }
  char server[kServerValueSize];
  char port[kPortValueSize];
  char show[kPortValueSize];
  ReadStatusValue(path, "Server", "127.0.0.1", server, kServerValueSize);
  ReadStatusValue(path, "Port", "0", port, kPortValueSize);
  ReadStatusValue(path, "ShowAddresses", "0", show, kPortValueSize);
  // The port text reads as the relay's own Port does: leading digits, low 16 bits.
  settings.port = static_cast<std::uint16_t>(ConvertPortText(port));
  settings.enabled = settings.port != 0;
  settings.server = server;
  settings.showAddresses = ConvertPortText(show) != 0;
  return settings;
}

}  // namespace kavo
