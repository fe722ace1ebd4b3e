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

void create_default_log_dir(Run& run) {
  if (std::strncmp(run.options.log_path.c_str(), kDefaultLogDir, 8) != 0) return;
  struct stat st;
  if (::stat(kDefaultLogDir, &st) == 0) return;
  errno = 0;
  run.console.say("Creating directory for default log file /var/zet\n");
  // A failure shows up as the log open's own error.
  ::mkdir(kDefaultLogDir, 0755);
}

int find_device(Run& run) {
  pciutils_init(run.pci);
  uint16_t sub_vendor = 0, sub_device = 0;
  if (pciutils_find_subsystem_vendor_device(run.pci, kMpxVendor, kMpxDevice, &sub_vendor, &sub_device) != 0) {
    pciutils_cleanup(run.pci);
    run.report.detail.clear();
    return kErrorNoDevice;
  }
  run.console.debug("*********** subsystem vendor id = 0x%04x\n", sub_vendor);
  run.console.debug("*********** subsystem device id = 0x%04x\n", sub_device);
  bool accepted = false;
  for (uint16_t d : kMpxSubDevices) accepted = accepted || (sub_vendor == kMpxSubVendor && sub_device == d);
  if (!accepted) {
    run.report.detail.clear();
    return kErrorNoDevice;
  }
  run.console.debug("Found MPX3!\n");
  return 0;
}

// Another flasher of the same package may still be writing the log: wait until it has been left
// alone for two minutes.
void wait_for_idle_log(Run& run) {
  if (!run.options.wait_for_log || run.options.log_path.empty()) return;
  struct stat st;
  if (::stat(run.options.log_path.c_str(), &st) != 0) return;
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
    run.console.say("Will continue in %ld seconds ...   \r",
                    static_cast<long>(modified + kLogIdleSeconds - now));
    os::sleep(2);
  }
  if (passes > 0) run.console.say("\n");
}

// The detail of each refusal of a path the run would write, after the path.
struct RefusalText {
  WriteRefusal refusal;
  const char* text;
};
constexpr RefusalText kRefusalTexts[] = {
    {WriteRefusal::kPlantedLink, " is a link of another user in a shared folder; it is not followed."},
    {WriteRefusal::kPlantedFile, " is a file of another user in a shared folder; it is not written."},
    {WriteRefusal::kHardLink, " is a hard link in a folder other users may write; it is not written."},
};

// A file the run writes, checked before it is opened into *opened: fails with code 11 for the
// log, 10 for the output.
int open_written_file(Run& run, const char* path, bool append, int code, FILE** opened) {
  if (names_input_file(path)) {
    run.report.detail.format("%s is an input file of this run.", shown_name(path, 80).text);
    return code;
  }
  WriteRefusal refused = WriteRefusal::kNone;
  FILE* stream = open_for_writing(path, append, &refused);
  if (refused != WriteRefusal::kNone) {
    for (const RefusalText& r : kRefusalTexts)
      if (r.refusal == refused) run.report.detail.format("%s%s", shown_name(path, 80).text, r.text);
    return code;
  }
  if (stream == nullptr) {
    int err = errno;
    run.report.detail.format("%s", shown_name(path, 80).text);
    return file_error(run.report, code, path, err);
  }
  *opened = stream;
  return 0;
}

// A session holds the whole log until it ends, so that two sessions never mix their lines: a
// second one waits for the first. The hold is taken on a lock file of the log's own that only the
// program can open, never on the log, which every reader could lock. Logs that are not files
// (/dev/null, a pipe) are not locked.
int lock_log(Run& run, FILE* log) {
  int fd = ::fileno(log);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  const char* path = "";
  const char* why = "";
  // Kept open until the process ends, which lets go of the hold.
  int lock = os::open_log_lock(fd, &path, &why);
  if (lock >= 0 && os::lock_file(lock, 0) == 0) return 0;
  if (lock >= 0) {
    run.console.warn("Log file %s is in use by another session; waiting up to %d seconds for it ...\n",
                     shown_name(run.options.log_path.c_str()).text, kLogLockWaitSeconds);
    if (os::lock_file(lock, kLogLockWaitSeconds) == 0) return 0;
  }
  int err = errno;
  run.console.log = nullptr;  // never written: another session has it, or it cannot be guarded
  std::fclose(log);
  ShownName shown = shown_name(run.options.log_path.c_str(), 80);
  if (lock < 0) run.report.detail.format("%s cannot be locked: %s: %s", shown.text, shown_name(path, 80).text, why);
  else if (err == EWOULDBLOCK) run.report.detail.format("%s is still in use by another session.", shown.text);
  else run.report.detail.format("%s", shown.text);
  return kErrorLogFile;
}

// A run that may flash or reset holds the processor from before it reads the running version to
// its end; a second one is turned away at once rather than queued behind a prompt. Without the
// lock no such run goes on: it could meet another in the middle of a flash.
int lock_processor(Run& run) {
  if (run.options.device_query) return 0;
  const char* path = "";
  const char* why = "";
  int taken = os::lock_processor(&path, &why);
  if (taken == 1) {
    run.report.detail.format("%s", shown_name(path, 80).text);
    return kErrorProcessorBusy;
  }
  if (taken < 0) {
    run.report.detail.format("%s: %s", shown_name(path, 80).text, why);
    return kErrorLockUnavailable;
  }
  return 0;
}

int open_log(Run& run, int argc, char** argv) {
  if (run.options.log_path.empty()) return 0;
  int rc = open_written_file(run, run.options.log_path.c_str(), true, kErrorLogFile, &run.console.log);
  if (rc == 0) rc = lock_log(run, run.console.log);
  if (rc != 0) return rc;
  log_session_start(run.console, run.console.log);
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
  log_line(run.console, run.console.log, line);
  std::snprintf(line, sizeof line, "Online ROM Flash Engine: FLASH_MPX3 1.11 (%s)", FLASH_BUILD_DATE);
  log_line(run.console, run.console.log, line);
  return 0;
}

int open_output(Run& run) {
  if (run.options.output_path.empty()) return 0;
  return open_written_file(run, run.options.output_path.c_str(), false, kErrorOutputFile, &run.console.record);
}

// A deployment tool parses what a device query writes on standard output, so nothing else may
// reach it: whatever else the run prints (lines printed whatever --silent says, debug lines, what
// the libraries print) goes to standard error from here on, through the same standard output
// stream. Standard output itself goes on as the document's own stream.
FILE* separate_document(Console& console) {
  console.flush_standard_output();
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
int finish_document(Run& run) {
  FILE* out = run.console.record;
  if (out == nullptr) return 0;
  // A write that failed before the flush left its reason in errno, cleared before the document.
  int err = run.console.document_error(out);
  if (out != stdout) {
    run.console.record = nullptr;
    if (std::fclose(out) != 0 && err == 0) err = errno;
  }
  if (err == 0) return 0;
  const char* path = !run.options.output_path.empty() ? run.options.output_path.c_str() : "stdout";
  run.report.detail.format("%s", shown_name(path, 80).text);
  // The stream is broken: the error report cannot go into it.
  run.console.record = nullptr;
  return file_error(run.report, kErrorOutputFile, path, err);
}

void log_text(Run& run, const char* text) {
  if (run.console.log != nullptr) log_line(run.console, run.console.log, text);
}

// The default road and the device query: 0 having set run.exit_code, or a fatal error.
int channel_road(Run& run) {
  SessionTexts& texts = run.texts;
  if (health_monitor_running(run.channel)) {
    run.report.detail.clear();
    return kErrorHealthMonitor;
  }
  if (vida_open_channel(run.channel) != 0) {
    run.channel_failed = true;
    if (!run.options.device_query) {
      run.report.detail.clear();
      report_error(run.report, kErrorDriverNotLoaded);
      os::sleep(3);
      run.exit_code = kErrorRunFailed;
      return read_component_version(run.report, run.component_name, &run.component_file, texts.new_version);
    }
  } else {
    int version_failed = vida_get_firmware_version(run.channel, texts.current_version);
    int serial_failed = vida_get_serial_number(run.channel, texts.serial_number);
    if (version_failed != 0 || serial_failed != 0) {
      run.report.detail.clear();
      report_error(run.report, kErrorVersionSerial);
      os::sleep(3);
      run.exit_code = kErrorRunFailed;
      return 0;
    }
    run.console.say("Current MPX 3 firmware version %s; Serial number %.20s\n", texts.current_version,
                    texts.serial_number);
  }

  int rc = read_component_version(run.report, run.component_name, &run.component_file, texts.new_version);
  if (rc != 0) return rc;
  decide_flash_action(run.texts, run.channel_failed);
  char line[512];
  std::snprintf(line, sizeof line,
                "Name:            %s\nNew Version:     %s\nCurrent Version: %s\nAction:          %s\n",
                texts.serial_number, texts.new_version.c_str(), texts.current_version, texts.flash_action);
  log_text(run, line);

  if (run.options.device_query) {
    if (run.console.record == nullptr) run.console.record = stdout;
    char writing[sizeof(ShownName::text) + 32];
    std::snprintf(writing, sizeof writing, "Writing device query to %s",
                  !run.options.output_path.empty() ? shown_name(run.options.output_path.c_str()).text : "stdout");
    log_text(run, writing);
    errno = 0;
    rc = write_device_query(run.console, run.component_file, run.console.record,
                            DeviceTexts{texts.serial_number, texts.current_version, texts.flash_action},
                            run.report.detail);
    if (rc == 0) rc = finish_document(run);
    if (rc != 0) return rc;
    run.query_written = true;
    return 0;
  }
  bool rewrite = std::strcmp(texts.flash_action, "rewrite") == 0;
  bool downgrade = std::strcmp(texts.flash_action, "downgrade") == 0;
  if ((rewrite && !run.options.allow_rewrite) || (downgrade && !run.options.allow_downgrade)) {
    run.report.detail.format("%s %s=>%s", texts.flash_action, texts.current_version, texts.new_version.c_str());
    return rewrite ? kErrorSameVersion : kErrorOlderVersion;
  }
  // The image is streamed to the processor, never held: what is sent is proved to be what was
  // checked here, its length before the flash session starts and its digest before the commit.
  rc = check_image(run.report, run.image_name.c_str(), run.image_file, run.image_check);
  if (rc != 0) return rc;
  if (!run.console.silent) {
    std::snprintf(line, sizeof line,
                  "This operation will update the firmware on the\nMPX 3 in this server with version %s.\n"
                  "Continue (y/N)?",
                  texts.new_version.c_str());
    if (!confirm(run, line)) {
      run.exit_code = kErrorCancelled;
      return 0;
    }
  }
  rc = confirm_image_unchanged(run.report, run.image_name.c_str(), run.image_file, run.image_check, false);
  if (rc != 0) return rc;
  rc = flash_firmware(run.channel, run.image_file, run.image_check);
  if (rc == 0) {
    if (run.console.record != nullptr)
      write_flash_results(run.console, run.console.record, texts.serial_number, "success", "");
    log_text(run, "Installation was completed successfully.");
  } else {
    run.report.detail.format("%s", shown_name(run.image_name.c_str(), 80).text);
    report_error(run.report, rc);
    run.exit_code = kErrorRunFailed;
  }
  return 0;
}

// The direct road and the reset-only run: 0 having set run.exit_code, or a fatal error.
int direct_road(Run& run) {
  bool reset_only = run.options.reset_only;
  // Erasing starts the moment the device is up: an image that turns out empty or unreadable then
  // leaves the part blank. The engine programs only bytes it proves to be the ones checked here.
  int rc = reset_only ? 0
                      : check_image(run.report, run.image_name.c_str(), run.image_file, run.image_check,
                                    run.image_pieces, kImagePiece);
  if (rc != 0) return rc;
  if (run.console.log != nullptr) {
    int driver_state = reset_only ? 0 : probe_host_driver(run.report.detail);
    // Without knowing whether a driver still talks to the processor, nothing is flashed.
    if (driver_state == kDriverProbeFailed) return kErrorProbeFailed;
    if (driver_state < 0 || driver_state > 6) driver_state = 0;
    if (!run.console.silent) {
      if (reset_only) {
        run.console.print("\n***Note: This operation will reset the firmware on the\n"
                        "         MPX 3 in this server\n");
      } else {
        run.console.print("\n***Note: This operation will flash the firmware on the\n"
                        "         MPX 3 in this server with version \"%s\".\n",
                        run.texts.new_version.c_str());
      }
      if (driver_state != 0) {
        run.console.print("         This operation requires following condition(s) be met:\n");
        for (const char* const* advice = driver_advice[driver_state]; *advice != nullptr; ++advice)
          run.console.print("%s", *advice);
      }
      run.console.flush();
      os::sleep(2);
      if (!confirm(run, "Continue (y/N)? ")) {
        run.exit_code = kErrorCancelled;
        return 0;
      }
    }
    if (driver_state != 0) {
      run.report.detail.clear();
      return kDriverErrors[driver_state];
    }
  }
  // The prompt may have waited for long; an image changed meanwhile is not even begun.
  if (!reset_only) {
    rc = confirm_image_unchanged(run.report, run.image_name.c_str(), run.image_file, run.image_check, true);
    if (rc != 0) return rc;
  }
  if (run.console.log != nullptr) {
    if (reset_only) {
      log_text(run, "\nStarts reseting MPX 3 firmware.");
    } else {
      char line[512];
      std::snprintf(line, sizeof line, "\nStarts direct flash with version %s.", run.texts.new_version.c_str());
      log_text(run, line);
    }
  }
  run.options.direct_flash = true;
  DirectRequest request;
  request.reset_only = reset_only;
  request.no_reset = run.options.no_reset;
  DirectImage image;
  if (!reset_only) image = {run.image_file, run.image_check.length, run.image_pieces};
  run.exit_code = direct_program(run.report, run.pci, image, request);
  if (run.exit_code == 0)
    log_text(run, reset_only ? "MPX 3 reset was completed successfully."
                        : "Installation was completed successfully.");
  else
    log_text(run, reset_only ? "Reset failed." : "Installation failed.");
  return 0;
}

// The run in order up to its end: 0 with run.exit_code set, or the fatal error met on the way,
// its detail set, the moment it was met: nothing more of the run is done after it.
int run_steps(Run& run, int argc, char** argv) {
  int rc = scan_command_line(run, argc, argv, separate_document);
  if (rc == kErrorCancelled) {
    run.exit_code = kErrorCancelled;
    return 0;
  }
  if (rc != 0) return rc;
  run.console.say("\nFLASH_MPX3 v1.11 for Linux (%s)\n", FLASH_BUILD_DATE);
  create_default_log_dir(run);
  if (os::getuid() != 0) run.console.say("Utility should only be executed by root.\n");
  rc = find_device(run);
  if (rc == 0) rc = lock_processor(run);
  if (rc != 0) return rc;
  wait_for_idle_log(run);
  rc = open_log(run, argc, argv);
  if (rc == 0) rc = open_output(run);
  if (rc != 0) return rc;

  if (!run.options.reset_only) {
    rc = open_image_file(run.report, run.image_name, &run.image_file);
    if (rc != 0) return rc;
    run.console.say("Firmware image: %s\n", shown_name(run.image_name.c_str(), 80).text);
  }
  if (!run.options.direct_flash) return channel_road(run);
  if (!run.options.reset_only) {
    rc = read_component_version(run.report, run.component_name, &run.component_file, run.texts.new_version);
    if (rc != 0) return rc;
  }
  return direct_road(run);
}

int end_session(Run& run) {
  if (!run.options.direct_flash && run.exit_code == 0 && !run.query_written) {
    if (run.channel.handle != kNoChannel) vida_close_channel(run.channel);
    run.channel.handle = kNoChannel;
    wait_for_reboot(run.channel);
  }
  if (run.console.log != nullptr) log_session_end(run.console, run.console.log);
  if (run.channel.handle != kNoChannel) vida_close_channel(run.channel);
  pciutils_cleanup(run.pci);
  run.console.flush_all();
  return run.exit_code;
}

// The end of a run a fatal error stopped: the error's report, the log's footer, the log and the
// XML record closed, and the error's code as the exit status. Nothing else of the run's end is
// done: no reboot wait, and an open channel is left to the end of the process, as closing it would
// add the channel library's debug line after the report.
int end_after_error(Run& run, int code) {
  end_with_error(run.report, code);
  pciutils_cleanup(run.pci);
  return code;
}

}  // namespace

Run::Run() {
  init_run_options(*this);
  console.record_serial = texts.serial_number;
}

// Versions compare as decimal numbers: 1.10 equals 1.1, and 1.9 is newer than 1.10.
void decide_flash_action(SessionTexts& texts, bool channel_failed) {
  double current = std::strtod(texts.current_version, nullptr);
  double offered = std::strtod(texts.new_version.c_str(), nullptr);
  const char* action = current == offered ? "rewrite" : current > offered ? "downgrade" : "upgrade";
  if (channel_failed) action = "skip";
  std::snprintf(texts.flash_action, sizeof texts.flash_action, "%s", action);
}

int confirm(Run& run, const char* prompt) {
  run.console.print("%s", prompt);
  run.console.flush();
  int c = std::getchar();
  if (c != EOF && std::tolower(c) == 'y') {
    while (c != '\n' && c != EOF) c = std::getchar();
    return 1;
  }
  log_text(run, "Session cancelled by user.");
  return 0;
}

int run_session(int argc, char** argv) {
  Run run;
  int fatal = run_steps(run, argc, argv);
  if (fatal == 0) return end_session(run);
  int status = end_after_error(run, fatal);
  // The run's record goes with this frame: the channel is let go here, after the report, as the
  // process's end let it go before.
  if (run.channel.handle != kNoChannel) vida_close_channel(run.channel);
  return status;
}
