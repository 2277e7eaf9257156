// The access lists: address ranges parsed, matched, and applied at accept.
#include "relay/access.h"

#include <cstdio>
#include <cstring>

#include "diag/diag.h"
#include "relay/limits.h"
#include "session/session.h"

namespace kavo {

AccessList AccessRules;

namespace {

constexpr std::uint64_t kAccessKey = std::uint64_t{1} << 32;

std::uint32_t MaskOf(int prefix) { return prefix == 0 ? 0u : ~std::uint32_t{0} << (32 - prefix); }

// Host byte order from an address in network byte order.
std::uint32_t HostOrder(std::uint32_t wire) {
  unsigned char bytes[4];
  std::memcpy(bytes, &wire, sizeof bytes);
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
         (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

bool ParseRange(const std::string& item, AddressRange* range) {
  const std::size_t slash = item.find('/');
  const std::string address = item.substr(0, slash);
  const std::uint32_t wire = platform::ParseIPv4(address.c_str());
  // The parser's "no address" is 255.255.255.255 itself, which is written out in full.
  if (wire == platform::kAddressNone && address != "255.255.255.255") return false;
  int prefix = 32;
  if (slash != std::string::npos) {
    const std::string digits = item.substr(slash + 1);
    if (digits.empty() || digits.size() > 2) return false;
    prefix = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > 32) return false;
  }
  range->prefix = prefix;
  range->network = HostOrder(wire) & MaskOf(prefix);
  return true;
}

}  // namespace

std::vector<AddressRange> ParseAddressRanges(const std::string& text, std::vector<std::string>* bad,
                                             int* items) {
  std::vector<AddressRange> ranges;
  int seen = 0;
  std::string item;
  for (std::size_t i = 0;; ++i) {
    const char c = i < text.size() ? text[i] : '\0';
    const bool end = c == '\0' || c == ';' || c == '#';
    if (end || c == ',' || c == ' ' || c == '\t') {
      if (!item.empty()) {
        ++seen;
        AddressRange range;
        if (ParseRange(item, &range)) {
          ranges.push_back(range);
        } else if (bad != nullptr) {
          bad->push_back(item);
        }
        item.clear();
      }
      if (end) break;
      continue;
    }
    item += c;
  }
  if (items != nullptr) *items = seen;
  return ranges;
}

std::string FormatAddressRanges(const std::vector<AddressRange>& ranges) {
  if (ranges.empty()) return "-";
  std::string text;
  for (const AddressRange& range : ranges) {
    if (!text.empty()) text += ',';
    char quad[16];
    const std::uint32_t n = range.network;
    std::snprintf(quad, sizeof quad, "%u.%u.%u.%u", n >> 24, (n >> 16) & 0xFF, (n >> 8) & 0xFF,
                  n & 0xFF);
    text += quad;
    if (range.prefix != 32) text += '/' + std::to_string(range.prefix);
  }
  return text;
}

std::string FormatAllowList(const AccessList& access) {
  if (access.allowGiven && access.allow.empty()) return "none";
  return FormatAddressRanges(access.allow);
}

bool InRanges(const std::vector<AddressRange>& ranges, std::uint32_t address) {
  const std::uint32_t host = HostOrder(address);
  for (const AddressRange& range : ranges) {
    if ((host & MaskOf(range.prefix)) == range.network) return true;
  }
  return false;
}

const char* AccessRefusal(const AccessList& access, std::uint32_t address) {
  if (InRanges(access.deny, address)) return "Deny";
  if (access.allowGiven && !InRanges(access.allow, address)) return "Allow";
  return nullptr;
}

void CloseDeniedSessions() {
  for (Session& session : SessionTable) {
    if (!IsOpen(session)) continue;
    // The accept loop wrote the address before the session opened, on this thread.
    const char* refusal = AccessRefusal(AccessRules, session.peerAddress.address);
    if (refusal == nullptr) continue;
    LimitCounts.accessClosed.fetch_add(1);
    // Cut off at once: the frames it has sent and that wait to be read are not relayed. The
    // one its worker may be relaying right now is the last. Not under the receive lock: a
    // worker relaying a flood takes that lock frame after frame, and a busy machine left this
    // thread waiting for it for seconds while the flood went on; the reader looks at the flag
    // before every frame.
    session.readingStopped.store(true);
    PrintOut("%d:接続拒否により切断しました(%s)\n", session.id, refusal);
    NoteCloseCause(session, CloseCause::Denied);
    CloseSession(session);
  }
}

bool AdmitConnection(const platform::PeerAddress& peer) {
  const char* refusal = AccessRefusal(AccessRules, peer.address);
  if (refusal == nullptr) return AdmitByAddressLimit(peer);
  LimitCounts.accessRefused.fetch_add(1);
  int count = 0;
  // Counted apart from the same address's refusals by the cap.
  if (TakeWideKeyTurn(peer.address | kAccessKey, platform::TickCount(), &count)) {
    char text[16];
    platform::FormatIPv4(peer.address, text);
    PrintOut("%s:接続拒否しました(%s) %d件\n", text, refusal, count);
    JournalRefusal(text, refusal, count);
  }
  return false;
}

}  // namespace kavo
