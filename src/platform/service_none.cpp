// Without a service manager (Windows, or a build without libsystemd): there is none to tell,
// nothing is handed over and there is no journal.
#include "platform/platform.h"

namespace platform {

bool StartedByServiceManager() { return false; }
bool ServiceManagerListens() { return false; }
bool NotifyServiceManager(const std::string&, const SocketHandle*, int) { return false; }
bool WaitForServiceManager(int) { return false; }
std::int64_t WatchdogIntervalMs() { return 0; }
std::vector<HandedDescriptor> TakeHandedDescriptors() { return {}; }
bool JournalAvailable() { return false; }
bool SendJournalRecord(const char*, std::size_t) { return false; }

}  // namespace platform
