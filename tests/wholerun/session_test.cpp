// Whole runs of both programs: command line, machine and folder in; exit status, console, log and
// XML out, byte for byte. Every case runs on a machine without a channel driver, so the channel
// road ends where it must without one.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace {

using harness::kClockStart;

// Decides which test runs a row: Simulated skips kReal rows and Real skips kSim rows, so only
// kBoth rows are checked against both programs.
enum class Program { kSim, kReal, kBoth };

using harness::error_lines;
using harness::error_results;
using harness::session_log;

// Held as a std::string so that check() can take its size and test for it at offset 0 when it puts
// kNotRoot after it.
const std::string kBanner = harness::kBanner;
// Expected right after the banner: check() adds it for real runs by a non-root user, and
// NotRootIsOnlyWarned brings it about in the simulator with the uid key.
const std::string kNotRoot = "Utility should only be executed by root.\n";
// Put at the very front of a real run's expected output once the run is past the command line, and
// of both runs in DefaultLogFolderMadeWhenMissing.
const std::string kNoDevMem = "Error opening /dev/mem... you're probably not root.\n";
// Default of Case::log; check() compares by value, and a row left at it expects run.log to be
// exactly what it was before the run, created or not.
const std::string kNoLog = "<no log>";
// Default of Case::xml; a row left at it expects no out.xml to be created when none was there
// before the run.
const std::string kNoXml = "<no xml>";

// The component XML for version 1.28 that package() and most setups write as zt1.xml; that version
// is what kDirectNote, kNameBlock and empty_query() name.
const std::string kComponent = harness::component_xml("1.28");

// The device query of a run that read no version: the component's elements, an empty devices list.
std::string empty_query() { return harness::device_query("1.28"); }

// The console lines printed for zt1.xml, the default component file; rows with another file name
// build their own with component_lines("1.28", name).
const std::string kComponentLines = harness::component_lines("1.28");
// The rows write mpx3_1.22.bin before .mpx3_1.21.bin, yet the message names the dotted file first,
// so the expected order does not follow the order in which the files were made.
constexpr const char* kTwoImages =
    "More than one firmware image in the current directory: .mpx3_1.21.bin and mpx3_1.22.bin.";
// Likewise zt2.xml is written before zt1.xml in the rows that use this, while the message lists
// zt1.xml first.
constexpr const char* kTwoComponents = "More than one component XML in the current directory: zt1.xml and zt2.xml.";
// Logged by query runs before the "Writing device query" line; the added newline leaves an empty
// line between the block and that line.
const std::string kNameBlock = harness::name_block("", "1.28", "skip", "[UNKNOWN]") + "\n";
// Ends without a newline because the answer comes next on the same line; the rows that reach it
// answer "n\n", "N" or nothing and all end with status 5 and "Session cancelled by user." in the
// log.
const std::string kDirectNote =
    "\n***Note: This operation will flash the firmware on the\n"
    "         MPX 3 in this server with version \"1.28\".\n"
    "Continue (y/N)? ";

// Printed before any banner when the SMBIOS bits show the module and the run is not silent;
// TpmCautionAccepted shows the banner coming only after a "Yes" answer.
const std::string kTpmCaution =
    "\nCAUTION: A Trusted Platform Module (TPM) has been detected in this system.\n"
    "Failure to perform proper OS encryption procedures will result in loss of\n"
    "access to your data if recovery key is not available. Recommended procedure\n"
    "for Microsoft Windows(R) BitLocker(TM) is to \"suspend\" BitLocker prior to\n"
    "System ROM or Option ROM firmware flash. If you do not have your recovery key\n"
    "or have not suspended BitLocker, exit this flash: Failure to follow these\n"
    "instructions will result in loss of access to your data.\n";
// Error text of status 27; its embedded newline and quotes appear in the XML record as &#10; and
// &quot;, as DriverAdviceThenError expects.
const std::string kDriver27 =
    "kv Starkeep driver \"zetci\" is loaded.\n       Run command \"/etc/init.d/kvrsm stop\" to unload it and retry.";
// Error text of status 29, a three-line message naming the other driver.
const std::string kDriver29 =
    "kv Starkeep driver \"kv_mpx\" is loaded.\n       Run commands \"/etc/init.d/kv-snmp-agents stop\" and\n"
    "       \"/etc/init.d/kv-mpx stop\" to unload it and retry.";

using Setup = std::function<void(const harness::Scratch&, nlohmann::json&)>;

// The usual package: a 4096-byte image under a name found by its extension (ExactNames shows
// "Firmware image: fw.bin") and the 1.28 component.
void package(const harness::Scratch& dir, nlohmann::json&) {
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", kComponent);
}
// Leaves the folder empty, so any run that gets past the command line and the device stops at
// no_image with status 15.
void nothing(const harness::Scratch&, nlohmann::json&) {}

// One row of the table: a program, its arguments, a setup of folder and machine, and every stream
// and file the run must leave.
struct Case {
  const char* name;
  Program program;
  std::vector<std::string> args;
  // Runs after check() has set "channel" to "none", so it may add machine keys and files but
  // starts from a machine without a channel driver.
  Setup setup;
  // Expected stdout; "{dir}" is replaced by the scratch path before the compare, and check() adds
  // kNotRoot and kNoDevMem for the real program.
  std::string out;
  int status;
  // The whole expected file after the run, including anything a setup wrote before it, since runs
  // append (see ErrorReachesConsoleLogAndXml).
  std::string log = kNoLog;  // expected {dir}/run.log
  std::string xml = kNoXml;  // expected {dir}/out.xml
  // Left null, run.input keeps the harness's default; "" and "N" rows give input that has no
  // newline.
  const char* input = nullptr;
  // Copied over run.env as a whole, for variables such as KVMPXFLASHPCIMETHOD that pick libpci's
  // access method.
  std::vector<std::pair<std::string, std::string>> env = {};
};

// Builds arguments longer than the program's cuts: 100 characters for the 80-character error
// detail, 600 for the parameters line of the log.
std::string long_arg(char c, size_t n) { return std::string(n, c); }

// Built once, when the suite is instantiated; each lambda setup runs later, inside check(),
// against that run's own scratch folder.
std::vector<Case> cases() {
  // The countdown of --wait: one line per two seconds from `first` down to 0, each ending in "\r"
  // so it overwrites the last, then one "\n"; wait_from(4) gives the lines for 4, 2 and 0 and a
  // newline.
  auto wait_from = [](int first) {
    std::string out;
    for (int left = first; left >= 0; left -= 2)
      out += "Will continue in " + std::to_string(left) + " seconds ...   \r";
    return out + "\n";
  };
  // The log in the wait rows was last changed 10 seconds before the start, so of a 120-second
  // window 110 are left; such a run's header time is kClockStart + 112.
  const std::string wait_out = wait_from(110);
  // With no image-like file, the search ends at the fallback name firmware.bin, and the error
  // names it.
  const std::string no_image = error_lines("Unable to open firmware image file.", "firmware.bin does not exist.");
  return {
      // ---- the command line ----
      {"UnknownOption", Program::kBoth, {"-x", "-s"}, nothing, error_lines("Unknown option in command line.", "-x"), 8},
      {"OptionsAreCaseSensitive", Program::kBoth, {"-S"}, nothing, error_lines("Unknown option in command line.", "-S"), 8},
      {"EarlierSilentHidesTheError", Program::kBoth, {"-s", "-x"}, nothing, "", 8},
      {"UnknownDetailCutTo80", Program::kBoth, {long_arg('q', 100)}, nothing,
       error_lines("Unknown option in command line.", long_arg('q', 80)), 8},
      {"QueryThenUnknownAlsoWritesXml", Program::kBoth, {"-d", "-x"}, nothing,
       error_lines("Unknown option in command line.", "-x") + error_results("Unknown option in command line. [-x]"), 8},
      {"QueryTakesOnlyAllAsItsWord", Program::kBoth, {"-d", "everything"}, nothing,
       error_lines("Unknown option in command line.", "everything") +
           error_results("Unknown option in command line. [everything]"),
       8},
      {"Unsupported", Program::kBoth, {"-m"}, nothing, error_lines("Unsupported option in command line.", "-m"), 9},
      {"UnsupportedStopsBeforeItsValue", Program::kBoth, {"--lang", "-x"}, nothing,
       error_lines("Unsupported option in command line.", "--lang"), 9},
      {"UnsupportedStatus", Program::kBoth, {"-r", "--flash_status"}, nothing,
       error_lines("Unsupported option in command line.", "--flash_status"), 9},
      {"MissingOutValue", Program::kBoth, {"-o"}, nothing,
       error_lines("Missing command line argument for option", "-o"), 20},
      {"MissingLogValue", Program::kBoth, {"-s", "-e", "--log"}, nothing, "", 20},
      {"MissingSubvendorValue", Program::kBoth, {"--subvendor"}, nothing,
       error_lines("Missing command line argument for option", "--subvendor"), 20},
      {"ScanStopsAtFirstError", Program::kBoth, {"-x", "-o"}, nothing, error_lines("Unknown option in command line.", "-x"), 8},
      {"TpmBypassNeedsSilent", Program::kBoth, {"-t"}, nothing,
       error_lines("Conflicting command line options", "--tpmbypass requires --silent option"), 21},
      {"DirectWithForce", Program::kBoth, {"--direct", "-f"}, nothing,
       error_lines("Conflicting command line options",
           "--direct is not compatible with --riza, --downgrade, --reflash, --force and --device_query"),
       21},
      {"DirectWithRiza", Program::kBoth, {"-c", "--direct"}, nothing,
       error_lines("Conflicting command line options",
           "--direct is not compatible with --riza, --downgrade, --reflash, --force and --device_query"),
       21},
      {"ResetOnlyWithQueryWritesNoXml", Program::kBoth, {"--resetonly", "-d", "-o", "{dir}/out.xml"}, nothing,
       error_lines("Conflicting command line options",
           "--resetonly is not compatible with --riza, --downgrade, --reflash, --force and --device_query"),
       21},
      {"ResetOnlyRuleComesFirst", Program::kBoth, {"--resetonly", "--direct", "--riza"}, nothing,
       error_lines("Conflicting command line options",
           "--resetonly is not compatible with --riza, --downgrade, --reflash, --force and --device_query"),
       21},
      {"QueryThenOptionAfterIt", Program::kSim, {"-d", "-s", "-r", "--subvendor", "9", "-l", "{dir}/run.log"},
       package, empty_query(), 0,
       session_log(" -d -s -r --subvendor 9 -l {dir}/run.log", kNameBlock + "Writing device query to stdout\n")},
      {"ResetOnlyTakesTheDirectRoadWithoutFiles", Program::kSim, {"--resetonly", "-l", "{dir}/run.log"}, nothing,
       kBanner + "\n***Note: This operation will reset the firmware on the\n         MPX 3 in this server\n" +
           "Continue (y/N)? ",
       5, session_log(" --resetonly -l {dir}/run.log", "Session cancelled by user.\n"), kNoXml, "no\n"},
      {"TpmBypassWithForcedSilence", Program::kSim, {"-t", "-d", "-l", ""}, package, empty_query(), 0},

      // ---- the device ----
      {"RealMachineHasNoDevice", Program::kReal, {"-l", "{dir}/run.log", "-o", "{dir}/out.xml"}, package,
       kBanner + error_lines("Can not find MPX 3 on the server.", ""), 4},
      {"RealMachineSilent", Program::kReal, {"-s", "-l", "{dir}/run.log"}, package, "", 4},
      {"QueryToFileStillReportsEarlyErrorsOnStdout", Program::kReal,
       {"-d", "-o", "{dir}/out.xml", "-l", "{dir}/run.log"}, package,
       kBanner + error_lines("Can not find MPX 3 on the server.", "") + error_results("Can not find MPX 3 on the server. []"), 4},
      {"DeviceAbsent", Program::kSim, {"-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json& m) {
         package(d, m);
         // The package is there but the simulated machine has no device, so the run ends with
         // status 4 and an empty detail.
         harness::set_key(m, "pci.present", false);
       },
       kBanner + error_lines("Can not find MPX 3 on the server.", ""), 4},
      {"OtherSubsystemWithDebugLines", Program::kSim, {"-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json& m) {
         package(d, m);
         // A subsystem outside the two that accepted() in the hardware-knob tests lists; the debug
         // variable makes libpci's init and lookup lines show before the error.
         harness::set_key(m, "pci.subsystem", "103c:3355");
       },
       kBanner + harness::pci_init_debug() + harness::pci_subsystem_debug("103c:3355") +
           error_lines("Can not find MPX 3 on the server.", ""),
       4, kNoLog, kNoXml, nullptr, {{"ZIVURIVIVEZOZED", ""}}},
      {"OtherSubsystemVendor", Program::kSim, {"-s", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json& m) {
         package(d, m);
         // Same device ID but another subsystem vendor, refused as well; in silent mode nothing
         // reaches the console.
         harness::set_key(m, "pci.subsystem", "1234:3309");
       },
       "", 4},
      {"SecondSubsystemAcceptedThroughProcMethod", Program::kSim, {"-s", "-l", "{dir}/run.log"},
       [](const harness::Scratch&, nlohmann::json& m) { harness::set_key(m, "pci.subsystem", "103c:330e"); },
       "", 15, session_log(" -s -l {dir}/run.log", no_image), kNoXml, nullptr, {{"KVMPXFLASHPCIMETHOD", "2"}}},
      {"NotRootIsOnlyWarned", Program::kSim, {"-l", "{dir}/run.log"},
       [](const harness::Scratch&, nlohmann::json& m) { harness::set_key(m, "uid", 1000); },
       kBanner + kNotRoot + no_image, 15, session_log(" -l {dir}/run.log", no_image)},

      // ---- log and XML output ----
      {"ErrorReachesConsoleLogAndXml", Program::kSim, {"-l", "{dir}/run.log", "-o", "{dir}/out.xml"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // Must survive: the expected log starts with this text, so the run appends its session.
         d.write("run.log", "earlier session\n");
         // Must go: the expected XML is only the error record, so the run replaces what the file
         // held.
         d.write("out.xml", "stale content that must go\n");
       },
       kBanner + no_image, 15, "earlier session\n" + session_log(" -l {dir}/run.log -o {dir}/out.xml", no_image),
       error_results("Unable to open firmware image file. [firmware.bin does not exist.]")},
      {"SilentStillLogs", Program::kSim, {"-s", "-l", "{dir}/run.log", "-o", "{dir}/out.xml"}, nothing, "", 15,
       session_log(" -s -l {dir}/run.log -o {dir}/out.xml", no_image),
       error_results("Unable to open firmware image file. [firmware.bin does not exist.]")},
      {"EmptyLogPathKeepsNoLog", Program::kSim, {"-l", "", "-o", "{dir}/out.xml"}, nothing, kBanner + no_image, 15,
       kNoLog, error_results("Unable to open firmware image file. [firmware.bin does not exist.]")},
      {"OutputInMissingFolder", Program::kSim, {"-l", "{dir}/run.log", "-o", "{dir}/none/out.xml"}, package,
       kBanner + error_lines("Unable to open specified XML output file.", "{dir}/none/out.xml does not exist."), 10,
       session_log(" -l {dir}/run.log -o {dir}/none/out.xml",
                   error_lines("Unable to open specified XML output file.", "{dir}/none/out.xml does not exist."))},
      {"LogInMissingFolder", Program::kSim, {"-l", "{dir}/none/run.log", "-o", "{dir}/out.xml"}, package,
       kBanner + error_lines("Unable to open specified log output file.", "{dir}/none/run.log does not exist."), 11},
      {"ParametersLineCutKeepsItsEmptyLine", Program::kSim,
       {"-s", "--subvendor", long_arg('v', 600), "-l", "{dir}/run.log"}, nothing, "", 15,
       session_log(" -s --subvendor " + long_arg('v', 510 - 33), no_image)},
      {"LogIsAFolder", Program::kSim, {"-s", "-l", "{dir}"}, package, "", 11},

      // ---- waiting for an idle log ----
      {"WaitCountsDownOnTheVirtualClock", Program::kSim, {"--wait", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // Content does not matter to --wait, only the time of the last change.
         d.write("run.log", "busy\n");
         // Ten seconds old when the run starts, so the countdown starts at 110.
         d.set_mtime("run.log", kClockStart - 10);
       },
       kBanner + wait_out + no_image, 15, "busy\n" + session_log(" --wait -l {dir}/run.log", no_image, kClockStart + 112)},
      {"WaitSilently", Program::kSim, {"-s", "--wait", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // An empty log waits the same as a full one.
         d.write("run.log", "");
         d.set_mtime("run.log", kClockStart - 10);
       },
       "", 15, session_log(" -s --wait -l {dir}/run.log", no_image, kClockStart + 112)},
      {"WaitOnLogFromTheFutureIsBounded", Program::kSim, {"--wait", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // A change time a year ahead cannot stretch the wait: the countdown starts at the full
         // 120 and the header shows kClockStart + 122.
         d.write("run.log", "");
         d.set_mtime("run.log", kClockStart + 365 * 86400);
       },
       kBanner + wait_from(120) + no_image, 15, session_log(" --wait -l {dir}/run.log", no_image, kClockStart + 122)},
      {"WaitOnIdleLogPassesAtOnce", Program::kSim, {"--wait", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // Older than the 120-second window, so the run goes on at once and its header carries
         // kClockStart.
         d.write("run.log", "");
         d.set_mtime("run.log", kClockStart - 121);
       },
       kBanner + no_image, 15, session_log(" --wait -l {dir}/run.log", no_image)},
      {"WaitWithoutLogFile", Program::kSim, {"--wait", "-l", "{dir}/run.log"}, nothing, kBanner + no_image, 15,
       session_log(" --wait -l {dir}/run.log", no_image)},

      // ---- image and component files (the direct road stops at its prompt) ----
      {"ExactNames", Program::kSim, {"--direct", "-l", "{dir}/run.log"}, package,
       kBanner + "Firmware image: fw.bin\n" + kComponentLines + kDirectNote, 5,
       session_log(" --direct -l {dir}/run.log", "Session cancelled by user.\n"), kNoXml, "n\n"},
      {"UpperCaseNamesFoundInSecondPass", Program::kSim, {"--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // Only the case-blind second pass finds these names, and they are printed as they stand.
         d.write("FIRMWARE.BIN", "x");
         d.write("ZT9.XML", kComponent);
       },
       kBanner + "Firmware image: FIRMWARE.BIN\n" + harness::component_lines("1.28", "ZT9.XML") +
           kDirectNote,
       5, session_log(" --direct -l {dir}/run.log", "Session cancelled by user.\n"), kNoXml, ""},
      {"ExtensionComparedFromLastDot", Program::kSim, {"--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // The text after its last dot is "old", so this is not taken for an image, while
         // image.bin2 is.
         d.write("a.bin.old", "x");
         d.write("image.bin2", "x");
         // Not taken for the component: only zt.xml is named in the expected lines.
         d.write("x.zt.xml", kComponent);
         d.write("zt.xml", kComponent);
       },
       kBanner + "Firmware image: image.bin2\n" + harness::component_lines("1.28", "zt.xml") +
           kDirectNote,
       5, session_log(" --direct -l {dir}/run.log", "Session cancelled by user.\n"), kNoXml, "N"},
      {"UnreadableImageFallsBackToFirmwareBin", Program::kSim, {"--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // A link that leads nowhere is passed over like any unreadable file, so the search falls
         // back to firmware.bin, which is missing: status 15.
         EXPECT_EQ(::symlink("nowhere", d.file("broken.bin").c_str()), 0);
         d.write("zt1.xml", kComponent);
       },
       kBanner + no_image, 15, session_log(" --direct -l {dir}/run.log", no_image)},
      {"NoComponentXml", Program::kSim, {"--direct", "-l", "{dir}/run.log", "-o", "{dir}/out.xml"},
       [](const harness::Scratch& d, nlohmann::json&) { d.write("fw.bin", "x"); },
       kBanner + "Firmware image: fw.bin\n" + error_lines("Can not find component XML file.", ""), 22,
       session_log(" --direct -l {dir}/run.log -o {dir}/out.xml", error_lines("Can not find component XML file.", "")),
       error_results("Can not find component XML file. []")},
      {"ComponentWithoutVersionLine", Program::kSim, {"--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // A <version> element alone is not the line the reader looks for, so the tag is reported
         // missing with status 18 after the file has been named.
         d.write("fw.bin", "x");
         d.write("zt1.xml", "<version>1.28</version>\n");
       },
       kBanner + "Firmware image: fw.bin\n" + "\nComponent XML file: zt1.xml\n" +
           error_lines("Unable to find tag in XML file.", "version"),
       18, session_log(" --direct -l {dir}/run.log", error_lines("Unable to find tag in XML file.", "version"))},
      // Only regular files are inputs: a FIFO would hold the run at its open, a device never ends.
      {"FifoImageIsRefusedAtOnce", Program::kSim, {"-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         ::mkfifo(d.file("fw.bin").c_str(), 0644);
         // A FIFO named like the image is refused with "not a regular file" instead of blocking at
         // its open.
         d.write("zt1.xml", kComponent);
       },
       kBanner + error_lines("Unable to open firmware image file.", "fw.bin is not a regular file."), 15,
       session_log(" -l {dir}/run.log", error_lines("Unable to open firmware image file.", "fw.bin is not a regular file."))},
      {"EndlessImageIsRefused", Program::kSim, {"-s", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // A link to /dev/zero is refused the same way, as an input that never ends.
         EXPECT_EQ(::symlink("/dev/zero", d.file("fw.bin").c_str()), 0);
         d.write("zt1.xml", kComponent);
       },
       "", 15,
       session_log(" -s -l {dir}/run.log", error_lines("Unable to open firmware image file.", "fw.bin is not a regular file."))},
      {"FifoImageFallsBackToFirmwareBin", Program::kSim, {"-d", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         ::mkfifo(d.file("a.bin").c_str(), 0644);
         // Here the FIFO under another name is passed over and firmware.bin is used, so the query
         // succeeds.
         d.write("firmware.bin", "x");
         d.write("zt1.xml", kComponent);
       },
       empty_query(), 0, session_log(" -d -l {dir}/run.log", kNameBlock + "Writing device query to stdout\n")},
      {"FifoComponentXmlIsRefusedAtOnce", Program::kSim, {"--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // The image is fine; the FIFO component gives status 22 after both file names are
         // printed.
         d.write("fw.bin", "x");
         ::mkfifo(d.file("zt1.xml").c_str(), 0644);
       },
       kBanner + "Firmware image: fw.bin\n\nComponent XML file: zt1.xml\n" +
           error_lines("Can not find component XML file.", "zt1.xml is not a regular file."),
       22, session_log(" --direct -l {dir}/run.log", error_lines("Can not find component XML file.", "zt1.xml is not a regular file."))},
      {"FolderComponentXml", Program::kSim, {"-s", "--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         d.write("fw.bin", "x");
         // A folder named like the component gets the same refusal as the FIFO.
         d.mkdir("zt1.xml");
       },
       "", 22, session_log(" -s --direct -l {dir}/run.log", error_lines("Can not find component XML file.", "zt1.xml is not a regular file."))},
      {"EndlessComponentXmlInAQuery", Program::kSim, {"-d", "-l", ""},
       [](const harness::Scratch& d, nlohmann::json&) {
         // With "-l ''" and no banner in a query, the XML record on stdout is the only output.
         d.write("fw.bin", "x");
         EXPECT_EQ(::symlink("/dev/zero", d.file("zt1.xml").c_str()), 0);
       },
       error_results("Can not find component XML file. [zt1.xml is not a regular file.]"), 22},
      {"SilentDirectWithoutComponent", Program::kSim, {"-s", "--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) { d.write("fw.bin", "x"); }, "", 22,
       session_log(" -s --direct -l {dir}/run.log", error_lines("Can not find component XML file.", ""))},

      // ---- two images or two component XMLs: which one a listing gives first is the file
      // system's choice, so neither is taken ----
      {"LeftoverImageBesideTheImageIsRefused", Program::kSim, {"-l", "{dir}/run.log", "-o", "{dir}/out.xml"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // A name with a leading dot still counts, so two images are found and neither is chosen.
         d.write("mpx3_1.22.bin", harness::filler_image(4096));
         d.write(".mpx3_1.21.bin", harness::filler_image(4000));
         d.write("zt1.xml", kComponent);
       },
       kBanner + error_lines("Unable to open firmware image file.", kTwoImages), 15,
       session_log(" -l {dir}/run.log -o {dir}/out.xml", error_lines("Unable to open firmware image file.", kTwoImages)),
       error_results(std::string("Unable to open firmware image file. [") + kTwoImages + "]")},
      {"CopiedMetadataBesideTheImageIsRefused", Program::kSim, {"-s", "--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         d.write("fw.bin", "x");
         // A "._" copy ends in .bin too and is a second candidate.
         d.write("._fw.bin", "metadata");
         d.write("zt1.xml", kComponent);
       },
       "", 15,
       session_log(" -s --direct -l {dir}/run.log",
                   error_lines("Unable to open firmware image file.",
                               "More than one firmware image in the current directory: ._fw.bin and fw.bin."))},
      {"TwoImagesOfOtherCaseAreRefused", Program::kSim, {"-s", "--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // Both are found only by the case-blind pass; the message still lists A.BIN first
         // although it is written second.
         d.write("C.Bin", "x");
         d.write("A.BIN", "x");
         d.write("zt1.xml", kComponent);
       },
       "", 15,
       session_log(" -s --direct -l {dir}/run.log",
                   error_lines("Unable to open firmware image file.",
                               "More than one firmware image in the current directory: A.BIN and C.Bin."))},
      // The exact pass decides alone when it finds one; a folder is no image to take.
      {"ExactNameBeforeOtherCaseAndFolders", Program::kSim, {"--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // The exact pass finds b.bin alone and that decides it: A.BIN is never weighed, and the
         // folder old.bin is no candidate.
         d.write("b.bin", "x");
         d.write("A.BIN", "x");
         d.mkdir("old.bin");
         d.write("zt1.xml", kComponent);
       },
       kBanner + "Firmware image: b.bin\n" + kComponentLines + kDirectNote, 5,
       session_log(" --direct -l {dir}/run.log", "Session cancelled by user.\n"), kNoXml, "n\n"},
      {"TwoComponentXmlsOnTheDirectRoad", Program::kSim, {"--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json&) {
         // A second component, of another version, written before zt1.xml; neither is taken and
         // the run ends with status 22 right after the image line.
         d.write("fw.bin", "x");
         d.write("zt2.xml", harness::component_xml("1.30"));
         d.write("zt1.xml", kComponent);
       },
       kBanner + "Firmware image: fw.bin\n" + error_lines("Can not find component XML file.", kTwoComponents), 22,
       session_log(" --direct -l {dir}/run.log", error_lines("Can not find component XML file.", kTwoComponents))},
      // A query would tell of a flash the run then refuses: it is refused as the flash is.
      {"TwoComponentXmlsInAQuery", Program::kSim, {"-d", "-l", ""},
       [](const harness::Scratch& d, nlohmann::json&) {
         // The same pair in a query fails with the same status, the record alone on stdout.
         d.write("fw.bin", "x");
         d.write("zt2.xml", harness::component_xml("1.30"));
         d.write("zt1.xml", kComponent);
       },
       error_results(std::string("Can not find component XML file. [") + kTwoComponents + "]"), 22},
      {"TwoImagesInAQuery", Program::kSim, {"-d", "-l", ""},
       [](const harness::Scratch& d, nlohmann::json&) {
         // Two images stop a query with status 15 too.
         d.write("mpx3_1.22.bin", "x");
         d.write(".mpx3_1.21.bin", "x");
         d.write("zt1.xml", kComponent);
       },
       error_results(std::string("Unable to open firmware image file. [") + kTwoImages + "]"), 15},

      // ---- the channel road without a channel driver ----
      {"QueryWithoutChannel", Program::kSim, {"-d", "-l", "{dir}/run.log"}, package, empty_query(), 0,
       session_log(" -d -l {dir}/run.log", kNameBlock + "Writing device query to stdout\n")},
      {"QueryToFile", Program::kSim, {"-d", "all", "-o", "{dir}/out.xml", "-l", "{dir}/run.log"}, package,
       kBanner + "Firmware image: fw.bin\n" + kComponentLines, 0,
       session_log(" -d all -o {dir}/out.xml -l {dir}/run.log", kNameBlock + "Writing device query to {dir}/out.xml\n"),
       empty_query()},
      {"FlashWithoutChannel", Program::kSim, {"-l", "{dir}/run.log", "-o", "{dir}/out.xml"}, package,
       kBanner + "Firmware image: fw.bin\n" +
           error_lines("Make sure kv Starkeep driver is installed and loaded. Also, execute the utility as 'root'.", "") +
           kComponentLines,
       7,
       session_log(" -l {dir}/run.log -o {dir}/out.xml",
                   error_lines("Make sure kv Starkeep driver is installed and loaded. Also, execute the utility as 'root'.", "")),
       error_results("Make sure kv Starkeep driver is installed and loaded. Also, execute the utility as &apos;root&apos;. []")},
      {"FlashWithoutChannelNoComponent", Program::kSim, {"-s", "-l", "{dir}/run.log", "-o", "{dir}/out.xml"},
       [](const harness::Scratch& d, nlohmann::json&) { d.write("fw.bin", "x"); }, "", 22,
       session_log(" -s -l {dir}/run.log -o {dir}/out.xml",
                   error_lines("Make sure kv Starkeep driver is installed and loaded. Also, execute the utility as 'root'.", "") +
                       error_lines("Can not find component XML file.", "")),
       error_results("Make sure kv Starkeep driver is installed and loaded. Also, execute the utility as &apos;root&apos;. []") +
           error_results("Can not find component XML file. []")},

      // ---- the Trusted Platform Module (SMBIOS structure 224, byte 4, bits 0 and 2) ----
      {"TpmRejectsSilentAndSaysSoAnyway", Program::kSim, {"-s", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json& m) {
         package(d, m);
         // 0x05 sets bits 0 and 2, so the module is present; a silent run without -t is refused
         // with status 21, and the error is printed despite -s.
         harness::set_key(m, "smbios", "0x05");
       },
       error_lines("Conflicting command line options",
           "--silent requires --tpmbypass option (Trusted Platform Module is present on this system)"),
       21},
      {"TpmCautionRefused", Program::kSim, {"-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json& m) {
         package(d, m);
         // Not silent, so the caution and prompt come before the banner; an empty answer declines
         // with status 5 and no session reaches the log.
         harness::set_key(m, "smbios", "0x05");
       },
       kTpmCaution + "Continue (y/N)?", 5, kNoLog, kNoXml, "\n"},
      {"TpmCautionAccepted", Program::kSim, {"-l", "{dir}/run.log"},
       [](const harness::Scratch&, nlohmann::json& m) { harness::set_key(m, "smbios", "0x05"); },
       kTpmCaution + "Continue (y/N)?" + kBanner + no_image, 15, session_log(" -l {dir}/run.log", no_image),
       kNoXml, "Yes\n"},
      {"TpmNeedsBothBits", Program::kSim, {"-s", "-l", "{dir}/run.log"},
       [](const harness::Scratch&, nlohmann::json& m) { harness::set_key(m, "smbios", "0x01"); }, "", 15,
       session_log(" -s -l {dir}/run.log", no_image)},
      {"TpmBypassed", Program::kSim, {"-s", "-t", "-l", "{dir}/run.log"},
       [](const harness::Scratch&, nlohmann::json& m) { harness::set_key(m, "smbios", "0x05"); }, "", 15,
       session_log(" -s -t -l {dir}/run.log", no_image)},

      // ---- a loaded host driver stops the direct road ----
      {"DriverAdviceThenError", Program::kSim, {"--direct", "-l", "{dir}/run.log", "-o", "{dir}/out.xml"},
       [](const harness::Scratch& d, nlohmann::json& m) {
         package(d, m);
         // The loaded module adds a condition to the note; the "y" answer is given, and only then
         // does the run stop with status 27.
         harness::set_key(m, "modules", nlohmann::json::array({"zetci"}));
       },
       kBanner + "Firmware image: fw.bin\n" + kComponentLines +
           "\n***Note: This operation will flash the firmware on the\n"
           "         MPX 3 in this server with version \"1.28\".\n"
           "         This operation requires following condition(s) be met:\n"
           "         1. kv Starkeep Driver \"zetci\" must be unloaded (it can\n"
           "            be unloaded with command \"/etc/init.d/kvrsm stop\".)\n"
           "Continue (y/N)? " + error_lines(kDriver27, ""),
       27, session_log(" --direct -l {dir}/run.log -o {dir}/out.xml", error_lines(kDriver27, "")),
       error_results("kv Starkeep driver &quot;zetci&quot; is loaded.&#10;       Run command "
                 "&quot;/etc/init.d/kvrsm stop&quot; to unload it and retry. []"),
       "y\n"},
      {"DriverErrorEvenWhenSilent", Program::kSim, {"-s", "--direct", "-l", "{dir}/run.log"},
       [](const harness::Scratch& d, nlohmann::json& m) {
         package(d, m);
         // The other driver gives status 29 and is logged although the console stays silent.
         harness::set_key(m, "modules", nlohmann::json::array({"kv_mpx"}));
       },
       "", 29, session_log(" -s --direct -l {dir}/run.log", error_lines(kDriver29, ""))},
      // Without a log there is no probe, so the loaded driver is never seen; a direct flash
      // writes no success record, so the output file stays empty.
      {"NoProbeWithoutLog", Program::kSim, {"-s", "--direct", "-l", "", "--noreset", "-o", "{dir}/out.xml"},
       [](const harness::Scratch& d, nlohmann::json& m) {
         package(d, m);
         // The driver is loaded, yet with no log the probe never runs and the flash ends with
         // status 0.
         harness::set_key(m, "modules", nlohmann::json::array({"zetci"}));
       },
       "\n", 0, kNoLog, ""},  // the erase pass's newline is printed even in silence

      // ---- values inside XML attributes ----
      {"ArgumentWithMarkupIsEscaped", Program::kBoth, {"-d", "a\"<&>'\nb"}, nothing,
       error_lines("Unknown option in command line.", "a\"<&>'\nb") +
           error_results("Unknown option in command line. [a&quot;&lt;&amp;&gt;&apos;&#10;b]"),
       8},
  };
}

// Lets googletest show a failing row by its name instead of dumping the struct's bytes, which
// include a std::function.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class WholeRun : public testing::TestWithParam<Case> {};

// Runs one row against one program in a fresh scratch folder and compares status, stdout, stderr,
// log and XML, then lints every XML it saw.
void check(const Case& c, const char* program) {
  harness::Scratch dir;
  harness::Run run;
  run.program = program;
  run.args = c.args;
  // Set before the row's setup so every row starts without a channel driver, and a setup may still
  // change that key.
  harness::set_key(run.machine, "channel", "none");
  c.setup(dir, run.machine);
  run.env = c.env;
  // Rows without input keep the harness's default input.
  if (c.input != nullptr) run.input = c.input;
  // These tell the harness which files to read back into r.log and r.xml.
  run.log_file = "{dir}/run.log";
  run.xml_file = "{dir}/out.xml";
  // Read before the run because setups may write run.log first, and a kNoLog row expects exactly
  // this back.
  std::string before_log = dir.read("run.log");
  // A setup may leave an out.xml behind; a kNoXml row then cannot require the file to be absent.
  bool had_xml = dir.exists("out.xml");
  harness::Result r = harness::run(dir, run);
  const std::string& d = dir.path();
  EXPECT_EQ(r.status, c.status);
  std::string out = harness::expand(c.out, d);
  // Only the real program needs these changes; the simulator models the uid and SMBIOS through
  // machine keys.
  if (std::string(program) == FLASH_MPX3_PATH) {
    // A real run by another user is also warned.
    if (::getuid() != 0 && out.rfind(kBanner, 0) == 0) out.insert(kBanner.size(), kNotRoot);
    // Past the command line, the TPM rule reads the real SMBIOS table first; this machine has none
    // to give, and the reader says why before anything else is printed.
    bool past_command_line = c.status != 8 && c.status != 9 && c.status != 20 && c.status != 21;
    // Done after kNotRoot, which is placed by finding the banner at offset 0; for
    // RealMachineHasNoDevice, status 4, the expected text becomes kNoDevMem, banner, kNotRoot for
    // a non-root user, then the error.
    if (past_command_line) out.insert(0, kNoDevMem);
  }
  EXPECT_EQ(r.out, out);
  // Every row expects nothing on stderr; all messages go to stdout.
  EXPECT_EQ(r.err, "");
  if (c.log == kNoLog) {
    // Covers both a log that was never made and one a setup wrote that must stay as it was.
    EXPECT_EQ(r.log, before_log) << "the log was written";
  } else {
    EXPECT_EQ(r.log, harness::expand(c.log, d));
  }
  if (c.xml == kNoXml) {
    if (!had_xml) {
      // When a setup made out.xml, nothing is checked here.
      EXPECT_FALSE(r.xml_exists) << "an output file was created";
    }
  } else {
    EXPECT_EQ(r.xml, harness::expand(c.xml, d));
  }
  // Whatever reached an XML stream parses.
  EXPECT_EQ(harness::xml_lint(r.xml), "");
  // Queries print console lines before the XML, so linting starts at the first declaration;
  // several documents in a row lint clean.
  if (r.out.find("<?xml") != std::string::npos) {
    EXPECT_EQ(harness::xml_lint(r.out.substr(r.out.find("<?xml"))), "");
  }
}

TEST_P(WholeRun, Simulated) {
  // kReal rows expect the behaviour of a machine without the device.
  if (GetParam().program == Program::kReal) GTEST_SKIP() << "needs the real machine";
  check(GetParam(), FLASH_MPX3_SIM_PATH);
}

TEST_P(WholeRun, Real) {
  if (GetParam().program == Program::kSim) GTEST_SKIP() << "needs the simulated device";
  // A readable /dev/mem lets the real program read this host's SMBIOS table, which the rows cannot
  // predict, so the row is skipped.
  int fd = ::open("/dev/mem", O_RDONLY);
  if (fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "this machine's SMBIOS table decides what the real program prints";
  }
  // Reached only when /dev/mem cannot be opened, which is what makes kNoDevMem appear.
  check(GetParam(), FLASH_MPX3_PATH);
}

// Row names become test names, so each must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Table, WholeRun, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// Each run appends its own session; nothing of the earlier one is lost.
TEST(WholeRunLog, TwoRunsLeaveTwoSessions) {
  harness::Scratch dir;
  harness::Run run;
  run.args = {"-s", "-l", "{dir}/run.log"};
  run.log_file = "{dir}/run.log";
  // The first run's result is dropped; only the log it leaves is needed.
  harness::run(dir, run);
  harness::Result r = harness::run(dir, run);
  std::string one = harness::expand(
      session_log(" -s -l {dir}/run.log", error_lines("Unable to open firmware image file.", "firmware.bin does not exist.")),
      dir.path());
  // The two sessions match word for word because each run's header carries the same start time.
  EXPECT_EQ(r.log, one + one);
}

// The day of the month takes two places, a single digit after a space.
TEST(WholeRunLog, HeaderDayPaddedWithASpace) {
  harness::Scratch dir;
  harness::Run run;
  // The day is below ten, so the asctime-style header pads it with a space.
  harness::set_key(run.machine, "clock.start", 1699146123LL);  // Sun Nov 5 01:02:03 2023 UTC
  run.args = {"-s", "-l", "{dir}/run.log"};
  run.log_file = "{dir}/run.log";
  harness::Result r = harness::run(dir, run);
  const std::string rule(60, '-');
  // rfind at position 0 tests that the log begins with this header.
  EXPECT_EQ(r.log.rfind(rule + "\nStartup session beginning: Sun Nov  5 01:02:03 2023\n" + rule + "\n", 0), 0u) << r.log;
}

// A path is kept whole or refused before anything is written: cut to the 255 characters a run
// keeps, it would name another file, which the run would write and call a success.
TEST(WholeRunLog, PathsLongerThanARunKeepsAreRefused) {
  harness::Scratch dir;
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", kComponent);
  // Folders of their own, so that both the whole path and its cut are names a file could take.
  const std::string folder = dir.file(std::string(100, 'a') + "/" + std::string(100, 'b'));
  // The folder holds two 100-character names, so even the 255-character cut of a longer path lies
  // inside real folders and could be made as a file.
  ASSERT_EQ(std::system(("mkdir -p " + folder).c_str()), 0);
  const struct {
    const char* option;
    size_t length;
    int status;
  } cases[] = {{"-l", 255, 0}, {"-l", 256, 11}, {"-l", 300, 11}, {"-o", 300, 10}};
  for (const auto& c : cases) {
    // Filled out with 'L's to the wanted length: with a 240-character folder path, 255 gives 14 of
    // them and 300 gives 59.
    const std::string path = folder + "/" + std::string(c.length - folder.size() - 1, 'L');
    ASSERT_EQ(path.size(), c.length);
    SCOPED_TRACE(std::string(c.option) + " " + std::to_string(c.length));
    harness::Run run;
    run.args = {"-d", c.option, path};
    // The -o rows also get a log of their own, so only the output path can be refused.
    if (std::string(c.option) == "-o") run.args.insert(run.args.end(), {"-l", "{dir}/run.log"});
    harness::Result r = harness::run(dir, run);
    EXPECT_EQ(r.status, c.status) << r.out;
    struct stat st;
    if (c.status == 0) {
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      // Every path is the folder plus 'L's, so this 255-character file is the cut of the 256 and
      // 300 rows; left there, their check that the cut does not exist would fail.
      std::remove(path.c_str());  // the cut of the longer paths
      continue;
    }
    // The detail shows the first 80 characters of the path and "..." ahead of the rule text.
    EXPECT_NE(r.out.find("[" + path.substr(0, 80) + "... is longer than 255 characters.]"), std::string::npos) << r.out;
    EXPECT_NE(::stat(path.c_str(), &st), 0);
    // Nothing was created under the cut name either, so the refusal comes before any open.
    EXPECT_NE(::stat(path.substr(0, 255).c_str(), &st), 0);
  }
}

// A file the run writes never destroys one it reads, nor one it might take for an input once
// written: the image, the component XML, or a new name in the package folder that the search for
// either would accept. Nothing is made or truncated.
struct WrittenCase {
  // Used as the suffix of the test name.
  const char* name;
  // The first two entries are the option being refused and its path; the test reads the path from
  // index 1.
  std::vector<std::string> args;
  int status;
  // Appended to the path as given, after "{dir}" is expanded.
  const char* detail;  // after the path as given
  // Checked after the run: the refusal must come before the open that would create it.
  const char* made;    // a file that must not come into being, or nullptr
};

class NamesAnInput : public testing::TestWithParam<WrittenCase> {};

TEST_P(NamesAnInput, IsRefusedAndNothingIsTouched) {
  const WrittenCase& wc = GetParam();
  harness::Scratch dir;
  const std::string image = harness::filler_image(4096);
  dir.write("fw.bin", image);
  dir.write("zt1.xml", kComponent);
  dir.mkdir("elsewhere");
  // A second name for the image's file outside the package folder; OutputIsALinkToTheImage expects
  // the run to know the file by identity, not by name.
  ASSERT_EQ(::link(dir.file("fw.bin").c_str(), dir.file("elsewhere/copy").c_str()), 0);
  harness::Run run;
  run.args = wc.args;
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, wc.status) << r.out;
  const std::string& given = wc.args[1];
  // Only statuses 10 and 11 occur in the rows: 10 is the output file, 11 the log.
  const std::string text = wc.status == 10 ? "Unable to open specified XML output file." : "Unable to open specified log output file.";
  EXPECT_NE(r.out.find(error_lines(text, harness::expand(given, dir.path()) + wc.detail)), std::string::npos) << r.out;
  // EXPECT_TRUE keeps a mismatch from printing 4096 bytes twice.
  EXPECT_TRUE(dir.read("fw.bin") == image);
  EXPECT_EQ(dir.read("zt1.xml"), kComponent);
  if (wc.made != nullptr) {
    EXPECT_FALSE(dir.exists(wc.made));
  }
}

// new.BIN and Zt2.xml are refused only because the case-blind searches would take them for inputs
// once they existed; the last two rows show the rule holds for a reset-only run and for the log
// too.
INSTANTIATE_TEST_SUITE_P(
    WrittenFiles, NamesAnInput,
    testing::Values(
        WrittenCase{"OutputIsTheImage", {"-o", "fw.bin", "--direct", "-l", "{dir}/run.log"}, 10,
                    " is an input file of this run.", nullptr},
        WrittenCase{"OutputIsTheComponentXml", {"-o", "zt1.xml", "-d", "-l", "{dir}/run.log"}, 10,
                    " is an input file of this run.", nullptr},
        WrittenCase{"OutputIsALinkToTheImage", {"-o", "{dir}/elsewhere/copy", "-l", "{dir}/run.log"}, 10,
                    " is an input file of this run.", nullptr},
        WrittenCase{"OutputWouldBeTakenForAnImage", {"-o", "{dir}/new.BIN", "-d", "-l", "{dir}/run.log"}, 10,
                    " is an input file of this run.", "new.BIN"},
        WrittenCase{"OutputWouldBeTakenForAComponent", {"-o", "Zt2.xml", "-d", "-l", "{dir}/run.log"}, 10,
                    " is an input file of this run.", "Zt2.xml"},
        WrittenCase{"OutputIsAnImageOfAResetOnlyRun", {"-o", "fw.bin", "--resetonly", "-l", "{dir}/run.log"}, 10,
                    " is an input file of this run.", nullptr},
        WrittenCase{"LogIsTheImage", {"-l", "{dir}/fw.bin", "--direct"}, 11, " is an input file of this run.",
                    nullptr}),
    [](const testing::TestParamInfo<WrittenCase>& p) { return std::string(p.param.name); });

// A link at the -o or -l path in a folder that users other than its owner may write is followed
// only when it is the caller's or the folder owner's, as the kernel's protected_symlinks rule has it
// for sticky folders, whatever that setting says on this machine: in a folder without the sticky
// bit no setting protects root, and another user's link there once led root to write over the file
// it named.
struct LinkCase {
  const char* name;
  // Mode bits given to the shared folder; 01777 adds the sticky bit to 0777.
  mode_t folder_mode;
  uid_t folder_owner;
  uid_t link_owner;
  // True when the run is expected to write through the link into the victim file.
  bool followed;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class PlantedLink : public testing::TestWithParam<LinkCase> {};

// Any uid other than 0 serves, since the checks compare owners only.
constexpr uid_t kOtherUser = 4321;

TEST_P(PlantedLink, IsRefusedAsTheKernelRuleWould) {
  // chown and lchown to another uid need root.
  if (::geteuid() != 0) GTEST_SKIP() << "links of other users need root to make";
  const LinkCase& lc = GetParam();
  harness::Scratch dir;
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", kComponent);
  dir.write("victim", "keep me\n");
  dir.mkdir("shared");
  ASSERT_EQ(::chown(dir.file("shared").c_str(), lc.folder_owner, 0), 0);
  // Done after chown so the folder ends with exactly this mode.
  ASSERT_EQ(::chmod(dir.file("shared").c_str(), lc.folder_mode), 0);
  for (const char* name : {"shared/out.xml", "shared/run.log"}) {
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file(name).c_str()), 0);
    // lchown changes the owner of the link itself, which is what the rule looks at; the victim
    // stays root's.
    ASSERT_EQ(::lchown(dir.file(name).c_str(), lc.link_owner, 0), 0);
  }
  harness::Run run;
  // The first pass plants at -o and gives no log; the second plants at -l and sends the query to a
  // file outside the shared folder.
  for (int refused_code : {10, 11}) {
    if (refused_code == 10) run.args = {"-d", "-o", "{dir}/shared/out.xml", "-l", ""};
    else run.args = {"-d", "-o", "{dir}/query.xml", "-l", "{dir}/shared/run.log"};
    harness::Result r = harness::run(dir, run);
    if (lc.followed) {
      EXPECT_EQ(r.status, 0) << lc.name << " " << refused_code;
      // A followed link leads the query or the log into the victim.
      EXPECT_NE(dir.read("victim"), "keep me\n") << lc.name << " " << refused_code;
    } else {
      EXPECT_EQ(r.status, refused_code) << lc.name;
      EXPECT_EQ(dir.read("victim"), "keep me\n") << lc.name;
      EXPECT_NE(r.out.find(" is a link of another user in a shared folder; it is not followed.]"), std::string::npos)
          << r.out;
    }
    // Restored for the second pass, which would otherwise find the first pass's content.
    dir.write("victim", "keep me\n");
  }
}

// A group-writable folder counts as shared too; a 0755 folder only its owner writes follows
// another user's link, and in a sticky folder owned by kOtherUser that user's link is followed.
INSTANTIATE_TEST_SUITE_P(
    WrittenFiles, PlantedLink,
    testing::Values(LinkCase{"AnotherUsersLinkInAStickyFolder", 01777, 0, kOtherUser, false},
                    LinkCase{"AnotherUsersLinkInAFolderNotSticky", 0777, 0, kOtherUser, false},
                    LinkCase{"AnotherUsersLinkInAGroupsFolder", 0775, 0, kOtherUser, false},
                    LinkCase{"TheCallersOwnLink", 01777, 0, 0, true},
                    LinkCase{"TheCallersOwnLinkInAFolderNotSticky", 0777, 0, 0, true},
                    LinkCase{"TheFolderOwnersLink", 01777, kOtherUser, kOtherUser, true},
                    LinkCase{"AnotherUsersLinkInAFolderOnlyItsOwnerWrites", 0755, 0, kOtherUser, true}),
    [](const testing::TestParamInfo<LinkCase>& p) { return std::string(p.param.name); });

// What stands at the -o or -l path in a folder that users other than its owner may write is written
// only when no other user could have put it there for root to write into: not another user's file
// or FIFO in a sticky folder (as the kernel's protected_regular and protected_fifos rules have it,
// whatever those settings say; the run opens an existing file without creating it, which those
// rules never look at), and not a second name of a file, which anyone may give a file they cannot
// write themselves.
enum class Planted { kFile, kFifo, kHardLink };

struct PlantedCase {
  const char* name;
  mode_t folder_mode;
  uid_t folder_owner;
  uid_t owner;
  Planted kind;
  // The text after the full path inside the brackets; nullptr means the planted file must be
  // written.
  const char* refusal;  // after the path; nullptr when the file is written
};

void PrintTo(const PlantedCase& c, std::ostream* os) { *os << c.name; }

class PlantedFile : public testing::TestWithParam<PlantedCase> {};

// Any non-root uid would do; only ownership is compared.
constexpr uid_t kNobody = 65534;

TEST_P(PlantedFile, IsWrittenOnlyWhenNoOtherUserCouldHavePutItThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "files of other users need root to make";
  const PlantedCase& pc = GetParam();
  harness::Scratch dir;
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", kComponent);
  dir.mkdir("shared");
  ASSERT_EQ(::chown(dir.file("shared").c_str(), pc.folder_owner, 0), 0);
  ASSERT_EQ(::chmod(dir.file("shared").c_str(), pc.folder_mode), 0);
  for (int code : {10, 11}) {
    SCOPED_TRACE(code);
    // Out.xml for the output pass (10), run.log for the log pass (11).
    const std::string name = code == 10 ? "shared/out.xml" : "shared/run.log";
    int reader = -1;
    if (pc.kind == Planted::kFifo) {
      ASSERT_EQ(::mkfifo(dir.file(name).c_str(), 0644), 0);
      // Kept open non-blocking so the test can look for data afterwards: read gives 0 or -1 when
      // nothing came and a byte when the run wrote into the FIFO.
      reader = ::open(dir.file(name).c_str(), O_RDONLY | O_NONBLOCK);
      ASSERT_GE(reader, 0);
    } else if (pc.kind == Planted::kHardLink) {
      // A file with two names: one in the shared folder, one beside it.
      dir.write("elsewhere", "keep me\n");
      ASSERT_EQ(::link(dir.file("elsewhere").c_str(), dir.file(name).c_str()), 0);
    } else {
      dir.write(name, "keep me\n");
    }
    // For the hard link this changes the owner of the one file behind both names.
    ASSERT_EQ(::lchown(dir.file(name).c_str(), pc.owner, 0), 0);
    harness::Run run;
    if (code == 10) run.args = {"-d", "-o", "{dir}/" + name, "-l", ""};
    else run.args = {"-d", "-o", "{dir}/query.xml", "-l", "{dir}/" + name};
    // Bounds any run that would block on a FIFO.
    run.timeout_seconds = 10;
    harness::Result r = harness::run(dir, run);
    if (pc.refusal == nullptr) {
      EXPECT_EQ(r.status, 0) << r.out;
      // Written means the old content was replaced.
      EXPECT_NE(dir.read(name), "keep me\n");
    } else {
      EXPECT_EQ(r.status, code) << r.out;
      EXPECT_NE(r.out.find("[" + dir.file(name) + pc.refusal + "]"), std::string::npos) << r.out;
      if (pc.kind == Planted::kFifo) {
        char c;
        EXPECT_LE(::read(reader, &c, 1), 0) << "the FIFO was written";
      } else {
        EXPECT_EQ(dir.read(name), "keep me\n");
      }
    }
    // Cleanup lets the second pass plant its own file from scratch.
    if (reader >= 0) ::close(reader);
    dir.remove(name);
    dir.remove("elsewhere");
  }
}

// The FIFO row expects the same words as the plain-file row.
constexpr const char* kOthersFile = " is a file of another user in a shared folder; it is not written.";

// The hard-link row is refused although its owner is the caller, because the second name alone
// decides; TheFolderOwnersFile is written since the folder's owner could write there anyway.
INSTANTIATE_TEST_SUITE_P(
    WrittenFiles, PlantedFile,
    testing::Values(
        PlantedCase{"AnotherUsersFileInAStickyFolder", 01777, 0, kNobody, Planted::kFile, kOthersFile},
        PlantedCase{"AnotherUsersFifoInAStickyFolder", 01777, 0, kNobody, Planted::kFifo, kOthersFile},
        PlantedCase{"TheCallersOwnFileInAStickyFolder", 01777, 0, 0, Planted::kFile, nullptr},
        PlantedCase{"TheFolderOwnersFile", 01777, kNobody, kNobody, Planted::kFile, nullptr},
        PlantedCase{"AHardLinkInAFolderOthersMayWrite", 0777, 0, 0, Planted::kHardLink,
                    " is a hard link in a folder other users may write; it is not written."}),
    [](const testing::TestParamInfo<PlantedCase>& p) { return std::string(p.param.name); });

// Nothing at a written path holds the run: a FIFO without a reader is refused at once, where the
// open used to wait for a reader for ever, the processor's lock held all the while. A device such as
// /dev/null is written as before.
TEST(WrittenFiles, AFifoWithoutAReaderIsRefusedAtOnce) {
  harness::Scratch dir;
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", kComponent);
  // No one opens it for reading, so an ordinary open for writing would wait; the run must refuse
  // instead, within the timeout.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  const struct {
    std::vector<std::string> args;
    int status;
    const char* detail;
  } cases[] = {
      {{"-d", "-o", "{dir}/fifo", "-l", "{dir}/run.log"}, 10, "Special file, {dir}/fifo, could not be opened."},
      {{"--resetonly", "-l", "{dir}/fifo"}, 11, "Special file, {dir}/fifo, could not be opened."},
      {{"-d", "-o", "{dir}/out.xml", "-l", "/dev/null"}, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    harness::Run run;
    run.args = c.args;
    run.state_dir = "{dir}/state";
    run.timeout_seconds = 10;
    harness::Result r = harness::run(dir, run);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.detail != nullptr) {
      EXPECT_NE(r.out.find("[" + harness::expand(c.detail, dir.path()) + "]"), std::string::npos) << r.out;
    }
  }
  // Only the third row writes out.xml; unlike the table's rows this run keeps the machine's
  // channel, so its query carries the arguments given to device_query here instead of
  // empty_query()'s.
  EXPECT_EQ(dir.read("out.xml"), harness::device_query("1.28", " 1.20", "upgrade"));
}

// New logs and records are readable by all whatever the umask; a file that was there keeps its
// mode.
TEST(WrittenFiles, NewFilesAreMode0644WhateverTheUmask) {
  harness::Scratch dir;
  dir.write("fw.bin", "x");
  dir.write("zt1.xml", kComponent);
  // An existing file with a narrow mode, to check that the run does not reset it.
  dir.write("old.xml", "");
  ::chmod(dir.file("old.xml").c_str(), 0600);
  harness::Run run;
  // Under 0077 a plain create would give 0600; the expected 0644 shows the run sets the mode
  // itself. The old umask is restored before any check can return early.
  mode_t saved = ::umask(0077);
  run.args = {"-s", "-d", "-o", "{dir}/new.xml", "-l", "{dir}/new.log"};
  harness::Result one = harness::run(dir, run);
  // Writes into old.xml, and appends a second session to new.log, which already exists.
  run.args = {"-s", "-d", "-o", "{dir}/old.xml", "-l", "{dir}/new.log"};
  harness::Result two = harness::run(dir, run);
  ::umask(saved);
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(two.status, 0);
  auto mode = [&](const char* name) {
    struct stat st;
    // A missing file reads as mode 0, so the checks below fail rather than pass.
    return ::stat(dir.file(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode("new.xml"), 0644u);
  EXPECT_EQ(mode("new.log"), 0644u);
  EXPECT_EQ(mode("old.xml"), 0600u);
  // The run did write old.xml, even as its mode stayed 0600.
  EXPECT_FALSE(dir.read("old.xml").empty());
}

}  // namespace

namespace {

// The default log's folder is made when missing, before the device is looked for; the real program
// then stops at the device, so nothing is written into it. A folder that was already there is
// left alone, and one made here is removed again.
TEST(WholeRunLog, DefaultLogFolderMadeWhenMissing) {
  int fd = ::open("/dev/mem", O_RDONLY);
  if (fd >= 0) {
    ::close(fd);
    GTEST_SKIP() << "this machine's SMBIOS table decides what the real program prints";
  }
  struct stat st;
  // Whether the folder was there before decides which of the two runs should print the "Creating
  // directory" line.
  bool existed = ::stat("/var/zet", &st) == 0;
  harness::Scratch dir;
  harness::Run run;
  run.program = FLASH_MPX3_PATH;
  // Leaves the log to the program's default, the folder under test.
  run.scratch_log = false;
  const std::string making = "Creating directory for default log file /var/zet\n";
  harness::Result first = harness::run(dir, run);
  // Only a folder this test made may be removed below.
  bool made = !existed && ::stat("/var/zet", &st) == 0;
  harness::Result second = harness::run(dir, run);
  // rmdir fails on a folder with anything in it, so empty means nothing was written there.
  bool empty = made && ::rmdir("/var/zet") == 0;
  const std::string rest = (::getuid() != 0 ? kNotRoot : "") + error_lines("Can not find MPX 3 on the server.", "");
  // Runs elsewhere on the machine (without "-l") may make the folder at the same time.
  if (!existed && first.out.find(making) == std::string::npos && made) GTEST_SKIP() << "raced";
  EXPECT_EQ(first.status, 4);
  EXPECT_EQ(first.out, kNoDevMem + kBanner + (existed ? "" : making) + rest);
  // The second run sees the folder the first made; only when neither run could make it, as for a
  // non-root user, does it print the line again.
  EXPECT_EQ(second.out, kNoDevMem + kBanner + (existed || made ? "" : making) + rest);
  // Only root can create the folder, so the checks on making and removing it are limited to root
  // runs.
  if (!existed && ::getuid() == 0) {
    EXPECT_TRUE(made);
    EXPECT_TRUE(empty) << "something was written into the default log folder";
  }
}

}  // namespace
