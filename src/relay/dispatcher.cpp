// The dispatcher: what each command letter does, and to which sessions a frame is relayed.
#include <cstdlib>
#include <cstring>
#include <string>

#include "diag/diag.h"
#include "platform/platform.h"
#include "relay/relay.h"

namespace kavo {
namespace {

// Calls visit(slot, connection) for every open slot in slot order, skipping `except` (-1 for
// none); `connection` is the number of the connection decided on.
template <typename Visit>
void ForEachOpenSlot(int except, Visit visit) {
  std::uint64_t slots = ConnectedSlots.load();
  if (except >= 0) slots &= ~(std::uint64_t{1} << except);
  while (slots != 0) {
    const int slot = __builtin_ctzll(slots);
    slots &= slots - 1;
    const std::uint32_t connection = ConnectionOf(SessionTable[slot]);
    if (IsOpen(SessionTable[slot])) visit(slot, connection);
  }
}

// A client that floods a peer which does not read would otherwise get one line per frame.
void PrintForwardFailure(const Session& sender, int target, const FrameHeader& header) {
  if (!TakeFoldTurn(FoldKind::ForwardFailure, sender.id, target)) return;
  PrintOut("%d → %d に転送失敗。切断されたかも。 (%dバイト)\n", sender.id, target,
           header.payloadLength);
}

// Every open session in slot order, the sender included.
void RelayToAll(const FrameHeader& header, const unsigned char* payload, SendBatch* batch) {
  ForEachOpenSlot(-1, [&](int slot, std::uint32_t connection) {
    SendFrame(SessionTable[slot], connection, header, payload, batch);
  });
}

// [Debug]'s crashes; written before any worker starts, read only after.
std::string g_crashChatText;
bool g_crashAfterResume = false;

// The chat's text, up to its first zero byte, is the one that crashes the process.
bool IsCrashingChat(const unsigned char* payload, int length) {
  if (g_crashChatText.empty()) return false;
  int textLength = 0;
  while (textLength < length && payload[textLength] != 0) ++textLength;
  return static_cast<std::size_t>(textLength) == g_crashChatText.size() &&
         std::memcmp(payload, g_crashChatText.data(), g_crashChatText.size()) == 0;
}

void RelayChat(Session& sender, FrameHeader& header, unsigned char* payload, SendBatch* batch) {
  if (IsCrashingChat(payload, header.payloadLength)) {
    CrashOnPurpose("Debug: CrashOnChat: " + g_crashChatText + " from " + std::to_string(sender.id) +
                   ": the server aborts");
  }
  header.source = static_cast<std::uint8_t>(sender.id);
  header.command = 'c';
  ForEachOpenSlot(-1, [&](int slot, std::uint32_t connection) {
    if (!SendFrame(SessionTable[slot], connection, header, payload, batch)) {
      PrintForwardFailure(sender, slot, header);
    }
  });
  // The counts in the line tell what is left once the copies have gone out.
  if (batch != nullptr) batch->Flush();
  int sendPending;
  {
    platform::LockGuard guard(sender.send.lock);
    sendPending = sender.send.ring.Pending();
  }
  // The text ends at its first zero byte; its control bytes are shown escaped.
  char text[4 * kMaxPayloadBytes + 1];
  EscapeControlBytes(payload, static_cast<std::size_t>(header.payloadLength), text, sizeof text);
  PrintOutBytes("%d: %s (S%d->R%d) (Last: S%d R%d)\n", header.source, text, sender.sendCount.load(),
                header.acknowledgement, sendPending, sender.receive.ring.Pending());
}

void RelayTunnel(Session& sender, FrameHeader& header, const unsigned char* payload,
                 SendBatch* batch) {
  // Both addresses must have arrived; bytes past the payload are left over from other frames.
  if (header.payloadLength < 2 * kStationAddressBytes) return;
  header.source = static_cast<std::uint8_t>(sender.id);
  header.command = 't';
  LearnStation(sender, payload + kStationAddressBytes);
  const std::uint64_t destination = StationKey(payload);
  ForEachOpenSlot(sender.id, [&](int slot, std::uint32_t connection) {
    Session& target = SessionTable[slot];
    if (!IsStationTargetKey(target, destination)) return;
    if (!SendFrame(target, connection, header, payload, batch)) {
      PrintForwardFailure(sender, slot, header);
    }
  });
}

}  // namespace

void DispatchFrame(Session& sender, FrameHeader& header, unsigned char* payload, SendBatch* batch) {
  switch (header.command) {
    case command::kChat:
      RelayChat(sender, header, payload, batch);
      return;
    case command::kTunnel:
      RelayTunnel(sender, header, payload, batch);
      return;
    case command::kAll:
      header.source = static_cast<std::uint8_t>(sender.id);
      header.command = 'u';
      RelayToAll(header, payload, batch);
      return;
    case command::kIndexed: {
      const int target = header.source;
      header.command = 'i';
      header.source = static_cast<std::uint8_t>(sender.id);
      // Only 64 slots exist; a larger index names nobody.
      if (target >= kMaxSessions) return;
      const std::uint32_t connection = ConnectionOf(SessionTable[target]);
      if (IsOpen(SessionTable[target])) {
        SendFrame(SessionTable[target], connection, header, payload, batch);
      }
      return;
    }
    case command::kPing:
      header.command = 'p';
      // The sender's own worker runs this pass and holds its connection.
      SendFrame(sender, ConnectionOf(sender), header, payload, batch);
      return;
    case command::kPingReply:
      CountPingAnswer(sender);
      if (!TakeFoldTurn(FoldKind::PingAnswer, sender.id)) return;
      PrintOut("%d : ping(S%d->R%d S%d->R%d)\n", sender.id, sender.sendCount.load(),
               header.acknowledgement, header.sequence, sender.receiveCount.load());
      return;
    case command::kState:
      header.command = 's';
      RelayToAll(header, payload, batch);
      return;
    default: {
      const auto letter = static_cast<unsigned char>(header.command);
      if (!TakeFoldTurn(FoldKind::UnknownCommand, sender.id, letter)) return;
      PrintOut(" → サポート外のコマンド [%s]\n", DescribeCommandByte(letter).text);
      return;
    }
  }
}

void SetDebugCrashes(const std::string& chatText, bool afterResume) {
  g_crashChatText = chatText;
  g_crashAfterResume = afterResume;
}

bool CrashAfterResumeSet() { return g_crashAfterResume; }

void CrashOnPurpose(const std::string& line) {
  PrintOut("%s\n", line.c_str());
  StopConsoleWriter();
  std::abort();
}

}  // namespace kavo
