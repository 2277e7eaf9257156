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

// The relay's listener. Under a keeper that handed players over, a listener the settings moved
// elsewhere and that cannot be opened there does not end the room: it stays on the listener it
// had, or waits with none, says so, and tries the wanted one again now and then.
struct RelayListener {
  platform::SocketHandle socket = platform::kInvalidSocket;
  std::string wanted;  // "0.0.0.0:4711" while the relay does not listen there
  std::uint32_t wantedAddress = 0;
  std::uint16_t wantedPort = 0;  // network byte order
  std::uint32_t lastTryAt = 0;
  bool moved = false;  // the socket changed while the accept loop waited on the one before
};
RelayListener g_relay;
constexpr std::uint32_t kListenerRetryMs = 5000;

std::string AddressText(std::uint32_t address, std::uint16_t wirePort) {
  char quad[16];
  platform::FormatIPv4(address, quad);
  return std::string(quad) + ":" + std::to_string(platform::NetToHost16(wirePort));
}

// "Address already in use (10048)".
std::string ErrorText(int error) {
  const std::string line = DescribeSocketError("-", error);
  return line.substr(line.find(": ") + 2);
}

void TellListenerTrouble(const std::string& why, const std::string& where, bool listening) {
  const std::string text = g_relay.wanted + " cannot be opened: " + why;
  const std::string players = std::to_string(KeptConnections()) + " players kept";
  if (listening) {
    PrintOut("Listener: %s; the room stays on %s\n", text.c_str(), where.c_str());
  } else {
    PrintOut("Listener: %s; %s, no newcomer can join until it opens\n", text.c_str(),
             players.c_str());
  }
  WriteJournal("MESSAGE=listener " + text +
               (listening ? ": the room stays on " + where : ": no listener for now") +
               "\nKAVO_EVENT=listener-unavailable\nKAVO_LISTEN=" + g_relay.wanted);
  TellServiceListening(listening ? "listening on " + where + " (" + text + ")"
                                 : "no listener (" + text + ")");
  NoteListenerTrouble(listening ? "listening on " + where + ": " + text : text, listening);
}

// While the relay does not listen where it is wanted: tries again, at most every few seconds.
void RetryWantedListener() {
  // A draining room takes no newcomers: its listener stays shut.
  if (g_relay.wanted.empty() || platform::DrainRequested()) return;
  const std::uint32_t now = platform::TickCount();
  if (now - g_relay.lastTryAt < kListenerRetryMs) return;
  g_relay.lastTryAt = now;
  char quad[16];
  platform::FormatIPv4(g_relay.wantedAddress, quad);
  const platform::SocketHandle opened = OpenListener(quad, g_relay.wantedPort, false);
  if (opened == platform::kInvalidSocket) return;
  ReplaceKeptListener(&g_relay.socket, opened);
  g_relay.moved = true;
  PrintOut("Listener: listening on %s now\n", g_relay.wanted.c_str());
  WriteJournal("MESSAGE=listening on " + g_relay.wanted +
               " now\nKAVO_EVENT=listener-opened\nKAVO_LISTEN=" + g_relay.wanted);
  TellServiceListening("listening on " + g_relay.wanted);
  NoteListenerTrouble("", true);
  g_relay.wanted.clear();
}

// Each turn of the accept loop is a sign of life, for the health check and the watchdog.
void AcceptLoopTurn() {
  NoteAcceptLoopTurn();
  TellServiceProgress();
  KeepServerFigures();
  RetryWantedListener();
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
  // No listener, nothing to wait on: the accept reports the failure. One replaced meanwhile is
  // closed: the accept loop starts again on the new one.
  if (listener == platform::kInvalidSocket || g_relay.moved) return;
  int waitMs = kConnectionWaitMs;
  for (;;) {
    platform::SocketWait wait;
    wait.socket = listener;
    wait.want = platform::kWaitRead;
    const int ready = platform::WaitSockets(&wait, 1, waitMs);
    if (AcceptLoopCalledAway()) return;
    AcceptLoopTurn();
    if (g_relay.moved) return;
    waitMs = std::min(KeepSettingsCurrent(), kConnectionWaitMs);
    if (ready > 0) return;
    // A wait that fails (a signal came, say) is tried again; one that keeps failing leaves the
    // rest to the accept itself, which then waits without the looks.
    if (ready < 0 && ++failures > kMostFailedWaits) return;
    if (ready < 0) platform::SleepMs(10);
  }
}

}  // namespace

platform::SocketHandle OpenListener(const char* address, std::uint16_t port, bool tellBindFailure) {
  std::uint32_t ip = platform::ParseIPv4(address);
  if (ip == platform::kAddressNone) return platform::kInvalidSocket;
  platform::SocketHandle listener = platform::OpenTcpSocket();
  if (listener == platform::kInvalidSocket) return platform::kInvalidSocket;
  if (platform::BindSocket(listener, ip, port) != 0) {
    if (tellBindFailure) PrintErr("%s\n", DescribeSocketError("bind() failed", 0));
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

// The relay's listener at start: the one handed back when it listens where the settings say,
// else a new one. False when there is none to run the room on.
bool OpenRelayListener(const Settings& settings, std::uint16_t wirePort) {
  const std::uint32_t address = platform::ParseIPv4(settings.server);
  // A listener handed back keeps the connections that came while no process ran.
  g_relay.socket = TakeBackListener(address, wirePort);
  if (g_relay.socket != platform::kInvalidSocket) return true;
  // One handed back for another address or port: on the same port it stands in the new one's
  // way, and goes first; on another it stays until the new one listens.
  platform::PeerAddress before;
  bool listening = false;
  const bool moved = PreviousListener() != platform::kInvalidSocket &&
                     platform::LocalAddress(PreviousListener(), &before, &listening);
  if (moved && before.port == wirePort) LetGoOfPreviousListener();
  g_relay.socket = OpenListener(settings.server, wirePort);
  if (g_relay.socket != platform::kInvalidSocket) {
    LetGoOfPreviousListener();
    KeepListener(g_relay.socket, false);
    return true;
  }
  if (KeptConnections() == 0) {
    LetGoOfPreviousListener();
    return false;
  }
  // Players were handed over: the room goes on, where it can.
  const std::string reason = ErrorText(platform::LastSocketError());
  g_relay.wanted = AddressText(address, wirePort);
  g_relay.wantedAddress = address;
  g_relay.wantedPort = wirePort;
  g_relay.lastTryAt = platform::TickCount();
  if (PreviousListener() != platform::kInvalidSocket) {
    g_relay.socket = PreviousListener();
  } else if (moved) {
    char quad[16];
    platform::FormatIPv4(before.address, quad);
    g_relay.socket = OpenListener(quad, before.port, false);
    KeepListener(g_relay.socket, false);
  }
  const bool relayListens = g_relay.socket != platform::kInvalidSocket;
  TellListenerTrouble(reason, moved ? AddressText(before.address, before.port) : "", relayListens);
  return true;
}

// No listener: the kept players play on, the settings are looked at and the wanted listener
// tried again, until it opens or the room is handed over.
void WaitForListener() {
  while (g_relay.socket == platform::kInvalidSocket && !AcceptLoopCalledAway()) {
    platform::SleepMs(kSlotWaitSliceMs);
    AcceptLoopTurn();
    KeepSettingsCurrent();
  }
}

// A start-up error: the line that says why, as the listener's failure does.
int FailStart(const std::string& why) {
  PrintOut("\nリスナー初期化時エラー: %s\n", why.c_str());
  DropKeptRoom(why);
  TellServiceStartFailed(why);
  return kExitListenerFailed;
}

// Why a room handed over could not go on with the settings file, or empty when it can: what
// would stop a fresh start, and a file that is gone (a fresh start would take the defaults,
// which would drop the room's bans and move its listener).
std::string UnusableBecause(const Settings& settings) {
  switch (settings.file) {
    case platform::ProfileText::State::Unreadable:
      return "it cannot be read: " + settings.fileError;
    case platform::ProfileText::State::Missing:
      return "there is no such file";
    case platform::ProfileText::State::Read:
      break;
  }
  if (const SettingsNote* stop = StartStopper(settings)) return stop->text;
  return "";
}

}  // namespace

int RunServer() {
  PrintOut("KAVO Ver0.5a\n");
  PrintOut("This program is remodeled from LUNDE Ver%d.%d\n\n", 0, 5);
  // Read once, here; every part of the server gets its share of this value. [Limits], [Access]
  // and a few more are read again while the server runs (KeepSettingsCurrent).
  Settings settings = ReadStartupSettings();
  PrintSettingsLines(settings);
  ResetSessionTable();
  SetDebugCrashes(settings.crashOnChat, settings.crashAfterResume);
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
  // Players handed over by the process before are not dropped for a file that cannot be used:
  // the room goes on with the settings that were in force, until the file is mended.
  const std::string unusable = UnusableBecause(settings);
  const bool held =
      !unusable.empty() && KeptConnections() > 0 && HoldKeptSettings(unusable, &settings);
  // A file that is there but cannot be read would otherwise open a room on the defaults, which
  // is not what its author wrote.
  if (!held && settings.file == platform::ProfileText::State::Unreadable) {
    return FailStart(std::string("settings file \"") + SettingsFileName() +
                     "\" cannot be read: " + settings.fileError);
  }
  // A value that names no address would otherwise fail with no socket error to describe.
  if (!held && platform::ParseIPv4(settings.server) == platform::kAddressNone) {
    char shown[4 * kServerValueSize];
    EscapeControlBytes(reinterpret_cast<const unsigned char*>(settings.server),
                       sizeof settings.server, shown, sizeof shown);
    PrintOut(
        "\nリスナー初期化時エラー: Server value \"%s\" is not an IPv4 address to listen on (%d)\n",
        shown, platform::kErrInvalidArgument);
    DropKeptRoom("the Server value is not an IPv4 address");
    TellServiceStartFailed("the Server value is not an IPv4 address");
    return kExitListenerFailed;
  }
  // An access list that cannot be taken whole is not left off: that would open the room.
  if (const SettingsNote* stop = held ? nullptr : StartStopper(settings)) {
    return FailStart(stop->text);
  }
  if (!held) KeepSettingsInRecord(settings);
  const std::int32_t port = ConvertPortText(settings.port);
  const std::uint16_t wirePort = platform::HostToNet16(static_cast<std::uint16_t>(port));
  if (!OpenRelayListener(settings, wirePort)) {
    const int error = platform::LastSocketError();
    PrintOut("\n%s\n", DescribeSocketError("リスナー初期化時エラー", 0));
    // The lines above name no address; the journal and the status line do.
    const std::string where = AddressText(platform::ParseIPv4(settings.server), wirePort);
    const std::string why = where + " cannot be opened: " + ErrorText(error);
    WriteJournal("MESSAGE=listener " + why +
                 "\nKAVO_EVENT=listener-unavailable\nKAVO_LISTEN=" + where);
    TellServiceStartFailed(why);
    return kExitListenerFailed;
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
  TellServiceReady(AddressText(platform::ParseIPv4(settings.server), wirePort));

  for (;;) {
    g_relay.moved = false;
    if (g_relay.socket == platform::kInvalidSocket) {
      WaitForListener();
    } else {
      AcceptNextClient(g_relay.socket);
    }
    if (HandOverRequested()) {
      HandOverRoom();
      return kExitHandedOver;
    }
    if (platform::DrainRequested()) return DrainRoom(g_relay.socket, settings.drainTimeoutSeconds);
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
    if (AcceptLoopCalledAway() || g_relay.moved) return;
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
