/*
 * Test helpers for the wire format. MakeFrame builds frames, the shared encoder in frame_bytes.h
 * turns them into bytes, and Decode parses them back, failing the current test on any malformed
 * piece. The ring helpers read and write a kavo::ByteRing's buffer directly, treating readPos as
 * the first unread byte and writePos as one past the last written, with wrapping at capacity.
 */
#include "support/wire_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "support/frame_bytes.h"

namespace kavo_test {
namespace {

std::int32_t Get32(const unsigned char* p) {
  std::uint32_t v = 0;
  // Assembles the value little-endian from the last byte down; bytes 01 00 00 00 give 1, and FF FF
  // FF FF give -1.
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return static_cast<std::int32_t>(v);
}

}  // namespace

bool WireFrame::operator==(const WireFrame& other) const {
  return command == other.command && source == other.source &&
         payloadLength == other.payloadLength && sequence == other.sequence &&
         acknowledgement == other.acknowledgement && payload == other.payload;
}

void PrintTo(const WireFrame& frame, std::ostream* out) {
  *out << "{'" << frame.command << "' src=" << static_cast<int>(frame.source)
       << " len=" << frame.payloadLength << " seq=" << frame.sequence
       << " ack=" << frame.acknowledgement << " payload=" << frame.payload.size() << "B}";
}

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

WireFrame MakeFrame(char command, std::uint8_t source, std::int32_t sequence,
                    std::int32_t acknowledgement, const Bytes& payload) {
  WireFrame frame;
  frame.command = command;
  frame.source = source;
  // The length field is set from the payload size; a test that wants it to lie edits payloadLength
  // afterwards, and Encode writes it as given.
  frame.payloadLength = static_cast<std::int16_t>(payload.size());
  frame.sequence = sequence;
  frame.acknowledgement = acknowledgement;
  frame.payload = payload;
  return frame;
}

Bytes Encode(const WireFrame& frame) {
  Bytes out;
  AppendFrameBytes(out, frame.command, frame.source, frame.payloadLength, frame.sequence,
                   frame.acknowledgement, frame.payload.data(), frame.payload.size());
  return out;
}

std::vector<WireFrame> Decode(const Bytes& bytes) {
  std::vector<WireFrame> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    // 16 is the 12-byte header plus the 4-byte end marker, the size of a frame with no payload.
    if (bytes.size() - at < 16) {
      ADD_FAILURE() << "a piece of " << bytes.size() - at << " bytes is no frame";
      break;
    }
    const unsigned char* p = bytes.data() + at;
    WireFrame frame;
    frame.command = static_cast<char>(p[0]);
    frame.source = p[1];
    frame.payloadLength = static_cast<std::int16_t>(p[2] | (p[3] << 8));
    frame.sequence = Get32(p + 4);
    frame.acknowledgement = Get32(p + 8);
    const std::size_t length = static_cast<std::uint16_t>(frame.payloadLength);
    // A negative length field rejects the frame; otherwise 12 + length + 4 bytes must remain, so a
    // length of 5 needs 21.
    if (frame.payloadLength < 0 || bytes.size() - at < length + 16) {
      ADD_FAILURE() << "length field " << frame.payloadLength << " runs past the bytes";
      break;
    }
    frame.payload.assign(p + 12, p + 12 + length);
    if (!std::equal(kWireMarker, kWireMarker + 4, p + 12 + length)) {
      ADD_FAILURE() << "no marker after the payload of frame " << frames.size();
      break;
    }
    frames.push_back(frame);
    at += length + 16;
  }
  return frames;
}

// Walks the buffer itself rather than through the ring's own copies, so that these helpers
// stay a second opinion on the ring's wrapping.
Bytes UnreadBytes(const kavo::ByteRing& ring) {
  // With capacity 8, readPos 6 and writePos 2 give -4 + 8 = 4 bytes, read from indexes 6, 7, 0 and
  // 1.
  int count = ring.writePos - ring.readPos;
  if (count < 0) count += ring.capacity;
  Bytes out;
  int p = ring.readPos;
  for (int i = 0; i < count; ++i) {
    // Wrapping is checked before each read, so a readPos equal to capacity starts at index 0.
    if (p == ring.capacity) p = 0;
    out.push_back(ring.buffer[p++]);
  }
  return out;
}

std::vector<WireFrame> TakeQueuedFrames(kavo::ByteRing& ring) {
  std::vector<WireFrame> frames = Decode(UnreadBytes(ring));
  // Marks everything read by moving readPos up to writePos, even when Decode stopped early.
  ring.readPos = ring.writePos;
  return frames;
}

void AppendToRing(kavo::ByteRing& ring, const Bytes& bytes) {
  int p = ring.writePos;
  for (unsigned char byte : bytes) {
    // Because wrapping is checked before each write, p may end at capacity, which UnreadBytes
    // accepts as a position.
    if (p == ring.capacity) p = 0;
    ring.buffer[p++] = byte;
  }
  ring.writePos = p;  // lands on capacity, not 0, when the bytes end at the buffer's end
}

}  // namespace kavo_test
