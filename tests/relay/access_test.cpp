// The access lists: which texts read as address ranges, and which addresses they turn away.
#include "relay/access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo {
namespace {

std::uint32_t Ip(const char* text) { return platform::ParseIPv4(text); }

TEST(AccessLists, RangesAreReadFromAddressesAndPrefixes) {
  struct Case {
    const char* text;
    bool ok;
    const char* read;  // as FormatAddressRanges writes it back; for a bad one, the bad item
  };
  const Case cases[] = {
      {"", true, "-"},
      {"203.0.113.7", true, "203.0.113.7"},
      {"203.0.113.7/32", true, "203.0.113.7"},
      {"198.51.100.77/24", true, "198.51.100.0/24"},
      {"0.0.0.0/0", true, "0.0.0.0/0"},
      {"10.1.2.3/8, 192.0.2.1  192.0.2.2,,\t198.51.100.0/25", true,
       "10.0.0.0/8,192.0.2.1,192.0.2.2,198.51.100.0/25"},
      {"192.0.2.1 ; the old server", true, "192.0.2.1"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"192.0.2.1/33", false, "192.0.2.1/33"},
      {"192.0.2.1/", false, "192.0.2.1/"},
      {"192.0.2.1/-1", false, "192.0.2.1/-1"},
      {"192.0.2.1/2a", false, "192.0.2.1/2a"},
      {"192.0.2.1, example.org", false, "example.org"},
      {"192.0.2", false, "192.0.2"},
      {"192.0.2.256", false, "192.0.2.256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<AddressRange> ranges;
    std::string bad;
    ASSERT_EQ(ParseAddressRanges(c.text, &ranges, &bad), c.ok);
    EXPECT_EQ(c.ok ? FormatAddressRanges(ranges) : bad, c.read);
    if (!c.ok) {
      EXPECT_TRUE(ranges.empty());
    }
  }
}

TEST(AccessLists, DenyWinsAndAnAllowListAdmitsOnlyItsOwn) {
  AccessList access;
  std::string bad;
  ASSERT_TRUE(ParseAddressRanges("198.51.100.0/24", &access.allow, &bad));
  ASSERT_TRUE(ParseAddressRanges("198.51.100.66 203.0.113.0/30", &access.deny, &bad));
  struct Case {
    const char* address;
    const char* refusal;
  };
  const Case cases[] = {
      {"198.51.100.1", nullptr}, {"198.51.100.255", nullptr}, {"198.51.100.66", "Deny"},
      {"198.51.101.1", "Allow"}, {"203.0.113.3", "Deny"},     {"203.0.113.4", "Allow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const char* refusal = AccessRefusal(access, Ip(c.address));
    EXPECT_EQ(refusal == nullptr ? std::string("-") : std::string(refusal),
              c.refusal == nullptr ? std::string("-") : std::string(c.refusal));
  }
  access.allow.clear();
  EXPECT_EQ(AccessRefusal(access, Ip("8.8.8.8")), nullptr) << "no Allow list: all not denied";
  ASSERT_TRUE(ParseAddressRanges("0.0.0.0/0", &access.deny, &bad));
  EXPECT_STREQ(AccessRefusal(access, Ip("127.0.0.1")), "Deny");
}

}  // namespace
}  // namespace kavo
