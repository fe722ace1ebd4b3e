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

// The session rules every log of the table opens and closes with.
const std::string kHeader = harness::log_header(harness::kClockStart);
const std::string kFooter = harness::kLogFooter;

enum class Program { kSim, kReal };

// A component XML with no version element.
const char* const kNoTag = "<no tag>";
// The run leaves no such file.
const char* const kNoFile = "<no file>";

struct Row {
  const char* name;
  int status;
  Program program;
  std::vector<std::string> args;
  std::vector<std::pair<const char*, const char*>> keys;  // machine keys, values as JSON
  bool image;             // fw.bin in the folder
  std::string component;  // zt1.xml with this version; "" none; kNoTag
  const char* input;      // standard input; nullptr: none
  std::string out, err, log, xml;
};

const std::string kNoTagXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<zet_rom_component version=\"1.0.0.0\">\n"
    "   <description>no version here</description>\n"
    "</zet_rom_component>\n";

// The exit statuses of the program's table, each of which a row below must reach.
const std::set<int> kStatuses = {0,  2,  3,  4,  5,  7,  8,  9,  10, 11, 15, 18, 20,
                                 21, 22, 24, 25, 27, 28, 29, 30, 31, 34, 35};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"Query", 0, Program::kSim, {"-d", "-o", "out.xml", "-l", "run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "Firmware image: fw.bin\n"
       "Current MPX 3 firmware version  1.20; Serial number SIM0000001\n"
       "\n"
       "Component XML file: zt1.xml\n"
       "zt1.xml reports firmware version 1.28\n",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: -d -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "Name:            SIM0000001\n"
       "New Version:     1.28\n"
       "Current Version:  1.20\n"
       "Action:          upgrade\n"
       "\n"
       "Writing device query to out.xml\n"
       + kFooter,
       /*xml*/ harness::device_query("1.28", " 1.20", "upgrade")},
      {"SameVersion", 2, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, true, "1.20", nullptr,
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "Firmware image: fw.bin\n"
       "Current MPX 3 firmware version  1.20; Serial number SIM0000001\n"
       "\n"
       "Component XML file: zt1.xml\n"
       "zt1.xml reports firmware version 1.20\n"
       "\n"
       "ERROR: Cannot write same firmware version. [rewrite  1.20=>1.20]\n",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "Name:            SIM0000001\n"
       "New Version:     1.20\n"
       "Current Version:  1.20\n"
       "Action:          rewrite\n"
       "\n"
       "\n"
       "ERROR: Cannot write same firmware version. [rewrite  1.20=>1.20]\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:SIM0000001\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"Cannot write same firmware version. [rewrite  1.20=&gt;1.20]\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"OlderVersion", 3, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, true, "1.10", nullptr,
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "Firmware image: fw.bin\n"
       "Current MPX 3 firmware version  1.20; Serial number SIM0000001\n"
       "\n"
       "Component XML file: zt1.xml\n"
       "zt1.xml reports firmware version 1.10\n"
       "\n"
       "ERROR: Cannot write older firmware version. [downgrade  1.20=>1.10]\n",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "Name:            SIM0000001\n"
       "New Version:     1.10\n"
       "Current Version:  1.20\n"
       "Action:          downgrade\n"
       "\n"
       "\n"
       "ERROR: Cannot write older firmware version. [downgrade  1.20=>1.10]\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:SIM0000001\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"Cannot write older firmware version. [downgrade  1.20=&gt;1.10]\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"NoDevice", 4, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {{"pci.present", R"(false)"}}, true, "1.28", nullptr,
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "\n"
       "ERROR: Can not find MPX 3 on the server. []\n",
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"PromptRefused", 5, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, true, "1.28", "n\n",
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "Firmware image: fw.bin\n"
       "Current MPX 3 firmware version  1.20; Serial number SIM0000001\n"
       "\n"
       "Component XML file: zt1.xml\n"
       "zt1.xml reports firmware version 1.28\n"
       "This operation will update the firmware on the\n"
       "MPX 3 in this server with version 1.28.\n"
       "Continue (y/N)?",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "Name:            SIM0000001\n"
       "New Version:     1.28\n"
       "Current Version:  1.20\n"
       "Action:          upgrade\n"
       "\n"
       "Session cancelled by user.\n"
       + kFooter,
       /*xml*/ ""},
      {"NoChannelDriver", 7, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {{"channel", R"("none")"}}, true, "1.28", nullptr,
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "Firmware image: fw.bin\n"
       "\n"
       "ERROR: Make sure kv Starkeep driver is installed and loaded. Also, execute the utility as 'root'. []\n"
       "\n"
       "Component XML file: zt1.xml\n"
       "zt1.xml reports firmware version 1.28\n",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: Make sure kv Starkeep driver is installed and loaded. Also, execute the utility as 'root'. []\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:[UNKNOWN]\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"Make sure kv Starkeep driver is installed and loaded. Also, execute the utility as &apos;root&apos;. []\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"UnknownOption", 8, Program::kReal, {"-x", "-o", "out.xml", "-l", "run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ "\n"
       "ERROR: Unknown option in command line. [-x]\n",
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"UnsupportedOption", 9, Program::kReal, {"-m", "-o", "out.xml", "-l", "run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ "\n"
       "ERROR: Unsupported option in command line. [-m]\n",
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"OutputUnopenable", 10, Program::kSim, {"-o", "nodir/out.xml", "-l", "run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "\n"
       "ERROR: Unable to open specified XML output file. [nodir/out.xml does not exist.]\n",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: -o nodir/out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: Unable to open specified XML output file. [nodir/out.xml does not exist.]\n"
       + kFooter,
       /*xml*/ kNoFile},
      {"LogUnopenable", 11, Program::kSim, {"-o", "out.xml", "-l", "nodir/run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "\n"
       "ERROR: Unable to open specified log output file. [nodir/run.log does not exist.]\n",
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"NoImage", 15, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, false, "1.28", nullptr,
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "\n"
       "ERROR: Unable to open firmware image file. [firmware.bin does not exist.]\n",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: Unable to open firmware image file. [firmware.bin does not exist.]\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:[UNKNOWN]\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"Unable to open firmware image file. [firmware.bin does not exist.]\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"NoVersionTag", 18, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, true, kNoTag, nullptr,
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "Firmware image: fw.bin\n"
       "Current MPX 3 firmware version  1.20; Serial number SIM0000001\n"
       "\n"
       "Component XML file: zt1.xml\n"
       "\n"
       "ERROR: Unable to find tag in XML file. [version]\n",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: Unable to find tag in XML file. [version]\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:SIM0000001\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"Unable to find tag in XML file. [version]\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"MissingValue", 20, Program::kSim, {"-o", "out.xml", "-l", "run.log", "--subvendor"},
       {}, true, "1.28", nullptr,
       /*out*/ "\n"
       "ERROR: Missing command line argument for option [--subvendor]\n",
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"ConflictingOptions", 21, Program::kSim, {"--direct", "-g", "-o", "out.xml", "-l", "run.log"},
       {}, true, "1.28", nullptr,
       /*out*/ "\n"
       "ERROR: Conflicting command line options [--direct is not compatible with --riza, --downgrade, --reflash, --force and --device_query]\n",
       /*err*/ "",
       /*log*/ kNoFile,
       /*xml*/ kNoFile},
      {"NoComponent", 22, Program::kSim, {"-o", "out.xml", "-l", "run.log"},
       {}, true, "", nullptr,
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "Firmware image: fw.bin\n"
       "Current MPX 3 firmware version  1.20; Serial number SIM0000001\n"
       "\n"
       "ERROR: Can not find component XML file. []\n",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: Can not find component XML file. []\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:SIM0000001\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"Can not find component XML file. []\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"UnknownFlashPart", 24, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"flash.part", R"("ffffff")"}}, true, "1.28", nullptr,
       /*out*/ "flash_identify: device ids are: ff ff ff ff ff\n",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: --direct -s -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "Starts direct flash with version 1.28.\n"
       "\n"
       "ERROR: Can't identify flash part. []\n"
       "Installation failed.\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:[UNKNOWN]\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"Can&apos;t identify flash part. []\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"ProgramMismatch", 25, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"faults.unprogrammable", R"(16)"}}, true, "1.28", nullptr,
       /*out*/ "\n",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: --direct -s -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "Starts direct flash with version 1.28.\n"
       "\n"
       "ERROR: Encountered error during flash. [WRITE DATA MISMATCH]\n"
       "Installation failed.\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:[UNKNOWN]\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"Encountered error during flash. [WRITE DATA MISMATCH]\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"ZetciLoaded", 27, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"modules", R"(["zetci"])"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: --direct -s -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: kv Starkeep driver \"zetci\" is loaded.\n"
       "       Run command \"/etc/init.d/kvrsm stop\" to unload it and retry. []\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:[UNKNOWN]\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"kv Starkeep driver &quot;zetci&quot; is loaded.&#10;       Run command &quot;/etc/init.d/kvrsm stop&quot; to unload it and retry. []\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"KvMpxWithScript", 28, Program::kSim, {"--direct", "-o", "out.xml", "-l", "run.log"},
       {{"modules", R"(["kv_mpx"])"}, {"init_scripts", R"(["/etc/init.d/kvasm"])"}}, true, "1.28", "y\n",
       /*out*/ "\n"
       "FLASH_MPX3 v1.11 for Linux (Oct 16 2015)\n"
       "Firmware image: fw.bin\n"
       "\n"
       "Component XML file: zt1.xml\n"
       "zt1.xml reports firmware version 1.28\n"
       "\n"
       "***Note: This operation will flash the firmware on the\n"
       "         MPX 3 in this server with version \"1.28\".\n"
       "         This operation requires following condition(s) be met:\n"
       "         1. kv Starkeep Driver \"kv_mpx\" must be unloaded (it can\n"
       "            be unloaded with command \"/etc/init.d/kvasm stop\".)\n"
       "Continue (y/N)? \n"
       "ERROR: kv Starkeep driver \"kv_mpx\" is loaded.\n"
       "       Run command \"/etc/init.d/kvasm stop\" to unload it and retry. []\n",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: --direct -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: kv Starkeep driver \"kv_mpx\" is loaded.\n"
       "       Run command \"/etc/init.d/kvasm stop\" to unload it and retry. []\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:[UNKNOWN]\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"kv Starkeep driver &quot;kv_mpx&quot; is loaded.&#10;       Run command &quot;/etc/init.d/kvasm stop&quot; to unload it and retry. []\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"KvMpxWithoutScript", 29, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"modules", R"(["kv_mpx"])"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: --direct -s -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: kv Starkeep driver \"kv_mpx\" is loaded.\n"
       "       Run commands \"/etc/init.d/kv-snmp-agents stop\" and\n"
       "       \"/etc/init.d/kv-mpx stop\" to unload it and retry. []\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:[UNKNOWN]\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"kv Starkeep driver &quot;kv_mpx&quot; is loaded.&#10;       Run commands &quot;/etc/init.d/kv-snmp-agents stop&quot; and&#10;       &quot;/etc/init.d/kv-mpx stop&quot; to unload it and retry. []\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"KvmpxWithScript", 30, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"modules", R"(["kvmpx"])"}, {"init_scripts", R"(["/etc/init.d/kv-mpx"])"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: --direct -s -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: kv Starkeep driver \"kvmpx\" is loaded.\n"
       "       Run commands \"/etc/init.d/kv-snmp-agents stop\",\n"
       "       \"/etc/init.d/kv-health stop\" and\n"
       "       \"/etc/init.d/kv-mpx stop\" to unload it and retry. []\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:[UNKNOWN]\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"kv Starkeep driver &quot;kvmpx&quot; is loaded.&#10;       Run commands &quot;/etc/init.d/kv-snmp-agents stop&quot;,&#10;       &quot;/etc/init.d/kv-health stop&quot; and&#10;       &quot;/etc/init.d/kv-mpx stop&quot; to unload it and retry. []\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"KvmpxWithoutScript", 31, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"modules", R"(["kvmpx"])"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: --direct -s -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: kv Starkeep driver \"kvmpx\" is loaded.\n"
       "       Run commands \"/etc/init.d/kv-snmp-agents stop\",\n"
       "       \"/etc/init.d/kv-health stop\" and\n"
       "       \"rmmod kvmpx\" to unload it and retry. []\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:[UNKNOWN]\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"kv Starkeep driver &quot;kvmpx&quot; is loaded.&#10;       Run commands &quot;/etc/init.d/kv-snmp-agents stop&quot;,&#10;       &quot;/etc/init.d/kv-health stop&quot; and&#10;       &quot;rmmod kvmpx&quot; to unload it and retry. []\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"HealthMonitorOnEsx", 34, Program::kSim, {"-s", "-o", "out.xml", "-l", "run.log"},
       {{"channel", R"("esx")"}, {"vmkload_modules", R"([])"}, {"health_monitor", R"(true)"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: -s -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: KV IPMI based System Health Monitor (kvasmlited) is running.\n"
       "       Run command \"/etc/init.d/kv-health stop\" to stop it and retry. []\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:[UNKNOWN]\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"KV IPMI based System Health Monitor (kvasmlited) is running.&#10;       Run command &quot;/etc/init.d/kv-health stop&quot; to stop it and retry. []\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
      {"EsxModuleLoaded", 35, Program::kSim, {"--direct", "-s", "-o", "out.xml", "-l", "run.log"},
       {{"channel", R"("esx")"}, {"vmkload_modules", R"(["kvmpx"])"}}, true, "1.28", nullptr,
       /*out*/ "",
       /*err*/ "",
       /*log*/ kHeader +
       "Parameters given: --direct -s -o out.xml -l run.log\n"
       "\n"
       "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n"
       "\n"
       "ERROR: kv Starkeep driver \"kvmpx\" is loaded.\n"
       "       Run commands \"/etc/init.d/kv-health stop\" and\n"
       "       \"vmkload_mod -u kvmpx\" to unload it and retry. []\n"
       + kFooter,
       /*xml*/ "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       "<zet_rom_flash_results version=\"1.0.0.0\">\n"
       "   <flash_results>\n"
       "      <device id=\"MPX 3:[UNKNOWN]\">\n"
       "         <result value=\"error\">\n"
       "            <message value=\"kv Starkeep driver &quot;kvmpx&quot; is loaded.&#10;       Run commands &quot;/etc/init.d/kv-health stop&quot; and&#10;       &quot;vmkload_mod -u kvmpx&quot; to unload it and retry. []\" />\n"
       "         </result>\n"
       "      </device>\n"
       "   </flash_results>\n"
       "</zet_rom_flash_results>\n"},
  };
  return table;
}

class Matrix : public testing::TestWithParam<Row> {};

TEST_P(Matrix, WholeRun) {
  const Row& row = GetParam();
  harness::Scratch dir;
  if (row.image) dir.write("fw.bin", harness::filler_image(4096));
  if (row.component == kNoTag)
    dir.write("zt1.xml", kNoTagXml);
  else if (!row.component.empty())
    dir.write("zt1.xml", harness::component_xml(row.component));
  harness::Run run;
  if (row.program == Program::kReal) {
    run.program = FLASH_MPX3_PATH;
    run.use_machine = false;
  }
  for (const auto& [key, value] : row.keys) {
    nlohmann::json v = nlohmann::json::parse(value, nullptr, false);
    ASSERT_FALSE(v.is_discarded()) << key;
    harness::set_key(run.machine, key, v);
  }
  run.args = row.args;
  if (row.input != nullptr) run.input = row.input;
  run.log_file = "{dir}/run.log";
  run.xml_file = "{dir}/out.xml";

  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, row.status);
  EXPECT_EQ(r.out, row.out);
  EXPECT_EQ(r.err, row.err);
  if (row.log == kNoFile) {
    EXPECT_FALSE(r.log_exists);
  } else {
    EXPECT_TRUE(r.log_exists);
    EXPECT_EQ(r.log, row.log);
  }
  if (row.xml == kNoFile) {
    EXPECT_FALSE(r.xml_exists);
  } else {
    EXPECT_TRUE(r.xml_exists);
    EXPECT_EQ(r.xml, row.xml);
    EXPECT_EQ(harness::xml_lint(r.xml), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Status, Matrix, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row>& p) {
                           return std::to_string(p.param.status) + "_" + p.param.name;
                         });

TEST(MatrixTable, ReachesEveryStatusOfTheTable) {
  std::set<int> reached;
  for (const Row& row : rows()) reached.insert(row.status);
  EXPECT_EQ(reached, kStatuses);
}

}  // namespace
