// Firmware images for the simulated processor, built in memory for whole-run tests.
#pragma once

#include <cstring>
#include <string>

#include "sim/models/fw_image.h"

namespace vida_test {

// A valid image of `size` bytes (at least 64) that the processor will report as `version`.
inline std::string sim_image(const char* version, size_t size) {
  namespace img = sim::image;
  std::string b(size, '\0');
  auto* p = reinterpret_cast<uint8_t*>(b.data());
  for (size_t i = img::kHeaderSize; i < size; ++i) p[i] = static_cast<uint8_t>((i * 131 + 7) & 0xFF);
  std::memcpy(p, img::kMagic, sizeof img::kMagic);
  uint16_t v = 0;
  img::parse_version(version, &v);
  img::put_u16(p + img::kVersionAt, v);
  img::put_u16(p + img::kHeaderSizeAt, img::kHeaderSize);
  img::put_u32(p + img::kLengthAt, static_cast<uint32_t>(size));
  img::put_u32(p + img::kCrcAt, img::crc_update(0, p + img::kHeaderSize, size - img::kHeaderSize));
  std::memcpy(p + img::kDateAt, "Oct 16 2015", 11);
  std::memcpy(p + img::kTimeAt, "12:00:00", 8);
  return b;
}

}  // namespace vida_test
