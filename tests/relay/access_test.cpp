// The access lists: which texts read as address ranges, and which addresses they turn away.
#include "relay/access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavo {
namespace {

std::uint32_t Ip(const char* text) { return platform::ParseIPv4(text); }

// Each item stands on its own: a bad one is named and left out, the others are taken.
TEST(AccessLists, RangesAreReadItemByItem) {
  struct Case {
    const char* text;
    const char* read;  // as FormatAddressRanges writes it back
    const char* bad;   // the items left out, joined by spaces
    int items;
  };
  const Case cases[] = {
      {"", "-", "", 0},
      {"; only a comment", "-", "", 0},
      {"203.0.113.7", "203.0.113.7", "", 1},
      {"203.0.113.7/32", "203.0.113.7", "", 1},
      {"198.51.100.77/24", "198.51.100.0/24", "", 1},
      {"0.0.0.0/0", "0.0.0.0/0", "", 1},
      {"10.1.2.3/8, 192.0.2.1  192.0.2.2,,\t198.51.100.0/25",
       "10.0.0.0/8,192.0.2.1,192.0.2.2,198.51.100.0/25", "", 4},
      {"192.0.2.1 ; the old server", "192.0.2.1", "", 1},
      {"255.255.255.255", "255.255.255.255", "", 1},
      {"10.0.0.0/8, 192.168.1.0/33", "10.0.0.0/8", "192.168.1.0/33", 2},
      {"192.0.2.1/ 192.0.2.1/-1 192.0.2.1/2a", "-", "192.0.2.1/ 192.0.2.1/-1 192.0.2.1/2a", 3},
      {"192.0.2.1, example.org, 192.0.2.9", "192.0.2.1,192.0.2.9", "example.org", 3},
      {"192.0.2 192.0.2.256 203.0.113.", "-", "192.0.2 192.0.2.256 203.0.113.", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> bad;
    int items = -1;
    const std::vector<AddressRange> ranges = ParseAddressRanges(c.text, &bad, &items);
    EXPECT_EQ(FormatAddressRanges(ranges), c.read);
    std::string joined;
    for (const std::string& item : bad) joined += (joined.empty() ? "" : " ") + item;
    EXPECT_EQ(joined, c.bad);
    EXPECT_EQ(items, c.items);
  }
}

TEST(AccessLists, DenyWinsAndAnAllowListAdmitsOnlyItsOwn) {
  AccessList access;
  access.allow = ParseAddressRanges("198.51.100.0/24", nullptr);
  access.allowGiven = true;
  access.deny = ParseAddressRanges("198.51.100.66 203.0.113.0/30", nullptr);
  struct Case {
    const char* address;
    const char* refusal;
  };
  const Case cases[] = {
      {"198.51.100.1", nullptr}, {"198.51.100.255", nullptr}, {"198.51.100.66", "Deny"},
      {"198.51.101.1", "Allow"}, {"203.0.113.3", "Deny"},     {"203.0.113.4", "Allow"},
  };
  auto refusalOf = [&](const char* address) {
    const char* refusal = AccessRefusal(access, Ip(address));
    return refusal == nullptr ? std::string("-") : std::string(refusal);
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusalOf(c.address), c.refusal == nullptr ? "-" : c.refusal) << c.address;
  }
  // An Allow list of which nothing could be used admits nobody; no Allow list, everyone.
  access.allow.clear();
  EXPECT_EQ(refusalOf("198.51.100.1"), "Allow");
  EXPECT_EQ(FormatAllowList(access), "none");
  access.allowGiven = false;
  EXPECT_EQ(refusalOf("8.8.8.8"), "-") << "no Allow list: all not denied";
  EXPECT_EQ(FormatAllowList(access), "-");
  access.deny = ParseAddressRanges("0.0.0.0/0", nullptr);
  EXPECT_EQ(refusalOf("127.0.0.1"), "Deny");
}

}  // namespace
}  // namespace kavo
