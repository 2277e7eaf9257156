#include "server/server.h"
#include "status/status.h"

namespace kavo {

StatusSettings ReadStatusSettings() {
  StatusSettings settings;
  char server[kServerValueSize];
  char port[kPortValueSize];
  char show[kPortValueSize];
  ReadSettingIn("Status", "Server", "127.0.0.1", server, kServerValueSize);
  ReadSettingIn("Status", "Port", "0", port, kPortValueSize);
  ReadSettingIn("Status", "ShowAddresses", "0", show, kPortValueSize);
  // The port text reads as the relay's own Port does: leading digits, low 16 bits.
  settings.port = static_cast<std::uint16_t>(ConvertPortText(port));
  settings.enabled = settings.port != 0;
  settings.server = server;
  settings.showAddresses = ConvertPortText(show) != 0;
  return settings;
}

}  // namespace kavo
