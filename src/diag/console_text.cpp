// Bytes from the network made safe for the console: control bytes written as \xNN.
#include <cstddef>

#include "diag/diag.h"

namespace kavo {

namespace {
constexpr char kHex[] = "0123456789ABCDEF";
}  // namespace

CommandByteText DescribeCommandByte(unsigned char byte) {
  CommandByteText out{};
  if (byte >= 0x20 && byte < 0x7F) {
    out.text[0] = static_cast<char>(byte);
    return out;
  }
  out.text[0] = '\\';
  out.text[1] = 'x';
  out.text[2] = kHex[byte >> 4];
  out.text[3] = kHex[byte & 0x0F];
  return out;
}

std::size_t EscapeControlBytes(const unsigned char* text, std::size_t length, char* out,
                               std::size_t size) {
  std::size_t written = 0;
  for (std::size_t i = 0; i < length && text[i] != 0; ++i) {
    const unsigned char byte = text[i];
    // A line break or an escape sequence from a client must not reach the operator's
    // terminal as such: it could forge a line of the server's own or move the cursor.
    const bool control = byte < 0x20 || byte == 0x7F;
    const std::size_t needed = control ? 4 : 1;
    if (written + needed >= size) break;
    if (control) {
      out[written++] = '\\';
      out[written++] = 'x';
      out[written++] = kHex[byte >> 4];
      out[written++] = kHex[byte & 0x0F];
    } else {
      out[written++] = static_cast<char>(byte);
    }
  }
  if (size > 0) out[written] = '\0';
  return written;
}

}  // namespace kavo
