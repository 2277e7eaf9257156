// Lines that a client can make the server print as fast as it sends (a refused frame, an
// unknown command, a ping answer, a refused connection) or that a failing system call would
// repeat in a loop: the first of a run is printed as it is, the rest are counted and told at
// most once a second, so that no client and no fault can turn the console into a flood.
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

constexpr int kSlotCount = kKindCount * kFirstKeys * kSecondKeys;

struct FoldSlot {
  std::uint32_t windowStart = 0;
  std::uint32_t suppressed = 0;
  bool active = false;
};

// The slots of the runs under way are listed, so that the writer's turn each second costs
// what is under way and not a look at every key while relaying threads wait for the lock.
struct FoldTable {
  platform::Lock lock;
  FoldSlot slots[kSlotCount];
  int activeSlots[kSlotCount];
  int active = 0;
};

FoldTable& Table() {
  // Never destroyed: the console writer may still be flushing while the process ends.
  static FoldTable* table = new FoldTable;
  return *table;
}

// Runs of keys too wide for the table: a few rows, the one longest without a line reused.
constexpr int kWideRows = 16;
struct WideRow {
  std::uint64_t key = 0;
  std::uint32_t lineAt = 0;
  int sinceLine = 0;
  bool used = false;
};
struct WideRows {
  platform::Lock lock;
  WideRow rows[kWideRows];
};

WideRows& Wide() {
  static WideRows* rows = new WideRows;
  return *rows;
}

int KeyPart(int value, int keys) { return value >= 0 && value < keys - 1 ? value : keys - 1; }

void PrintSummary(FoldKind kind, int a, int b, std::uint32_t count) {
  switch (kind) {
    case FoldKind::ForwardFailure:
      PrintOut("%d → %d に転送失敗。さらに %u 回\n", a, b, count);
      return;
    case FoldKind::UnknownCommand:
      PrintOut("%d: サポート外のコマンド [%s] さらに %u 回\n", a,
               DescribeCommandByte(static_cast<unsigned char>(b)).text, count);
      return;
    case FoldKind::PingAnswer:
      PrintOut("%d : ping さらに %u 回\n", a, count);
      return;
    case FoldKind::AcceptFailure:
      PrintOut("accept() failed さらに %u 回\n", count);
      return;
    case FoldKind::HeldBack:
      PrintOut("%d:受信を抑えています さらに %u 回\n", a, count);
      return;
    case FoldKind::Count:
      return;
  }
}

}  // namespace

bool TakeFoldTurn(FoldKind kind, int a, int b) {
  FoldTable& table = Table();
  const int index = (static_cast<int>(kind) * kFirstKeys + KeyPart(a, kFirstKeys)) * kSecondKeys +
                    KeyPart(b, kSecondKeys);
  platform::LockGuard guard(table.lock);
  FoldSlot& slot = table.slots[index];
  if (slot.active) {
    ++slot.suppressed;
    return false;
  }
  slot.active = true;
  slot.suppressed = 0;
  slot.windowStart = platform::TickCount();
  table.activeSlots[table.active++] = index;
  return true;
}

void FlushFoldedLines(std::uint32_t now) {
  FoldTable& table = Table();
  platform::LockGuard guard(table.lock);
  for (int i = 0; i < table.active;) {
    const int index = table.activeSlots[i];
    FoldSlot& slot = table.slots[index];
    if (now - slot.windowStart < kFoldWindowMs) {
      ++i;
      continue;
    }
    if (slot.suppressed == 0) {
      // A quiet second ends the run: the next line is printed as it is again.
      slot.active = false;
      table.activeSlots[i] = table.activeSlots[--table.active];
      continue;
    }
    const int b = index % kSecondKeys;
    const int a = index / kSecondKeys % kFirstKeys;
    PrintSummary(static_cast<FoldKind>(index / kSecondKeys / kFirstKeys), a, b, slot.suppressed);
    slot.suppressed = 0;
    slot.windowStart = now;
    ++i;
  }
}

bool TakeWideKeyTurn(std::uint64_t key, std::uint32_t now, int* count) {
  WideRows& wide = Wide();
  platform::LockGuard guard(wide.lock);
  WideRow* row = nullptr;
  WideRow* oldest = &wide.rows[0];
  for (WideRow& candidate : wide.rows) {
    if (candidate.used && candidate.key == key) {
      row = &candidate;
      break;
    }
    // A free row is taken before any used one; among used rows, the one longest without a
    // line. Ages are unsigned, so that a row left alone for weeks still counts as old.
    if (!candidate.used || (oldest->used && now - candidate.lineAt > now - oldest->lineAt)) {
      oldest = &candidate;
    }
  }
  if (row != nullptr && now - row->lineAt < kFoldWindowMs) {
    ++row->sinceLine;
    return false;
  }
  if (row == nullptr) {
    row = oldest;
    row->key = key;
    row->sinceLine = 0;
    row->used = true;
  }
  *count = row->sinceLine + 1;
  row->lineAt = now;
  row->sinceLine = 0;
  return true;
}

void ResetFoldedLines() {
  {
    FoldTable& table = Table();
    platform::LockGuard guard(table.lock);
    for (FoldSlot& slot : table.slots) slot = FoldSlot{};
    table.active = 0;
  }
  WideRows& wide = Wide();
  platform::LockGuard guard(wide.lock);
  for (WideRow& row : wide.rows) row = WideRow{};
}

}  // namespace kavo
