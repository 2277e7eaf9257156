// Console lines and socket error descriptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kavo {

constexpr int kDescriptionSize = 256;
constexpr int kSocketErrorCount = 50;

// "<context>: <description> (<code>)" in one shared buffer, valid until the next call; code 0
// means the calling thread's last socket error. Main thread only.
const char* DescribeSocketError(const char* context, int code);

// One whole console line each, formatted printf-style; `format` carries the line end. To
// standard output or standard error. Any thread; never waits for the console once the writer
// runs.
void PrintOut(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintErr(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A line that carries a client's bytes, which pass to the console unchanged.
void PrintOutBytes(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Structured records for the system journal, beside the console lines and never instead of
// them, once EnableJournal found that the process's output goes to one; nothing otherwise.
// Written by the console's writer, in order with the lines. `fields` holds "NAME=value" lines,
// MESSAGE first, in English. Any thread.
void EnableJournal();
bool JournalEnabled();
void WriteJournal(const std::string& fields);

// From Start to Stop, lines go through a bounded queue to one writer thread, so that printing
// never waits for the console; before Start they are written by the printing thread. Stop
// writes what is queued (waiting a few seconds at most) and ends the writer.
bool StartConsoleWriter();
void StopConsoleWriter();

// Copies a client's text up to its first zero byte (at most `length` bytes) into `out`, with
// each control byte (0x01-0x1F, 0x7F) written as \xNN; every other byte stays as it is. `out`
// ends with a zero byte; the length written before it.
std::size_t EscapeControlBytes(const unsigned char* text, std::size_t length, char* out,
                               std::size_t size);

// A command byte from a client as console text: a printable ASCII character stays as it is;
// any other byte (a control byte, or half of a multi-byte character) is written as \xNN, so
// that it can neither break the line nor reach the terminal as a control sequence.
struct CommandByteText {
  char text[5];
};
CommandByteText DescribeCommandByte(unsigned char byte);

// Lines that a client or a failing call could repeat without end. The first line of a run for
// one key is printed as it is; later ones, until a whole second passes without one, are
// counted and told in one line a second. `a` is a session number, `b` a session number or a
// command letter (-1 for none).
enum class FoldKind : int {
  ForwardFailure,
  UnknownCommand,
  PingAnswer,
  AcceptFailure,
  HeldBack,
  Count
};
// True when the line should be printed now; otherwise it has been counted.
bool TakeFoldTurn(FoldKind kind, int a, int b = -1);
// Prints the count of each run whose second is over (the console writer calls it every
// second) and ends the runs that were quiet for a whole second. `now` is a TickCount.
void FlushFoldedLines(std::uint32_t now);
// For lines keyed by a value too wide for the runs above (an IPv4 address and a kind): due
// at a key's first occurrence, and at its next one once a second has passed since its last
// line; *count then says how many occurred since that line, this one included. Otherwise the
// occurrence is counted and false returned. `now` is a TickCount.
bool TakeWideKeyTurn(std::uint64_t key, std::uint32_t now, int* count);
// Forgets every run (tests).
void ResetFoldedLines();

}  // namespace kavo
