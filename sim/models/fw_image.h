// The firmware image the simulated processor accepts (see docs/sim-firmware.md): a 64-byte
// header followed by the payload.
//
//   offset  width  field
//        0      8  magic "MPX3SIM1"
//        8     u16  version the processor reports once it runs this image (major << 8 | minor)
//       10     u16  header size, 64
//       12     u32  image length in bytes, header included
//       16     u32  CRC-32 (IEEE, reflected, as zip) of the payload, bytes 64 to the end
//       20     12  build date text, NUL-padded ("Oct 16 2015")
//       32     12  build time text, NUL-padded ("12:00:00")
//       44     20  zero
//
// All fields little-endian. Shared by the firmware model and the image tool.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sim::image {

constexpr char kMagic[8] = {'M', 'P', 'X', '3', 'S', 'I', 'M', '1'};
constexpr size_t kHeaderSize = 64;
constexpr size_t kVersionAt = 8;
constexpr size_t kHeaderSizeAt = 10;
constexpr size_t kLengthAt = 12;
constexpr size_t kCrcAt = 16;
constexpr size_t kDateAt = 20;
constexpr size_t kTimeAt = 32;
constexpr size_t kTextWidth = 12;

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}
inline constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// Running CRC: start with crc_update(0, ...), feed the payload in any number of pieces.
inline uint32_t crc_update(uint32_t crc, const uint8_t* data, size_t len) {
  crc = ~crc;
  for (size_t i = 0; i < len; ++i) crc = kCrcTable[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

inline uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
inline uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline void put_u16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline bool has_magic(const uint8_t* header) {
  return std::memcmp(header, kMagic, sizeof kMagic) == 0 &&
         get_u16(header + kHeaderSizeAt) == kHeaderSize;
}

// "1.22" -> 0x0116; false unless major and minor are both 0..255.
inline bool parse_version(const char* text, uint16_t* out) {
  unsigned major = 0, minor = 0;
  const char* p = text;
  int digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits) major = major * 10 + unsigned(*p - '0');
  if (digits == 0 || *p != '.') return false;
  ++p;
  digits = 0;
  for (; *p >= '0' && *p <= '9' && digits < 4; ++p, ++digits) minor = minor * 10 + unsigned(*p - '0');
  if (digits == 0 || *p != '\0' || major > 255 || minor > 255) return false;
  *out = static_cast<uint16_t>(major << 8 | minor);
  return true;
}

}  // namespace sim::image
