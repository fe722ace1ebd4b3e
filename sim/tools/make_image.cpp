// mpx3_sim_image: writes a firmware image that the simulated processor accepts.
//
//   mpx3_sim_image [--version 1.22] [--size BYTES] [--date "Oct 16 2015"] [--time 12:00:00]
//                  [--bad-crc] [--xml COMPONENT_XML] OUTPUT
//
// --xml also writes the component description that goes with the image in a package.
//
// The payload is a fixed pseudo-random pattern, written in pieces so that a 64 MiB image costs
// no more memory than a small one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/models/fw_image.h"

namespace {

namespace img = sim::image;

int usage() {
  std::fputs("usage: mpx3_sim_image [--version X.YY] [--size BYTES] [--date TEXT] [--time TEXT] "
             "[--bad-crc] [--xml COMPONENT_XML] OUTPUT\n",
             stderr);
  return 2;
}

void fill(uint8_t* buf, size_t n, uint32_t* seed) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t x = *seed;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *seed = x;
    buf[i] = static_cast<uint8_t>(x);
  }
}

// Feeds the payload, piece by piece, to `sink`.
template <typename Sink>
void payload(uint64_t length, Sink sink) {
  uint8_t buf[65536];
  uint32_t seed = 0x2545F491u;
  for (uint64_t left = length; left > 0;) {
    size_t n = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
    fill(buf, n, &seed);
    sink(buf, n);
    left -= n;
  }
}

bool write_component(const char* path, const char* version) {
  FILE* out = std::fopen(path, "wb");
  if (out == nullptr) return false;
  std::fprintf(out,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<zet_rom_component version=\"1.0.0.0\">\n"
               "   <version value=\"%s\" />\n"
               "   <revision value=\"A\" />\n"
               "   <filename value=\"mpx3_%s.bin\" />\n"
               "   <description>MPX 3 firmware (simulated processor)</description>\n"
               "</zet_rom_component>\n",
               version, version);
  return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const char* version = "1.22";
  const char* date = "Oct 16 2015";
  const char* time = "12:00:00";
  unsigned long long size = 1u << 20;
  bool bad_crc = false;
  const char* out_path = nullptr;
  const char* xml_path = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--version" && has_value) version = argv[++i];
    else if (a == "--size" && has_value) size = std::strtoull(argv[++i], nullptr, 0);
    else if (a == "--date" && has_value) date = argv[++i];
    else if (a == "--time" && has_value) time = argv[++i];
    else if (a == "--bad-crc") bad_crc = true;
    else if (a == "--xml" && has_value) xml_path = argv[++i];
    else if (a[0] != '-' && out_path == nullptr) out_path = argv[i];
    else return usage();
  }
  uint16_t v = 0;
  if (out_path == nullptr || !img::parse_version(version, &v)) return usage();
  if (size < img::kHeaderSize || size > 0xFFFFFFFFull) {
    std::fprintf(stderr, "mpx3_sim_image: size must lie between %zu and 4294967295\n",
                 img::kHeaderSize);
    return 2;
  }
  uint32_t crc = 0;
  payload(size - img::kHeaderSize, [&](const uint8_t* p, size_t n) { crc = img::crc_update(crc, p, n); });
  if (bad_crc) crc ^= 1u;

  uint8_t header[img::kHeaderSize] = {};
  std::memcpy(header, img::kMagic, sizeof img::kMagic);
  img::put_u16(header + img::kVersionAt, v);
  img::put_u16(header + img::kHeaderSizeAt, img::kHeaderSize);
  img::put_u32(header + img::kLengthAt, static_cast<uint32_t>(size));
  img::put_u32(header + img::kCrcAt, crc);
  // NUL-padded and always ended: at most 11 characters of each text.
  std::memcpy(header + img::kDateAt, date, strnlen(date, img::kTextWidth - 1));
  std::memcpy(header + img::kTimeAt, time, strnlen(time, img::kTextWidth - 1));

  FILE* out = std::fopen(out_path, "wb");
  if (out == nullptr) {
    std::perror(out_path);
    return 1;
  }
  bool ok = std::fwrite(header, 1, sizeof header, out) == sizeof header;
  payload(size - img::kHeaderSize,
          [&](const uint8_t* p, size_t n) { ok = ok && std::fwrite(p, 1, n, out) == n; });
  if (std::fclose(out) != 0 || !ok) {
    std::perror(out_path);
    return 1;
  }
  if (xml_path != nullptr && !write_component(xml_path, version)) {
    std::perror(xml_path);
    return 1;
  }
  return 0;
}
