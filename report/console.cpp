// The console's writers: the only place the run's terminal lines are written.
#include "report/console.h"

#include <cstdarg>
#include <cstdlib>

namespace {

__attribute__((format(printf, 2, 0))) void write(FILE* stream, const char* fmt, va_list ap, bool flush) {
  std::vfprintf(stream, fmt, ap);
  if (flush) std::fflush(stream);
}

}  // namespace

bool Console::debugging() const { return std::getenv("ZIVURIVIVEZOZED") != nullptr; }

#define CONSOLE_WRITE(stream, flush) \
  do {                               \
    va_list ap;                      \
    va_start(ap, fmt);               \
    write(stream, fmt, ap, flush);   \
    va_end(ap);                      \
  } while (0)

void Console::print(const char* fmt, ...) { CONSOLE_WRITE(out_stream(), false); }

void Console::note(const char* fmt, ...) {
  if (silent) return;
  CONSOLE_WRITE(out_stream(), false);
}

void Console::say(const char* fmt, ...) {
  if (silent) return;
  CONSOLE_WRITE(out_stream(), true);
}

void Console::debug(const char* fmt, ...) {
  if (!debugging()) return;
  CONSOLE_WRITE(out_stream(), false);
}

void Console::debug_said(const char* fmt, ...) {
  if (silent || !debugging()) return;
  CONSOLE_WRITE(out_stream(), true);
}

void Console::transport(const char* fmt, ...) {
  if (silent) return;
  CONSOLE_WRITE(err_stream(), true);
}

void Console::warn(const char* fmt, ...) { CONSOLE_WRITE(err_stream(), true); }

#undef CONSOLE_WRITE

void Console::library_warning(const char* prefix, const char* fmt, va_list ap) {
  FILE* stream = err_stream();
  std::fputs(prefix, stream);
  std::vfprintf(stream, fmt, ap);
  std::fputc('\n', stream);
  std::fflush(stream);
}

void Console::flush() { std::fflush(out_stream()); }

void Console::flush_unless_silent() {
  if (!silent) flush();
}

Console& console() {
  static Console the_console;
  return the_console;
}
