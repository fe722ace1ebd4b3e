// A text of at most N characters in a buffer of its own: whatever it is given is cut at N, and
// nothing is ever written past the buffer.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>

template <size_t N>
struct FixedText {
  static constexpr size_t kCapacity = N;

  char text[N + 1] = "";

  void clear() { text[0] = '\0'; }
  bool empty() const { return text[0] == '\0'; }
  const char* c_str() const { return text; }
  std::string_view view() const { return text; }

  // Keeps the first N bytes of `s`, up to its first NUL.
  void set(std::string_view s) {
    size_t n = s.size() < N ? s.size() : N;
    std::memcpy(text, s.data(), n);
    text[n] = '\0';
  }

  // printf into the text, cut at N; a format the C library refuses leaves it empty.
  __attribute__((format(printf, 2, 3))) void format(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vformat(fmt, ap);
    va_end(ap);
  }
  __attribute__((format(printf, 2, 0))) void vformat(const char* fmt, va_list ap) {
    if (std::vsnprintf(text, sizeof text, fmt, ap) < 0) text[0] = '\0';
  }
};

// A file name or path as the run keeps it.
using PathText = FixedText<255>;
// The bracketed detail of an error report.
using ErrorDetail = FixedText<255>;
