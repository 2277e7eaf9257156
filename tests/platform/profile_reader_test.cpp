/*
 * Tests for reading settings text. Parsing rules are checked on in-memory text through Find, file
 * loading through LoadProfileText on temporary files, and section key listing through ProfileKeys.
 * Find builds a ProfileText by hand in the Read state, the state LoadProfileText reports for a
 * file it read, so the lookup rules are tested apart from any file.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/platform.h"
#include "support/temp_file.h"

namespace platform {
namespace {

// The value found, or the fallback when there is none.
std::string Find(const std::string& text, const char* section, const char* key,
                 const char* fallback) {
  ProfileText loaded;
  loaded.state = ProfileText::State::Read;
  loaded.bytes.assign(text.begin(), text.end());
  std::string value;
  // An empty value that is found is still returned; the fallback is used only when FindProfileText
  // reports false.
  return FindProfileText(loaded, section, key, &value) ? value : fallback;
}

TEST(ProfileReader, FindsTheKeyOfTheSection) {
  struct Case {
    const char* what;
    std::string text;
    const char* key;
    const char* value;
  };
  // Every case is looked up in section "Setting" with fallback "443", so an expected "443" means
  // the key was not found.
  const Case cases[] = {
      {"plain", "[Setting]\nServer=10.0.0.1\nPort=8080\n", "Port", "8080"},
      {"no line end at the end", "[Setting]\nPort=77", "Port", "77"},
      {"CR LF line ends", "[Setting]\r\nPort=8080\r\nServer=1.2.3.4\r\n", "Port", "8080"},
      {"section absent", "[Other]\nPort=1\n", "Port", "443"},
      {"key absent", "[Setting]\nServer=x\n", "Port", "443"},
      {"key before the section", "Port=1\n[Setting]\nServer=x\n", "Port", "443"},
      {"key in a later section", "[Setting]\nServer=x\n[Other]\nPort=1\n", "Port", "443"},
      {"empty text", "", "Port", "443"},
      {"names without regard to case", "[sETTING]\nPORT=1\n", "Port", "1"},
      {"spaces around names and values", "  [ Setting ]  \n \t Port  =  8080 \t\n", "Port", "8080"},
      {"spaces inside a value stay", "[Setting]\nServer= a b \n", "Server", "a b"},
      {"comment lines", "[Setting]\n;Port=1\n  # Port=2\nPort=3\n", "Port", "3"},
      {"a commented section does not open", ";[Setting]\nPort=1\n", "Port", "443"},
      {"double quotes", "[Setting]\nPort=\"8080\"\n", "Port", "8080"},
      {"single quotes", "[Setting]\nServer=' 1.2.3.4 '\n", "Server", " 1.2.3.4 "},
      {"unmatched quote stays", "[Setting]\nServer=\"abc\n", "Server", "\"abc"},
      {"first duplicate wins", "[Setting]\nPort=1\nPort=2\n", "Port", "1"},
      {"empty value is a value", "[Setting]\nPort=\nPort=2\n", "Port", ""},
      {"line without '='", "[Setting]\nPort\nPort=5\n", "Port", "5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(c.text, "Setting", c.key, "443"), c.value) << c.what;
}

TEST(ProfileReader, ValuesAreWholeHoweverLongAndEndAtAZeroByte) {
  const std::string list(70000, '7');
  EXPECT_EQ(Find("[Access]\nDeny=" + list + "\n", "Access", "Deny", ""), list);
  // The 18 bytes stop just after the zero byte, so the '3' and the line end are not part of the
  // text. A plain literal would end at the zero byte, which is why the length is given.
  EXPECT_EQ(Find(std::string("[Setting]\nPort=12\0003\n", 18), "Setting", "Port", "443"), "12");
}

// Deterministic noise: every byte value, line ends and zero bytes included.
std::string Noise(std::size_t length) {
  std::string bytes(length, '\0');
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::uint32_t state = 12345;
  for (char& byte : bytes) {
    state = state * 1103515245u + 12345u;
    // Only the top eight bits of the state are kept for each byte.
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

TEST(ProfileReader, ReadsFiles) {
  const std::string longServer(300, '7');
  const char crafted[] = "\x00\xff\x01[Setting\x00]\nPo\x00rt=5\n\xfe\xfd";
  struct Case {
    const char* what;
    std::string contents;
    const char* key;
    std::string value;
  };
  const Case cases[] = {
      {"settings file", "[Setting]\nServer=127.0.0.1\nPort=8080\n", "Server", "127.0.0.1"},
      {"the Port key only", "[Setting]\nPort=8080\n", "Server", "default"},
      {"empty file", "", "Port", "default"},
      {"binary file", std::string(crafted, sizeof crafted - 1), "Port", "default"},
      {"noise", Noise(4096), "Port", "default"},
      {"300-character value", "[Setting]\nServer=" + longServer + "\n", "Server", longServer},
      {"byte order mark", "\xEF\xBB\xBF[Setting]\r\nPort=6004\r\n", "Port", "6004"},
      {"a mark further on is text", "\n\xEF\xBB\xBF[Setting]\nPort=6004\n", "Port", "default"},
  };
  for (const Case& c : cases) {
    kavo_test::TempFile file(c.contents);
    const ProfileText text = LoadProfileText(file.path());
    EXPECT_EQ(text.state, ProfileText::State::Read) << c.what;
    // The flag must be set exactly when the contents begin with EF BB BF; rfind at position 0
    // tests for a prefix.
    EXPECT_EQ(text.byteOrderMark, c.contents.rfind("\xEF\xBB\xBF", 0) == 0) << c.what;
    std::string value;
    EXPECT_EQ(FindProfileText(text, "Setting", c.key, &value) ? value : "default", c.value)
        << c.what;
  }
}

// A file that is not there is the defaults; one that is there but cannot be read says why.
TEST(ProfileReader, MissingAndUnreadableFilesAreToldApart) {
  // A null path counts as a missing file, not an unreadable one.
  EXPECT_EQ(LoadProfileText(nullptr).state, ProfileText::State::Missing);
  EXPECT_EQ(LoadProfileText(kavo_test::UnusedTempPath().c_str()).state,
            ProfileText::State::Missing);
  const std::string folder = kavo_test::UnusedTempPath();
  ASSERT_TRUE(kavo_test::MakeFolder(folder));
  // The folder is removed right after loading, so it is gone whatever the checks then find.
  const ProfileText text = LoadProfileText(folder.c_str());
  kavo_test::RemoveFolder(folder);
  EXPECT_EQ(text.state, ProfileText::State::Unreadable);
  EXPECT_FALSE(text.error.empty());
  EXPECT_TRUE(text.bytes.empty());
  // A link whose file is gone: someone meant a file to be there.
  const std::string link = kavo_test::UnusedTempPath();
  std::error_code ec;
  // The target is a fresh unused path, so the link dangles from the start.
  std::filesystem::create_symlink(kavo_test::UnusedTempPath(), link, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  const ProfileText dangling = LoadProfileText(link.c_str());
  std::filesystem::remove(link, ec);
  EXPECT_EQ(dangling.state, ProfileText::State::Unreadable);
  EXPECT_NE(dangling.error.find("which is not there"), std::string::npos) << dangling.error;
}

TEST(ProfileReader, KeysOfASectionAsWritten) {
  ProfileText text;
  text.state = ProfileText::State::Read;
  const std::string file =
      "Top=1\n[limits]\n IdelTimeout = 3\n; Note=1\nno equals sign\n[Access]\nDeny=1\n"
      "[Limits]\nStallTimeout=2\n";
  text.bytes.assign(file.begin(), file.end());
  // Both "[limits]" and "[Limits]" contribute because section names ignore case. Keys come in file
  // order, trimmed and spelled as written. Top, which comes before any section, is left out, as
  // are the comment line and the line without '='.
  EXPECT_EQ(ProfileKeys(text, "Limits"), (std::vector<std::string>{"IdelTimeout", "StallTimeout"}));
  EXPECT_TRUE(ProfileKeys(text, "Status").empty());
}

}  // namespace
}  // namespace platform
