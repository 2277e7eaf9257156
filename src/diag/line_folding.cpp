// Lines that a client can make the server print as fast as it sends (a refused frame, an
// unknown command, a ping answer) or that a failing system call would repeat in a loop: the
// first of a run is printed as it is, the rest are counted and told in one line a second, so
// that no client and no fault can turn the console into a flood.
#include <cstdint>

#include "diag/diag.h"
#include "platform/platform.h"

namespace kavo {
namespace {

// The first part of a key is a session number (0..63, 64 for none); the second a session
// number or a command letter (0..255, 256 for none).
constexpr int kFirstKeys = 65;
constexpr int kSecondKeys = 257;
constexpr int kKindCount = static_cast<int>(FoldKind::Count);
constexpr std::uint32_t kFoldWindowMs = 1000;

struct FoldSlot {
  std::uint32_t windowStart = 0;
  std::uint32_t suppressed = 0;
  bool active = false;
};

struct FoldTable {
  platform::Lock lock;
  FoldSlot slots[kKindCount][kFirstKeys][kSecondKeys];
  int active = 0;
};

FoldTable& Table() {
  // Never destroyed: the console writer may still be flushing while the process ends.
  static FoldTable* table = new FoldTable;
  return *table;
}

int KeyPart(int value, int keys) { return value >= 0 && value < keys - 1 ? value : keys - 1; }

void PrintSummary(FoldKind kind, int a, int b, std::uint32_t count) {
  switch (kind) {
    case FoldKind::ForwardFailure:
      PrintOut("%d → %d に転送失敗。さらに %u 回\n", a, b, count);
      return;
    case FoldKind::UnknownCommand:
      PrintOut("%d: サポート外のコマンド [%c] さらに %u 回\n", a, b, count);
      return;
    case FoldKind::PingAnswer:
      PrintOut("%d : ping さらに %u 回\n", a, count);
      return;
    case FoldKind::AcceptFailure:
      PrintOut("accept() failed さらに %u 回\n", count);
      return;
    case FoldKind::Count:
      return;
  }
}

}  // namespace

bool TakeFoldTurn(FoldKind kind, int a, int b) {
  FoldTable& table = Table();
  platform::LockGuard guard(table.lock);
  FoldSlot& slot =
      table.slots[static_cast<int>(kind)][KeyPart(a, kFirstKeys)][KeyPart(b, kSecondKeys)];
  if (slot.active) {
    ++slot.suppressed;
    return false;
  }
  slot.active = true;
  slot.suppressed = 0;
  slot.windowStart = platform::TickCount();
  ++table.active;
  return true;
}

void FlushFoldedLines(std::uint32_t now) {
  FoldTable& table = Table();
  platform::LockGuard guard(table.lock);
  if (table.active == 0) return;
  for (int kind = 0; kind < kKindCount; ++kind) {
    for (int a = 0; a < kFirstKeys; ++a) {
      for (int b = 0; b < kSecondKeys; ++b) {
        FoldSlot& slot = table.slots[kind][a][b];
        if (!slot.active || now - slot.windowStart < kFoldWindowMs) continue;
        if (slot.suppressed == 0) {
          // A quiet second ends the run: the next line is printed as it is again.
          slot.active = false;
          --table.active;
          continue;
        }
        PrintSummary(static_cast<FoldKind>(kind), a, b, slot.suppressed);
        slot.suppressed = 0;
        slot.windowStart = now;
      }
    }
  }
}

void ResetFoldedLines() {
  FoldTable& table = Table();
  platform::LockGuard guard(table.lock);
  for (auto& kind : table.slots) {
    for (auto& row : kind) {
      for (FoldSlot& slot : row) slot = FoldSlot{};
    }
  }
  table.active = 0;
}

}  // namespace kavo
