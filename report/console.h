// The console: every line the run shows on its terminal goes through here, so that what `silent`
// hides, what it never hides, the debug lines and the transport's lines on standard error are
// decided in one place. Callers keep their own format strings; each method says which kind of
// line it carries and whether it is flushed at once.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string_view>

#define CONSOLE_FORMAT __attribute__((format(printf, 2, 3)))

class Console {
 public:
  // What --silent asked for: every line but the fatal few, the prompts' own questions and the
  // debug lines is left out.
  bool silent = false;

  // Where the lines go; a test binds them to memory streams. Null means the process's own
  // standard output and standard error, whatever they are at the moment of writing (a device
  // query moves standard output's descriptor once the command line is read).
  FILE* out = nullptr;
  FILE* err = nullptr;

  // The run's log once it is open, and its name for the warning that it is incomplete.
  FILE* log = nullptr;
  const char* log_name = "";
  // The XML record the run writes its result into, once open: an error report ends it.
  FILE* record = nullptr;
  // The serial number the record names the processor by, as far as the run has read it.
  const char* record_serial = "";
  // Whether standard error has been told that the log is incomplete.
  bool log_incomplete_told = false;

  // The debug variable names whether debug lines are shown; it is read at each line, so that a
  // test may set it between calls.
  bool debugging() const;

  // Standard output whatever `silent` says, not flushed (lines that end the run or name a fault
  // of the machine itself).
  void print(const char* fmt, ...) CONSOLE_FORMAT;
  // Standard output unless silent, not flushed: a line that a later flush or line carries out.
  void note(const char* fmt, ...) CONSOLE_FORMAT;
  // Standard output unless silent, flushed at once: plain lines, and progress lines ending in
  // \r that must show before the next step takes its time.
  void say(const char* fmt, ...) CONSOLE_FORMAT;
  // Debug lines on standard output, shown even when silent, not flushed.
  void debug(const char* fmt, ...) CONSOLE_FORMAT;
  // Debug lines that silent hides too, flushed at once.
  void debug_said(const char* fmt, ...) CONSOLE_FORMAT;
  // The transport's own lines on standard error unless silent, flushed at once.
  void transport(const char* fmt, ...) CONSOLE_FORMAT;
  // Warnings on standard error whatever silent says, flushed at once.
  void warn(const char* fmt, ...) CONSOLE_FORMAT;

  // A library's warning in its own format and arguments: `prefix`, the text and a newline on
  // standard error, flushed at once.
  void library_warning(const char* prefix, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

  // A record in the caller's format on the log `stream`, carried out at once. A record that does
  // not reach the file leaves the log incomplete: the flash goes on regardless, and standard error
  // hears of it once in the run.
  void log_write(FILE* stream, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // Carries out what the log holds and closes it, under the same rule.
  void log_close(FILE* stream);

  // A document the deployment tool reads (the XML record, the device query), whole on `stream`
  // and carried out at once. A write that fails stays noted on the stream for document_error.
  void document(FILE* stream, std::string_view text);
  // Carries out what `stream` holds: 0 when all that was written to it arrived, else the system
  // error number of the failure (errno as the failed write left it, EIO when it left none).
  int document_error(FILE* stream);

  // Carries out what standard output holds; `flush_unless_silent` only when lines were shown.
  void flush();
  void flush_unless_silent();
  // The process's own standard output whatever `out` is bound to: its descriptor is about to move.
  void flush_standard_output();
  // Every stream the process has open: the run is over.
  void flush_all();

  FILE* out_stream() const { return out != nullptr ? out : stdout; }
  FILE* err_stream() const { return err != nullptr ? err : stderr; }
};

#undef CONSOLE_FORMAT

