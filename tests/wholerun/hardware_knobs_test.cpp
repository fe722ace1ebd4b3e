// Whole runs of the simulator on machines whose hardware misbehaves in ways only the machine file
// can arrange: TESTTRI bits that will not move, a controller busy at the start of a busy check,
// flash statuses at chosen addresses, SMBIOS tables laid out for the reader's edge cases, and
// several MPX 3 functions with their own subsystem IDs. Each case checks what the flasher prints,
// logs, records and returns; a machine the simulator cannot model ends with status 125.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "tests/direct/direct_run.h"

using namespace direct_run;

namespace {

std::string args_of(const Case& c, const std::string& args = kArgs) { return harness::expand(args, c.dir.path()); }

// Lines of the simulator's transcript that contain `needle`, time stamps taken off.
std::string transcript_with(const Case& c, const std::string& needle) {
  std::string transcript = c.dir.read("state/transcript.log");
  std::string out;
  for (size_t at = 0; at < transcript.size();) {
    size_t end = transcript.find('\n', at);
    if (end == std::string::npos) end = transcript.size();
    std::string line = transcript.substr(at, end - at);
    size_t text = line.find(' ');
    if (line.find(needle) != std::string::npos) out += line.substr(text + 1) + "\n";
    at = end + 1;
  }
  return out;
}

// ---- TESTTRI bits that do not follow writes ----

struct TesttriCase {
  const char* what;
  int initial;
  int stuck;
  bool warns;  // bit 12 cannot be turned on
};

class StuckTesttri : public testing::TestWithParam<TesttriCase> {};

// The warning stands between the reset and the release, and bring-up goes on; a reset-only run
// shows it without the flash lines around it.
TEST_P(StuckTesttri, WarnsOnlyWhenBit12StaysOff) {
  const TesttriCase& tc = GetParam();
  Case c(0x200, "c22016");
  c.run.args = {"--resetonly", "-l", "{dir}/run.log", "-o", "{dir}/out.xml"};
  harness::set_key(c.run.machine, "testtri.initial", tc.initial);
  harness::set_key(c.run.machine, "testtri.stuck", tc.stuck);
  harness::Result r = c.go();
  const std::string warning =
      tc.warns ? "ExtIOPReg bit 12 of TESTTRI (0xC000_00AC-16bits) if OFF. Can't turn it on!!!\n" : "";
  EXPECT_EQ(r.status, 0) << tc.what;
  EXPECT_EQ(r.out, console_head(true) + reset_lines() + warning + kWake) << tc.what;
  EXPECT_EQ(r.log, log_of(args_of(c, "--resetonly -l {dir}/run.log -o {dir}/out.xml"),
                          "\nStarts reseting MPX 3 firmware.\nMPX 3 reset was completed successfully.\n"))
      << tc.what;
  EXPECT_EQ(r.xml, "") << tc.what;
}

INSTANTIATE_TEST_SUITE_P(
    HardwareKnobs, StuckTesttri,
    testing::Values(TesttriCase{"bit12_stuck_off", 0x0040, 0x1000, true},
                    TesttriCase{"all_bits_stuck_off", 0x0000, 0xFFFF, true},
                    TesttriCase{"bit12_stuck_on", 0x1040, 0x1000, false},
                    TesttriCase{"other_bits_stuck", 0x0040, 0xEFFF, false},
                    TesttriCase{"nothing_stuck", 0x0040, 0x0000, false}),
    [](const testing::TestParamInfo<TesttriCase>& p) { return std::string(p.param.what); });

// In a flash the warning comes before the part is named; the stuck bit keeps its value through
// the bring-up's write and the release's restore, and the flash is written all the same.
TEST(HardwareKnobs, StuckTesttriWarnsAndTheFlashGoesOn) {
  Case c(0x200, "c22016");
  harness::set_key(c.run.machine, "testtri.initial", 0x0040);
  harness::set_key(c.run.machine, "testtri.stuck", 0x1000);
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, console_head() + reset_lines() +
                       "ExtIOPReg bit 12 of TESTTRI (0xC000_00AC-16bits) if OFF. Can't turn it on!!!\n" +
                       engine_lines("MACRONIX MX25L3205D", 0x200, 63, 2) + kWake);
  EXPECT_EQ(r.log, log_of(args_of(c), flash_log("Installation was completed successfully.\n")));
  EXPECT_EQ(c.flash().substr(0, 0x200), c.image);
  EXPECT_EQ(transcript_with(c, "testtri:"), "testtri: stuck bits 1000 kept at 0000\n");

  // The warning is a console line: a silent run says nothing of it.
  Case quiet(0x200, "c22016");
  quiet.run.args.insert(quiet.run.args.begin(), {"-s", "-t"});
  quiet.run.input.reset();
  harness::set_key(quiet.run.machine, "testtri.stuck", 0x1000);
  r = quiet.go();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n");
}

// ---- the controller busy when a busy check starts ----

// Each busy check that finds the controller's busy bit up prints its line, in silent mode too,
// and polls again; the flash is written all the same. The first check comes before the first
// block's erase, and the next ones follow in that block's waits.
TEST(HardwareKnobs, BusyAtTheStartOfABusyCheckIsPrintedAndPolledAgain) {
  struct Row {
    int checks;
    bool silent;
  };
  for (const Row& row : {Row{1, false}, Row{4, false}, Row{2, true}}) {
    Case c(0x200, "c22016");
    if (row.silent) {
      c.run.args.insert(c.run.args.begin(), {"-s", "-t"});
      c.run.input.reset();
    }
    harness::set_key(c.run.machine, "spi.busy_at_start", row.checks);
    harness::Result r = c.go();
    std::string busy;
    for (int i = 0; i < row.checks; ++i) busy += "spi_is_busy.\n";
    std::string expected = busy + "\n";
    if (!row.silent) {
      std::string engine = engine_lines("MACRONIX MX25L3205D", 0x200, 63, 2);
      const std::string first = "Erasing block at 0x00000000\r";
      engine.insert(engine.find(first) + first.size(), busy);
      expected = console_head() + reset_lines() + engine + kWake;
    }
    EXPECT_EQ(r.status, 0) << row.checks;
    EXPECT_EQ(r.out, expected) << row.checks;
    EXPECT_EQ(c.flash().substr(0, 0x200), c.image) << row.checks;
    std::string lines;
    for (int i = 0; i < row.checks; ++i) lines += "spi: busy bit up at the start of a busy check\n";
    EXPECT_EQ(transcript_with(c, "spi: busy bit"), lines) << row.checks;
  }
}

// ---- statuses the part brings about at chosen addresses ----

std::string erased_then(unsigned long blocks, const std::string& programmed) {
  std::string out;
  for (unsigned long i = 0; i < blocks; ++i) out += format("Erasing block at 0x%08lx\r", i * 0x10000);
  return out + "\n" + programmed;
}

std::string pages_ok(unsigned long from, unsigned long to) {
  std::string out;
  for (unsigned long p = from; p < to; p += 0x100) out += format("Programming offset %08lx...ok (0)\r", p);
  return out;
}

struct StatusCase {
  const char* what;
  nlohmann::json faults;
  std::string console;  // from the flash banner to the error report
  const char* detail;
  unsigned long written;  // image bytes that reach the part before the failure
  const char* transcript;
};

class StatusFaults : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusFaults, EndWithError25AndTheStatusText) {
  const StatusCase& sc = GetParam();
  Case c(0x20000, "c22016");
  harness::set_key(c.run.machine, "flash.status_faults", sc.faults);
  harness::Result r = c.go();
  std::string report = error_text("Encountered error during flash.", sc.detail);
  std::string head = "Flash part is 'MACRONIX MX25L3205D'\nFirmware image is 0x20000 bytes\n"
                     "Start programming flash part...\n******** DO NOT INTERRUPT! ********\n";
  EXPECT_EQ(r.status, 25) << sc.what;
  EXPECT_EQ(r.out, console_head() + reset_lines() + head + sc.console + report + "\n" + kWake) << sc.what;
  EXPECT_EQ(r.log, log_of(args_of(c), flash_log(report + "Installation failed.\n"))) << sc.what;
  EXPECT_EQ(r.xml, error_xml("Encountered error during flash.", sc.detail)) << sc.what;
  std::string flash = c.flash();
  EXPECT_EQ(flash.substr(0, sc.written), c.image.substr(0, sc.written)) << sc.what;
  EXPECT_EQ(transcript_with(c, "flash: "), sc.transcript) << sc.what;
  EXPECT_NE(c.dir.read("state/transcript.log").find("iop: woken"), std::string::npos) << sc.what;
}

INSTANTIATE_TEST_SUITE_P(
    HardwareKnobs, StatusFaults,
    testing::Values(
        StatusCase{"erase_that_never_ends", R"([{"at": "0x10000", "status": 5}])"_json, erased_then(2, ""),
                   "ERASE TIMEOUT", 0, "flash: erase 010000 never ends\n"},
        StatusCase{"erase_that_never_ends_named_mid_block", R"([{"at": 196607, "status": 5}])"_json,
                   erased_then(3, ""), "ERASE TIMEOUT", 0, "flash: erase 020000 never ends\n"},
        StatusCase{"program_that_never_ends", R"([{"at": "0x10100", "status": 16}])"_json,
                   erased_then(63, pages_ok(0, 0x10100) + "Programming offset 00010100...failed (16)\n"),
                   "WRITE TIMEOUT", 0x10100, "flash: program 010100 never ends\n"},
        StatusCase{"program_that_changes_nothing", R"([{"at": "0x101ff", "status": 15}])"_json,
                   erased_then(63, pages_ok(0, 0x10100) + "Programming offset 00010100...failed (15)\n"),
                   "WRITE DATA MISMATCH", 0x10100, "flash: program 010100 changes nothing\n"},
        // Of several faults, the flasher meets the one it reaches first.
        StatusCase{"first_fault_reached",
                   R"([{"at": "0x400", "status": 16}, {"at": "0x300", "status": 15},
                       {"at": "0x30000", "status": 5}])"_json,
                   erased_then(4, ""), "ERASE TIMEOUT", 0, "flash: erase 030000 never ends\n"}),
    [](const testing::TestParamInfo<StatusCase>& p) { return std::string(p.param.what); });

// ---- SMBIOS tables laid out for the reader ----

struct SmbiosCase {
  const char* what;
  nlohmann::json layout;
  bool tpm;              // the flasher finds a Trusted Platform Module
  const char* reader;    // what the SMBIOS reader prints (in silent mode too)
};

class SmbiosLayouts : public testing::TestWithParam<SmbiosCase> {};

// A silent run without "-t" is refused when the module is there; otherwise it goes on to the
// missing image.
TEST_P(SmbiosLayouts, DecideTheTrustedPlatformModuleRule) {
  const SmbiosCase& sc = GetParam();
  harness::Scratch dir;
  harness::Run run;
  run.args = {"-s", "-l", "{dir}/run.log"};
  run.log_file = "{dir}/run.log";
  harness::set_key(run.machine, "smbios.layout", sc.layout);
  harness::Result r = harness::run(dir, run);
  if (sc.tpm) {
    const std::string report = harness::error_lines(
        "Conflicting command line options",
        "--silent requires --tpmbypass option (Trusted Platform Module is present on this system)");
    EXPECT_EQ(r.status, 21) << sc.what;
    EXPECT_EQ(r.out, sc.reader + report) << sc.what;
  } else {
    const std::string no_image =
        harness::error_lines("Unable to open firmware image file.", "firmware.bin does not exist.");
    EXPECT_EQ(r.status, 15) << sc.what;
    EXPECT_EQ(r.out, sc.reader) << sc.what;
    EXPECT_EQ(r.log, harness::session_log(harness::expand(" -s -l {dir}/run.log", dir.path()), no_image))
        << sc.what;
  }
  EXPECT_EQ(r.err, "") << sc.what;
}

INSTANTIATE_TEST_SUITE_P(
    HardwareKnobs, SmbiosLayouts,
    testing::Values(
        SmbiosCase{"default_layout_without_type_224", R"({})"_json, false, ""},
        SmbiosCase{"type_224_with_both_bits", R"({"type224": [5]})"_json, true, ""},
        SmbiosCase{"type_224_with_one_bit", R"({"type224": [4]})"_json, false, ""},
        SmbiosCase{"anchor_off_16_byte_alignment", R"({"anchor": "0x9c64", "type224": [5]})"_json, true, ""},
        SmbiosCase{"anchor_at_the_window_start", R"({"anchor": 0, "type224": [5]})"_json, true, ""},
        SmbiosCase{"anchor_in_the_last_four_bytes", R"({"anchor": "0xfffc", "type224": [5]})"_json, false,
                   "Can't find SMBIOS entry point!\n"},
        // The last offset searched: found, but its fields lie past the window and read as absent,
        // so there is no table to map.
        SmbiosCase{"anchor_at_the_last_offset_searched", R"({"anchor": "0xfffb", "type224": [5]})"_json, false,
                   "Unable to map memory for struture table!\n"},
        SmbiosCase{"zero_length_type_224_first", R"({"type224": ["zero-length", 5]})"_json, false, ""},
        SmbiosCase{"duplicate_type_224_first_has_the_module", R"({"type224": [5, 0]})"_json, true, ""},
        SmbiosCase{"duplicate_type_224_first_has_none", R"({"type224": [0, 5]})"_json, false, ""},
        SmbiosCase{"structure_count_zero", R"({"count": 0, "type224": [5]})"_json, false, ""},
        SmbiosCase{"count_ends_before_type_224", R"({"count": 2, "type224": [5]})"_json, false, ""},
        SmbiosCase{"count_reaches_type_224", R"({"count": 3, "type224": [5]})"_json, true, ""},
        SmbiosCase{"strings_and_bare_structures_before",
                   R"({"before": [[], ["one", "two", "three"], [], ["x"]], "type224": [5]})"_json, true, ""},
        SmbiosCase{"nothing_before", R"({"before": [], "type224": [5]})"_json, true, ""},
        // The table starts 16 bytes before a page boundary: the reader maps a second page.
        SmbiosCase{"table_across_a_page_boundary", R"({"table": "0xe8ff0", "type224": [5]})"_json, true, ""},
        SmbiosCase{"table_inside_the_bios_area", R"({"table": "0xf0000", "type224": [5]})"_json, true, ""}),
    [](const testing::TestParamInfo<SmbiosCase>& p) { return std::string(p.param.what); });

// ---- MPX 3 functions with subsystem IDs of their own ----

bool accepted(const std::string& subsystem) { return subsystem == "103c:3309" || subsystem == "103c:330e"; }

// The flasher takes the first function of libpci's list, whose order follows the folder listing
// of the bus, and judges that function's subsystem IDs alone: the run goes on exactly when the
// IDs it looked up are accepted ones.
TEST(HardwareKnobs, FunctionsWithTheirOwnSubsystems) {
  struct Row {
    nlohmann::json functions;
    std::vector<std::string> subsystems;  // one per function
  };
  const Row rows[] = {
      {R"(["103c:330e"])"_json, {"103c:330e"}},
      {R"(["103c:3355"])"_json, {"103c:3355"}},
      {R"(["103c:3309", "103c:3355"])"_json, {"103c:3309", "103c:3355"}},
      {R"(["103c:3355", "103c:3309", "103c:330e", "1234:330e"])"_json,
       {"103c:3355", "103c:3309", "103c:330e", "1234:330e"}},
      {R"(["103c:330E", "103c:330e"])"_json, {"103c:330e", "103c:330e"}},
      {R"(2)"_json, {"103c:3309", "103c:3309"}},
      {R"(0)"_json, {}},
  };
  for (const Row& row : rows) {
    harness::Scratch dir;
    harness::Run run;
    run.args = {"-s", "-l", ""};
    run.env.push_back({"ZIVURIVIVEZOZED", ""});
    harness::set_key(run.machine, "pci.functions", row.functions);
    harness::Result r = harness::run(dir, run);
    const std::string which = row.functions.dump();
    EXPECT_NE(r.out.find("pciutils_init: " + std::to_string(row.subsystems.size() + 1) + " PCI devices found.\n"),
              std::string::npos)
        << which << r.out;
    std::vector<std::string> looked_up;
    for (const std::string& sub : row.subsystems)
      if (r.out.find(harness::pci_lookup_debug(sub)) != std::string::npos &&
          std::find(looked_up.begin(), looked_up.end(), sub) == looked_up.end())
        looked_up.push_back(sub);
    if (row.subsystems.empty()) {
      EXPECT_EQ(r.status, 4) << which;
      EXPECT_EQ(r.out.find("pciutils_find_subsystem_vendor_device:"), std::string::npos) << which << r.out;
      continue;
    }
    ASSERT_EQ(looked_up.size(), 1u) << which << r.out;
    EXPECT_EQ(r.status, accepted(looked_up[0]) ? 15 : 4) << which;
    EXPECT_EQ(r.out.find("Found MPX3!") != std::string::npos, accepted(looked_up[0])) << which;
  }
}

// Whichever function the flasher enables, the host interface answers: the functions share one
// REGMBAR. A reset through the direct road holds and wakes the IOP.
TEST(HardwareKnobs, ResetOnAMachineOfSeveralFunctions) {
  Case c(0x200, "c22016");
  c.run.args = {"--resetonly", "-l", "{dir}/run.log", "-o", "{dir}/out.xml"};
  harness::set_key(c.run.machine, "pci.functions", R"(["103c:3309", "103c:330e", "103c:3309"])"_json);
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, console_head(true) + reset_lines() + kWake);
  EXPECT_EQ(transcript_with(c, "iop:"), "iop: reset requested\niop: held in reset\niop: woken\n");
}

// ---- values the simulator cannot model ----

// The run never starts on a guess: status 125 and one line naming the key, nothing else.
TEST(HardwareKnobs, RefusesWhatItCannotModel) {
  struct Row {
    const char* key;
    nlohmann::json value;
    const char* named;  // the key the refusal names
  };
  const Row rows[] = {
      {"testtri.stuck", 0x10000, "testtri.stuck"},
      {"testtri.stuck", true, "testtri.stuck"},
      {"testtri.initial", "0x1g", "testtri.initial"},
      {"testtri.stuk", 0x1000, "testtri"},
      {"spi.busy_at_start", -1, "spi.busy_at_start"},
      {"spi.busy_at_start", "many", "spi.busy_at_start"},
      {"spi.busy_at_start", true, "spi.busy_at_start"},
      {"spi.clock_mhz", 0, "spi.clock_mhz"},
      {"flash.status_faults", R"([{"at": "0x10000", "status": 4}])"_json, "flash.status_faults"},
      {"flash.status_faults", R"([{"at": "0x800000", "status": 5}])"_json, "flash.status_faults"},
      {"flash.status_faults", R"([{"at": "0x100", "status": 16, "again": true}])"_json, "flash.status_faults"},
      {"flash.status_faults", R"([{"at": "0x1oo", "status": 16}])"_json, "flash.status_faults"},
      {"flash.status_faults", R"({"at": "0x100", "status": 16})"_json, "flash.status_faults"},
      {"smbios.layout.anchor", 0xFFFD, "smbios.layout.anchor"},
      {"smbios.layout.type224", R"(["zero"])"_json, "smbios.layout.type224"},
      {"smbios.layout.type224", R"([256])"_json, "smbios.layout.type224"},
      {"smbios.layout.table", 0xF9C50, "smbios.layout.table"},
      {"smbios.layout.count", 65536, "smbios.layout.count"},
      {"smbios.layout.before", R"([[""]])"_json, "smbios.layout.before"},
      {"smbios.layout.placement", 1, "smbios.layout"},
      {"smbios.tpm", 5, "smbios"},
      {"pci.functions", 5, "pci.functions"},
      {"pci.functions", -1, "pci.functions"},
      {"pci.functions", R"([])"_json, "pci.functions"},
      {"pci.functions", R"(["103c:3309x"])"_json, "pci.functions"},
      {"pci.functions", R"(["103c-3309"])"_json, "pci.functions"},
      {"pci.functions", R"([4099])"_json, "pci.functions"},
  };
  for (const Row& row : rows) {
    harness::Scratch dir;
    harness::Run run;
    run.args = {"-s", "-l", ""};
    harness::set_key(run.machine, row.key, row.value);
    harness::Result r = harness::run(dir, run);
    const std::string what = std::string(row.key) + " = " + row.value.dump();
    EXPECT_EQ(r.status, 125) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err.rfind(std::string("flash_mpx3_sim: machine key ") + row.named + ": expected ", 0), 0u)
        << what << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << r.err;
  }
}

}  // namespace
