// The process entry, the listener and the accept loop.
#include <algorithm>

#include "diag/diag.h"
#include "platform/platform.h"
#include "relay/limits.h"
#include "relay/relay.h"
#include "server/server.h"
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
  char path[kSettingsPathSize];
  // Read once, here; every part of the server gets its share of this value.
  const Settings settings = ReadSettings(SettingsFilePath(path, kSettingsPathSize));
  const std::int32_t port = ConvertPortText(settings.port);
  SessionLimits = settings.limits;
  PrintLimitLines(settings);
  ResetSessionTable();

  PrintOut("リスナーを初期化しています...\n");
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
  int index = FindFreeSession();
  while (index < 0) {
    platform::SleepMs(kSlotWaitMs);
    index = FindFreeSession();
  }
  Session& session = SessionTable[index];
  // A connection that the per-address limit turns away takes no slot and no turn of the loop:
  // the next one in the listen queue is taken at once, so a capped address's queued
  // connections cannot take a freed slot ahead of anyone else's.
  const auto admit = SessionLimits.maxSessionsPerAddress > 0 ? AdmitByAddressLimit : nullptr;
  AcceptOutcome outcome;
  do {
    outcome = AcceptSession(session, listener, admit);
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
