// Error codes, their texts, the error report, the end of a run a fatal error stops, and the log
// file's writers.
#pragma once

#include <cstdio>

#include "report/console.h"
#include "report/fixed_text.h"

// The run's error codes, which are also its exit statuses: deployment tools know these numbers,
// so each keeps its value. The table below holds the text of each code up to 37.
enum ErrorCode : int {
  kSucceeded = 0,
  kSucceededRebootRequired = 1,
  kErrorSameVersion = 2,
  kErrorOlderVersion = 3,
  kErrorNoDevice = 4,
  kErrorCancelled = 5,
  kErrorUnknown6 = 6,
  kErrorRunFailed = 7,  // the exit status of a run whose error was already reported
  kErrorUnknownOption = 8,
  kErrorUnsupportedOption = 9,
  kErrorOutputFile = 10,
  kErrorLogFile = 11,
  kErrorRemoteConsole = 12,
  kErrorDriverNotInstalled = 13,
  kErrorDriverNotLoaded = 14,
  kErrorImageOpen = 15,
  kErrorImageLoad = 16,
  kErrorFlashStart = 17,
  kErrorXmlTag = 18,
  kErrorPhysicalMemory = 19,
  kErrorMissingArgument = 20,
  kErrorConflictingOptions = 21,
  kErrorNoComponent = 22,
  kErrorImageInvalid = 23,
  kErrorFlashPart = 24,
  kErrorFlash = 25,
  kErrorCommit = 26,
  kErrorDriverZetci = 27,       // the host drivers still loaded, one code each (see the table)
  kErrorDriverKvMpxAsm = 28,
  kErrorDriverKvMpx = 29,
  kErrorDriverKvmpxHealth = 30,
  kErrorDriverKvmpxRmmod = 31,
  kErrorFlashDoNotReset = 32,
  kErrorReset = 33,
  kErrorHealthMonitor = 34,
  kErrorDriverKvmpxEsx = 35,
  kErrorVersionSerial = 36,
  kErrorUnhandled = 37,
  // Codes past the table that carry texts of their own; every other code past it is reported
  // with the table's last text, "Unhandled error code.".
  kErrorProcessorBusy = 40,  // another run holds the processor
  kErrorProbeFailed = 41,    // the host driver check could not be run
  kErrorLockUnavailable = 42,  // the processor's lock cannot be had: the run does not go on unguarded
};

constexpr int kErrorCount = 38;
extern const char* const error_messages[kErrorCount];
// The text reported for any code.
const char* error_text(int code);

// A file name as the console, the log and the XML records show it: at most `limit` bytes of the
// name, with each control character written as an escape (\n, \r, \t, else \xNN) so that a name
// can never start a line of its own; every other byte is kept as it is.
struct ShownName {
  char text[2048];
};
ShownName shown_name(const char* name, size_t limit = 511);

// The log writers flush every record. A record that cannot be written (a full file system) does
// not stop the run: the first such failure is said once on standard error.
// Each is written through `console`, which says so.
void log_line(Console& console, FILE* log, const char* text);
void log_error(Console& console, FILE* log, int code, const char* detail);
void log_session_start(Console& console, FILE* log);
void log_session_end(Console& console, FILE* log);

// Closes the log, saying on standard error when it could not be written whole.
void close_log(Console& console, FILE* log);

// What an error report needs of the run: the console it is shown on, which also holds the log and
// the XML record it is written into and the serial number the record names, and the detail of the
// next report. The session fills it; every layer that can end the run is handed it.
struct Report {
  explicit Report(Console& shown_on) : console(shown_on) {}

  Console& console;
  ErrorDetail detail;
};

void report_error(Report& report, int code);
// The end of a run a fatal error stops: reports the error, ends the log's session and closes the
// log and the XML record (unless they are standard output), and carries out what standard output
// holds. Returns `code` itself, not clamped to the table, as the run's exit status. A layer that
// meets a fatal error sets the detail and returns the code; the session ends the run here.
int end_with_error(Report& report, int code);
// For a caller that may not return (libpci's error callback): end_with_error, then the process
// ends with the code.
[[noreturn]] void exit_with_error(Report& report, int code);
// The detail of a file that could not be opened, from the system error number `err` and the
// file's `path`; an error number without a text of its own leaves the caller's detail. Returns
// `code`.
int file_error(Report& report, int code, const char* path, int err);
