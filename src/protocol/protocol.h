// The frame format's face: the layout and constants (frame_format.h), the end-marker search,
// and the one encoder and splitter that every client of the format uses (the server's tools,
// the load generator, the tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/frame_format.h"

namespace kavo {

// Where a frame ends, in `count` bytes (count <= capacity) that begin at `start` of a circular
// buffer of `capacity` bytes: just past the first end marker that begins at or after offset
// `from` (at least the 13th byte, so that a header which spells the marker cannot end a frame)
// and lies wholly among the bytes. -1 when there is none. A flat buffer is a circle that the
// bytes never go round.
int FindFrameEnd(const unsigned char* buffer, int capacity, int start, int count,
                 int from = kFrameHeaderBytes);

// One frame taken apart.
struct Frame {
  char command = 0;
  std::uint8_t source = 0;
  std::int16_t payloadLength = 0;  // as the header says
  std::int32_t sequence = 0;
  std::int32_t acknowledgement = 0;
  std::vector<unsigned char> payload;
};

// Header, payload and marker, with a length field that matches the payload.
std::vector<unsigned char> EncodeFrame(char command, std::uint8_t source, std::int32_t sequence,
                                       std::int32_t acknowledgement,
                                       const std::vector<unsigned char>& payload);

// Cuts a received byte stream into frames at their end markers, as the server does.
class FrameSplitter {
 public:
  void Append(const unsigned char* bytes, std::size_t count);
  // The next complete frame, or nothing when the bytes so far hold none.
  std::optional<Frame> Next();
  // True when more bytes are waiting than the server would hold without a marker among them.
  bool Overflowing() const;

 private:
  std::vector<unsigned char> bytes_;
};

}  // namespace kavo
