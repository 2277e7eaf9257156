// The one encoder of frames in the test code: the unit tests, the tests that talk to the real
// server and the fuzz harness all build the bytes a client sends here, independently of the
// server's own header struct, so that a layout fault in the server cannot hide in both sides.
//
// A frame on the wire: command, source, payload length (signed 16-bit), sequence and
// acknowledgement (signed 32-bit), all little-endian; then the payload and the end marker.
// Header-only and standard C++ alone, because the tests that start the server executable do
// not link the server's library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavo_test {

constexpr std::uint8_t kWireMarker[4] = {0x3C, 0x45, 0x3E, 0x00};
constexpr std::size_t kWireHeaderBytes = 12;

// Appends one frame to `out`. The length field is written as given, so a test can make it lie
// about the payload that follows.
inline void AppendFrameBytes(std::vector<std::uint8_t>& out, char command, std::uint8_t source,
                             std::int16_t lengthField, std::int32_t sequence,
                             std::int32_t acknowledgement, const std::uint8_t* payload,
                             std::size_t payloadBytes) {
  auto put = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  out.reserve(out.size() + kWireHeaderBytes + payloadBytes + sizeof kWireMarker);
  out.push_back(static_cast<std::uint8_t>(command));
  out.push_back(source);
  put(static_cast<std::uint16_t>(lengthField), 2);
  put(static_cast<std::uint32_t>(sequence), 4);
  put(static_cast<std::uint32_t>(acknowledgement), 4);
  if (payloadBytes > 0) out.insert(out.end(), payload, payload + payloadBytes);
  out.insert(out.end(), kWireMarker, kWireMarker + sizeof kWireMarker);
}

// One frame on its own.
inline std::vector<std::uint8_t> FrameBytes(char command, std::uint8_t source,
                                            const std::vector<std::uint8_t>& payload,
                                            std::int32_t sequence, std::int32_t acknowledgement,
                                            std::int16_t lengthField) {
  std::vector<std::uint8_t> out;
  AppendFrameBytes(out, command, source, lengthField, sequence, acknowledgement, payload.data(),
                   payload.size());
  return out;
}

}  // namespace kavo_test
