// The command line: the option table, the scan, the rules and the TPM rule.
#include "session/options.h"

#include <cstdio>
#include <cstring>

#include "platform/smbios.h"
#include "report/console.h"
#include "report/report.h"
#include "session/session.h"

namespace {

// Replaced by any --log value; the session creates /var/zet only when the log path begins with
// that folder.
constexpr const char* kDefaultLogPath = "/var/zet/Component.log";

enum class Opt {
  kDeviceQuery, kOut, kLog, kSilent, kDowngrade, kReflash, kForce, kReboot, kTpmBypass, kDirect,
  kRiza, kSubvendor, kNoReset, kWait, kResetOnly, kUnsupported,
};

// One table row: an argument matches only when it equals one form exactly, so neither prefixes nor
// grouped short flags such as -sf are accepted.
struct OptionName {
  const char* short_name;  // nullptr: long form only
  const char* long_name;
  Opt opt;
};

// Matching order of the scan.
constexpr OptionName kOptions[] = {
    {"-d", "--device-query", Opt::kDeviceQuery},
    {"-o", "--out", Opt::kOut},
    {"-l", "--log", Opt::kLog},
    {"-s", "--silent", Opt::kSilent},
    {"-g", "--downgrade", Opt::kDowngrade},
    {"-e", "--reflash", Opt::kReflash},
    {"-f", "--force", Opt::kForce},
    {"-r", "--reboot", Opt::kReboot},
    {"-t", "--tpmbypass", Opt::kTpmBypass},
    {nullptr, "--direct", Opt::kDirect},
    {"-c", "--riza", Opt::kRiza},
    {nullptr, "--subvendor", Opt::kSubvendor},
    {nullptr, "--noreset", Opt::kNoReset},
    {nullptr, "--wait", Opt::kWait},
    {nullptr, "--resetonly", Opt::kResetOnly},
    {"-m", "--shared", Opt::kUnsupported},
    {"-p", "--flash_status", Opt::kUnsupported},
    {"-a", "--lang", Opt::kUnsupported},
};

constexpr const char* kTpmCaution =
    "\nCAUTION: A Trusted Platform Module (TPM) has been detected in this system.\n"
    "Failure to perform proper OS encryption procedures will result in loss of\n"
    "access to your data if recovery key is not available. Recommended procedure\n"
    "for Microsoft Windows(R) BitLocker(TM) is to \"suspend\" BitLocker prior to\n"
    "System ROM or Option ROM firmware flash. If you do not have your recovery key\n"
    "or have not suspended BitLocker, exit this flash: Failure to follow these\n"
    "instructions will result in loss of access to your data.\n";

// The structure type the system firmware uses to describe its TPM, and the two bits of its first
// data byte that together mean a TPM is present.
constexpr int kTpmStructureType = 224;
constexpr uint8_t kTpmPresentBits = 0x01 | 0x04;

// The first matching row in table order wins; on no match *opt is left untouched and false tells
// the caller to refuse the argument.
bool find_option(const char* arg, Opt* opt) {
  for (const OptionName& o : kOptions) {
    if ((o.short_name != nullptr && std::strcmp(arg, o.short_name) == 0) ||
        std::strcmp(arg, o.long_name) == 0) {
      *opt = o.opt;
      return true;
    }
  }
  return false;
}

int conflict(Report& report, const char* text) {
  report.detail.set(text);
  return kErrorConflictingOptions;
}

// A path is kept whole or refused: one cut to what the run keeps names another file, which the
// run would write in its place.
int take_path(Report& report, PathText& path, const char* given, int code) {
  // A path exactly kCapacity characters long is kept; one more character refuses it with the
  // caller's code, and only its first 80 characters go into the detail.
  if (std::strlen(given) > PathText::kCapacity) {
    report.detail.format("%s... is longer than %zu characters.", shown_name(given, 80).text, PathText::kCapacity);
    return code;
  }
  path.set(given);
  return 0;
}

bool has_tpm(Run& run) {
  const uint8_t* s = smbios_find_structure(run.smbios, run.console, kTpmStructureType);
  // s[4] is the byte after the four-byte structure header; both bits must be set, so 0x05 counts
  // as a TPM while 0x01 or 0x04 alone does not.
  return s != nullptr && (s[4] & kTpmPresentBits) == kTpmPresentBits;
}

}  // namespace

void init_run_options(Run& run) {
  run.options = RunOptions{};
  run.console.silent = false;
  run.console.log = nullptr;
  run.console.log_name = run.options.log_path.c_str();
  run.console.record = nullptr;
  run.options.log_path.set(kDefaultLogPath);
}

// Each argument is scanned in turn, stopping at the first refused; then the rules run in a fixed
// order, each seeing what earlier ones changed.
int scan_command_line(Run& run, int argc, char** argv, FILE* (*separate_document)(Console& console)) {
  RunOptions& o = run.options;
  Report& report = run.report;
  Console& console = run.console;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    Opt opt;
    if (!find_option(arg, &opt)) {
      report.detail.format("%.80s", arg);
      return kErrorUnknownOption;
    }
    bool takes_value = opt == Opt::kOut || opt == Opt::kLog || opt == Opt::kSubvendor;
    // A value option given last, for example a final -o, is refused here before argv[++i] could
    // read past the arguments.
    if (takes_value && i + 1 >= argc) {
      report.detail.format("%.80s", arg);
      return kErrorMissingArgument;
    }
    int refused = 0;
    switch (opt) {
      case Opt::kDeviceQuery:
        o.device_query = true;
        console.record = stdout;
        // -d may be followed by the word all, which is consumed; any other next argument is
        // scanned as an option.
        if (i + 1 < argc && std::strcmp(argv[i + 1], "all") == 0) ++i;
        break;
      // The value is taken without being looked up, so a path that begins with a dash is still a
      // path.
      case Opt::kOut: refused = take_path(report, o.output_path, argv[++i], kErrorOutputFile); break;
      case Opt::kLog: refused = take_path(report, o.log_path, argv[++i], kErrorLogFile); break;
      case Opt::kSilent: console.silent = true; break;
      case Opt::kDowngrade: o.allow_downgrade = true; break;
      case Opt::kReflash: o.allow_rewrite = true; break;
      case Opt::kForce: o.allow_downgrade = true; o.allow_rewrite = true; break;
      case Opt::kReboot: break;
      case Opt::kTpmBypass: o.tpm_bypass = true; break;
      case Opt::kDirect: o.direct_flash = true; break;
      case Opt::kRiza: o.use_riza = true; break;
      case Opt::kSubvendor: ++i; break;
      case Opt::kNoReset: o.no_reset = true; break;
      case Opt::kWait: o.wait_for_log = true; break;
      case Opt::kResetOnly: o.reset_only = true; break;
      case Opt::kUnsupported:
        report.detail.format("%.80s", arg);
        refused = kErrorUnsupportedOption;
    }
    if (refused != 0) return refused;
  }

  bool channel_only = o.use_riza || o.allow_downgrade || o.allow_rewrite || o.device_query;
  if (o.reset_only && channel_only) {
    // No XML record for this one: the query was never going to be written.
    o.device_query = false;
    // Undoes the standard output stream -d chose, so a refused run writes no device query
    // document.
    console.record = nullptr;
    return conflict(report,
                    "--resetonly is not compatible with --riza, --downgrade, --reflash, --force and --device_query");
  }
  if (o.direct_flash && channel_only) {
    o.device_query = false;
    console.record = nullptr;
    return conflict(report,
                    "--direct is not compatible with --riza, --downgrade, --reflash, --force and --device_query");
  }
  // A reset-only run always takes the direct road, whatever --direct said.
  if (o.reset_only) o.direct_flash = true;
  // A query without -o goes to standard output: the console goes silent, and when
  // separate_document is given the document gets its stream; otherwise record stays standard
  // output.
  if (o.device_query && o.output_path.empty()) {
    console.silent = true;
    if (separate_document != nullptr) console.record = separate_document(console);
  }
  // Tested after the query above may have silenced the console, so -t with -d and no -o passes
  // without -s.
  if (o.tpm_bypass && !console.silent) return conflict(report, "--tpmbypass requires --silent option");

  // A silent run cannot show the caution or ask, so a TPM without --tpmbypass refuses silent runs
  // and stops interactive ones at a prompt.
  if (!o.tpm_bypass && has_tpm(run)) {
    if (console.silent) {
      report.detail.set("--silent requires --tpmbypass option (Trusted Platform Module is present on this system)");
      console.silent = false;
      return kErrorConflictingOptions;
    }
    console.print("%s", kTpmCaution);
    // Anything but y or Y refuses; run_steps turns kErrorCancelled into the run's exit code rather
    // than a fatal error.
    if (!confirm(run, "Continue (y/N)?")) return kErrorCancelled;
  }
  return 0;
}
