#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "server/server.h"
#include "support/temp_file.h"

namespace kavo {
namespace {

std::string SettingsPath(const std::string& executable, bool* ok) {
  char out[kSettingsPathSize];
  *ok = SettingsPathFor(executable.c_str(), out, kSettingsPathSize);
  return *ok ? std::string(out) : std::string();
}

TEST(ParseLimitValue, WholeNumbersWithAnOptionalCommentElseRejected) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case cases[] = {
      {"", 0},
      {"0", 0},
      {"120", 120},
      {"120   ; seconds", 120},
      {"8#x", 8},
      {"; off", 0},
      {"1000000", 1000000},
      {"1000001", -1},
      {"-5", -1},
      {"+5", -1},
      {"abc", -1},
      {"2m", -1},
      {"12 34", -1},
      {"99999999999", -1},
      {"1.5", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLimitValue(c.text, kMaxTimeoutSeconds), c.value) << '"' << c.text << '"';
  }
  EXPECT_EQ(ParseLimitValue("999999999", kMaxLimitValue), 999999999);
}

TEST(SettingsPathFor, ReplacesTheLastThreeCharactersWhateverTheyAre) {
  struct Case {
    const char* executable;
    const char* settings;
  };
  const Case cases[] = {
      {"C:\\srv\\relay.exe", "C:\\srv\\relay.ini"},
      {"C:\\srv\\relay", "C:\\srv\\reini"},
      {"/opt/kavo/kavo.srv", "/opt/kavo/kavo.ini"},
      {"abc", "ini"},
  };
  for (const Case& c : cases) {
    bool ok = false;
    EXPECT_EQ(SettingsPath(c.executable, &ok), c.settings);
    EXPECT_TRUE(ok) << c.executable;
  }
}

TEST(SettingsPathFor, PathMustFitItsBufferAndHoldThreeCharacters) {
  bool ok = true;
  const std::string longest = "C:\\" + std::string(504, 'd') + ".exe";  // 511 characters
  ASSERT_EQ(longest.size(), 511u);
  EXPECT_EQ(SettingsPath(longest, &ok), longest.substr(0, 508) + "ini");
  EXPECT_TRUE(ok);
  SettingsPath(longest + "x", &ok);
  EXPECT_FALSE(ok) << "512 characters";
  SettingsPath("ab", &ok);
  EXPECT_FALSE(ok);
  SettingsPath("", &ok);
  EXPECT_FALSE(ok);
}

TEST(ConvertPortText, DecimalWithSignAndLeadingSpace) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case cases[] = {
      {"8080abc", 8080}, {"abc", 0},   {"-1", -1},
      {"+5", 5},         {"  42", 42}, {"\t\n7", 7},
      {"", 0},           {"0", 0},     {"123456789", 123456789},
      {"70000", 70000},  {"- 5", 0},   {"+-5", 0},
      {"4 2", 4},        {"-0", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertPortText(c.text), c.value) << '"' << c.text << '"';
}

TEST(ConvertPortText, ListenerUsesTheLowSixteenBits) {
  EXPECT_EQ(static_cast<std::uint16_t>(ConvertPortText("70000")), 4464);
  EXPECT_EQ(static_cast<std::uint16_t>(ConvertPortText("-1")), 65535);
  EXPECT_EQ(static_cast<std::uint16_t>(ConvertPortText("443")), 443);
}

TEST(ReadSetting, PortValueIsCutToNineCharacters) {
  kavo_test::TempFile file("[Setting]\nPort=1234567890\n");
  char value[kPortValueSize];
  platform::ReadProfileString("Setting", "Port", "443", value, kPortValueSize, file.path());
  EXPECT_STREQ(value, "123456789");
  EXPECT_EQ(ConvertPortText(value), 123456789);
}

TEST(ReadSetting, ReadsTheFileBesideTheExecutable) {
  char path[kSettingsPathSize];
  if (SettingsFilePath(path, kSettingsPathSize) == nullptr) {
    GTEST_SKIP() << "the executable's own path is not available here";
  }
  std::error_code error;
  if (std::filesystem::exists(path, error)) GTEST_SKIP() << path << " exists; left alone";

  ASSERT_TRUE(kavo_test::WriteWholeFile(path, "[Setting]\nPort=8080\n"));
  const Settings read = ReadSettings(SettingsFilePath(path, kSettingsPathSize));
  std::remove(path);
  EXPECT_STREQ(read.server, "");
  EXPECT_STREQ(read.port, "8080");

  // Nothing is cached: the file is gone.
  EXPECT_STREQ(ReadSettings(SettingsFilePath(path, kSettingsPathSize)).port, "443");
}

// The one reader: each section's keys reach the part of the value that uses them, and a
// section that is absent leaves its defaults.
TEST(ReadSettings, EverySectionFromOneFile) {
  kavo_test::TempFile file(
      "[Setting]\nServer=127.0.0.1\nPort=7000\n"
      "[Limits]\nIdleTimeout=120\nStallTimeout=x\nMaxSessionsPerAddress=4\n"
      "[Status]\nServer=0.0.0.0\nPort=8080\nShowAddresses=1\n");
  const Settings read = ReadSettings(file.path());
  EXPECT_STREQ(read.server, "127.0.0.1");
  EXPECT_STREQ(read.port, "7000");
  EXPECT_EQ(read.limits.idleTimeoutSeconds, 120);
  EXPECT_EQ(read.limits.stallTimeoutSeconds, 0);
  EXPECT_EQ(read.limits.maxSessionsPerAddress, 4);
  EXPECT_TRUE(AnyLimitSet(read));
  ASSERT_EQ(read.rejectedLimits.size(), 1u);
  EXPECT_EQ(read.rejectedLimits[0].key, "StallTimeout");
  EXPECT_EQ(read.rejectedLimits[0].text, "x");
  EXPECT_TRUE(read.status.enabled);
  EXPECT_EQ(read.status.server, "0.0.0.0");
  EXPECT_EQ(read.status.port, 8080);
  EXPECT_TRUE(read.status.showAddresses);

  EXPECT_TRUE(read.fileRead);
  const Settings none = ReadSettings(nullptr);
  EXPECT_FALSE(none.fileRead);
  EXPECT_STREQ(none.server, "");
  EXPECT_STREQ(none.port, "443");
  EXPECT_FALSE(AnyLimitSet(none));
  EXPECT_FALSE(none.status.enabled);
}

// A re-read takes in what the operator changed in [Limits] and [Access], keeps the value in
// force where the new text cannot be used, tells each change once, and leaves [Setting] and
// [Status] to the next start.
TEST(CompareSettings, TakesChangesInKeepsTheOldValueForABadOneAndTellsEachOnce) {
  kavo_test::TempFile before(
      "[Setting]\nPort=7000\n[Limits]\nIdleTimeout=120\nStallTimeout=30\n"
      "[Access]\nDeny=192.0.2.1\n");
  kavo_test::TempFile after(
      "[Setting]\nPort=7001\n[Limits]\nIdleTimeout=60 ; shorter\nStallTimeout=soon\n"
      "MaxBytesPerSecond=500000\n[Access]\nDeny=192.0.2.1, 198.51.100.0/24\nAllow=x\n");
  const Settings inForce = ReadSettings(before.path());
  const SettingsReload reload = CompareSettings(inForce, ReadSettings(after.path()));
  EXPECT_EQ(reload.changed, (std::vector<std::string>{
                                "IdleTimeout 120 -> 60",
                                "MaxBytesPerSecond 0 -> 500000",
                                "Deny 192.0.2.1 -> 192.0.2.1,198.51.100.0/24",
                            }));
  EXPECT_EQ(reload.kept, (std::vector<std::string>{
                             "StallTimeout=soon ignored (a whole number from 0 to 1000000 "
                             "expected): 30 kept",
                             "Allow=x ignored (IPv4 addresses or prefixes expected): - kept",
                         }));
  EXPECT_TRUE(reload.startOnlyChanged);
  const LimitSettings& limits = reload.inForce.limits;
  EXPECT_EQ(limits.idleTimeoutSeconds, 60);
  EXPECT_EQ(limits.stallTimeoutSeconds, 30);
  EXPECT_EQ(limits.maxBytesPerSecond, 500000);
  EXPECT_EQ(reload.inForce.access.deny.size(), 2u);
  EXPECT_TRUE(reload.inForce.access.allow.empty());
  EXPECT_STREQ(reload.inForce.port, "7000") << "the listener stays where it is";

  // The same file again: nothing new to tell.
  const SettingsReload again = CompareSettings(reload.inForce, ReadSettings(after.path()));
  EXPECT_TRUE(again.changed.empty());
  EXPECT_TRUE(again.kept.empty());
  EXPECT_FALSE(again.startOnlyChanged);
}

}  // namespace
}  // namespace kavo
