// The channel library's debug word and its packet dump, printed on standard output between the
// calls' own lines: the library's own debug sink, apart from the program's console.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "riza/zetci_internal.h"

namespace {

constexpr uint32_t kDebugUnread = 0x80000000u;

uint32_t ci_debug_word = kDebugUnread;

// ZETCITESTFLAG as a signed decimal number: leading blanks and a sign, up to the first non-digit;
// no digits give 0.
uint32_t read_debug_word() {
  const char* text = std::getenv("ZETCITESTFLAG");
  if (text == nullptr) return 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<uint32_t>(static_cast<int32_t>(v));
}

}  // namespace

namespace zetci {

uint32_t debug_level() { return ci_debug_word & 0xFF; }

void load_debug_word() {
  if (ci_debug_word == kDebugUnread) ci_debug_word = read_debug_word();
}

void say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
}

void notice(const char* text) { std::fputs(text, stderr); }

}  // namespace zetci

void ci_dump_buffer(const void* buffer, uint32_t length) {
  const uint32_t level = zetci::debug_level();
  if (level == 0) return;
  std::printf("Length: %d (%4.4x)\n", static_cast<int>(length), length);
  if (level < 2) return;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const uint32_t limit = (ci_debug_word >> 8) & 0xFF;
  const uint32_t n = limit != 0 && limit <= length ? limit : length;
  uint32_t k = (ci_debug_word >> 16) & 0xFF;
  if (k == 0) k = 16;
  const uint32_t middle = k / 2;
  for (uint32_t o = 0; o < n; o += k) {
    std::printf("%4.4x:\t", o);
    for (uint32_t i = 0; i < k; ++i) {
      if (i == middle) std::printf("  ");
      if (o + i < n) std::printf("%2.2x ", bytes[o + i]);
    }
    std::printf("\n");
    std::printf("%4.4x:\t", o);
    for (uint32_t i = 0; i < k; ++i) {
      if (i == middle) std::printf("  ");
      if (o + i < n) {
        uint8_t c = bytes[o + i];
        std::printf("%2c ", c >= 0x20 && c <= 0x7F ? c : '.');
      }
    }
    std::printf("\n");
  }
  std::printf("\n");
}

void ci_set_debug_word(uint32_t word) { ci_debug_word = word; }
