// The process entry, the listener and the accept loop.
#include <algorithm>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "platform/platform.h"
#include "relay/access.h"
#include "relay/limits.h"
#include "relay/relay.h"
#include "server/server.h"
#include "session/liveness.h"
#include "status/status.h"

namespace kavo {
namespace {

// The accept loop's pause after a failure that says the system is out of descriptors or
// buffers: retrying at once would only spin and fill the console until something is freed.
int g_acceptPauseMs = 0;
constexpr int kFirstAcceptPauseMs = 10;
constexpr int kLongestAcceptPauseMs = 1000;

bool IsResourceExhaustion(int error) {
  return error == platform::kErrTooManySockets || error == platform::kErrNoBuffers;
}

// The settings file beside the executable (empty when there is none), and the settings in
// force; the accept loop's own.
char g_settingsPath[kSettingsPathSize];
Settings g_inForce;
std::uint32_t g_lastSettingsLook = 0;
constexpr std::uint32_t kSettingsLookMs = 1000;
constexpr int kConnectionWaitMs = 1000;

// The parts of the settings that the relay reads while it runs.
void TakeIn(const Settings& settings) {
  g_inForce = settings;
  SessionLimits = settings.limits;
  AccessRules = settings.access;
  const LimitSettings& limits = settings.limits;
  // SIGHUP keeps its old meaning (the process ends) until a limit or list is in use, so that a
  // server without them behaves as it always has.
  if (limits != LimitSettings{} || !settings.access.deny.empty() ||
      !settings.access.allow.empty()) {
    platform::CatchReloadRequests();
  }
}

// Waits for the next connection in slices, so that the settings file is looked at meanwhile.
void WaitForConnection(platform::SocketHandle listener) {
  constexpr int kMostFailedWaits = 100;
  int failures = 0;
  // No listener, nothing to wait on: the accept reports the failure.
  if (listener == platform::kInvalidSocket) return;
  for (;;) {
    platform::SocketWait wait;
    wait.socket = listener;
    wait.want = platform::kWaitRead;
    const int ready = platform::WaitSockets(&wait, 1, kConnectionWaitMs);
    NoteAcceptLoopTurn();
    KeepSettingsCurrent();
    if (ready > 0) return;
    // A wait that fails (a signal came, say) is tried again; one that keeps failing leaves the
    // rest to the accept itself, which then waits without the looks.
    if (ready < 0 && ++failures > kMostFailedWaits) return;
    if (ready < 0) platform::SleepMs(10);
  }
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) text += (text.empty() ? "" : ", ") + part;
  return text;
}

}  // namespace

platform::SocketHandle OpenListener(const char* address, std::uint16_t port) {
  std::uint32_t ip = platform::ParseIPv4(address);
  if (ip == platform::kAddressNone) return platform::kInvalidSocket;
  platform::SocketHandle listener = platform::OpenTcpSocket();
  if (listener == platform::kInvalidSocket) return platform::kInvalidSocket;
  if (platform::BindSocket(listener, ip, port) != 0) {
    PrintErr("%s\n", DescribeSocketError("bind() failed", 0));
    int error = platform::LastSocketError();
    platform::CloseSocket(listener);
    platform::SetLastSocketError(error);
    return platform::kInvalidSocket;
  }
  // A listener that cannot listen would make every accept fail at once, for ever.
  if (platform::ListenSocket(listener, platform::kMaxBacklog) != 0) {
    int error = platform::LastSocketError();
    platform::CloseSocket(listener);
    platform::SetLastSocketError(error);
    return platform::kInvalidSocket;
  }
  return listener;
}

int RunServer() {
  PrintOut("KAVO Ver0.5a\n");
  PrintOut("This program is remodeled from LUNDE Ver%d.%d\n\n", 0, 5);
  // Read once, here; every part of the server gets its share of this value. [Limits] and
  // [Access] are read again while the server runs (KeepSettingsCurrent).
  const Settings settings = ReadSettings(SettingsFilePath(g_settingsPath, kSettingsPathSize));
  const std::int32_t port = ConvertPortText(settings.port);
  TakeIn(settings);
  PrintLimitLines(settings);
  ResetSessionTable();

  PrintOut("リスナーを初期化しています...\n");
  // A value that names no address would otherwise fail with no socket error to describe.
  if (platform::ParseIPv4(settings.server) == platform::kAddressNone) {
    char shown[4 * kServerValueSize];
    EscapeControlBytes(reinterpret_cast<const unsigned char*>(settings.server),
                       sizeof settings.server, shown, sizeof shown);
    PrintOut(
        "\nリスナー初期化時エラー: Server value \"%s\" is not an IPv4 address to listen on (%d)\n",
        shown, platform::kErrInvalidArgument);
    return kExitListenerFailed;
  }
  platform::SocketHandle listener =
      OpenListener(settings.server, platform::HostToNet16(static_cast<std::uint16_t>(port)));
  if (listener == platform::kInvalidSocket) {
    PrintOut("\n%s\n", DescribeSocketError("リスナー初期化時エラー", 0));
    return kExitListenerFailed;
  }
  StartStatusService(settings.status, settings.server, static_cast<std::uint16_t>(port));
  // Without it a broadcast leaves from one thread alone, which is slower but the same.
  StartSendHelper();

  for (;;) AcceptNextClient(listener);
}

void AcceptNextClient(platform::SocketHandle listener) {
  PrintOut("接続を待っています...\n");
  NoteAcceptLoopTurn();
  int index = FindFreeSession();
  while (index < 0) {
    platform::SleepMs(kSlotWaitMs);
    NoteAcceptLoopTurn();
    KeepSettingsCurrent();
    index = FindFreeSession();
  }
  Session& session = SessionTable[index];
  // A connection that the access lists or the per-address limit turn away takes no slot and no
  // turn of the loop: the next one in the listen queue is taken at once, so a capped address's
  // queued connections cannot take a freed slot ahead of anyone else's.
  AcceptOutcome outcome;
  do {
    WaitForConnection(listener);
    const bool screened = SessionLimits.maxSessionsPerAddress.load() > 0 ||
                          !AccessRules.deny.empty() || !AccessRules.allow.empty();
    outcome = AcceptSession(session, listener, screened ? AdmitConnection : nullptr);
  } while (outcome == AcceptOutcome::Refused);
  if (outcome == AcceptOutcome::Failed) {
    const int error = platform::LastSocketError();
    if (TakeFoldTurn(FoldKind::AcceptFailure, -1)) {
      PrintOut("%s\n", DescribeSocketError("accept() failed", error));
    }
    if (IsResourceExhaustion(error)) {
      g_acceptPauseMs = g_acceptPauseMs == 0 ? kFirstAcceptPauseMs
                                             : std::min(2 * g_acceptPauseMs, kLongestAcceptPauseMs);
      platform::SleepMs(g_acceptPauseMs);
    }
    return;
  }
  g_acceptPauseMs = 0;
  PrintOut("接続セッション番号 : %d\n", index);
  char address[16];
  platform::FormatIPv4(session.peerAddress.address, address);
  PrintOut("クライアント %s:%u.\n", address,
           static_cast<unsigned>(platform::NetToHost16(session.peerAddress.port)));
}

void KeepSettingsCurrent(bool force) {
  const std::uint32_t now = platform::TickCount();
  const bool asked = platform::TakeReloadRequest();
  if (!force && !asked && now - g_lastSettingsLook < kSettingsLookMs) return;
  g_lastSettingsLook = now;
  const char* path = g_settingsPath[0] != '\0' ? g_settingsPath : nullptr;
  const Settings read = ReadSettings(path);
  // Caught between a truncation and the write after it, say: looked at again next time.
  if (g_inForce.fileRead && !read.fileRead) return;
  SettingsReload reload = CompareSettings(g_inForce, read);
  if (!reload.changed.empty()) PrintOut("Settings reloaded: %s\n", Joined(reload.changed).c_str());
  for (const std::string& kept : reload.kept) PrintOut("Settings: %s\n", kept.c_str());
  if (reload.startOnlyChanged) {
    PrintOut("Settings: [Setting] or [Status] changed: that takes effect at the next start\n");
  }
  if (reload.changed.empty()) {
    g_inForce = reload.inForce;  // texts already told of are not told again
    return;
  }
  TakeIn(reload.inForce);
  CloseDeniedSessions();
}

int ProcessEntry() {
  StartSessionClock();
  int code = platform::StartSockets();
  if (code != 0) {
    PrintErr(
        "WSAStartup()関数がエラーを返しました。エラーコードは %d "
        "です。Windowsのバージョンが古い?\n",
        code);
    return kExitSocketsUnavailable;
  }
  // From here on no relaying thread or the accept loop ever waits for the console.
  StartConsoleWriter();
  int result = RunServer();
  StopConsoleWriter();
  platform::StopSockets();
  return result;
}

}  // namespace kavo
