// Access lists that never fail open, a file caught half written, and ShowAddresses taken while
// the room runs.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "integration/status_support.h"
#include "integration/test_support.h"

namespace kavo_test {
namespace {

// The connection from `address` is admitted (true) or closed at once (false).
bool Admitted(LoopbackServer& server, const std::string& address) {
  TestClient client;
  client.SetLocalAddress(address);
  if (!client.Connect(server.port, 3000ms)) return false;
  if (!client.Send('P', 0x2A, "admitted?")) return false;
  const auto answer = client.ReceiveFrame(3000ms);
  const bool served = answer.has_value() && answer->command == 'p';
  if (served) Disconnect(client);
  return served;
}

// One bad item costs only itself; an Allow of bad items admits nobody, at start and on a
// re-read, and closes the sessions it no longer admits.
TEST(AccessLists, ABadItemCostsOnlyItselfAndAnAllowOfBadItemsAdmitsNobody) {
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server, "[Access]\nAllow=127.0.0.1, 192.168.1.0/33\n"));
  EXPECT_TRUE(server
                  ->WaitForLine(Equals("Access: Allow item 192.168.1.0/33 ignored (an IPv4 "
                                       "address or prefix expected)"),
                                0ms)
                  .has_value())
      << server->DescribeOutput();
  EXPECT_TRUE(Admitted(server, "127.0.0.1"));
  EXPECT_FALSE(Admitted(server, "127.0.0.2"));

  TestClient stays;
  ASSERT_GE(ConnectFrom(server, stays, "127.0.0.1"), 0);
  const std::size_t from = server->LineCount();
  ASSERT_TRUE(RewriteSettings(server, "[Access]\nAllow=192.168.1.0/33\n"));
  EXPECT_TRUE(server
                  ->WaitForLine(Equals("Settings: Allow has no usable item: nobody may connect"),
                                5000ms, Stream::Out, from)
                  .has_value())
      << server->DescribeOutput();
  EXPECT_TRUE(stays.WaitForClose(3000ms));
  EXPECT_FALSE(Admitted(server, "127.0.0.1"));

  LoopbackServer closed;
  ASSERT_TRUE(StartLoopbackServer(closed, "[Access]\nAllow=10.0.0.0/33\n"));
  EXPECT_TRUE(closed->WaitForLine(Equals("Access: Deny=- Allow=none"), 0ms).has_value())
      << closed->DescribeOutput();
  EXPECT_FALSE(Admitted(closed, "127.0.0.1"));
}

// A list of thousands is taken whole; one longer than the reader takes stops the start, by
// name, where a cut would have dropped entries without a word.
TEST(AccessLists, ThousandsOfEntriesAreTakenWholeAndALongerListStopsTheStart) {
  std::string deny;
  for (int i = 0; i < 1999; ++i) {
    deny += "203.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ", ";
  }
  deny += "127.0.0.5";
  LoopbackServer server;
  ASSERT_TRUE(StartLoopbackServer(server, "[Access]\nDeny=" + deny + "\n"));
  EXPECT_FALSE(Admitted(server, "127.0.0.5")) << "the last of 2,000 entries";
  EXPECT_TRUE(Admitted(server, "127.0.0.1"));

  std::string more = deny;
  for (int i = 0; more.size() <= 65535; ++i) {
    more += ", 198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250);
  }
  ServerProcess longer;
  ASSERT_TRUE(longer.Start(SettingsText("127.0.0.1", std::to_string(PickFreePort())) +
                           "[Access]\nDeny=" + more + "\n"));
  EXPECT_EQ(longer.WaitForExit(10000ms), 3) << longer.DescribeOutput();
  EXPECT_TRUE(longer
                  .WaitForLine(Equals("リスナー初期化時エラー: Deny value is longer than 65535 "
                                      "characters: it cannot be taken whole"),
                               2000ms)
                  .has_value())
      << longer.DescribeOutput();
}

// A file rewritten in place in two writes 300 ms apart, looked at between them (SIGHUP asks
// for a look at once, where there is one): the lists and limits stay until the file is whole.
TEST(SettingsReload, AFileHalfWrittenIsNeverTaken) {
  LoopbackServer server;
  ASSERT_TRUE(
      StartLoopbackServer(server, "[Limits]\nMaxSessionsPerAddress=4\n[Access]\nDeny=127.0.0.5\n"));
  const std::string whole = SettingsText("127.0.0.1", std::to_string(server.port)) +
                            "[Limits]\nMaxSessionsPerAddress=3\n[Access]\nDeny=127.0.0.5\n";
  const std::size_t cut = whole.find("[Access]");
  const std::size_t from = server->LineCount();
  {
    std::ofstream out(SettingsPathOf(server), std::ios::binary | std::ios::trunc);
    out << whole.substr(0, cut);
  }
  if (std::getenv("KAVO_TEST_LAUNCHER") == nullptr) ::kill(server->pid(), SIGHUP);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(Admitted(server, "127.0.0.5")) << "the ban held while the file was half written";
  {
    std::ofstream out(SettingsPathOf(server), std::ios::binary | std::ios::app);
    out << whole.substr(cut);
  }
  EXPECT_TRUE(server
                  ->WaitForLine(Equals("Settings reloaded: MaxSessionsPerAddress 4 -> 3"), 5000ms,
                                Stream::Out, from)
                  .has_value())
      << server->DescribeOutput();
  EXPECT_TRUE(UnexpectedLines(*server, from,
                              {Equals("Settings reloaded: MaxSessionsPerAddress 4 -> 3"),
                               Contains("接続拒否しました(Deny)"), StartsWith(text::kSessionPrefix),
                               StartsWith(text::kClientPrefix), Equals(text::kWaiting),
                               Contains("受信時エラー切断しました")})
                  .empty())
      << server->DescribeOutput();
  EXPECT_FALSE(Admitted(server, "127.0.0.5"));
}

TEST(SettingsReload, ShowAddressesIsTakenWhileTheRoomRuns) {
  LoopbackServer server;
  std::uint16_t status = 0;
  ASSERT_TRUE(StartStatusServer(server, &status));
  TestClient client;
  ASSERT_GE(ConnectSession(server, client), 0);
  const std::string masked = "\"127.0.0.x\"";
  const std::string whole = "\"127.0.0.1:" + std::to_string(client.localPort()) + "\"";
  EXPECT_NE(HttpGet(status, "/status.json").body.find(masked), std::string::npos);
  ASSERT_TRUE(RewriteSettings(server, "[Status]\nServer=127.0.0.1\nPort=" + std::to_string(status) +
                                          "\nShowAddresses=1\n"));
  const auto edited = Clock::now();
  bool shown = false;
  while (!shown && Clock::now() - edited < 5000ms) {
    shown = HttpGet(status, "/status.json").body.find(whole) != std::string::npos;
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(shown) << server->DescribeOutput();
  Figure("show_addresses_taken_ms", MillisSince(edited));
  EXPECT_TRUE(server->WaitForLine(Equals("Settings reloaded: ShowAddresses 0 -> 1"), 0ms));
}

}  // namespace
}  // namespace kavo_test
