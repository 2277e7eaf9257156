// The console's queue, its writer, the folding of repeated lines and the escaping of a
// client's text.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "diag/console_queue.h"
#include "diag/diag.h"
#include "platform/platform.h"
#include "support/console_capture.h"

namespace kavo {
namespace {

using Lines = std::vector<std::string>;

std::string PopText(ConsoleQueue& queue) {
  static char out[ConsoleQueue::kMaxLineBytes];
  ConsoleLine line;
  if (!queue.Pop(line, out)) return "<empty>";
  return std::string(out, line.length);
}

bool PushText(ConsoleQueue& queue, const std::string& text) {
  ConsoleLine line;
  line.length = text.size();
  return queue.Push(line, text.data());
}

TEST(ConsoleQueue, KeepsWholeLinesInOrderAcrossTheWrapAndCountsWhatDoesNotFit) {
  ConsoleQueue queue(100);  // two records of 8 + 30 bytes fit, a third does not
  const std::string a(30, 'a'), b(30, 'b'), c(30, 'c'), d(30, 'd');
  EXPECT_TRUE(PushText(queue, a));
  EXPECT_TRUE(PushText(queue, b));
  EXPECT_FALSE(PushText(queue, c));
  EXPECT_FALSE(PushText(queue, c));
  EXPECT_EQ(PopText(queue), a);
  // Room for the next line and the note in front of it: the note tells of the gap where it is.
  EXPECT_FALSE(PushText(queue, d)) << "the note and the line together do not fit yet";
  EXPECT_EQ(PopText(queue), b);
  EXPECT_TRUE(PushText(queue, "x\n"));  // wraps past the buffer's end
  EXPECT_EQ(PopText(queue), "コンソール出力が追いつかず 3 行を省略しました\n");
  EXPECT_EQ(PopText(queue), "x\n");
  EXPECT_EQ(PopText(queue), "<empty>");
  EXPECT_EQ(queue.TakeDropped(), 0u);
}

// A client's chat flood fills the queue up to its reserve; the server's own lines still get in,
// behind the note of what was dropped.
TEST(ConsoleQueue, ChatNeverTakesTheRoomKeptForTheServersOwnLines) {
  ConsoleQueue queue(200, 100);
  ConsoleLine chat;
  chat.rawBytes = true;
  const std::string text(30, 'c');
  chat.length = text.size();
  EXPECT_TRUE(queue.Push(chat, text.data()));
  EXPECT_TRUE(queue.Push(chat, text.data()));
  EXPECT_FALSE(queue.Push(chat, text.data())) << "a third would reach into the reserve";
  EXPECT_TRUE(PushText(queue, "3:kicked\n"));
  EXPECT_EQ(PopText(queue), text);
  EXPECT_EQ(PopText(queue), text);
  EXPECT_EQ(PopText(queue), "コンソール出力が追いつかず 1 行を省略しました\n");
  EXPECT_EQ(PopText(queue), "3:kicked\n");
  EXPECT_EQ(PopText(queue), "<empty>");
}

TEST(ConsoleQueue, DropsALineLongerThanItsLimitAndCountsIt) {
  ConsoleQueue queue(4 * ConsoleQueue::kMaxLineBytes);
  EXPECT_FALSE(PushText(queue, std::string(ConsoleQueue::kMaxLineBytes + 1, 'x')));
  EXPECT_EQ(queue.TakeDropped(), 1u);
  EXPECT_TRUE(queue.Empty());
}

// A console that takes nothing until the test lets it: printing threads must not wait for it.
struct StuckConsole {
  std::mutex mutex;
  std::condition_variable released;
  bool open = false;
  Lines lines;
};
StuckConsole* g_stuck = nullptr;

void StuckSink(platform::ConsoleStream, const char* bytes, std::size_t length) {
  std::unique_lock<std::mutex> lock(g_stuck->mutex);
  g_stuck->released.wait(lock, [] { return g_stuck->open; });
  std::string line(bytes, length);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  g_stuck->lines.push_back(line);
}

TEST(ConsoleWriter, PrintingNeverWaitsForAStuckConsoleAndTellsWhatItDropped) {
  StuckConsole stuck;
  g_stuck = &stuck;
  platform::SetConsoleSinkForTest(&StuckSink);
  ASSERT_TRUE(StartConsoleWriter());
  // Far more than the queue holds: if a print waited for the console, this would never end.
  constexpr int kLines = 40000;
  for (int i = 0; i < kLines; ++i) PrintOut("line %d of a flood that nobody reads\n", i);
  {
    std::lock_guard<std::mutex> lock(stuck.mutex);
    stuck.open = true;
  }
  stuck.released.notify_all();
  StopConsoleWriter();
  platform::SetConsoleSinkForTest(nullptr);
  g_stuck = nullptr;

  // Lines come whole and in order; one note stands for the gap, and its count closes it.
  int next = 0;
  long long dropped = 0;
  int notes = 0;
  for (const std::string& line : stuck.lines) {
    int number = -1;
    long long count = 0;
    if (std::sscanf(line.c_str(), "line %d of a flood that nobody reads", &number) == 1) {
      EXPECT_GE(number, next) << "out of order";
      next = number + 1;
    } else if (std::sscanf(line.c_str(), "コンソール出力が追いつかず %lld 行を省略しました",
                           &count) == 1) {
      ++notes;
      dropped += count;
      next += static_cast<int>(count);
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_EQ(next, kLines) << "every line is either written or counted";
  EXPECT_EQ(notes, 1);
  EXPECT_GT(dropped, 0);
}

// The count line of a run of unknown commands shows the byte as the first line did.
TEST(LineFolding, CountOfUnknownCommandsShowsTheByteEscaped) {
  kavo_test::ConsoleCapture console;
  const std::uint32_t start = platform::TickCount();
  EXPECT_TRUE(TakeFoldTurn(FoldKind::UnknownCommand, 4, '\n'));
  EXPECT_FALSE(TakeFoldTurn(FoldKind::UnknownCommand, 4, '\n'));
  FlushFoldedLines(start + 2000);
  EXPECT_EQ(console.OutLines(), Lines{"4: サポート外のコマンド [\\x0A] さらに 1 回"});
  FlushFoldedLines(start + 4000);
}

TEST(LineFolding, FirstLineOfARunIsPrintedAndTheRestAreToldOnceASecond) {
  kavo_test::ConsoleCapture console;
  const std::uint32_t start = platform::TickCount();
  EXPECT_TRUE(TakeFoldTurn(FoldKind::ForwardFailure, 3, 7));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(TakeFoldTurn(FoldKind::ForwardFailure, 3, 7));
  // Other keys and kinds are runs of their own.
  EXPECT_TRUE(TakeFoldTurn(FoldKind::ForwardFailure, 3, 8));
  EXPECT_TRUE(TakeFoldTurn(FoldKind::UnknownCommand, 3, 'x'));
  EXPECT_FALSE(TakeFoldTurn(FoldKind::UnknownCommand, 3, 'x'));
  EXPECT_TRUE(TakeFoldTurn(FoldKind::UnknownCommand, 3, 'y'));

  FlushFoldedLines(start + 1);  // the second is not over yet
  EXPECT_TRUE(console.OutLines().empty());
  FlushFoldedLines(start + 2000);
  EXPECT_EQ(console.OutLines(),
            (Lines{"3 → 7 に転送失敗。さらに 5 回", "3: サポート外のコマンド [x] さらに 1 回"}));
  // The run goes on while lines keep coming, and ends after a quiet second.
  EXPECT_FALSE(TakeFoldTurn(FoldKind::ForwardFailure, 3, 7));
  console.Clear();
  FlushFoldedLines(start + 4000);
  EXPECT_EQ(console.OutLines(), Lines{"3 → 7 に転送失敗。さらに 1 回"});
  FlushFoldedLines(start + 6000);
  EXPECT_TRUE(TakeFoldTurn(FoldKind::ForwardFailure, 3, 7));
}

TEST(ConsoleText, ControlBytesOfAClientsTextAreEscapedAndTheRestPasses) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"two\nlines", "two\\x0Alines"},
      {"\x1b[2Jcleared\r", "\\x1B[2Jcleared\\x0D"},
      {"tab\tand del\x7f", "tab\\x09and del\\x7F"},
      {"日本語のテキスト", "日本語のテキスト"},
      {std::string("ends\0here", 9), "ends"},
  };
  for (const Case& c : cases) {
    char out[64];
    const std::size_t n = EscapeControlBytes(reinterpret_cast<const unsigned char*>(c.text.data()),
                                             c.text.size(), out, sizeof out);
    EXPECT_EQ(std::string(out, n), c.shown);
    EXPECT_EQ(out[n], '\0');
  }
  char small[8];
  const std::string text = "a\nbcdef";
  const std::size_t n = EscapeControlBytes(reinterpret_cast<const unsigned char*>(text.data()),
                                           text.size(), small, sizeof small);
  EXPECT_EQ(std::string(small, n), "a\\x0Abc") << "cut whole, never in the middle of an escape";
}

}  // namespace
}  // namespace kavo
