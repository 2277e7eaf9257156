// A bounded queue of whole console lines between the threads that print and the one thread
// that writes them out, so that a slow or stuck console never holds up a printing thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/platform.h"

namespace kavo {

struct ConsoleLine {
  platform::ConsoleStream stream = platform::ConsoleStream::Out;
  bool rawBytes = false;  // a client's bytes: passed through without re-encoding
  bool journal = false;   // a journal record's fields, not a console line
  std::size_t length = 0;
};

// Not thread-safe by itself: the console guards it with one lock.
class ConsoleQueue {
 public:
  // `capacity` bytes of line records; a line longer than what fits is never queued. The last
  // `reserve` bytes take only the server's own lines: a client flooding chat fills the queue
  // up to them, so a kick or a settings line still finds room while its chat is dropped.
  explicit ConsoleQueue(std::size_t capacity, std::size_t reserve = 0);

  // Queues a copy of the line, or counts it as dropped when there is no room for it whole.
  // The first line queued after a drop is preceded by a note of how many were dropped.
  bool Push(const ConsoleLine& line, const char* bytes);
  // Copies the oldest line into `out` (which must hold kMaxLineBytes) and removes it.
  bool Pop(ConsoleLine& line, char* out);
  bool Empty() const { return head_ == tail_; }

  // Lines dropped and not yet told in a note; the count starts again from zero.
  std::uint64_t TakeDropped();
  // The note for `dropped` lines, with its line end; its length.
  static std::size_t FormatDroppedNote(std::uint64_t dropped, char* out, std::size_t size);

  static constexpr std::size_t kMaxLineBytes = std::size_t{24} * 1024;

 private:
  bool HasRoom(std::size_t bytes) const;
  void Append(const ConsoleLine& line, const char* bytes);
  void CopyIn(const void* bytes, std::size_t length);
  void CopyOut(void* bytes, std::size_t length);

  std::vector<char> buffer_;
  std::size_t reserve_;
  std::uint64_t head_ = 0;  // next byte to read, counted from the start
  std::uint64_t tail_ = 0;  // next byte to write
  std::uint64_t dropped_ = 0;
};

}  // namespace kavo
