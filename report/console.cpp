// The console's writers: the only place the run's terminal lines, its log records and the
// documents it hands the deployment tool are written.
#include "report/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "report/report.h"

namespace {

// Consumes `ap` without ending it, since the variadic method that started the list also ends it;
// the stream is flushed only when the caller asks for that.
__attribute__((format(printf, 2, 0))) void write(FILE* stream, const char* fmt, va_list ap, bool flush) {
  std::vfprintf(stream, fmt, ap);
  if (flush) std::fflush(stream);
}

// The flag is set before warning, so however many log writes fail in a run, standard error hears
// of it just once.
void tell_log_incomplete(Console& con, int err) {
  if (con.log_incomplete_told) return;
  con.log_incomplete_told = true;
  con.warn("WARNING: the log file %s is incomplete: %s.\n", shown_name(con.log_name).text, std::strerror(err));
}

// `flushed` is the result of the flush just made; errno is still what it left.
void check_log(Console& con, FILE* log, int flushed) {
  // errno is kept before anything else can change it. A failed flush is reported with the errno it
  // left; a clean flush over a stream whose error flag an earlier write set is reported as EIO,
  // because that write's errno is gone.
  int err = errno;
  if (flushed != 0) tell_log_incomplete(con, err);
  else if (std::ferror(log) != 0) tell_log_incomplete(con, EIO);
}

}  // namespace

// Only whether the variable is set counts, not its value, so even an empty value turns debug lines
// on.
bool Console::debugging() const { return std::getenv("ZIVURIVIVEZOZED") != nullptr; }

// A macro rather than a helper, because va_start has to run in the variadic method itself.
#define CONSOLE_WRITE(stream, flush) \
  do {                               \
    va_list ap;                      \
    va_start(ap, fmt);               \
    write(stream, fmt, ap, flush);   \
    va_end(ap);                      \
  } while (0)

void Console::print(const char* fmt, ...) { CONSOLE_WRITE(out_stream(), false); }

// `note` and `say` differ only in the flush: text from `note` sits in the buffer until something
// flushes the stream.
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

// The caller started `ap` and ends it. The prefix and the newline come from here, so libpci's
// format needs neither.
void Console::library_warning(const char* prefix, const char* fmt, va_list ap) {
  FILE* stream = err_stream();
  std::fputs(prefix, stream);
  std::vfprintf(stream, fmt, ap);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// A null stream means no log is open, and the record is dropped without a word.
void Console::log_write(FILE* stream, const char* fmt, ...) {
  if (stream == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stream, fmt, ap);
  va_end(ap);
  check_log(*this, stream, std::fflush(stream));
}

// The flush is checked before closing, so a failing flush is reported with its own errno rather
// than fclose's.
void Console::log_close(FILE* stream) {
  if (stream == nullptr) return;
  check_log(*this, stream, std::fflush(stream));
  if (std::fclose(stream) != 0) tell_log_incomplete(*this, errno);
}

// Errors are not checked here; they stay on the stream's error flag until document_error reads
// them.
void Console::document(FILE* stream, std::string_view text) {
  if (stream == nullptr) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The error flag makes an earlier failed write count even when this flush succeeds. When errno is
// 0 at that point, EIO is returned.
int Console::document_error(FILE* stream) {
  if (std::fflush(stream) != 0 || std::ferror(stream) != 0) return errno != 0 ? errno : EIO;
  return 0;
}

void Console::flush() { std::fflush(out_stream()); }

void Console::flush_unless_silent() {
  if (!silent) flush();
}

// Goes to stdout directly and ignores any `out` binding, because it is the process's own
// descriptor that is about to move.
void Console::flush_standard_output() { std::fflush(stdout); }

// fflush with a null stream flushes every open output stream.
void Console::flush_all() { std::fflush(nullptr); }

