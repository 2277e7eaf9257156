// Settings files as operators write them: what the server does with each (the port it listens
// on, exactly as it always read it, or its line and exit code) and what kavo-cli check, which
// reads them with the server's own reader, says of each and returns.
#include <cstdlib>

#include "integration/cli_process.h"
#include "integration/test_support.h"

namespace kavo_test {
namespace {

// The path as the tool under test takes it: a Windows program under an emulator sees this
// machine's files on drive Z:.
std::string PathForTool(std::string path) {
  const char* launcher = std::getenv("KAVO_TEST_LAUNCHER");
  if (launcher == nullptr || *launcher == '\0') return path;
  for (char& c : path) c = c == '/' ? '\\' : c;
  return "Z:" + path;
}

struct FileCase {
  const char* what;
  std::string contents;
  bool listens;                 // the server listens (on `port` when it is not 0)
  std::uint16_t port;           // 0: a port the system picks
  int checkExit;                // what kavo-cli check returns
  std::string checkSays;        // a line it prints ("" for none in particular)
  std::string serverSays = "";  // a line the server prints at start ("" for none in particular)
};

TEST(SettingsFiles, WhatTheServerDoesAndWhatKavoCliCheckSays) {
  const std::uint16_t free = PickFreePort();
  ASSERT_NE(free, 0);
  const std::string port = std::to_string(free);
  const std::string setting = "[Setting]\nServer=127.0.0.1\nPort=";
  const FileCase cases[] = {
      {"a byte order mark", "\xEF\xBB\xBF" + setting + port + "\n", true, free, 0,
       "warning: the file begins with a UTF-8 byte order mark, which is skipped"},
      {"CRLF line ends", "[Setting]\r\nServer=127.0.0.1\r\nPort=" + port + "\r\n", true, free, 0,
       "listen: 127.0.0.1:" + port},
      {"letters O for zeros", setting + port + "OOO\n", true, free, 0,
       "read otherwise: [Setting] Port=" + port + "OOO is read as port " + port},
      {"no digits", setting + "abc\n", true, 0, 0,
       "read otherwise: [Setting] Port=abc is read as port 0: the system picks one, which is "
       "printed nowhere"},
      {"beyond 16 bits", setting + std::to_string(free + 65536) + "\n", true, free, 0,
       "read otherwise: [Setting] Port=" + std::to_string(free + 65536) + " is read as port " +
           port},
      {"a comment after the port", setting + port + " ; the room's port\n", true, free, 0,
       "result: a server starts on this file as written"},
      // Notes are notes: a server starts on them, so a unit's check lets it.
      {"a limit raised", setting + port + "\n[Limits]\nIdleTimeout=2\n", true, free, 0,
       "result: a server starts, but reads this file otherwise than written: [Limits] "
       "IdleTimeout=2 raised to 4 (a quiet client is first pinged after 3 seconds, and answers "
       "then)",
       "Limits: IdleTimeout=2 raised to 4 (a quiet client is first pinged after 3 seconds, and "
       "answers then)"},
      {"a misspelt key", setting + port + "\n[Limits]\nIdelTimeout=30\n", true, free, 0,
       "warning: [Limits] IdelTimeout is not a key this server knows: it is ignored (did you "
       "mean IdleTimeout?)",
       "Settings: [Limits] IdelTimeout is not a key this server knows: it is ignored (did you "
       "mean IdleTimeout?)"},
      {"a key in the wrong section", setting + port + "\nDeny=127.0.0.9\n", true, free, 0,
       "warning: [Setting] Deny is not a key this server knows: it is ignored (a key of "
       "[Access])"},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.what);
    ServerProcess server;
    ASSERT_TRUE(server.Start(c.contents)) << server.error();
    ASSERT_TRUE(server.WaitForLine(Equals(text::kWaiting), 10000ms).has_value())
        << server.DescribeOutput();
    if (!c.serverSays.empty()) {
      EXPECT_TRUE(server.WaitForLine(Equals(c.serverSays), 0ms).has_value())
          << server.DescribeOutput();
    }
    if (c.port != 0) {
      TestClient client;
      ASSERT_TRUE(client.Connect(c.port, 3000ms)) << server.DescribeOutput();
      EXPECT_TRUE(PingRoundTrip(client, "here"));
      EXPECT_TRUE(Disconnect(client));
    }
    const CliResult check = RunCli({"check", PathForTool(server.SettingsPath())});
    EXPECT_EQ(check.exitCode, c.checkExit) << check.out << check.err;
    EXPECT_NE(check.out.find(c.checkSays + "\n"), std::string::npos) << check.out;
  }
}

// What stops a fresh start fails the check, and only that.
TEST(SettingsFiles, AListTooLongToTakeWholeStopsTheStartAndFailsTheCheck) {
  std::string deny;
  while (deny.size() <= 65535) deny += "10.0.0.1, ";
  ServerProcess server;
  ASSERT_TRUE(server.Start("[Setting]\nServer=127.0.0.1\nPort=0\n[Access]\nDeny=" + deny + "\n"))
      << server.error();
  const auto code = server.WaitForExit(10000ms);
  ASSERT_TRUE(code.has_value()) << server.DescribeOutput();
  EXPECT_EQ(*code, 3);
  const CliResult check = RunCli({"check", PathForTool(server.SettingsPath())});
  EXPECT_EQ(check.exitCode, 1) << check.out << check.err;
  EXPECT_NE(check.out.find("result: a server does not start on this file: [Access] Deny value is "
                           "longer than 65535 characters: it cannot be taken whole\n"),
            std::string::npos)
      << check.out;
}

// A file that is there but cannot be read stops the start, where a missing one gives the
// defaults; kavo-cli check cannot read either (exit code 2) and says which it is.
TEST(SettingsFiles, AFileThatCannotBeReadStopsTheStart) {
  ServerProcess server;
  server.PutFolderForSettings();
  ASSERT_TRUE(server.Start(std::nullopt)) << server.error();
  const auto code = server.WaitForExit(10000ms);
  ASSERT_TRUE(code.has_value()) << server.DescribeOutput();
  EXPECT_EQ(*code, 3);
  server.WaitForOutputEnd(2000ms);
  const auto failure =
      server.WaitForLine(StartsWith("リスナー初期化時エラー: settings file \""), 0ms);
  ASSERT_TRUE(failure.has_value()) << server.DescribeOutput();
  EXPECT_NE(failure->find("\" cannot be read: "), std::string::npos) << *failure;

  const CliResult unreadable = RunCli({"check", PathForTool(server.SettingsPath())});
  EXPECT_EQ(unreadable.exitCode, 2);
  EXPECT_NE(unreadable.err.find(" cannot be read: "), std::string::npos) << unreadable.err;
  const CliResult missing = RunCli({"check", PathForTool(server.SettingsPath() + ".gone")});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_NE(missing.err.find(": no such file (a server would take every default"),
            std::string::npos)
      << missing.err;
}

}  // namespace
}  // namespace kavo_test
