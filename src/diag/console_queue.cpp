// The bounded queue of whole console lines between the printing threads and the writer.
#include "diag/console_queue.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kavo {
namespace {

// The header written into the ring before each line's bytes. Pop reads it back first, and its
// length says how many bytes follow. The flags travel as single bytes and the last byte is always
// written as zero.
struct Record {
  std::uint32_t length;
  std::uint8_t stream;
  std::uint8_t rawBytes;
  std::uint8_t journal;
  std::uint8_t unused;
};

}  // namespace

// The reserve is clamped to the capacity, so the room a raw line must leave free can never be more
// than the whole buffer.
ConsoleQueue::ConsoleQueue(std::size_t capacity, std::size_t reserve)
    : buffer_(capacity), reserve_(std::min(reserve, capacity)) {}

// tail_ only grows, so tail_ modulo the size is the write position. A copy that runs past the end
// wraps to the front: with size 100, position 96 and length 10, four bytes go at the end and six
// at the start. Without a wrap the second copy moves zero bytes. The caller must have checked
// HasRoom first.
void ConsoleQueue::CopyIn(const void* bytes, std::size_t length) {
  const std::size_t at = static_cast<std::size_t>(tail_ % buffer_.size());
  const std::size_t first = std::min(length, buffer_.size() - at);
  std::memcpy(buffer_.data() + at, bytes, first);
  std::memcpy(buffer_.data(), static_cast<const char*>(bytes) + first, length - first);
  tail_ += length;
}

void ConsoleQueue::CopyOut(void* bytes, std::size_t length) {
  const std::size_t at = static_cast<std::size_t>(head_ % buffer_.size());
  const std::size_t first = std::min(length, buffer_.size() - at);
  std::memcpy(bytes, buffer_.data() + at, first);
  std::memcpy(static_cast<char*>(bytes) + first, buffer_.data(), length - first);
  head_ += length;
}

// head_ and tail_ both only grow, so their difference is the number of bytes in use, even after
// the positions have wrapped.
bool ConsoleQueue::HasRoom(std::size_t bytes) const {
  return bytes <= buffer_.size() - static_cast<std::size_t>(tail_ - head_);
}

// The header and the bytes are written back to back, because Pop expects a header directly
// followed by its line.
void ConsoleQueue::Append(const ConsoleLine& line, const char* bytes) {
  const Record record{static_cast<std::uint32_t>(line.length),
                      static_cast<std::uint8_t>(line.stream == platform::ConsoleStream::Err),
                      static_cast<std::uint8_t>(line.rawBytes),
                      static_cast<std::uint8_t>(line.journal), 0};
  CopyIn(&record, sizeof record);
  CopyIn(bytes, line.length);
}

bool ConsoleQueue::Push(const ConsoleLine& line, const char* bytes) {
  char note[128];
  ConsoleLine noteLine;
  noteLine.length = FormatDroppedNote(dropped_, note, sizeof note);
  // The note is non-empty only when dropped_ is above zero.
  const std::size_t noteBytes = noteLine.length > 0 ? sizeof(Record) + noteLine.length : 0;
  // A raw line must leave reserve_ bytes free, so the server's own lines can still use them.
  const std::size_t keep = line.rawBytes ? reserve_ : 0;  // a client's bytes stay out of it
  // The note, the headers and the line are checked as one total, so that they are either all
  // queued or none are. A line over kMaxLineBytes is always refused, because Pop's `out` holds
  // only that much.
  if (line.length > kMaxLineBytes || !HasRoom(noteBytes + sizeof(Record) + line.length + keep)) {
    ++dropped_;
    return false;
  }
  // The note stands where the gap is, before the first line that made it through again.
  if (noteBytes > 0) Append(noteLine, note);
  // The counter restarts only after the note carrying its count has been queued.
  dropped_ = 0;
  Append(line, bytes);
  return true;
}

std::size_t ConsoleQueue::FormatDroppedNote(std::uint64_t dropped, char* out, std::size_t size) {
  if (dropped == 0 || size == 0) return 0;
  const int n = std::snprintf(out, size, "コンソール出力が追いつかず %llu 行を省略しました\n",
                              static_cast<unsigned long long>(dropped));
  if (n <= 0) return 0;
  // A truncated snprintf returns the length it would have written, so the result is capped at size
  // - 1, the characters actually in `out`.
  return std::min(static_cast<std::size_t>(n), size - 1);
}

bool ConsoleQueue::Pop(ConsoleLine& line, char* out) {
  if (Empty()) return false;
  Record record{};
  CopyOut(&record, sizeof record);
  line.length = record.length;
  line.stream = record.stream != 0 ? platform::ConsoleStream::Err : platform::ConsoleStream::Out;
  line.rawBytes = record.rawBytes != 0;
  line.journal = record.journal != 0;
  // The length comes from a header that Push wrote along with exactly that many bytes.
  CopyOut(out, line.length);
  return true;
}

std::uint64_t ConsoleQueue::TakeDropped() {
  const std::uint64_t dropped = dropped_;
  dropped_ = 0;
  return dropped;
}

}  // namespace kavo
