// The acceptance matrix: every exit status the program can end with, reached by one whole run,
// with its exact console, log and XML output. Every run asks for the XML output ("-o out.xml"), so
// each error that comes after the output file is opened leaves its record there; every document
// written must parse.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace {

// kSim rows run the harness's default program against a configured machine; kReal rows run the
// built flasher at FLASH_MPX3_PATH with no machine, and in the table only the option errors 8 and
// 9 use it.
enum class Program { kSim, kReal };

// A component XML with no version element.
const char* const kNoTag = "<no tag>";
// The run leaves no such file.
const char* const kNoFile = "<no file>";

// One whole run and everything it must produce; name and status together give the test its name,
// so the UnknownOption row becomes "8_UnknownOption".
struct Row {
  const char* name;
  int status;
  Program program;
  // Passed to the program unchanged, and also joined with a leading space per argument to form the
  // parameter text that session_log expects in the log.
  std::vector<std::string> args;
  // Each value is parsed as JSON in WholeRun, so a string needs its own quotes, as in R"("none")";
  // a value that fails to parse stops the row and names its key.
  std::vector<std::pair<const char*, const char*>> keys;  // machine keys, values as JSON
  // Only the NoImage row sets this false, which is how it reaches status 15.
  bool image;             // fw.bin in the folder
  // kNoTag writes kNoTagXml, "" writes no zt1.xml at all (the NoComponent row, status 22), and any
  // other text becomes the version passed to harness::component_xml.
  std::string component;  // zt1.xml with this version; "" none; kNoTag
  // When null, run.input keeps whatever harness::Run starts with; the prompting rows give "y\n" or
  // "n\n".
  const char* input;      // standard input; nullptr: none
  // Both are compared exactly against the captured streams, so every newline and trailing space
  // counts; the -s rows that fail before printing expect "".
  std::string out, err;
  // kNoFile expects the run to leave no log; any other text is wrapped by harness::session_log
  // with the row's parameters before the exact comparison.
  std::string log;        // what the log holds after its engine line; kNoFile
  // kNoFile expects no XML file; otherwise the file must match exactly, and "", as in
  // PromptRefused, expects a file that exists but holds nothing.
  std::string xml;
};

// Well-formed, with a version attribute on the root but no version element, so the NoVersionTag
// row gets "Unable to find tag in XML file." with the detail "version".
const std::string kNoTagXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<zet_rom_component version=\"1.0.0.0\">\n"
    "   <description>no version here</description>\n"
    "</zet_rom_component>\n";

// The exit statuses of the program's table, each of which a row below must reach.
const std::set<int> kStatuses = {0,  2,  3,  4,  5,  7,  8,  9,  10, 11, 15, 18, 20,
                                 21, 22, 24, 25, 27, 28, 29, 30, 31, 34, 35};

// Built once as a function-local static and returned by reference, so the parameterized suite and
// MatrixTable both read the same 24 rows; the first call comes from INSTANTIATE_TEST_SUITE_P while
// tests are being registered.
const std::vector<Row>& rows() {
  using harness::component_lines;
  using harness::error_lines;
  using harness::error_results;
  using harness::name_block;
  // Opens the console of every row that gets past option parsing; the option errors 8, 9, 20 and
  // 21 print no banner, so their out column starts with the error itself.
  const std::string banner = harness::kBanner;
  // The console up to the component, on the default machine.
  const std::string found = banner + "Firmware image: fw.bin\n" + harness::current_line();
  // Ends at the question mark with no newline, because PromptRefused's console stops there once it
  // reads "n"; the --direct prompt in KvMpxWithScript instead ends with a space.
  const std::string prompt_128 =
      "This operation will update the firmware on the\nMPX 3 in this server with version 1.28.\nContinue (y/N)?";
  // The log of the two --direct -s rows that get as far as the flash part (24 and 25) starts with
  // this text and ends with failed.
  const std::string direct = "\nStarts direct flash with version 1.28.\n";
  const std::string failed = "Installation failed.\n";
  // The texts of the loaded-driver refusals, as the console and log show them and as the XML
  // output holds them.
  const std::string zetci =
      "kv Starkeep driver \"zetci\" is loaded.\n"
      "       Run command \"/etc/init.d/kvrsm stop\" to unload it and retry.";
  // In the XML, quotes become &quot;, each newline becomes &#10;, and an empty detail is written
  // as " []", the same bracket that holds "rewrite  1.20=&gt;1.20" in the SameVersion row.
  const std::string zetci_xml =
      "kv Starkeep driver &quot;zetci&quot; is loaded.&#10;"
      "       Run command &quot;/etc/init.d/kvrsm stop&quot; to unload it and retry. []";
  // With kv_mpx loaded and /etc/init.d/kvasm listed as an init script, the refusal names that one
  // script and the run ends with 28.
  const std::string kv_mpx_script =
      "kv Starkeep driver \"kv_mpx\" is loaded.\n"
      "       Run command \"/etc/init.d/kvasm stop\" to unload it and retry.";
  const std::string kv_mpx_script_xml =
      "kv Starkeep driver &quot;kv_mpx&quot; is loaded.&#10;"
      "       Run command &quot;/etc/init.d/kvasm stop&quot; to unload it and retry. []";
  // With kv_mpx loaded and no init script listed, the refusal names two scripts instead and the
  // run ends with 29.
  const std::string kv_mpx =
      "kv Starkeep driver \"kv_mpx\" is loaded.\n"
      "       Run commands \"/etc/init.d/kv-snmp-agents stop\" and\n"
      "       \"/etc/init.d/kv-mpx stop\" to unload it and retry.";
  const std::string kv_mpx_xml =
      "kv Starkeep driver &quot;kv_mpx&quot; is loaded.&#10;"
      "       Run commands &quot;/etc/init.d/kv-snmp-agents stop&quot; and&#10;"
      "       &quot;/etc/init.d/kv-mpx stop&quot; to unload it and retry. []";
  // With kvmpx loaded and /etc/init.d/kv-mpx present the run ends with 30; kvmpx below is the text
  // used when no script is listed (31), which names rmmod as its last step.
  const std::string kvmpx_script =
      "kv Starkeep driver \"kvmpx\" is loaded.\n"
      "       Run commands \"/etc/init.d/kv-snmp-agents stop\",\n"
      "       \"/etc/init.d/kv-health stop\" and\n"
      "       \"/etc/init.d/kv-mpx stop\" to unload it and retry.";
  const std::string kvmpx_script_xml =
      "kv Starkeep driver &quot;kvmpx&quot; is loaded.&#10;"
      "       Run commands &quot;/etc/init.d/kv-snmp-agents stop&quot;,&#10;"
      "       &quot;/etc/init.d/kv-health stop&quot; and&#10;"
      "       &quot;/etc/init.d/kv-mpx stop&quot; to unload it and retry. []";
  const std::string kvmpx =
      "kv Starkeep driver \"kvmpx\" is loaded.\n"
      "       Run commands \"/etc/init.d/kv-snmp-agents stop\",\n"
      "       \"/etc/init.d/kv-health stop\" and\n"
      "       \"rmmod kvmpx\" to unload it and retry.";
  const std::string kvmpx_xml =
      "kv Starkeep driver &quot;kvmpx&quot; is loaded.&#10;"
      "       Run commands &quot;/etc/init.d/kv-snmp-agents stop&quot;,&#10;"
      "       &quot;/etc/init.d/kv-health stop&quot; and&#10;"
      "       &quot;rmmod kvmpx&quot; to unload it and retry. []";
  // Reached on the esx channel when health_monitor is true and vmkload_modules is empty, giving
  // status 34.
  const std::string monitor =
      "KV IPMI based System Health Monitor (kvasmlited) is running.\n"
      "       Run command \"/etc/init.d/kv-health stop\" to stop it and retry.";
  const std::string monitor_xml =
      "KV IPMI based System Health Monitor (kvasmlited) is running.&#10;"
      "       Run command &quot;/etc/init.d/kv-health stop&quot; to stop it and retry. []";
  // Reached on the esx channel when vmkload_modules lists kvmpx, giving status 35; its text shares
  // the module name with kvmpx but names different commands.
  const std::string esx_module =
      "kv Starkeep driver \"kvmpx\" is loaded.\n"
      "       Run commands \"/etc/init.d/kv-health stop\" and\n"
      "       \"vmkload_mod -u kvmpx\" to unload it and retry.";
  const std::string esx_module_xml =
      "kv Starkeep driver &quot;kvmpx&quot; is loaded.&#10;"
      "       Run commands &quot;/etc/init.d/kv-health stop&quot; and&#10;"
      "       &quot;vmkload_mod -u kvmpx&quot; to unload it and retry. []";
  // Holds two apostrophes, which NoChannelDriver's XML expects as &apos;.
  const std::string no_driver =
      "Make sure kv Starkeep driver is installed and loaded. Also, execute the utility as 'root'.";
  // NoImage expects this text twice, as the tail of its console and as its whole log.
  const std::string no_image = error_lines("Unable to open firmware image file.", "firmware.bin does not exist.");

  // The log column holds what follows the engine line; the session's header, parameters (the
  // row's arguments), engine line and footer are around it.
  static const std::vector<Row> table = {
      {"Query", 0, Program::kSim, {"-d", "-o", "out.xml", "-l", "run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ found + component_lines("1.28"),
       /*err*/ "",
       /*log*/ name_block(" 1.20", "1.28", "upgrade") + "\nWriting device query to out.xml\n",
       /*xml*/ harness::device_query("1.28", " 1.20", "upgrade")},
      {"SameVersion", 2, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, true, "1.20", nullptr,
       /*out*/ found + component_lines("1.20") +
           error_lines("Cannot write same firmware version.", "rewrite  1.20=>1.20"),
       /*err*/ "",
       /*log*/ name_block(" 1.20", "1.20", "rewrite") + "\n" +
           error_lines("Cannot write same firmware version.", "rewrite  1.20=>1.20"),
       /*xml*/ error_results("Cannot write same firmware version. [rewrite  1.20=&gt;1.20]", "SIM0000001")},
      {"OlderVersion", 3, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, true, "1.10", nullptr,
       /*out*/ found + component_lines("1.10") +
           error_lines("Cannot write older firmware version.", "downgrade  1.20=>1.10"),
       /*err*/ "",
       /*log*/ name_block(" 1.20", "1.10", "downgrade") + "\n" +
           error_lines("Cannot write older firmware version.", "downgrade  1.20=>1.10"),
       /*xml*/ error_results("Cannot write older firmware version. [downgrade  1.20=&gt;1.10]", "SIM0000001")},
      {"NoDevice", 4, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {{"pci.present", R"(false)"}}, true, "1.28", nullptr,
       /*out*/ banner + error_lines("Can not find MPX 3 on the server.", ""),
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"PromptRefused", 5, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, true, "1.28", "n\n",
       /*out*/ found + component_lines("1.28") + prompt_128,
       /*err*/ "",
       /*log*/ name_block(" 1.20", "1.28", "upgrade") + "\nSession cancelled by user.\n",
       /*xml*/ ""},
      {"NoChannelDriver", 7, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {{"channel", R"("none")"}}, true, "1.28", nullptr,
       /*out*/ banner + "Firmware image: fw.bin\n" + error_lines(no_driver, "") + component_lines("1.28"),
       /*err*/ "",
       /*log*/ error_lines(no_driver, ""),
       /*xml*/ error_results("Make sure kv Starkeep driver is installed and loaded. Also, execute the utility "
                             "as &apos;root&apos;. []")},
      {"UnknownOption", 8, Program::kReal, {"-x", "-o", "out.xml", "-l", "run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ error_lines("Unknown option in command line.", "-x"),
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"UnsupportedOption", 9, Program::kReal, {"-m", "-o", "out.xml", "-l", "run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ error_lines("Unsupported option in command line.", "-m"),
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"OutputUnopenable", 10, Program::kSim, {"-o", "nodir/out.xml", "-l", "run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ banner + error_lines("Unable to open specified XML output file.", "nodir/out.xml does not exist."),
       /*err*/ "",
       /*log*/ error_lines("Unable to open specified XML output file.", "nodir/out.xml does not exist."),
       /*xml*/ kNoFile},
      {"LogUnopenable", 11, Program::kSim, {"-o", "out.xml", "-l", "nodir/run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ banner + error_lines("Unable to open specified log output file.", "nodir/run.log does not exist."),
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"NoImage", 15, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, false, "1.28", nullptr,
       /*out*/ banner + no_image,
       /*err*/ "",
       /*log*/ no_image,
       /*xml*/ error_results("Unable to open firmware image file. [firmware.bin does not exist.]")},
      {"NoVersionTag", 18, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, true, kNoTag, nullptr,
       /*out*/ found + "\nComponent XML file: zt1.xml\n" +
           error_lines("Unable to find tag in XML file.", "version"),
       /*err*/ "",
       /*log*/ error_lines("Unable to find tag in XML file.", "version"),
       /*xml*/ error_results("Unable to find tag in XML file. [version]", "SIM0000001")},
      {"MissingValue", 20, Program::kSim, {"-o", "out.xml", "-l", "run.log", "--subvendor"},
       {}, true, "1.28", nullptr,
       /*out*/ "\nERROR: Missing command line argument for option [--subvendor]\n",
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"ConflictingOptions", 21, Program::kSim, {"--direct", "-g", "-o", "out.xml", "-l", "run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ "\nERROR: Conflicting command line options [--direct is not compatible with --riza, --downgrade, "
       "--reflash, --force and --device_query]\n",
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"NoComponent", 22, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, true, "", nullptr,
       /*out*/ found + error_lines("Can not find component XML file.", ""),
       /*err*/ "",
       /*log*/ error_lines("Can not find component XML file.", ""),
       /*xml*/ error_results("Can not find component XML file. []", "SIM0000001")},
      {"UnknownFlashPart", 24, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"flash.part", R"("ffffff")"}}, true, "1.28", nullptr,
       /*out*/ "flash_identify: device ids are: ff ff ff ff ff\n",
       /*err*/ "",
       /*log*/ direct + error_lines("Can't identify flash part.", "") + failed,
       /*xml*/ error_results("Can&apos;t identify flash part. []")},
      {"ProgramMismatch", 25, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"faults.unprogrammable", R"(16)"}}, true, "1.28", nullptr,
       /*out*/ "\n",
       /*err*/ "",
       /*log*/ direct + error_lines("Encountered error during flash.", "WRITE DATA MISMATCH") + failed,
       /*xml*/ error_results("Encountered error during flash. [WRITE DATA MISMATCH]")},
      {"ZetciLoaded", 27, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"modules", R"(["zetci"])"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ error_lines(zetci, ""),
       /*xml*/ error_results(zetci_xml)},
      {"KvMpxWithScript", 28, Program::kSim, {"--direct", "-o", "out.xml", "-l", "run.log"},
       {{"modules", R"(["kv_mpx"])"}, {"init_scripts", R"(["/etc/init.d/kvasm"])"}}, true, "1.28", "y\n",
       /*out*/ banner + "Firmware image: fw.bin\n" + component_lines("1.28") +
           "\n"
           "***Note: This operation will flash the firmware on the\n"
           "         MPX 3 in this server with version \"1.28\".\n"
           "         This operation requires following condition(s) be met:\n"
           "         1. kv Starkeep Driver \"kv_mpx\" must be unloaded (it can\n"
           "            be unloaded with command \"/etc/init.d/kvasm stop\".)\n"
           "Continue (y/N)? " +
           error_lines(kv_mpx_script, ""),
       /*err*/ "",
       /*log*/ error_lines(kv_mpx_script, ""),
       /*xml*/ error_results(kv_mpx_script_xml)},
      {"KvMpxWithoutScript", 29, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"modules", R"(["kv_mpx"])"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ error_lines(kv_mpx, ""),
       /*xml*/ error_results(kv_mpx_xml)},
      {"KvmpxWithScript", 30, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"modules", R"(["kvmpx"])"}, {"init_scripts", R"(["/etc/init.d/kv-mpx"])"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ error_lines(kvmpx_script, ""),
       /*xml*/ error_results(kvmpx_script_xml)},
      {"KvmpxWithoutScript", 31, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"modules", R"(["kvmpx"])"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ error_lines(kvmpx, ""),
       /*xml*/ error_results(kvmpx_xml)},
      {"HealthMonitorOnEsx", 34, Program::kSim, {"-s", "-o", "out.xml", "-l", "run.log"},
       {{"channel", R"("esx")"}, {"vmkload_modules", R"([])"}, {"health_monitor", R"(true)"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ error_lines(monitor, ""),
       /*xml*/ error_results(monitor_xml)},
      {"EsxModuleLoaded", 35, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"channel", R"("esx")"}, {"vmkload_modules", R"(["kvmpx"])"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ error_lines(esx_module, ""),
       /*xml*/ error_results(esx_module_xml)},
  };
  return table;
}

// Empty fixture; each Row is one parameter and WholeRun does all the work.
class Matrix : public testing::TestWithParam<Row> {};

TEST_P(Matrix, WholeRun) {
  const Row& row = GetParam();
  harness::Scratch dir;
  // Staged only when the row asks for it, and at 4096 bytes of harness filler.
  if (row.image) dir.write("fw.bin", harness::filler_image(4096));
  // Checked before the empty test because kNoTag is non-empty text that component_xml would
  // otherwise write as a version.
  if (row.component == kNoTag)
    dir.write("zt1.xml", kNoTagXml);
  else if (!row.component.empty())
    dir.write("zt1.xml", harness::component_xml(row.component));
  harness::Run run;
  // None of the kReal rows carries keys, so turning the machine off loses nothing those rows set.
  if (row.program == Program::kReal) {
    run.program = FLASH_MPX3_PATH;
    run.use_machine = false;
  }
  for (const auto& [key, value] : row.keys) {
    // The third argument turns exceptions off, so bad JSON comes back as a discarded value and the
    // ASSERT names the key instead of aborting the suite.
    nlohmann::json v = nlohmann::json::parse(value, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << key;
    harness::set_key(run.machine, key, v);
  }
  run.args = row.args;
  if (row.input != nullptr) run.input = row.input;
  // Set on every row whatever its args say; the args carry their own -o and -l, and the Unopenable
  // rows point those at nodir/.
  run.log_file = "{dir}/run.log";
  run.xml_file = "{dir}/out.xml";

  // A single run; every check below reads only this result and the row.
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(r.out, row.out);
  EXPECT_EQ(r.err, row.err);
  // kNoFile is compared by content, so a row whose log really held "<no file>" could not be told
  // apart from one with no log.
  if (row.log == kNoFile) {
    EXPECT_FALSE(r.log_exists);
  } else {
    EXPECT_TRUE(r.log_exists);
    std::string params;
    // For {"-o", "out.xml", "-l", "run.log"} this builds " -o out.xml -l run.log", with a space
    // before each argument.
    for (const std::string& arg : row.args) params += " " + arg;
    EXPECT_EQ(r.log, harness::session_log(params, row.log));
  }
  if (row.xml == kNoFile) {
    EXPECT_FALSE(r.xml_exists);
  } else {
    EXPECT_TRUE(r.xml_exists);
    EXPECT_EQ(r.xml, row.xml);
    // xml_lint must report nothing, so a document that matches byte for byte but does not parse
    // still fails.
    EXPECT_EQ(harness::xml_lint(r.xml), "");
  }
}

// Each name is the status, an underscore and the row name, such as "0_Query" or
// "35_EsxModuleLoaded"; row names are plain identifiers, so every test name is valid and unique.
INSTANTIATE_TEST_SUITE_P(Status, Matrix, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& p) {
                           return std::to_string(p.param.status) + "_" + p.param.name;
                         });

// Comparing whole sets means a status the table never reaches and a row whose status is not in
// kStatuses both fail; with 24 rows and 24 statuses, each status has exactly one row.
TEST(MatrixTable, ReachesEveryStatusOfTheTable) {
  std::set<int> reached;
  for (const Row& row : rows()) reached.insert(row.status);
  EXPECT_EQ(reached, kStatuses);
}

}  // namespace
