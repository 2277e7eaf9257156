// Who may connect: the [Access] lists of IPv4 addresses and prefixes an operator denies or
// allows. Consulted by the accept loop only, which also takes a re-read list in, so the lists
// need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace kavo {

// One address or prefix: the addresses whose first `prefix` bits equal those of `network`.
struct AddressRange {
  std::uint32_t network = 0;  // host byte order, the bits past the prefix cleared
  int prefix = 32;            // 0..32
  bool operator==(const AddressRange& other) const {
    return network == other.network && prefix == other.prefix;
  }
};

struct AccessList {
  std::vector<AddressRange> deny;
  std::vector<AddressRange> allow;
  // An Allow list was written: then only its ranges may connect, and with none of its items
  // usable, nobody may. Without one, everyone not denied may.
  bool allowGiven = false;
  bool operator==(const AccessList& other) const {
    return deny == other.deny && allow == other.allow && allowGiven == other.allowGiven;
  }
};

// The longest list value read, in characters: room for a few thousand entries.
constexpr std::size_t kLongestAccessValue = 65535;

// Reads a list such as "203.0.113.7, 198.51.100.0/24 10.0.0.0/8": dotted quads, each with an
// optional "/0".."/32", separated by commas or blanks; a ';' or '#' starts a comment. Each item
// stands on its own: one that is no such address is left out and named in *bad, the others are
// taken all the same. *items counts them all, good and bad.
std::vector<AddressRange> ParseAddressRanges(const std::string& text, std::vector<std::string>* bad,
                                             int* items = nullptr);
// The list as text, the way ParseAddressRanges reads it ("-" when empty).
std::string FormatAddressRanges(const std::vector<AddressRange>& ranges);
// The Allow list as text: "-" when none was written, "none" when it admits nobody.
std::string FormatAllowList(const AccessList& access);
// Whether `address` (network byte order) lies in one of the ranges.
bool InRanges(const std::vector<AddressRange>& ranges, std::uint32_t address);

// Why a connection from `address` is not welcome: "Deny" when it is denied, "Allow" when an
// Allow list is set and does not hold it; nullptr when it may connect.
const char* AccessRefusal(const AccessList& access, std::uint32_t address);

// The lists in force; the accept loop's own.
extern AccessList AccessRules;

// Closes every session whose address the lists in force turn away, with a line for each: how
// an operator kicks and bans a player without a restart. Accept loop only.
void CloseDeniedSessions();

// Whether a connection just accepted from `peer` may have a session: the access lists first,
// then the per-address cap. A refusal is counted and printed, at most one line per address a
// second, with the number of refusals since that address's line before. Accept loop only.
bool AdmitConnection(const platform::PeerAddress& peer);

}  // namespace kavo
