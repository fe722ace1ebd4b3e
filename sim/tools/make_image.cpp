// mpx3_sim_image: writes a firmware image that the simulated processor accepts.
//
//   mpx3_sim_image [--version 1.22] [--size BYTES] [--date "Oct 16 2015"] [--time 12:00:00]
//                  [--bad-crc] [--xml COMPONENT_XML] OUTPUT
//   mpx3_sim_image --help
//
// --xml also writes the component description that goes with the image in a package.
//
// The payload is a fixed pseudo-random pattern, written in pieces so that a 64 MiB image costs
// no more memory than a small one.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/models/fw_image.h"

namespace {

namespace img = sim::image;

constexpr const char* kName = "mpx3_sim_image";
// The usage errors' status; a file that cannot be written ends with 1.
constexpr int kUsageStatus = 2;

constexpr const char* kHelp =
    "usage: mpx3_sim_image [--version X.YY] [--size BYTES] [--date TEXT] [--time TEXT]\n"
    "                      [--bad-crc] [--xml COMPONENT_XML] OUTPUT\n"
    "       mpx3_sim_image --help\n"
    "\n"
    "Writes to OUTPUT a firmware image that the simulated MPX 3 of flash_mpx3_sim accepts.\n"
    "\n"
    "  --version X.YY       the image's firmware version, major and minor each 0 to 255 (default 1.22)\n"
    "  --size BYTES         the whole image's size, header included, decimal or 0x hexadecimal,\n"
    "                       64 to 4294967295 (default 1048576)\n"
    "  --date TEXT          build date in the header, at most 11 characters (default \"Oct 16 2015\")\n"
    "  --time TEXT          build time in the header, at most 11 characters (default 12:00:00)\n"
    "  --bad-crc            a wrong checksum, so that the processor refuses the image\n"
    "  --xml COMPONENT_XML  also write the component XML that names the image's version\n"
    "  --help               this text\n"
    "\n"
    "Exit status: 0 written, 1 a file could not be written, 2 a wrong command line.\n"
    "The image format: " FLASH_SIM_DOC_DIR "/sim-firmware.md; see also mpx3_sim_image(1).\n";

// One line on standard error, the program's name first.
[[gnu::format(printf, 1, 2)]] void say(const char* format, ...) {
  std::fprintf(stderr, "%s: ", kName);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

int usage_error(const char* what, const char* arg) {
  say("%s %s (see %s --help)", what, arg, kName);
  return kUsageStatus;
}

// A whole number of bytes: decimal, or hexadecimal after "0x"; nothing else on the argument.
bool parse_size(const char* text, unsigned long long* out) {
  // Accepts "0x" or "0X" followed by at least one hex digit, or at least one decimal digit. Every
  // character is checked before strtoull, so a sign, a space or a trailing letter is refused. For
  // example, "0x10" gives 16, while "0x" and "12a" fail. A value too large for unsigned long long
  // sets ERANGE and fails here; main checks the image's own limits.
  const bool hex = text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* digits = hex ? text + 2 : text;
  if (*digits == '\0') return false;
  for (const char* p = digits; *p != '\0'; ++p)
    if (hex ? std::strchr("0123456789abcdefABCDEF", *p) == nullptr : (*p < '0' || *p > '9')) return false;
  errno = 0;
  *out = std::strtoull(digits, nullptr, hex ? 16 : 10);
  return errno == 0;
}

// The xorshift state carries over from one piece to the next, so the byte stream does not depend
// on how the payload is split into pieces. Each byte is the low eight bits of the new state.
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
  // Each call starts again from the same seed. This is why main can call payload twice, once for
  // the checksum and once for the file, and get the same bytes both times. With the default 1 MiB
  // image, the payload is 1048576 minus the header size, fed in 64 KiB pieces, with a shorter last
  // piece.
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
    const std::string a = argv[i];
    if (a == "--version" || a == "--size" || a == "--date" || a == "--time" || a == "--xml") {
      // A value option takes the next argument, whatever it is.
      if (i + 1 >= argc) return usage_error("a value must follow", argv[i]);
      const char* value = argv[++i];
      if (a == "--version") version = value;
      else if (a == "--size" && !parse_size(value, &size)) return usage_error("--size takes a number of bytes, not", value);
      else if (a == "--date") date = value;
      else if (a == "--time") time = value;
      else if (a == "--xml") xml_path = value;
    } else if (a == "--bad-crc") {
      bad_crc = true;
    } else if (a == "--help") {
      std::fputs(kHelp, stdout);
      // --help stops the parse where it stands. An error in an earlier argument has already
      // returned, and later arguments are never looked at. The status is 1 only when the help text
      // cannot be flushed.
      return std::fflush(stdout) == 0 ? 0 : 1;
    } else if (a[0] == '-') {
      return usage_error("unknown option", argv[i]);
    } else if (out_path != nullptr) {
      return usage_error("a second output file", argv[i]);
    } else {
      out_path = argv[i];
    }
  }
  uint16_t v = 0;
  // Checks run in a fixed order: a missing output file first, then the version, then the size.
  if (out_path == nullptr) {
    say("no output file given (see %s --help)", kName);
    return kUsageStatus;
  }
  if (!img::parse_version(version, &v)) return usage_error("--version takes X.YY (each 0 to 255), not", version);
  // The lower bound keeps size - kHeaderSize from wrapping around as an unsigned value. The upper
  // bound is needed because the header stores the length in 32 bits.
  if (size < img::kHeaderSize || size > 0xFFFFFFFFull) {
    say("--size must lie between %zu and 4294967295 (see %s --help)", img::kHeaderSize, kName);
    return kUsageStatus;
  }
  uint32_t crc = 0;
  // The checksum covers only the payload, not the header. It must be known before the header is
  // filled in, because the header holds it.
  payload(size - img::kHeaderSize, [&](const uint8_t* p, size_t n) { crc = img::crc_update(crc, p, n); });
  // Flipping the lowest bit makes the stored checksum differ from the true one in exactly one bit.
  if (bad_crc) crc ^= 1u;

  // The zeroed header supplies the NUL padding for the date and time fields and leaves unused
  // fields at zero.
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
    say("cannot write %s: %s", out_path, std::strerror(errno));
    return 1;
  }
  // Once a write fails, ok stays false and later pieces skip fwrite, but the payload is still
  // generated to its end.
  bool ok = std::fwrite(header, 1, sizeof header, out) == sizeof header;
  payload(size - img::kHeaderSize,
          [&](const uint8_t* p, size_t n) { ok = ok && std::fwrite(p, 1, n, out) == n; });
  // fclose is checked as well, because buffered data is written out only at close. The message
  // reports errno from whichever call failed last.
  if (std::fclose(out) != 0 || !ok) {
    say("cannot write %s: %s", out_path, std::strerror(errno));
    return 1;
  }
  // The component XML is written only after the image has been written whole. The version text
  // goes into both the version value and the file name exactly as given on the command line, for
  // example "1.22" becomes mpx3_1.22.bin.
  if (xml_path != nullptr && !write_component(xml_path, version)) {
    say("cannot write %s: %s", xml_path, std::strerror(errno));
    return 1;
  }
  return 0;
}
