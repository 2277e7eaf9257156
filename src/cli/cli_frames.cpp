// kavo-cli's one-line description of a received frame.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "protocol/protocol.h"

namespace kavo::cli {
namespace {

// Reads six bytes and prints them as colon-separated uppercase hex: 17 characters and the
// terminator fill the 18-byte buffer. The caller makes sure six bytes are there.
std::string StationAddress(const unsigned char* bytes) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return text;
}

// Chat text as it came, quoted; control bytes, quotes and backslashes escaped so that one
// frame stays on one line.
std::string QuotedText(const std::vector<unsigned char>& payload) {
  // Example: the bytes a, 0x0A, " become "a\x0A\"" with the surrounding quotes.
  std::string text = "\"";
  for (unsigned char c : payload) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      // Four characters ("\xNN") and the terminator.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "\"";
}

// At most `limit` bytes, as two hex digits each, then "..." when more were cut. Example: 40 bytes
// with a limit of 32 give 64 digits and "...".
std::string HexBytes(const std::vector<unsigned char>& payload, std::size_t limit) {
  std::string text;
  const std::size_t shown = std::min(payload.size(), limit);
  for (std::size_t i = 0; i < shown; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", payload[i]);
    text += hex;
  }
  if (payload.size() > limit) text += "...";
  return text;
}

}  // namespace

std::string DescribeFrame(const Frame& frame) {
  const unsigned char letter = static_cast<unsigned char>(frame.command);
  char head[128];
  // A printable, non-blank ASCII command is shown as itself; any other byte is shown as \xNN, so
  // the command cannot break the line.
  if (letter >= 0x21 && letter < 0x7F) {
    std::snprintf(head, sizeof head, "%c source=%u seq=%ld ack=%ld bytes=%zu", frame.command,
                  static_cast<unsigned>(frame.source), static_cast<long>(frame.sequence),
                  static_cast<long>(frame.acknowledgement), frame.payload.size());
  } else {
    std::snprintf(head, sizeof head, "\\x%02X source=%u seq=%ld ack=%ld bytes=%zu", letter,
                  static_cast<unsigned>(frame.source), static_cast<long>(frame.sequence),
                  static_cast<long>(frame.acknowledgement), frame.payload.size());
  }
  std::string line = head;
  // Shown only when the frame's length field differs from the bytes it actually carried.
  if (frame.payload.size() != static_cast<std::size_t>(frame.payloadLength)) {
    line += " length-field=" + std::to_string(frame.payloadLength);
  }
  switch (frame.command) {
    case 'c':
    case 'C':
      line += " text=" + QuotedText(frame.payload);
      break;
    case 't':
    case 'T':
      // 't' and 'T' show the first two six-byte addresses when at least 12 bytes came; shorter
      // payloads fall through to the hex dump.
      if (frame.payload.size() >= 12) {
        line += " to=" + StationAddress(frame.payload.data());
        line += " from=" + StationAddress(frame.payload.data() + 6);
        break;
      }
      [[fallthrough]];
    default:
      if (!frame.payload.empty()) line += " data=" + HexBytes(frame.payload, 32);
      break;
  }
  return line;
}

}  // namespace kavo::cli
