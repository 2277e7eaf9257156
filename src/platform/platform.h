// The one interface through which KAVO reaches the operating system.
//
// Every backend (posix/, win32/) implements exactly these declarations; nothing outside
// src/platform/ includes an operating-system header. Socket errors come out in one numbering
// on every backend: WinSock's (10035 would-block, 10048 address in use, ...), kept per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// ---------------------------------------------------------------------------------------------
// Socket error numbering shared by every backend.
enum SocketErrorCode : int {
  kErrNone = 0,
  kErrInterrupted = 10004,
  kErrBadHandle = 10009,
  kErrAccessDenied = 10013,
  kErrBadAddress = 10014,
  kErrInvalidArgument = 10022,
  kErrTooManySockets = 10024,
  kErrWouldBlock = 10035,
  kErrInProgress = 10036,
  kErrAlready = 10037,
  kErrNotSocket = 10038,
  kErrMessageSize = 10040,
  kErrProtocolOption = 10042,
  kErrProtocolNotSupported = 10043,
  kErrNotSupported = 10045,
  kErrAddressFamily = 10047,
  kErrAddressInUse = 10048,
  kErrAddressNotAvailable = 10049,
  kErrNetworkDown = 10050,
  kErrNetworkUnreachable = 10051,
  kErrNetworkReset = 10052,
  kErrConnectionAborted = 10053,
  kErrConnectionReset = 10054,
  kErrNoBuffers = 10055,
  kErrIsConnected = 10056,
  kErrNotConnected = 10057,
  kErrShutdown = 10058,
  kErrTimedOut = 10060,
  kErrConnectionRefused = 10061,
  kErrNameTooLong = 10063,
  kErrHostUnreachable = 10065,
  kErrProcessLimit = 10067,
};

// The calling thread's last socket error, in the numbering above; and setting it, for a
// failure found by the caller that the lines after it should describe. Per thread.
int LastSocketError();
void SetLastSocketError(int code);

// ---------------------------------------------------------------------------------------------
// Socket library start-up (0, or an error code when the library cannot be used) and clean-up.
// Main thread; each start is matched by one stop.
int StartSockets();
void StopSockets();

// ---------------------------------------------------------------------------------------------
// TCP over IPv4. Addresses and ports are kept in network byte order, as the wire has them.
using SocketHandle = std::intptr_t;
constexpr SocketHandle kInvalidSocket = -1;
constexpr int kSocketFailed = -1;
constexpr std::uint32_t kAddressNone = 0xFFFFFFFFu;

struct PeerAddress {
  std::uint32_t address = 0;  // network byte order
  std::uint16_t port = 0;     // network byte order
};

// Dotted-quad text to an address in network byte order; kAddressNone for any other text.
// The empty text gives the any-address.
std::uint32_t ParseIPv4(const char* text);
// Address in network byte order to dotted-quad text; out must hold 16 bytes.
void FormatIPv4(std::uint32_t address, char* out);
std::uint16_t HostToNet16(std::uint16_t value);
std::uint16_t NetToHost16(std::uint16_t value);

// A new IPv4 stream socket (kInvalidSocket with the last error set), bound to an address and
// port and listening with a backlog; the last two return 0 or kSocketFailed.
SocketHandle OpenTcpSocket();
int BindSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port);
int ListenSocket(SocketHandle socket, int backlog);
constexpr int kMaxBacklog = 0x7FFFFFFF;
// Blocks until a client connects.
SocketHandle AcceptSocket(SocketHandle listener, PeerAddress* peer);
// Turns Nagle's algorithm on (0) or off (1). Returns 0 or kSocketFailed.
int SetNoDelay(SocketHandle socket, int value);
// Bytes taken (more than 0), 0 when the peer closed its sending side, kSocketFailed with the
// last error set (kErrWouldBlock when nothing is waiting).
int ReceiveSocket(SocketHandle socket, void* buffer, int length);
// Bytes taken (more than 0, possibly fewer than offered), or kSocketFailed with the last
// error set (kErrWouldBlock when the socket can take nothing now). Never raises a signal.
int SendSocket(SocketHandle socket, const void* buffer, int length);
// Bytes of the connection that its peer has acknowledged so far, given the `handed` bytes the
// caller has sent into the socket; -1 where the system cannot tell. A peer that reads nothing
// acknowledges nothing, however much the socket's own buffer still takes.
std::int64_t AcknowledgedBytes(SocketHandle socket, std::uint64_t handed);
// Ends the socket's sending side (the peer reads the end of the stream); failures are ignored.
void ShutdownSending(SocketHandle socket);
// Gives the handle back to the system; kInvalidSocket is ignored. Once per handle.
void CloseSocket(SocketHandle socket);

// For client programs. The host's IPv4 address in network byte order (a dotted quad or a name
// the system resolves), or kAddressNone when it has none.
std::uint32_t ResolveIPv4(const char* host);
// Connects a fresh socket, giving up after `timeoutMs`. Returns 0, or kSocketFailed with the
// last error set (kErrTimedOut when the time ran out). The socket stays blocking.
int ConnectSocket(SocketHandle socket, std::uint32_t address, std::uint16_t port, int timeoutMs);
// 1 when a receive would not block (data, end of stream or an error waits), 0 when nothing
// came within `timeoutMs`, kSocketFailed when the wait itself failed.
int WaitReadable(SocketHandle socket, int timeoutMs);

// For a thread that serves several sockets by itself: a non-blocking socket (an accept on a
// non-blocking listener then fails with kErrWouldBlock when nobody waits), and one wait on a
// few sockets at once. Both return 0 or kSocketFailed; WaitSockets returns the number of
// sockets that became ready (0 when the time ran out) and marks each in `ready`. A socket with
// an error or a closed peer is ready for whatever it was waited for.
int SetNonBlocking(SocketHandle socket);
constexpr int kWaitRead = 0x01;
constexpr int kWaitWrite = 0x02;
struct SocketWait {
  SocketHandle socket = kInvalidSocket;
  int want = 0;   // kWait* bits
  int ready = 0;  // filled in
};
// Waits up to `milliseconds` until one of the sockets is ready as wanted, filling in `ready`.
// The number of ready sockets, 0 when the time ran out, or kSocketFailed.
int WaitSockets(SocketWait* sockets, int count, int milliseconds);

// ---------------------------------------------------------------------------------------------
// Socket events: one object per session slot, created once and attached to each connection's
// socket in turn. Once attached the socket is non-blocking and the object records:
//   kEventRead  when data has arrived, and again after each receive while data remains;
//   kEventWrite once after attaching, and once the socket can take data again after a send
//               met kErrWouldBlock;
//   kEventClose when the peer has ended the connection and no received data is left unread.
constexpr int kEventRead = 0x01;
constexpr int kEventWrite = 0x02;
constexpr int kEventClose = 0x20;

struct SocketEvents;
SocketEvents* CreateSocketEvents();  // nullptr when it cannot be had
// Ties the object to a socket for the read, write and close events. Returns 0 or
// kSocketFailed. Clears any wake-up left from an earlier connection.
int AttachSocketEvents(SocketEvents* events, SocketHandle socket);
// Waits with no time-out until an event is recorded or WakeSocketEvents is called.
// Returns false when the wait itself failed.
bool WaitSocketEvents(SocketEvents* events);
// The recorded events as a mask of kEvent* bits, clearing the record; kSocketFailed on failure.
int TakeSocketEvents(SocketEvents* events);
// Called from another thread: the waiter returns from WaitSocketEvents at once.
void WakeSocketEvents(SocketEvents* events);
// Unties the object from its socket, before the socket is closed; the object stays for reuse.
void DetachSocketEvents(SocketEvents* events);

// ---------------------------------------------------------------------------------------------
// Threads, locks, time.
using ThreadEntry = void (*)(void* argument);
// Starts a detached thread with the default stack size. Returns false when it cannot.
bool StartThread(ThreadEntry entry, void* argument);

// A mutual-exclusion lock that a thread never enters twice.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void Enter();
  void Leave();
  // Enters only if no other thread holds the lock; true when entered.
  bool TryEnter();

 private:
  alignas(8) unsigned char storage_[64];
};

class LockGuard {
 public:
  explicit LockGuard(Lock& lock) : lock_(lock) { lock_.Enter(); }
  ~LockGuard() { lock_.Leave(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

// A manual-reset flag a thread can sleep on with a time limit.
class Signal {
 public:
  Signal();
  ~Signal();
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  void Raise();
  void Clear();
  // True when the flag was raised before the time ran out.
  bool WaitFor(int milliseconds);

 private:
  alignas(8) unsigned char storage_[128];
};

// Puts the calling thread to sleep for at least `milliseconds`.
void SleepMs(int milliseconds);
// Milliseconds from an arbitrary start, wrapping at 2^32; and the same count in 64 bits, which
// does not wrap in any machine's lifetime (TickCount is its low 32 bits).
std::uint32_t TickCount();
std::uint64_t TickCount64();

// ---------------------------------------------------------------------------------------------
// Files and the console.

// The running executable's full path. Returns its length, or -1 when it is unavailable or
// does not fit in size - 1 characters.
int ExecutablePath(char* buffer, int size);

// From now on, the system's request to re-read the settings (SIGHUP, where there is one) is
// noted for TakeReloadRequest instead of ending the process. False where the system has no
// such request. Any thread; once is enough.
bool CatchReloadRequests();
// True when a request came since the last call.
bool TakeReloadRequest();

// A settings file read whole at once, so that every key is looked up in one moment of it (a
// file being rewritten meanwhile is not read half old, half new).
struct ProfileText {
  enum class State { Missing, Read, Unreadable };
  State state = State::Missing;  // Missing: no `path`, or no such file
  std::vector<char> bytes;       // without a leading UTF-8 byte order mark
  bool byteOrderMark = false;    // the file began with one (as Windows editors write them)
  std::string error;             // Unreadable: why, in the system's words
  std::int64_t modifiedMs = 0;   // Read: last modification, wall-clock ms since 1970
};
ProfileText LoadProfileText(const char* path);
// The value of `key` in `[section]` of a loaded file, whole however long; false when the
// section or the key is absent. Section and key names match without regard to letter case;
// white space around names and values is dropped; lines starting with ';' or '#' are
// comments; one pair of matching quotes around a value is removed; the first of duplicate
// keys wins.
bool FindProfileText(const ProfileText& text, const char* section, const char* key,
                     std::string* value);
// The names of the keys in every `[section]` of a loaded file, as written, in the file's order.
std::vector<std::string> ProfileKeys(const ProfileText& text, const char* section);
// The wall clock in ms since 1970, to tell how long ago a file changed.
std::int64_t WallClockMs();

// ---------------------------------------------------------------------------------------------
// The service manager (systemd, on Linux): what only a managed service has. Elsewhere, and in a
// build without it, each call says there is none and does nothing.

// True when a service manager started this process (it left NOTIFY_SOCKET or INVOCATION_ID),
// and when it listens for notifications (NOTIFY_SOCKET).
bool StartedByServiceManager();
bool ServiceManagerListens();
// Sends state lines ("READY=1", "STATUS=...", "WATCHDOG=1") to the manager, with `count`
// descriptors along (FDSTORE=1 asks it to keep them for the next process); false when no
// manager listens or the message did not go.
bool NotifyServiceManager(const std::string& state, const SocketHandle* fds = nullptr,
                          int count = 0);
// Waits until the manager has acted on every notification sent before (a descriptor let go
// from its store is closed by then), at most `timeoutMs`; false when it could not be told.
bool WaitForServiceManager(int timeoutMs);
// The watchdog interval the manager asked for, in milliseconds; 0 when it asked for none.
std::int64_t WatchdogIntervalMs();
// The descriptors the manager handed to this process at its start, with their names; taken
// once (a second call finds none).
struct HandedDescriptor {
  SocketHandle handle = kInvalidSocket;
  std::string name;
};
std::vector<HandedDescriptor> TakeHandedDescriptors();
// Whether the process's output goes to the system journal, which then takes structured records
// too; and one such record: `fields` holds "NAME=value" lines. False when it did not go.
bool JournalAvailable();
bool SendJournalRecord(const char* fields, std::size_t length);

// From now on a request to stop (SIGTERM, where there is one) is noted for StopRequested
// instead of ending the process, so that the process can hand its room over first. False
// where there is no such request. Once, from the main thread; threads started afterwards leave
// both requests to the main thread, whose waits they cut short.
bool CatchStopRequests();
bool StopRequested();
// From now on a notice that the stop to come ends the service (SIGUSR2, which the units' stop
// command sends unless a restart follows) is noted: then the manager drops what it keeps for a
// next process. Without one, a stop request may be a restart or an end (Unknown).
enum class StopFollowedBy { Unknown, End };
bool CatchFinalStopNotices();
StopFollowedBy WhatFollowsStop();
// From now on a crash of the process's own making (abort, a bad address, a bad instruction or
// division) calls `note` with its signal on the thread that crashed, before the process ends as
// it would have; a signal another process sends is no crash and calls nothing. `note` may do
// only what a signal handler may. False where crashes cannot be seen.
bool NoteCrashes(void (*note)(int signal));
// From now on a request to drain the room (SIGUSR1, and SIGTERM too when `stopDrains`: no
// service manager keeps the room) is noted for DrainRequested instead of ending the process. A
// SIGTERM after the one that asked for the drain ends the process at once, as it would without
// a drain. False where the system has no such request. Once, from the main thread.
bool CatchDrainRequests(bool stopDrains);
bool DrainRequested();

// Memory shared with a next process through a descriptor: a new one of `bytes` bytes (zeroed),
// or the one behind `handle`, mapped for reading and writing; nullptr (and the handle left
// alone) when it cannot be had. *bytes gives the size of an existing one. Where the system can
// seal a memory file, a new one is sealed against shrinking and growing once sized, and one
// handed back that is not sealed so is refused (*problem says why): a file that could shrink
// under the mapping would fault the process at its next access. Unmap releases the mapping,
// not the memory, which lives while any process or the service manager holds its descriptor.
void* CreateSharedMemory(std::size_t bytes, SocketHandle* handle);
void* MapSharedMemory(SocketHandle handle, std::size_t* bytes, const char** problem);
void UnmapSharedMemory(void* memory, std::size_t bytes);

// What the system has counted of a TCP connection since it was made: the bytes the program
// wrote into it and those it read out of it, and whether the peer has ended its sending side;
// false where it cannot tell.
struct StreamTotals {
  std::uint64_t written = 0;
  std::uint64_t read = 0;
  bool peerEnded = false;
};
bool ReadStreamTotals(SocketHandle socket, StreamTotals* totals);
// The address and port a socket is bound to (network byte order), and whether it listens.
bool LocalAddress(SocketHandle socket, PeerAddress* local, bool* listening);

enum class ConsoleStream { Out, Err };
// Writes one whole line of the system's own text (UTF-8 in the source) in the console's
// encoding, in one write, and flushes it.
void WriteConsole(ConsoleStream stream, const char* text, std::size_t length);
// The same, but the bytes pass unchanged (text that came from a client).
void WriteConsoleBytes(ConsoleStream stream, const char* bytes, std::size_t length);

// ---------------------------------------------------------------------------------------------
// Seams for tests.
using ConsoleSink = void (*)(ConsoleStream stream, const char* bytes, std::size_t length);
// Routes console output to `sink` instead of the console (nullptr restores the console).
// The bytes handed to the sink are the system's own text, before any re-encoding.
void SetConsoleSinkForTest(ConsoleSink sink);
// Makes the next StartSockets calls fail with `code` (0 restores normal start-up).
void FailSocketStartupForTest(int code);

// Socket operations a test can make fail, to reach the lines printed for such failures.
enum class SocketCall { Accept, SetNoDelay, Receive, Send, TakeEvents, Count };
// The next `count` calls of `call` fail with `code` as their last error; code 0 makes a receive
// or send report 0 bytes moved instead. A count of 0 clears the call.
void FailSocketCallForTest(SocketCall call, int code, int count = 1);

// Holds TickCount64 at `value` (and TickCount at its low 32 bits) until it is set again or
// resumed, so that a test can walk the clocks across their wrap without waiting 24 or 49 days.
void SetTickCountForTest(std::uint64_t value);
void ResumeTickCountForTest();

}  // namespace platform
