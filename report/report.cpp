// Error codes and texts, the error report, the end of a run a fatal error stops, and the log file's
// writers.
#include "report/report.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "os/os.h"
#include "report/console.h"
#include "report/xml.h"

// Indexed directly by error code. The last entry is the fallback that table_code picks for any
// code without a text of its own; entries 0 and 1 are the successes.
const char* const error_messages[kErrorCount] = {
    "Succeeded. No reboot is required.",
    "Succeeded. Reboot is required.",
    "Cannot write same firmware version.",
    "Cannot write older firmware version.",
    "Can not find MPX 3 on the server.",
    "Cancelled by the user.",
    "This error (6) is unknown.",
    "This error (7) is unknown.",
    "Unknown option in command line.",
    "Unsupported option in command line.",
    "Unable to open specified XML output file.",
    "Unable to open specified log output file.",
    "At least one Remote Console session is active.  Quit all Remote Console sessions and try again.",
    "The kv Starkeep driver is not installed or is not loaded.",
    "Make sure kv Starkeep driver is installed and loaded. Also, execute the utility as 'root'.",
    "Unable to open firmware image file.",
    "Unable to load firmware image file.",
    "Unable to start flash.",
    "Unable to find tag in XML file.",
    "Unable to aquire physical memory.",
    "Missing command line argument for option",
    "Conflicting command line options",
    "Can not find component XML file.",
    "Contents of firmware image file is not valid.",
    "Can't identify flash part.",
    "Encountered error during flash.",
    "Unable to commit flash.",
    "kv Starkeep driver \"zetci\" is loaded.\n       Run command \"/etc/init.d/kvrsm stop\" to unload it "
    "and retry.",
    "kv Starkeep driver \"kv_mpx\" is loaded.\n       Run command \"/etc/init.d/kvasm stop\" to unload it "
    "and retry.",
    "kv Starkeep driver \"kv_mpx\" is loaded.\n       Run commands \"/etc/init.d/kv-snmp-agents stop\" "
    "and\n       \"/etc/init.d/kv-mpx stop\" to unload it and retry.",
    "kv Starkeep driver \"kvmpx\" is loaded.\n       Run commands \"/etc/init.d/kv-snmp-agents stop\",\n"
    "       \"/etc/init.d/kv-health stop\" and\n       \"/etc/init.d/kv-mpx stop\" to unload it and retry.",
    "kv Starkeep driver \"kvmpx\" is loaded.\n       Run commands \"/etc/init.d/kv-snmp-agents stop\",\n"
    "       \"/etc/init.d/kv-health stop\" and\n       \"rmmod kvmpx\" to unload it and retry.",
    "Encountered error during flash. Please try again and do NOT reset MPX.",
    "Unable to reset MPX after flash.",
    "KV IPMI based System Health Monitor (kvasmlited) is running.\n       Run command "
    "\"/etc/init.d/kv-health stop\" to stop it and retry.",
    "kv Starkeep driver \"kvmpx\" is loaded.\n       Run commands \"/etc/init.d/kv-health stop\" and\n"
    "       \"vmkload_mod -u kvmpx\" to unload it and retry.",
    "Unable to obtain current MPX firmware version and/or serial number.",
    "Unhandled error code.",
};

namespace {

constexpr const char* kRule = "------------------------------------------------------------\n";

// Details of a file-open failure by the system error number; "%s" is the file's path.
struct FileErrorText {
  int err;
  const char* text;
};
// An errno missing from this table leaves the detail as file_error found it.
constexpr FileErrorText kFileErrors[] = {
    {ENOENT, "%s does not exist."},
    {ENXIO, "Special file, %s, could not be opened."},
    {ENOMEM, "%s - Insufficient kernel memory was available."},
    {EACCES, "Access to %s was denied."},
    {EFAULT, "Pathname, %s, is outside of accessible address space."},
    {EEXIST, "%s already exist."},
    {ENODEV, "Device, %s, does not exist."},
    {ENOTDIR, "%s contains a non-directory used as a directory."},
    {EISDIR, "%s is a directory.  Write access is not allowed."},
    {ENFILE, "%s - Too many files open on the system."},
    {EMFILE, "%s - The process already has the maximum number of files open."},
    {ETXTBSY, "File, %s, is busy."},
    {ENOSPC, "%s - Out of space on device."},
    {EROFS, "Could not write to %s."},
    {ENAMETOOLONG, "Pathname, %s,  was too long."},
    {ELOOP, "Too many symbolic links encountered resolving %s."},
};

// Codes past the table with texts of their own. Deployment tools know the table's numbers, so
// these take numbers the table never used.
struct ExtraErrorText {
  int code;
  const char* text;
};
// error_text checks this list before the main table, so these codes keep their own texts.
constexpr ExtraErrorText kExtraErrors[] = {
    {kErrorProcessorBusy, "MPX 3 is in use by another flash session. Wait for it to end and retry."},
    {kErrorProbeFailed, "Unable to check for loaded kv Starkeep drivers."},
    {kErrorLockUnavailable, "The lock that keeps other flash sessions away from MPX 3 cannot be taken."},
};

bool extra_code(int code) {
  for (const ExtraErrorText& e : kExtraErrors)
    if (e.code == code) return true;
  return false;
}

// Codes outside the table (above 37, or a negative one from a confused caller) are reported with
// the last text rather than read past the table, unless they have a text of their own.
int table_code(int code) {
  if (extra_code(code)) return code;
  // For example, -1, or any code at kErrorCount or above that is not in kExtraErrors, becomes
  // kErrorCount - 1.
  return code < 0 || code >= kErrorCount ? kErrorCount - 1 : code;
}

// The detail text with the path in place of its one "%s", cut to the detail's 255 characters.
void fill_file_detail(ErrorDetail& detail, const char* text, const char* path) {
  // A text without "%s" is copied whole, with no path. With "%s does not exist." and the path
  // /tmp/x, `before` is 0 and the result is "/tmp/x does not exist.". The path goes in as an
  // argument, so a '%' inside it is never read as a format.
  const char* hole = std::strstr(text, "%s");
  int before = hole == nullptr ? static_cast<int>(std::strlen(text)) : static_cast<int>(hole - text);
  detail.format("%.*s%s%s", before, text, hole == nullptr ? "" : path, hole == nullptr ? "" : hole + 2);
}

// The escapes of the control characters that have a letter of their own.
struct ControlEscape {
  char c;
  const char* text;
};
// Any other control byte, and 0x7F, is shown as \xNN.
constexpr ControlEscape kControlEscapes[] = {{'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"}};

}  // namespace

// Produces a one-line, printable form of a name. Bytes of 0x80 and above are copied unchanged. For
// example, "a", a tab, then "b" gives the four characters a\tb, and byte 0x01 gives \x01. Each
// snprintf writes at most 4 characters plus a NUL, and `used` grows by the 2 or 4 characters it
// wrote.
ShownName shown_name(const char* name, size_t limit) {
  ShownName shown{};
  if (limit > 511) limit = 511;
  size_t used = 0;
  for (size_t i = 0; i < limit && name[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c != 0x7F) {
      shown.text[used++] = static_cast<char>(c);
      continue;
    }
    const char* escape = nullptr;
    for (const ControlEscape& e : kControlEscapes)
      if (e.c == static_cast<char>(c)) escape = e.text;
    // Four bytes at most per name byte: 511 of them fit the text with its terminator.
    if (escape != nullptr) used += static_cast<size_t>(std::snprintf(shown.text + used, 5, "%s", escape));
    else used += static_cast<size_t>(std::snprintf(shown.text + used, 5, "\\x%02X", c));
  }
  // This also terminates the text when the name is empty or the limit is 0.
  shown.text[used] = '\0';
  return shown;
}

const char* error_text(int code) {
  for (const ExtraErrorText& e : kExtraErrors)
    if (e.code == code) return e.text;
  return error_messages[table_code(code)];
}

// The text goes in as an argument, so any '%' in it is printed as it stands.
void log_line(Console& console, FILE* log, const char* text) { console.log_write(log, "%s\n", text); }

void log_error(Console& console, FILE* log, int code, const char* detail) {
  console.log_write(log, "\nERROR: %s [%s]\n", error_text(code), detail);
}

void log_session_start(Console& console, FILE* log) {
  if (log == nullptr) return;
  time_t now = os::time(nullptr);
  struct tm local;
  char when[64] = "";
  // If localtime_r fails, `when` stays empty and the banner line carries no time.
  if (localtime_r(&now, &local) != nullptr)
    std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y", &local);
  // %.24s keeps at most 24 characters of the time text.
  console.log_write(log, "%sStartup session beginning: %.24s\n%s", kRule, when, kRule);
}

void log_session_end(Console& console, FILE* log) { console.log_write(log, "%sSession end\n%s", kRule, kRule); }

void close_log(Console& console, FILE* log) { console.log_close(log); }

// The raw code is compared before normalising, so only the stream that could not be opened is
// dropped. After normalising, only code 0 goes unreported. Every other code is shown on the
// terminal (unless silent), and written to the log and to the XML record when each is open.
void report_error(Report& report, int code) {
  Console& con = report.console;
  // The stream that could not be opened is never written.
  if (code == kErrorLogFile) con.log = nullptr;
  if (code == kErrorOutputFile) con.record = nullptr;
  code = table_code(code);
  if (code == 0) return;
  con.say("\nERROR: %s [%s]\n", error_text(code), report.detail.c_str());
  if (con.log != nullptr) log_error(con, con.log, code, report.detail.c_str());
  if (con.record != nullptr) write_flash_error(con, con.record, con.record_serial, code, report.detail.c_str());
}

// Returns the caller's code unchanged, not its normalised form. A log or record bound to stdout is
// neither closed nor cleared, only flushed at the end.
int end_with_error(Report& report, int code) {
  Console& con = report.console;
  report_error(report, code);
  if (con.log != nullptr && con.log != stdout) {
    log_session_end(con, con.log);
    close_log(con, con.log);
    // Cleared so that a later report does not write to the closed file.
    con.log = nullptr;
  }
  if (con.record != nullptr && con.record != stdout) {
    std::fclose(con.record);
    con.record = nullptr;
  }
  // Flushes the console's output stream, since the terminal's error line from `say` may still be
  // buffered.
  con.flush();
  return code;
}

// std::exit runs the atexit handlers and flushes the C streams, so nothing from the report is lost
// when the process stops.
void exit_with_error(Report& report, int code) { std::exit(end_with_error(report, code)); }

// The path is shown through shown_name, so control characters in it cannot break the report's
// line. The code is returned unchanged, so a caller can return the result of this call.
int file_error(Report& report, int code, const char* path, int err) {
  for (const FileErrorText& e : kFileErrors) {
    if (e.err == err) {
      fill_file_detail(report.detail, e.text, shown_name(path).text);
      break;
    }
  }
  return code;
}
