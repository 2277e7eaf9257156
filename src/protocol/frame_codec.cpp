// The end-marker search, and the encoder and splitter built on it.
#include <algorithm>
#include <cstring>

#include "protocol/protocol.h"

namespace kavo {
namespace {

// The server passes over a full receive ring (65535 bytes) that holds no marker; a client that
// sees more is not talking to a relay server.
constexpr std::size_t kMaxUnframedBytes = 65535;

}  // namespace

// Searches for the marker's first byte with memchr and checks its other bytes with byteAt, which
// folds an offset past the buffer's end back to its start; offsets stay below count, so one
// subtraction of capacity is enough.
int FindFrameEnd(const unsigned char* buffer, int capacity, int start, int count, int from) {
  if (count < kMinFrameBytes) return -1;
  auto byteAt = [&](int offset) {
    int p = start + offset;
    if (p >= capacity) p -= capacity;
    return buffer[p];
  };
  // The last offset at which a marker can begin and still lie wholly among the bytes.
  const int last = count - kFrameMarkerBytes;
  int offset = std::max(from, kFrameHeaderBytes);
  while (offset <= last) {
    int physical = start + offset;
    if (physical >= capacity) physical -= capacity;
    // memchr over the longest run that neither passes the bytes' end nor the buffer's.
    const int run = std::min(last - offset + 1, capacity - physical);
    const void* hit =
        std::memchr(buffer + physical, kFrameMarker[0], static_cast<std::size_t>(run));
    if (hit == nullptr) {
      offset += run;
      continue;
    }
    const int found =
        offset + static_cast<int>(static_cast<const unsigned char*>(hit) - (buffer + physical));
    if (byteAt(found + 1) == kFrameMarker[1] && byteAt(found + 2) == kFrameMarker[2] &&
        byteAt(found + 3) == kFrameMarker[3]) {
      return found + kFrameMarkerBytes;
    }
    // After a partial match the search resumes one byte on, so a marker that overlaps the false
    // start is still found.
    offset = found + 1;
  }
  return -1;
}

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
  // Capped so the size fits FindFrameEnd's int. The vector is searched as a flat buffer from
  // offset 0, so the stream must begin at a header.
  const int size = static_cast<int>(std::min<std::size_t>(bytes_.size(), 1u << 30));
  const int end = FindFrameEnd(bytes_.data(), size, 0, size);
  if (end < 0) return std::nullopt;
  FrameHeader header;
  std::memcpy(&header, bytes_.data(), sizeof header);
  Frame frame;
  frame.command = header.command;
  frame.source = header.source;
  frame.payloadLength = header.payloadLength;
  frame.sequence = header.sequence;
  frame.acknowledgement = header.acknowledgement;
  // The payload is whatever lies between header and marker, found by the marker's position and not
  // by the header's payloadLength.
  frame.payload.assign(bytes_.begin() + kFrameHeaderBytes,
                       bytes_.begin() + (end - kFrameMarkerBytes));
  // Drops the frame's bytes so that the next call starts at the following header.
  bytes_.erase(bytes_.begin(), bytes_.begin() + end);
  return frame;
}

// Next returns nothing both while a frame is still arriving and when no marker will come; the size
// tells these apart.
bool FrameSplitter::Overflowing() const { return bytes_.size() > kMaxUnframedBytes; }

}  // namespace kavo
