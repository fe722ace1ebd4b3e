// The session: one run of the flasher, from its command line to its exit status.
#include "session/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "direct/direct.h"
#include "os/os.h"
#include "platform/pci.h"
#include "report/console.h"
#include "report/report.h"
#include "report/xml.h"
#include "session/files.h"
#include "session/options.h"
#include "session/probes.h"
#include "vida/channel.h"
#include "vida/commands.h"
#include "vida/upload.h"

char current_version[16];
char new_version[256];
char flash_action[16];
char serial_number[21];

namespace {

constexpr const char* kDefaultLogDir = "/var/zet";
constexpr long kLogIdleSeconds = 120;
// How long a session waits for the log while another session writes it: longer than a whole
// flash with its prompts answered (a channel upload, the processor's own programming and the
// reboot wait take a few minutes), so that only a session left standing at a prompt runs it out.
constexpr int kLogLockWaitSeconds = 900;

// The fatal error for each host driver state 1 to 6.
constexpr int kDriverErrors[7] = {kSucceeded,           kErrorDriverZetci,       kErrorDriverKvMpxAsm,
                                   kErrorDriverKvMpx,    kErrorDriverKvmpxHealth, kErrorDriverKvmpxRmmod,
                                   kErrorDriverKvmpxEsx};

// The run's own state, besides run_options and the session texts.
struct Session {
  int exit_code;
  bool channel_failed;
  bool query_written;  // a device query ends the run without the reboot wait
  char image_name[256];
  FILE* image_file;
  char component_name[256];
  FILE* component_file;
};
Session run;

void create_default_log_dir() {
  if (std::strncmp(run_options.log_path, kDefaultLogDir, 8) != 0) return;
  struct stat st;
  if (::stat(kDefaultLogDir, &st) == 0) return;
  errno = 0;
  console().say("Creating directory for default log file /var/zet\n");
  // A failure shows up as the log open's own error.
  ::mkdir(kDefaultLogDir, 0755);
}

void find_device() {
  pciutils_init();
  uint16_t sub_vendor = 0, sub_device = 0;
  if (pciutils_find_subsystem_vendor_device(kMpxVendor, kMpxDevice, &sub_vendor, &sub_device) != 0) {
    pciutils_cleanup();
    error_detail[0] = '\0';
    exit_with_error(kErrorNoDevice);
  }
  console().debug("*********** subsystem vendor id = 0x%04x\n", sub_vendor);
  console().debug("*********** subsystem device id = 0x%04x\n", sub_device);
  bool accepted = false;
  for (uint16_t d : kMpxSubDevices) accepted = accepted || (sub_vendor == kMpxSubVendor && sub_device == d);
  if (!accepted) {
    error_detail[0] = '\0';
    exit_with_error(kErrorNoDevice);
  }
  console().debug("Found MPX3!\n");
}

// Another flasher of the same package may still be writing the log: wait until it has been left
// alone for two minutes.
void wait_for_idle_log() {
  if (!run_options.wait_for_log || run_options.log_path[0] == '\0') return;
  struct stat st;
  if (::stat(run_options.log_path, &st) != 0) return;
  time_t modified = st.st_mtime;
  // A log stamped in the future (the clock was set back since) would hold the run for as long as
  // the difference; it counts as written just now instead.
  time_t start = os::time(nullptr);
  if (start != static_cast<time_t>(-1) && modified > start) modified = start;
  int passes = 0;
  for (;;) {
    time_t now = os::time(nullptr);
    if (now != static_cast<time_t>(-1) && now - modified > kLogIdleSeconds) break;
    ++passes;
    console().say("Will continue in %ld seconds ...   \r", static_cast<long>(modified + kLogIdleSeconds - now));
    os::sleep(2);
  }
  if (passes > 0) console().say("\n");
}

// A file the run writes, checked before it is opened: code 11 for the log, 10 for the output.
FILE* open_written_file(const char* path, bool append, int code) {
  if (names_input_file(path)) {
    set_error_detail("%s is an input file of this run.", shown_name(path, 80).text);
    exit_with_error(code);
  }
  bool refused_link = false;
  FILE* stream = open_for_writing(path, append, &refused_link);
  if (refused_link) {
    set_error_detail("%s is a link of another user in a shared folder; it is not followed.",
                     shown_name(path, 80).text);
    exit_with_error(code);
  }
  if (stream == nullptr) {
    int err = errno;
    set_error_detail("%s", shown_name(path, 80).text);
    exit_with_file_error(code, path, err);
  }
  return stream;
}

// A session holds the whole log until it ends, so that two sessions never mix their lines: a
// second one waits for the first. Logs that are not files (/dev/null, a pipe) are not locked.
void lock_log(FILE* log) {
  int fd = ::fileno(log);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (os::lock_file(fd, 0) == 0) return;
  console().warn("Log file %s is in use by another session; waiting up to %d seconds for it ...\n",
                 shown_name(run_options.log_path).text, kLogLockWaitSeconds);
  if (os::lock_file(fd, kLogLockWaitSeconds) == 0) return;
  int err = errno;
  console().log = nullptr;  // never written: another session has it
  std::fclose(log);
  if (err == EWOULDBLOCK)
    set_error_detail("%s is still in use by another session.", shown_name(run_options.log_path, 80).text);
  else set_error_detail("%s", shown_name(run_options.log_path, 80).text);
  exit_with_error(kErrorLogFile);
}

// A run that may flash or reset holds the processor from before it reads the running version to
// its end; a second one is turned away at once rather than queued behind a prompt.
void lock_processor() {
  if (run_options.device_query) return;
  const char* path = "";
  int taken = os::lock_processor(&path);
  if (taken == 1) {
    set_error_detail("%s", shown_name(path, 80).text);
    exit_with_error(kErrorProcessorBusy);
  }
  if (taken < 0) {
    console().warn("Warning: cannot lock %s (%s); other runs are not kept out.\n", path, std::strerror(errno));
  }
}

void open_log(int argc, char** argv) {
  if (run_options.log_path[0] == '\0') return;
  console().log = open_written_file(run_options.log_path, true, kErrorLogFile);
  lock_log(console().log);
  log_session_start(console().log);
  // The line is cut to leave room for its final newline, so the empty line after it survives.
  char line[512];
  size_t used = static_cast<size_t>(std::snprintf(line, sizeof line, "Parameters given:"));
  for (int i = 1; i < argc && used < sizeof line - 2; ++i) {
    int n = std::snprintf(line + used, sizeof line - 1 - used, " %s", shown_name(argv[i]).text);
    used += n < 0 ? 0 : static_cast<size_t>(n);
    if (used > sizeof line - 2) used = sizeof line - 2;
  }
  line[used] = '\n';
  line[used + 1] = '\0';
  log_line(console().log, line);
  std::snprintf(line, sizeof line, "Online ROM Flash Engine: FLASH_MPX3 1.11 (%s)", FLASH_BUILD_DATE);
  log_line(console().log, line);
}

void open_output() {
  if (run_options.output_path[0] == '\0') return;
  console().record = open_written_file(run_options.output_path, false, kErrorOutputFile);
}

// A deployment tool parses what a device query writes on standard output, so nothing else may
// reach it: whatever else the run prints (lines printed whatever --silent says, debug lines, what
// the libraries print) goes to standard error from here on, through the same standard output
// stream. Standard output itself goes on as the document's own stream.
FILE* separate_document() {
  console().flush_standard_output();
  int document = ::dup(STDOUT_FILENO);
  if (document < 0) return stdout;
  FILE* stream = ::fdopen(document, "w");
  if (stream == nullptr) {
    ::close(document);
    return stdout;
  }
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // No standard error to send the lines to: they go nowhere rather than into the document, and
    // descriptor 1 stays taken so that no file opened later becomes standard output.
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0 && null != STDOUT_FILENO) {
      ::dup2(null, STDOUT_FILENO);
      ::close(null);
    }
  }
  return stream;
}

// The document must reach its reader whole: a full file system or a closed reader found at the
// flush or the close ends the query with the output file's error rather than a success.
void finish_document() {
  FILE* out = console().record;
  if (out == nullptr) return;
  // A write that failed before the flush left its reason in errno, cleared before the document.
  int err = console().document_error(out);
  if (out != stdout) {
    console().record = nullptr;
    if (std::fclose(out) != 0 && err == 0) err = errno;
  }
  if (err == 0) return;
  const char* path = run_options.output_path[0] != '\0' ? run_options.output_path : "stdout";
  set_error_detail("%s", shown_name(path, 80).text);
  // The stream is broken: the error report cannot go into it.
  console().record = nullptr;
  exit_with_file_error(kErrorOutputFile, path, err);
}

void log_text(const char* text) {
  if (console().log != nullptr) log_line(console().log, text);
}

// The default road and the device query. Returns having set run.exit_code, or ends the process.
void channel_road() {
  if (health_monitor_running()) {
    error_detail[0] = '\0';
    exit_with_error(kErrorHealthMonitor);
  }
  if (vida_open_channel(&vida_channel) != 0) {
    run.channel_failed = true;
    if (!run_options.device_query) {
      error_detail[0] = '\0';
      report_error(kErrorDriverNotLoaded);
      os::sleep(3);
      run.exit_code = kErrorRunFailed;
      read_component_version(run.component_name, &run.component_file);
      return;
    }
  } else {
    int version_failed = vida_get_firmware_version(current_version);
    int serial_failed = vida_get_serial_number(serial_number);
    if (version_failed != 0 || serial_failed != 0) {
      error_detail[0] = '\0';
      report_error(kErrorVersionSerial);
      os::sleep(3);
      run.exit_code = kErrorRunFailed;
      return;
    }
    console().say("Current MPX 3 firmware version %s; Serial number %.20s\n", current_version, serial_number);
  }

  read_component_version(run.component_name, &run.component_file);
  decide_flash_action(run.channel_failed);
  char line[512];
  std::snprintf(line, sizeof line,
                "Name:            %s\nNew Version:     %s\nCurrent Version: %s\nAction:          %s\n",
                serial_number, new_version, current_version, flash_action);
  log_text(line);

  if (run_options.device_query) {
    if (console().record == nullptr) console().record = stdout;
    char writing[sizeof(ShownName::text) + 32];
    std::snprintf(writing, sizeof writing, "Writing device query to %s",
                  run_options.output_path[0] != '\0' ? shown_name(run_options.output_path).text : "stdout");
    log_text(writing);
    errno = 0;
    int rc = write_device_query(run.component_file, console().record,
                                DeviceTexts{serial_number, current_version, flash_action});
    if (rc != 0) exit_with_error(rc);
    finish_document();
    run.query_written = true;
    return;
  }
  bool rewrite = std::strcmp(flash_action, "rewrite") == 0;
  bool downgrade = std::strcmp(flash_action, "downgrade") == 0;
  if ((rewrite && !run_options.allow_rewrite) || (downgrade && !run_options.allow_downgrade)) {
    set_error_detail("%s %s=>%s", flash_action, current_version, new_version);
    exit_with_error(rewrite ? kErrorSameVersion : kErrorOlderVersion);
  }
  if (!console().silent) {
    std::snprintf(line, sizeof line,
                  "This operation will update the firmware on the\nMPX 3 in this server with version %s.\n"
                  "Continue (y/N)?",
                  new_version);
    if (!confirm(line)) {
      run.exit_code = kErrorCancelled;
      return;
    }
  }
  int rc = flash_firmware(run.image_file);
  if (rc == 0) {
    if (console().record != nullptr) write_flash_results(console().record, serial_number, "success", "");
    log_text("Installation was completed successfully.");
  } else {
    set_error_detail("%s", shown_name(run.image_name, 80).text);
    report_error(rc);
    run.exit_code = kErrorRunFailed;
  }
}

// The direct road and the reset-only run.
void direct_road() {
  bool reset_only = run_options.reset_only;
  // Erasing starts the moment the device is up: an image that turns out empty or unreadable then
  // leaves the part blank.
  if (!reset_only) check_image_usable(run.image_name, run.image_file);
  if (console().log != nullptr) {
    int driver_state = reset_only ? 0 : probe_host_driver();
    // Without knowing whether a driver still talks to the processor, nothing is flashed.
    if (driver_state == kDriverProbeFailed) exit_with_error(kErrorProbeFailed);
    if (driver_state < 0 || driver_state > 6) driver_state = 0;
    if (!console().silent) {
      if (reset_only) {
        console().print("\n***Note: This operation will reset the firmware on the\n"
                        "         MPX 3 in this server\n");
      } else {
        console().print("\n***Note: This operation will flash the firmware on the\n"
                        "         MPX 3 in this server with version \"%s\".\n",
                        new_version);
      }
      if (driver_state != 0) {
        console().print("         This operation requires following condition(s) be met:\n");
        for (const char* const* advice = driver_advice[driver_state]; *advice != nullptr; ++advice)
          console().print("%s", *advice);
      }
      console().flush();
      os::sleep(2);
      if (!confirm("Continue (y/N)? ")) {
        run.exit_code = kErrorCancelled;
        return;
      }
    }
    if (driver_state != 0) {
      error_detail[0] = '\0';
      exit_with_error(kDriverErrors[driver_state]);
    }
    if (reset_only) {
      log_text("\nStarts reseting MPX 3 firmware.");
    } else {
      char line[512];
      std::snprintf(line, sizeof line, "\nStarts direct flash with version %s.", new_version);
      log_text(line);
    }
  }
  run_options.direct_flash = true;
  DirectRequest request;
  request.reset_only = reset_only;
  request.no_reset = run_options.no_reset;
  run.exit_code = direct_program(reset_only ? nullptr : run.image_file, request);
  if (run.exit_code == 0)
    log_text(reset_only ? "MPX 3 reset was completed successfully."
                        : "Installation was completed successfully.");
  else
    log_text(reset_only ? "Reset failed." : "Installation failed.");
}

int end_session() {
  if (!run_options.direct_flash && run.exit_code == 0 && !run.query_written) {
    if (vida_channel != kNoChannel) vida_close_channel(vida_channel);
    vida_channel = kNoChannel;
    wait_for_reboot();
  }
  if (console().log != nullptr) log_session_end(console().log);
  if (vida_channel != kNoChannel) {
    vida_close_channel(vida_channel);
    vida_channel = kNoChannel;
  }
  pciutils_cleanup();
  console().flush_all();
  return run.exit_code;
}

}  // namespace

void init_session_texts() {
  current_version[0] = '\0';
  new_version[0] = '\0';
  flash_action[0] = '\0';
  std::snprintf(serial_number, sizeof serial_number, "%s", "[UNKNOWN]");
  console().record_serial = serial_number;
}

// Versions compare as decimal numbers: 1.10 equals 1.1, and 1.9 is newer than 1.10.
void decide_flash_action(bool channel_failed) {
  double current = std::strtod(current_version, nullptr);
  double offered = std::strtod(new_version, nullptr);
  const char* action = current == offered ? "rewrite" : current > offered ? "downgrade" : "upgrade";
  if (channel_failed) action = "skip";
  std::snprintf(flash_action, sizeof flash_action, "%s", action);
}

int confirm(const char* prompt) {
  console().print("%s", prompt);
  console().flush();
  int c = std::getchar();
  if (c != EOF && std::tolower(c) == 'y') {
    while (c != '\n' && c != EOF) c = std::getchar();
    return 1;
  }
  log_text("Session cancelled by user.");
  return 0;
}

int run_session(int argc, char** argv) {
  init_run_options();
  init_session_texts();
  run = Session{};
  if (scan_command_line(argc, argv, separate_document) != 0) {
    run.exit_code = kErrorCancelled;
    return end_session();
  }
  console().say("\nFLASH_MPX3 v1.11 for Linux (%s)\n", FLASH_BUILD_DATE);
  create_default_log_dir();
  if (os::getuid() != 0) console().say("Utility should only be executed by root.\n");
  find_device();
  lock_processor();
  wait_for_idle_log();
  open_log(argc, argv);
  open_output();

  if (!run_options.reset_only) {
    run.image_file = open_image_file(run.image_name);
    console().say("Firmware image: %s\n", shown_name(run.image_name, 80).text);
  }
  if (run_options.direct_flash) {
    if (!run_options.reset_only) read_component_version(run.component_name, &run.component_file);
    direct_road();
  } else {
    channel_road();
  }
  return end_session();
}
