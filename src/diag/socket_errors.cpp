// English descriptions of socket error numbers for the server's failure lines.
#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "platform/platform.h"

namespace kavo {
namespace {

// One table entry pairs an error code with its English text.
struct SocketErrorEntry {
  int code;
  const char* text;
};

// Strictly ascending by code: the lookup is a lower-bound search.
constexpr SocketErrorEntry SocketErrorTable[kSocketErrorCount] = {
    {0, "No error"},
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Permission denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open sockets"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Net connection reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empty"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc quota exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network system is unavailable"},
    {10092, "Winsock version out of range"},
    {10093, "WSAStartup not yet called"},
    {10101, "Graceful shutdown in progress"},
    {11001, "Host not found"},
    {11004, "No host data of that type was found"},
};

// Every call writes its result here, so a pointer returned earlier changes when the next call
// runs.
char g_description[kDescriptionSize];

}  // namespace

const char* DescribeSocketError(const char* context, int code) {
  // If the thread's last error is also 0, the lookup finds the table's entry for code 0.
  if (code == 0) code = platform::LastSocketError();
  int first = 0;
  int count = kSocketErrorCount;
  // This is a lower-bound search: it stops at the first entry whose code is not below `code`. For
  // 10030, the entries below it are skipped and the search stops at 10035, whose code does not
  // match, so the result is "unknown error".
  while (count > 0) {
    int half = count / 2;
    if (SocketErrorTable[first + half].code < code) {
      first += half + 1;
      count -= half + 1;
    } else {
      count = half;
    }
  }
  // A code above every entry leaves `first` equal to kSocketErrorCount, so `first` is checked
  // before it is used as an index.
  const char* text = (first < kSocketErrorCount && SocketErrorTable[first].code == code)
                         ? SocketErrorTable[first].text
                         : "unknown error";
  // A long context is cut off at kDescriptionSize - 1 characters.
  std::snprintf(g_description, sizeof g_description, "%s: %s (%d)", context, text, code);
  g_description[kDescriptionSize - 1] = '\0';
  return g_description;
}

}  // namespace kavo
