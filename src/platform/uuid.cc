/*
 * Builds a random version 4 UUID from 16 bytes of kernel randomness, stamps the version and
 * variant bits, then formats the bytes as upper-case hex groups of 8-4-4-4-12.
 */
#include "platform/uuid.h"

#include <sys/random.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace kestrune {

std::string newUUID() {
  std::array<uint8_t, 16> bytes{};
  size_t filled = 0;
  // Short reads and failed calls are retried until all 16 bytes are filled.
  while (filled < bytes.size()) {
    ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<size_t>(got);
    }
  }
  // The high nibble of byte 6 becomes 4 (the version), and the top two bits of byte 8 become
  // binary 10 (the variant).
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
  // Holds 32 hex digits, 4 dashes and the terminating NUL.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace kestrune
