#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "protocol/frame_format.h"

namespace kavo::cli {
namespace {

// The server passes over 65535 bytes with no marker; a client that sees more is not talking
// to a relay server.
constexpr std::size_t kMaxUnframedBytes = 65535;

std::string StationAddress(const unsigned char* bytes) {
  char text[18];
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                bytes[3], bytes[4], bytes[5]);
  return text;
}

// Chat text as it came, quoted; control bytes, quotes and backslashes escaped so that one
// frame stays on one line.
std::string QuotedText(const std::vector<unsigned char>& payload) {
  std::string text = "\"";
  for (unsigned char c : payload) {
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      text += escaped;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text + "\"";
}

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

std::vector<unsigned char> EncodeFrame(char command, std::uint8_t source, std::int32_t sequence,
                                       std::int32_t acknowledgement,
                                       const std::vector<unsigned char>& payload) {
  FrameHeader header{};
  header.command = command;
  header.source = source;
  header.payloadLength = static_cast<std::int16_t>(payload.size());
  header.sequence = sequence;
  header.acknowledgement = acknowledgement;
  std::vector<unsigned char> bytes(sizeof header + payload.size() + kFrameMarkerBytes);
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!payload.empty()) std::memcpy(bytes.data() + sizeof header, payload.data(), payload.size());
  std::memcpy(bytes.data() + sizeof header + payload.size(), kFrameMarker, kFrameMarkerBytes);
  return bytes;
}

void FrameSplitter::Append(const unsigned char* bytes, std::size_t count) {
  bytes_.insert(bytes_.end(), bytes, bytes + count);
}

std::optional<Frame> FrameSplitter::Next() {
  if (bytes_.size() < static_cast<std::size_t>(kMinFrameBytes)) return std::nullopt;
  const auto marker = std::search(bytes_.begin() + kFrameHeaderBytes, bytes_.end(), kFrameMarker,
                                  kFrameMarker + kFrameMarkerBytes);
  if (marker == bytes_.end()) return std::nullopt;
  FrameHeader header;
  std::memcpy(&header, bytes_.data(), sizeof header);
  Frame frame;
  frame.command = header.command;
  frame.source = header.source;
  frame.payloadLength = header.payloadLength;
  frame.sequence = header.sequence;
  frame.acknowledgement = header.acknowledgement;
  frame.payload.assign(bytes_.begin() + kFrameHeaderBytes, marker);
  bytes_.erase(bytes_.begin(), marker + kFrameMarkerBytes);
  return frame;
}

bool FrameSplitter::Overflowing() const { return bytes_.size() > kMaxUnframedBytes; }

std::string DescribeFrame(const Frame& frame) {
  const unsigned char letter = static_cast<unsigned char>(frame.command);
  char head[128];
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
