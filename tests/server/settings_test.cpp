/*
 * Tests how the server reads its settings: the parsers for limit values, ports and the settings
 * path, the reader that fills a Settings value from a file or from in-memory text, and the
 * comparison that applies a re-read to the settings in force. Files come either from temporary
 * files or from Text, which hands ReadSettingsText the bytes of a successful read, so many cases
 * need no disk. Most tests are tables whose rows pair an input with the value, note or refusal the
 * code must give, and each failure message quotes the input.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "relay/access.h"
#include "server/server.h"
#include "support/temp_file.h"

namespace kavo {
namespace {

// Builds a look in the Read state holding the given bytes, so ReadSettingsText sees the text as if
// a file had been read successfully.
platform::ProfileText Text(const std::string& contents) {
  platform::ProfileText text;
  text.state = platform::ProfileText::State::Read;
  text.bytes.assign(contents.begin(), contents.end());
  return text;
}

// Calls SettingsPathFor with a buffer of kSettingsPathSize and reports success through ok; on
// failure it returns an empty string, so callers check ok rather than the text.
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
  // A refused text yields -1. A ';' or '#' after the digits ends the value, as "8#x" giving 8
  // shows; an empty value or a bare comment gives 0; signs, units, inner spaces, fractions and
  // overflowing digits are refused; under kMaxTimeoutSeconds 1000000 passes and 1000001 does not.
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
  // The bound is the caller's: under kMaxLimitValue a nine-digit value passes that
  // kMaxTimeoutSeconds would refuse.
  EXPECT_EQ(ParseLimitValue("999999999", kMaxLimitValue), 999999999);
}

TEST(SettingsPathFor, ReplacesTheLastThreeCharactersWhateverTheyAre) {
  struct Case {
    const char* executable;
    const char* settings;
  };
  // No extension is looked for: "relay" loses "lay" and becomes "reini", and a three-character
  // name becomes just "ini".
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
  // The result keeps the first 508 characters and ends in ini, so it is as long as the input; one
  // more input character makes the call fail.
  EXPECT_EQ(SettingsPath(longest, &ok), longest.substr(0, 508) + "ini");
  EXPECT_TRUE(ok);
  SettingsPath(longest + "x", &ok);
  EXPECT_FALSE(ok) << "512 characters";
  // Names shorter than three characters, the empty one included, have nothing to replace and fail.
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
  // Leading whitespace and one optional sign are skipped, then digits are read up to the first
  // other character; no digits gives 0, and no range is checked, so 70000 and 123456789 come back
  // as written.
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
  // The listener keeps only the low 16 bits: 70000 - 65536 = 4464, and -1 becomes 65535.
  EXPECT_EQ(static_cast<std::uint16_t>(ConvertPortText("70000")), 4464);
  EXPECT_EQ(static_cast<std::uint16_t>(ConvertPortText("-1")), 65535);
  EXPECT_EQ(static_cast<std::uint16_t>(ConvertPortText("443")), 443);
}

TEST(ReadSetting, PortValueIsCutToNineCharacters) {
  // The port field holds nine characters, so the tenth digit of 1234567890 is gone before
  // conversion.
  kavo_test::TempFile file("[Setting]\nPort=1234567890\n");
  const Settings read = ReadSettings(file.path());
  EXPECT_STREQ(read.port, "123456789");
  EXPECT_EQ(ConvertPortText(read.port), 123456789);
}

TEST(ReadSetting, ReadsTheFileBesideTheExecutable) {
  char path[kSettingsPathSize];
  // A null result means the executable's own path could not be found, so there is nowhere to write
  // beside it.
  if (SettingsFilePath(path, kSettingsPathSize) == nullptr) {
    GTEST_SKIP() << "the executable's own path is not available here";
  }
  std::error_code error;
  // A settings file already next to the test binary is never overwritten or removed.
  if (std::filesystem::exists(path, error)) GTEST_SKIP() << path << " exists; left alone";

  ASSERT_TRUE(kavo_test::WriteWholeFile(path, "[Setting]\nPort=8080\n"));
  const Settings read = ReadSettings(SettingsFilePath(path, kSettingsPathSize));
  std::remove(path);
  // No Server key was written, so server keeps its empty default.
  EXPECT_STREQ(read.server, "");
  EXPECT_STREQ(read.port, "8080");

  // Nothing is cached: the file is gone.
  EXPECT_STREQ(ReadSettings(SettingsFilePath(path, kSettingsPathSize)).port, "443");
}

// The one reader: each section's keys reach the part of the value that uses them, and a
// section that is absent leaves its defaults.
TEST(ReadSettings, EverySectionFromOneFile) {
  // Two values are bad on purpose, StallTimeout=x and the Deny item 192.0.2.x; every other key in
  // each section is valid.
  kavo_test::TempFile file(
      "[Setting]\nServer=127.0.0.1\nPort=7000\n"
      "[Limits]\nIdleTimeout=120\nStallTimeout=x   ; seconds\nMaxSessionsPerAddress=4\n"
      "[Access]\nDeny=192.0.2.1, 192.0.2.x\n"
      "[Status]\nServer=0.0.0.0\nPort=8080\nShowAddresses=1\n");
  const Settings read = ReadSettings(file.path());
  EXPECT_STREQ(read.server, "127.0.0.1");
  EXPECT_STREQ(read.port, "7000");
  EXPECT_EQ(read.limits.idleTimeoutSeconds, 120);
  // The unusable StallTimeout leaves that limit at 0, while the other two limits still count, so
  // AnyLimitSet holds.
  EXPECT_EQ(read.limits.stallTimeoutSeconds, 0);
  EXPECT_EQ(read.limits.maxSessionsPerAddress, 4);
  EXPECT_TRUE(AnyLimitSet(read));
  // Only the bad Deny item is dropped; the good one stays in the list.
  EXPECT_EQ(FormatAddressRanges(read.access.deny), "192.0.2.1");
  EXPECT_FALSE(read.access.allowGiven);
  EXPECT_TRUE(read.status.enabled);
  EXPECT_EQ(read.status.server, "0.0.0.0");
  EXPECT_EQ(read.status.port, 8080);
  EXPECT_TRUE(read.status.showAddresses);
  // Each value that is not taken as written is named, quoted without its comment.
  std::vector<std::string> notes;
  // Each note is prefixed by its section; the quoted value loses its trailing comment, so "x   ;
  // seconds" appears as x.
  for (const SettingsNote& note : read.notes) notes.push_back(note.section + ": " + note.text);
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "Limits: StallTimeout=x ignored (a whole number from 0 to 1000000 "
                       "expected): off",
                       "Access: Deny item 192.0.2.x ignored (an IPv4 address or prefix expected)",
                   }));

  EXPECT_TRUE(read.fileRead);
  // A null path reads no file and yields every default: empty server, port 443, no limits and no
  // status listener.
  const Settings none = ReadSettings(nullptr);
  EXPECT_FALSE(none.fileRead);
  EXPECT_STREQ(none.server, "");
  EXPECT_STREQ(none.port, "443");
  EXPECT_FALSE(AnyLimitSet(none));
  EXPECT_FALSE(none.status.enabled);
}

// What a server takes from a file, and what kavo-cli check says of it: the port the server
// listens on stays exactly as it always read it; a text it reads otherwise than written is
// named, and a file that is there but cannot be read is told apart from one that is not there.
TEST(ReadSettings, FilesAsOperatorsWriteThem) {
  struct Case {
    const char* what;
    std::string contents;  // nullptr-like: see `file`
    platform::ProfileText::State file;
    std::uint16_t port;  // what the listener binds
    const char* note;    // the [Setting] note, "" for none
  };
  // The UTF-8 byte order mark, which the reader must get past before the first section header.
  const std::string bom = "\xEF\xBB\xBF";
  const Case cases[] = {
      {"byte order mark", bom + "[Setting]\nPort=6004\n", platform::ProfileText::State::Read, 6004,
       ""},
      {"CRLF line ends", "[Setting]\r\nServer=127.0.0.1\r\nPort=6004\r\n",
       platform::ProfileText::State::Read, 6004, ""},
      {"letter O", "[Setting]\nPort=6OOO\n", platform::ProfileText::State::Read, 6,
       "Port=6OOO is read as port 6"},
      {"no digits", "[Setting]\nPort=abc\n", platform::ProfileText::State::Read, 0,
       "Port=abc is read as port 0: the system picks one, which is printed nowhere"},
      {"beyond 16 bits", "[Setting]\nPort=70000\n", platform::ProfileText::State::Read, 4464,
       "Port=70000 is read as port 4464"},
      {"a comment", "[Setting]\nPort=443 ; comment\n", platform::ProfileText::State::Read, 443, ""},
      {"empty", "", platform::ProfileText::State::Read, 443, ""},
  };
  for (const Case& c : cases) {
    kavo_test::TempFile file(c.contents);
    const Settings read = ReadSettings(file.path());
    EXPECT_EQ(read.file, c.file) << c.what;
    // Compared after the 16-bit cut, so 6OOO stops at the letter and gives 6, and abc gives 0.
    EXPECT_EQ(static_cast<std::uint16_t>(ConvertPortText(read.port)), c.port) << c.what;
    std::string note;
    for (const SettingsNote& n : read.notes) {
      // Only the last Setting note survives; each row expects at most one.
      if (n.section == "Setting") note = n.text;
    }
    EXPECT_EQ(note, c.note) << c.what;
    // rfind from position 0 tests whether the contents start with the mark, and the flag must
    // match that exactly.
    EXPECT_EQ(read.byteOrderMark, c.contents.rfind(bom, 0) == 0) << c.what;
    // None of these texts is serious enough to stop a start.
    EXPECT_EQ(StartStopper(read), nullptr) << c.what;
  }
  // A path that names nothing is Missing and keeps the default port.
  const Settings missing = ReadSettings(kavo_test::UnusedTempPath().c_str());
  EXPECT_EQ(missing.file, platform::ProfileText::State::Missing);
  EXPECT_STREQ(missing.port, "443");
  const std::string folder = kavo_test::UnusedTempPath();
  ASSERT_TRUE(kavo_test::MakeFolder(folder));
  // A folder exists but cannot be read as a file, so it must come back as Unreadable with error
  // text, not as Missing.
  const Settings unreadable = ReadSettings(folder.c_str());
  kavo_test::RemoveFolder(folder);
  EXPECT_EQ(unreadable.file, platform::ProfileText::State::Unreadable);
  EXPECT_FALSE(unreadable.fileError.empty());
}

// Lists never fail open: a bad item costs only itself, an Allow of bad items admits nobody, a
// list too long to take whole stops a start, and a list of thousands is taken whole.
// A drain's time is read as a limit is; a value that cannot be used leaves the drain off and
// says so, so that nobody believes a stop lets the games finish when it does not.
TEST(ReadSettings, DrainTimeout) {
  struct Case {
    const char* text;
    std::int32_t seconds;
    bool noted;
  };
  // The drain time is bounded by 86400: section and key names match in any case, spaces around '='
  // and a trailing comment are allowed, and each refused value leaves 0 with exactly one note.
  const Case cases[] = {
      {"", 0, false},
      {"[Drain]\nTimeout=600\n", 600, false},
      {"[drain]\ntimeout = 90 ; a game\n", 90, false},
      {"[Drain]\nTimeout=0\n", 0, false},
      {"[Drain]\nTimeout=86400\n", 86400, false},
      {"[Drain]\nTimeout=86401\n", 0, true},
      {"[Drain]\nTimeout=10min\n", 0, true},
      {"[Drain]\nTimeout=-5\n", 0, true},
  };
  for (const Case& c : cases) {
    // ReadSettingsText takes the text directly, so no file is made per row.
    const Settings read = ReadSettingsText(Text(c.text));
    EXPECT_EQ(read.drainTimeoutSeconds, c.seconds) << c.text;
    int notes = 0;
    for (const SettingsNote& note : read.notes) {
      if (note.section != "Drain") continue;
      ++notes;
      EXPECT_EQ(note.kind, NoteKind::ReadOtherwise);
      // Since the drain stays off, the note must warn that a stop ends the room at once.
      EXPECT_NE(note.text.find("a stop ends the room at once"), std::string::npos) << note.text;
    }
    EXPECT_EQ(notes, c.noted ? 1 : 0) << c.text;
  }
}

TEST(ReadSettings, AccessListsNeverFailOpen) {
  const Settings oneBad = ReadSettingsText(Text("[Access]\nAllow=10.0.0.0/8, 192.168.1.0/33\n"));
  EXPECT_EQ(FormatAllowList(oneBad.access), "10.0.0.0/8");
  EXPECT_STREQ(AccessRefusal(oneBad.access, platform::ParseIPv4("127.0.0.1")), "Allow");
  // With every Allow item bad the list still counts as given but is empty, shown as none, and
  // admits no address.
  const Settings allBad = ReadSettingsText(Text("[Access]\nAllow=192.168.1.0/33\n"));
  EXPECT_EQ(FormatAllowList(allBad.access), "none");
  EXPECT_STREQ(AccessRefusal(allBad.access, platform::ParseIPv4("192.168.1.1")), "Allow");

  std::string thousands;
  for (int i = 0; i < 2000; ++i) {
    thousands += "203.0." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ", ";
  }
  ASSERT_LE(thousands.size(), kLongestAccessValue);
  const Settings whole = ReadSettingsText(Text("[Access]\nDeny=" + thousands + "\n"));
  EXPECT_EQ(whole.access.deny.size(), 2000u);
  EXPECT_EQ(StartStopper(whole), nullptr);
  // Padding with kLongestAccessValue spaces puts the value past the limit whatever the list's own
  // length, and StartStopper then gives a reason not to start.
  const std::string tooLong = thousands + std::string(kLongestAccessValue, ' ') + "192.0.2.1";
  const Settings cut = ReadSettingsText(Text("[Access]\nDeny=" + tooLong + "\n"));
  ASSERT_NE(StartStopper(cut), nullptr);
  EXPECT_EQ(StartStopper(cut)->text,
            "Deny value is longer than 65535 characters: it cannot be taken whole");
}

// A re-read takes in what the operator changed in [Limits] and [Access], keeps the value in
// force where the new text cannot be used, tells each change once, and leaves [Setting] and
// the rest of [Status] to the next start.
TEST(CompareSettings, TakesChangesInKeepsTheOldValueForABadOneAndTellsEachOnce) {
  // Against this in-force file, after changes the port, sets IdleTimeout below its floor, spoils
  // StallTimeout, adds a byte limit, mixes good and bad Deny items, gives an Allow of only bad
  // items and adds a Status key.
  kavo_test::TempFile before(
      "[Setting]\nPort=7000\n[Limits]\nIdleTimeout=120\nStallTimeout=30\n"
      "[Access]\nDeny=192.0.2.1\n");
  kavo_test::TempFile after(
      "[Setting]\nPort=7001\n[Limits]\nIdleTimeout=3 ; shorter\n"
      "StallTimeout=soon            ; seconds that a client takes none of its queue\n"
      "MaxBytesPerSecond=500000\n[Access]\nDeny=192.0.2.1, 198.51.100.0/24 198.51.100.x\n"
      "Allow=x\n[Status]\nShowAddresses=1\n");
  const Settings inForce = ReadSettings(before.path());
  const SettingsReload reload = CompareSettings(inForce, ReadSettings(after.path()));
  // Each change reads key, old value, new value; '-' marks an Allow that was not given, and none
  // one given with no usable item.
  EXPECT_EQ(reload.changed, (std::vector<std::string>{
                                "IdleTimeout 120 -> 4",
                                "MaxBytesPerSecond 0 -> 500000",
                                "Deny 192.0.2.1 -> 192.0.2.1,198.51.100.0/24",
                                "Allow - -> none",
                                "ShowAddresses 0 -> 1",
                            }));
  // IdleTimeout=3 is raised to 4 rather than refused, and the bad StallTimeout keeps the 30 in
  // force instead of falling to 0 as on a first read.
  EXPECT_EQ(reload.notes,
            (std::vector<std::string>{
                "IdleTimeout=3 raised to 4 (a quiet client is first pinged after 3 seconds, and "
                "answers then)",
                "StallTimeout=soon ignored (a whole number from 0 to 1000000 expected): 30 kept",
                "Deny item 198.51.100.x ignored (an IPv4 address or prefix expected)",
                "Allow item x ignored (an IPv4 address or prefix expected)",
                "Allow has no usable item: nobody may connect",
            }));
  // The Port change is seen but not applied.
  EXPECT_TRUE(reload.startOnlyChanged);
  const LimitSettings& limits = reload.inForce.limits;
  EXPECT_EQ(limits.idleTimeoutSeconds, 4);
  EXPECT_EQ(limits.stallTimeoutSeconds, 30);
  EXPECT_EQ(limits.maxBytesPerSecond, 500000);
  EXPECT_EQ(reload.inForce.access.deny.size(), 2u);
  EXPECT_TRUE(reload.inForce.access.allowGiven);
  EXPECT_TRUE(reload.inForce.status.showAddresses);
  EXPECT_STREQ(reload.inForce.port, "7000") << "the listener stays where it is";

  // The same file again: nothing new to tell.
  const SettingsReload again = CompareSettings(reload.inForce, ReadSettings(after.path()));
  // Against the first reload's result nothing differs, and values already noted as bad are not
  // noted again.
  EXPECT_TRUE(again.changed.empty());
  EXPECT_TRUE(again.notes.empty());
  EXPECT_FALSE(again.startOnlyChanged);

  // A list that cannot be taken whole leaves the one in force.
  const std::string tooLong(kLongestAccessValue + 1, '1');
  // kLongestAccessValue + 1 characters is one past what can be taken whole, so the Deny list in
  // force stays and the first note names it as kept.
  const SettingsReload kept =
      CompareSettings(reload.inForce, ReadSettingsText(Text("[Access]\nDeny=" + tooLong + "\n")));
  EXPECT_EQ(FormatAddressRanges(kept.inForce.access.deny), "192.0.2.1,198.51.100.0/24");
  ASSERT_FALSE(kept.notes.empty());
  EXPECT_EQ(kept.notes.front(),
            "Deny value is longer than 65535 characters: it cannot be taken whole: "
            "192.0.2.1,198.51.100.0/24 kept");
}

}  // namespace
}  // namespace kavo
