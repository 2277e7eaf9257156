// The byte ring's operations.
#include "session/byte_ring.h"

#include <cstring>
#include <new>

namespace kavo {

// Allocates only when no buffer is held yet, so a later reset reuses the buffer it already has;
// setting both positions to 0 leaves the ring empty.
void ByteRing::ResetRing(int newCapacity) {
  if (buffer == nullptr) buffer = new (std::nothrow) unsigned char[newCapacity];
  writePos = 0;
  readPos = 0;
  capacity = newCapacity;
}

int ByteRing::Pending() const {
  int pending = writePos - readPos;
  // A write position behind the read position means the unread bytes wrap: with capacity 65536,
  // readPos 65000 and writePos 100 give -64900 + 65536 = 636 pending.
  return pending < 0 ? pending + capacity : pending;
}

void ByteRing::WriteAt(int position, const void* source, int length) {
  if (length < 1) return;
  while (position > capacity) position -= capacity;
  const auto* bytes = static_cast<const unsigned char*>(source);
  // Strictly less: a copy ending exactly at capacity takes the split path, where head equals
  // length and the second copy moves zero bytes.
  if (position + length < capacity) {
    std::memcpy(buffer + position, bytes, static_cast<std::size_t>(length));
    return;
  }
  // Bytes left before capacity; a position of exactly capacity gives 0, so the whole copy goes to
  // the front.
  int head = capacity - position;
  if (head > 0) std::memcpy(buffer + position, bytes, static_cast<std::size_t>(head));
  std::memcpy(buffer, bytes + head, static_cast<std::size_t>(length - head));
}

void ByteRing::ReadAt(int position, void* destination, int length) const {
  if (length < 1) return;
  while (position > capacity) position -= capacity;
  auto* bytes = static_cast<unsigned char*>(destination);
  if (position + length < capacity) {
    std::memcpy(bytes, buffer + position, static_cast<std::size_t>(length));
    return;
  }
  int head = capacity - position;
  if (head > 0) std::memcpy(bytes, buffer + position, static_cast<std::size_t>(head));
  // Mirrors WriteAt: the tail of the copy comes from the front of the buffer.
  std::memcpy(bytes + head, buffer, static_cast<std::size_t>(length - head));
}

void ByteRing::AdvanceWrite(int count) {
  writePos += count;
  // A position that lands exactly on capacity stays there; only one beyond it wraps, e.g. 65530 +
  // 10 becomes 4.
  if (writePos > capacity) writePos -= capacity;
}

void ByteRing::MoveUnreadToFront() {
  const int pending = Pending();
  if (pending > 0) {
    // Unread bytes that wrap are left in place with both positions unchanged.
    if (readPos + pending > capacity) return;  // two blocks
    std::memmove(buffer, buffer + readPos, static_cast<std::size_t>(pending));
  }
  readPos = 0;
  writePos = pending;
}

void ByteRing::AdvanceRead(int count) {
  readPos += count;
  if (readPos > capacity) readPos -= capacity;
}

}  // namespace kavo
