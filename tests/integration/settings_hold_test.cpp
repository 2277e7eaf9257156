// A room handed over to a process whose settings file cannot be used (a list too long to take
// whole, a file that cannot be read, a file that is gone) goes on with the settings in force
// before the restart, its ban included, and says so until the file is mended; a fresh start on
// such a file still stops.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "integration/service_manager.h"
#include "integration/test_support.h"

namespace kavo_test {
namespace {

namespace fs = std::filesystem;

std::string TooLongDeny() {
  std::string deny = "[Access]\nDeny=";
  while (deny.size() <= 65600) deny += "10.0.0.1, ";
  return deny + "\n";
}

struct BadFile {
  const char* what;
  std::optional<std::string> more;  // after [Setting]; nothing: no file at all
  bool folder;                      // a folder where the file should be: it cannot be read
  const char* why;                  // what the server says of it
};

class SettingsHold : public testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("KAVO_TEST_LAUNCHER") != nullptr) {
      GTEST_SKIP() << "a service manager keeps rooms on Linux only";
    }
    ASSERT_TRUE(manager_.ok());
    port_ = PickFreePort();
    ASSERT_NE(port_, 0);
  }

  std::string Setting() const { return SettingsText("127.0.0.1", std::to_string(port_)); }

  std::unique_ptr<ServerProcess> Start(const BadFile* bad, bool waitReady = true) {
    auto process = std::make_unique<ServerProcess>();
    std::optional<std::string> text = Setting() + kBefore;
    if (bad != nullptr) {
      text =
          bad->more.has_value() ? std::optional<std::string>(Setting() + *bad->more) : std::nullopt;
      if (bad->folder) process->PutFolderForSettings();
    }
    EXPECT_TRUE(process->Start(text, manager_.StartFor())) << process->error();
    if (waitReady) {
      EXPECT_TRUE(manager_.WaitUntil([&] { return manager_.Ready(); }, 10000ms))
          << process->DescribeOutput();
    }
    return process;
  }

  static void Stop(ServerProcess& process) {
    ::kill(process.pid(), SIGTERM);
    EXPECT_EQ(process.WaitForExit(10000ms), 0) << process.DescribeOutput();
  }

  int Connect(ServerProcess& process, TestClient& client,
              const std::string& address = "127.0.0.1") {
    const std::size_t from = process.LineCount();
    if (address != "127.0.0.1") client.SetLocalAddress(address);
    if (!client.Connect(port_)) return -1;
    return WaitForSessionOf(process, client.localPort(), 5000ms, from, address);
  }

  static constexpr const char* kBefore = "[Access]\nDeny=127.0.0.9\n";
  FakeServiceManager manager_;
  std::uint16_t port_ = 0;
};

// A chat line reaches every player, its sender included.
testing::AssertionResult Relays(TestClient& from, TestClient& to, const std::string& text) {
  if (!from.Send('U', 0, text)) return testing::AssertionFailure() << "cannot send";
  for (TestClient* client : {&from, &to}) {
    const auto frame = client->ReceiveFrame(3000ms);
    if (!frame.has_value() || frame->command != 'u' || frame->payload != ToBytes(text)) {
      return testing::AssertionFailure()
             << "got " << (frame.has_value() ? frame->Describe() : std::string("nothing"));
    }
  }
  return testing::AssertionSuccess();
}

TEST_F(SettingsHold, AHandedOverRoomGoesOnWithTheSettingsBeforeUntilTheFileIsMended) {
  const std::string tooLong = TooLongDeny();
  const BadFile cases[] = {
      {"a list too long", tooLong, false,
       "Deny value is longer than 65535 characters: it cannot be taken whole"},
      {"a file that cannot be read", std::nullopt, true, "it cannot be read: "},
      {"no file", std::nullopt, false, "there is no such file"},
  };
  for (const BadFile& bad : cases) {
    SCOPED_TRACE(bad.what);
    auto first = Start(nullptr);
    TestClient a, b;
    ASSERT_EQ(Connect(*first, a), 0);
    ASSERT_EQ(Connect(*first, b), 1);
    ASSERT_TRUE(Relays(a, b, "before"));
    Stop(*first);

    auto second = Start(&bad);
    const auto held = second->WaitForLine(Contains("cannot be used ("), 3000ms);
    ASSERT_TRUE(held.has_value()) << second->DescribeOutput();
    EXPECT_NE(held->find(bad.why), std::string::npos) << *held;
    EXPECT_NE(held->find("the room goes on with the settings in force before the restart"),
              std::string::npos)
        << *held;
    EXPECT_TRUE(second->WaitForLine(Equals("Access: Deny=127.0.0.9 Allow=-"), 3000ms))
        << second->DescribeOutput();
    EXPECT_TRUE(manager_.WaitUntil(
        [&] {
          return manager_.Status().find("; settings file cannot be used (") != std::string::npos;
        },
        3000ms))
        << manager_.Status();
    // The players play on, and the ban before the restart still holds.
    EXPECT_TRUE(second->WaitForLine(StartsWith("Resume: 2 sessions taken over in"), 3000ms))
        << second->DescribeOutput();
    EXPECT_TRUE(Relays(b, a, "after"));
    TestClient banned;
    banned.SetLocalAddress("127.0.0.9");
    ASSERT_TRUE(banned.Connect(port_));
    EXPECT_TRUE(banned.WaitForClose(3000ms));

    // Mended: the file is taken at the next look, and that is said.
    const std::string path = second->SettingsPath();
    std::error_code ec;
    fs::remove(path, ec);
    {
      std::ofstream out(path + ".new", std::ios::binary);
      out << Setting() << "[Access]\nDeny=127.0.0.8\n";
    }
    fs::rename(path + ".new", path, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_TRUE(second->WaitForLine(Contains(" can be used again: the room runs on it"), 5000ms))
        << second->DescribeOutput();
    EXPECT_TRUE(
        second->WaitForLine(Equals("Settings reloaded: Deny 127.0.0.9 -> 127.0.0.8"), 3000ms))
        << second->DescribeOutput();
    EXPECT_TRUE(manager_.WaitUntil(
        [&] { return manager_.Status().find("settings file") == std::string::npos; }, 3000ms))
        << manager_.Status();
    EXPECT_TRUE(Relays(a, b, "mended"));
    EXPECT_FALSE(a.peerClosed());
    EXPECT_FALSE(b.peerClosed());
    Stop(*second);
    manager_.DropStore();
  }
}

// No players handed over: the file stops the start as it always did.
TEST_F(SettingsHold, AFreshStartOnAFileThatCannotBeUsedStillStops) {
  const std::string tooLong = TooLongDeny();
  const BadFile bad = {"a list too long", tooLong, false, ""};
  auto first = Start(nullptr);
  Stop(*first);  // the store keeps the record and the listener, but no player
  auto second = Start(&bad, false);
  EXPECT_EQ(second->WaitForExit(10000ms), 3) << second->DescribeOutput();
  EXPECT_TRUE(second->WaitForLine(
      Equals("リスナー初期化時エラー: Deny value is longer than 65535 characters: it cannot be "
             "taken whole"),
      0ms))
      << second->DescribeOutput();
}

}  // namespace
}  // namespace kavo_test
