// The process entry, the listener and the accept loop.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "diag/diag.h"
#include "platform/platform.h"
#include "relay/access.h"
#include "relay/limits.h"
#include "relay/relay.h"
#include "server/live_settings.h"
#include "server/server.h"
#include "service/service.h"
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

constexpr int kConnectionWaitMs = 1000;

// Each turn of the accept loop is a sign of life, for the health check and the watchdog.
void AcceptLoopTurn() {
  NoteAcceptLoopTurn();
  TellServiceProgress();
  KeepServerFigures();
}

constexpr int kSlotWaitSliceMs = 100;

// The journal's record of a session that just started.
void JournalSessionStart(const Session& session, const char* address, unsigned port) {
  if (!JournalEnabled()) return;
  const std::string peer = std::string(address) + ":" + std::to_string(port);
  WriteJournal("MESSAGE=session " + std::to_string(session.id) + " started for " + peer +
               "\nKAVO_EVENT=session-start\nKAVO_SESSION=" + std::to_string(session.id) +
               "\nKAVO_PEER=" + address + "\nKAVO_PEER_PORT=" + std::to_string(port));
}

// Waits for the next connection in slices, so that the settings file is looked at meanwhile.
void WaitForConnection(platform::SocketHandle listener) {
  constexpr int kMostFailedWaits = 100;
  int failures = 0;
  // No listener, nothing to wait on: the accept reports the failure.
  if (listener == platform::kInvalidSocket) return;
  int waitMs = kConnectionWaitMs;
  for (;;) {
    platform::SocketWait wait;
    wait.socket = listener;
    wait.want = platform::kWaitRead;
    const int ready = platform::WaitSockets(&wait, 1, waitMs);
    if (AcceptLoopCalledAway()) return;
    AcceptLoopTurn();
    waitMs = std::min(KeepSettingsCurrent(), kConnectionWaitMs);
    if (ready > 0) return;
    // A wait that fails (a signal came, say) is tried again; one that keeps failing leaves the
    // rest to the accept itself, which then waits without the looks.
    if (ready < 0 && ++failures > kMostFailedWaits) return;
    if (ready < 0) platform::SleepMs(10);
  }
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

namespace {

// A start-up error: the line that says why, as the listener's failure does.
int FailStart(const std::string& why) {
  PrintOut("\nリスナー初期化時エラー: %s\n", why.c_str());
  return kExitListenerFailed;
}

}  // namespace

int RunServer() {
  PrintOut("KAVO Ver0.5a\n");
  PrintOut("This program is remodeled from LUNDE Ver%d.%d\n\n", 0, 5);
  // Read once, here; every part of the server gets its share of this value. [Limits], [Access]
  // and a few more are read again while the server runs (KeepSettingsCurrent).
  const Settings settings = ReadStartupSettings();
  const std::int32_t port = ConvertPortText(settings.port);
  PrintSettingsLines(settings);
  ResetSessionTable();
  // Under a service manager that keeps the room across processes, what it kept comes back now,
  // before any slot is opened.
  const bool kept = KeepRoomWithServiceManager();
  // Where the service manager keeps the room, a stop hands it over as before; a drain is then
  // asked for apart (SIGUSR1).
  if (settings.drainTimeoutSeconds > 0) {
    if (platform::CatchDrainRequests(!kept)) {
      PrintOut("Drain: Timeout=%d\n", settings.drainTimeoutSeconds);
    } else {
      PrintOut("Drain: Timeout=%d has no effect here: a stop ends the room at once\n",
               settings.drainTimeoutSeconds);
    }
  }

  PrintOut("リスナーを初期化しています...\n");
  // A file that is there but cannot be read would otherwise open a room on the defaults, which
  // is not what its author wrote.
  if (settings.file == platform::ProfileText::State::Unreadable) {
    return FailStart(std::string("settings file \"") + SettingsFileName() +
                     "\" cannot be read: " + settings.fileError);
  }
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
  // An access list that cannot be taken whole is not left off: that would open the room.
  if (const SettingsNote* stop = StartStopper(settings)) return FailStart(stop->text);
  const std::uint16_t wirePort = platform::HostToNet16(static_cast<std::uint16_t>(port));
  // A listener handed back keeps the connections that came while no process ran.
  platform::SocketHandle listener =
      TakeBackListener(platform::ParseIPv4(settings.server), wirePort);
  if (listener == platform::kInvalidSocket) {
    listener = OpenListener(settings.server, wirePort);
    if (listener == platform::kInvalidSocket) {
      PrintOut("\n%s\n", DescribeSocketError("リスナー初期化時エラー", 0));
      return kExitListenerFailed;
    }
    KeepListener(listener, false);
  }
  const StatusSettings& status = settings.status;
  if (StartStatusService(status, settings.server, static_cast<std::uint16_t>(port),
                         TakeBackStatusListener(platform::ParseIPv4(status.server.c_str()),
                                                platform::HostToNet16(status.port)))) {
    KeepListener(StatusServiceListener(), true);
  }
  // Without it a broadcast leaves from one thread alone, which is slower but the same.
  StartSendHelper();
  ResumeConnections();
  char quad[16];
  platform::FormatIPv4(platform::ParseIPv4(settings.server), quad);
  TellServiceReady(std::string(quad) + ":" + std::to_string(static_cast<std::uint16_t>(port)));

  for (;;) {
    AcceptNextClient(listener);
    if (HandOverRequested()) {
      HandOverRoom();
      return kExitHandedOver;
    }
    if (platform::DrainRequested()) return DrainRoom(listener, settings.drainTimeoutSeconds);
  }
}

void AcceptNextClient(platform::SocketHandle listener) {
  PrintOut("接続を待っています...\n");
  AcceptLoopTurn();
  int index = FindFreeSession();
  while (index < 0) {
    // In slices, so that a hand-over or a drain does not wait for the end of the look.
    for (int waited = 0; waited < kSlotWaitMs && !AcceptLoopCalledAway();
         waited += kSlotWaitSliceMs) {
      platform::SleepMs(kSlotWaitSliceMs);
    }
    if (AcceptLoopCalledAway()) return;
    AcceptLoopTurn();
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
    if (AcceptLoopCalledAway()) return;
    const bool screened = SessionLimits.maxSessionsPerAddress.load() > 0 ||
                          !AccessRules.deny.empty() || AccessRules.allowGiven;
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
  const unsigned port = platform::NetToHost16(session.peerAddress.port);
  PrintOut("クライアント %s:%u.\n", address, port);
  JournalSessionStart(session, address, port);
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
  EnableJournal();
  int result = RunServer();
  StopConsoleWriter();
  // After a hand-over or a drain the status service's thread still runs, and the room's state
  // is in memory the next process maps: the process ends here, without taking its statics
  // down under a running thread.
  static_assert(kExitDrained == kExitHandedOver, "both end the process the same way");
  if (result == kExitHandedOver) std::_Exit(result);
  platform::StopSockets();
  return result;
}

}  // namespace kavo
