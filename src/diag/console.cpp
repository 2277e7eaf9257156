// Each console line is formatted whole and handed to one writer thread through a bounded
// queue. The printing threads (relaying threads, the accept loop) never wait for the console:
// when it falls behind and the queue is full, lines are dropped and counted, and a line saying
// how many is written once there is room again. Chat, the one kind of line a client can make
// at its own rate, never takes the last part of the queue: that part is kept for the server's
// own lines. Lines reach a pipe or a journal at once as long as the console keeps up, and never
// interleave, as only one thread writes.
//
// Before the writer is started (unit tests, or a start-up that fails before it) lines are
// written at once by the printing thread.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "diag/console_queue.h"
#include "diag/diag.h"
#include "platform/platform.h"

namespace kavo {
namespace {

// Room for the longest line: a chat line whose every byte was escaped, and its numbers.
constexpr int kLineBufferSize = static_cast<int>(ConsoleQueue::kMaxLineBytes);
constexpr std::size_t kQueueBytes = std::size_t{512} * 1024;
// Hundreds of the server's own lines: what a chat flood leaves free.
constexpr std::size_t kServerLineBytes = std::size_t{64} * 1024;
constexpr int kWriterWakeMs = 200;

struct ConsoleWriter {
  platform::Lock lock;
  ConsoleQueue queue{kQueueBytes, kServerLineBytes};
  platform::Signal work;      // raised when a line was queued or the writer should stop
  platform::Signal finished;  // raised by the writer thread as it ends
  std::atomic<bool> running{false};
  bool stopping = false;  // guarded by lock
};

ConsoleWriter& Writer() {
  // Never destroyed: the writer thread must not outlive its own state at process exit.
  static ConsoleWriter* writer = new ConsoleWriter;
  return *writer;
}

std::atomic<bool> g_journal{false};

void WriteLine(const ConsoleLine& line, const char* bytes) {
  if (line.journal) {
    platform::SendJournalRecord(bytes, line.length);
  } else if (line.rawBytes) {
    platform::WriteConsoleBytes(line.stream, bytes, line.length);
  } else {
    platform::WriteConsole(line.stream, bytes, line.length);
  }
}

// Takes the next line to write: the oldest queued one or, once the queue has drained after
// lines were dropped, the note that says how many. False when there is nothing to write.
bool TakeLine(ConsoleWriter& writer, ConsoleLine& taken, char* line) {
  if (writer.queue.Pop(taken, line)) return true;
  taken = ConsoleLine{};
  taken.length = ConsoleQueue::FormatDroppedNote(writer.queue.TakeDropped(), line,
                                                 ConsoleQueue::kMaxLineBytes);
  return taken.length > 0;
}

void RunWriter(void*) {
  ConsoleWriter& writer = Writer();
  static char line[kLineBufferSize];
  std::uint32_t lastFlush = platform::TickCount();
  for (;;) {
    ConsoleLine taken;
    bool have;
    bool stop;
    {
      platform::LockGuard guard(writer.lock);
      have = TakeLine(writer, taken, line);
      stop = writer.stopping && !have;
      if (!have && !stop) writer.work.Clear();
    }
    if (have) WriteLine(taken, line);
    const std::uint32_t now = platform::TickCount();
    if (now - lastFlush >= 1000) {
      lastFlush = now;
      FlushFoldedLines(now);
    }
    if (stop) break;
    if (!have) writer.work.WaitFor(kWriterWakeMs);
  }
  writer.running.store(false);
  // A line queued between the last look and the flag going down is still written.
  for (;;) {
    ConsoleLine taken;
    {
      platform::LockGuard guard(writer.lock);
      if (!TakeLine(writer, taken, line)) break;
    }
    WriteLine(taken, line);
  }
  writer.finished.Raise();
}

void Emit(platform::ConsoleStream stream, bool rawBytes, const char* bytes, std::size_t length,
          bool journal = false) {
  ConsoleWriter& writer = Writer();
  ConsoleLine line;
  line.stream = stream;
  line.rawBytes = rawBytes;
  line.journal = journal;
  line.length = length;
  if (!writer.running.load(std::memory_order_acquire)) {
    WriteLine(line, bytes);
    return;
  }
  {
    platform::LockGuard guard(writer.lock);
    writer.queue.Push(line, bytes);
  }
  writer.work.Raise();
}

void PrintVa(platform::ConsoleStream stream, bool rawBytes, const char* format, va_list args) {
  char line[kLineBufferSize];
  int length = std::vsnprintf(line, sizeof line, format, args);
  if (length < 0) return;
  if (length >= kLineBufferSize) {
    // Cut, but still ended, so the next line starts on a line of its own.
    length = kLineBufferSize - 1;
    line[length - 1] = '\n';
  }
  Emit(stream, rawBytes, line, static_cast<std::size_t>(length));
}

}  // namespace

bool StartConsoleWriter() {
  ConsoleWriter& writer = Writer();
  if (writer.running.load()) return true;
  {
    platform::LockGuard guard(writer.lock);
    writer.stopping = false;
  }
  writer.finished.Clear();
  writer.work.Clear();
  writer.running.store(true, std::memory_order_release);
  if (!platform::StartThread(RunWriter, nullptr)) {
    writer.running.store(false);
    return false;
  }
  return true;
}

void StopConsoleWriter() {
  ConsoleWriter& writer = Writer();
  if (!writer.running.load()) return;
  {
    platform::LockGuard guard(writer.lock);
    writer.stopping = true;
  }
  writer.work.Raise();
  // Whatever was queued is written first; a console that never takes it cannot hold the
  // process for long.
  writer.finished.WaitFor(5000);
}

void EnableJournal() { g_journal.store(platform::JournalAvailable()); }
bool JournalEnabled() { return g_journal.load(std::memory_order_relaxed); }

namespace {

int JournalPriority(const std::string& event) {
  // What an operator filters on (journalctl -p): a room that cannot do what it was told is an
  // error, a player turned away or a warning about the settings is a warning, the room's own
  // steps are notices, and a player's coming and going is information.
  struct EventPriority {
    const char* event;
    int priority;
  };
  static const EventPriority kPriorities[] = {
      {"listener-unavailable", 3}, {"room-dropped", 3},  {"crashed", 3},
      {"resume-refused", 4},       {"crash-closed", 4},  {"drain-started", 5},
      {"drain-ended", 5},          {"settings-note", 4}, {"settings-held", 4},
      {"settings-mended", 5},      {"refused", 5},       {"settings-reloaded", 5},
      {"handed-over", 5},          {"resumed", 5},       {"stopped", 5},
      {"listener-opened", 5},      {"session-start", 6}, {"session-end", 6},
  };
  for (const EventPriority& entry : kPriorities) {
    if (event == entry.event) return entry.priority;
  }
  return 6;
}

}  // namespace

void WriteJournal(const std::string& fields) {
  if (!JournalEnabled()) return;
  std::string record = fields;
  if (record.find("\nPRIORITY=") == std::string::npos) {
    const std::size_t at = record.find("\nKAVO_EVENT=");
    std::string event;
    if (at != std::string::npos) {
      const std::size_t from = at + 12;
      event = record.substr(from, record.find('\n', from) - from);
    }
    record += "\nPRIORITY=" + std::to_string(JournalPriority(event));
  }
  if (record.size() >= ConsoleQueue::kMaxLineBytes) return;
  Emit(platform::ConsoleStream::Out, false, record.data(), record.size(), true);
}

void PrintOut(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintVa(platform::ConsoleStream::Out, false, format, args);
  va_end(args);
}

void PrintErr(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintVa(platform::ConsoleStream::Err, false, format, args);
  va_end(args);
}

void PrintOutBytes(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PrintVa(platform::ConsoleStream::Out, true, format, args);
  va_end(args);
}

}  // namespace kavo
