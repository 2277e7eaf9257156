// The server's process entry.
#include "server/server.h"
#include "service/service.h"

// Command-line arguments are ignored: the settings file beside the executable is the only
// configuration.
int main() {
  // First of all: under a service manager a SIGHUP that comes at any moment is a reload.
  kavo::PrepareForServiceManager();
  return kavo::ProcessEntry();
}
