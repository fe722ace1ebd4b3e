/*
 * Tests of the simulated world: its virtual clock and event queue, the capped transcript, each
 * world's devices and private PCI bus, the machine key table, the refusals of machine files, and
 * the files a run leaves behind. Some tests drive the sim:: calls in this process, through the
 * SimWorld fixture or directly. Others run the simulator program through harness::run and check
 * its exit status, output and files. A world keeps its clock and transcript in its state folder,
 * so a later start on the same folder goes on from there. With an empty state path, the world
 * builds a private PCI tree under TMPDIR, and stop removes it.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "os/os.h"
#include "sim/world/keys.h"
#include "sim/world/sim.h"
#include "sim/world/world.h"
#include "sim_world.h"

namespace {

// The simulated clock's starting time in microseconds. The cast comes before the multiply so the
// product is formed in 64 bits, and the clock tests measure every time as an offset from this
// value.
constexpr uint64_t kStartUs = static_cast<uint64_t>(harness::kClockStart) * 1000000u;

// What a device query ("-d") reads besides the machine.
void query_inputs(const harness::Scratch& dir) {
  // A 4096-byte filler image and a component XML of version 1.22, both in the scratch folder where
  // the "-d" run looks for them.
  dir.write("firmware.bin", harness::filler_image(4096));
  dir.write("zt1.xml", harness::component_xml("1.22"));
}

// Folders under `folder` whose names begin with the private PCI trees' prefix.
std::vector<std::string> pci_trees(const std::string& folder) {
  // Uses the error_code form of directory_iterator, so a folder that does not exist gives an empty
  // list instead of an exception. rfind(prefix, 0) == 0 is a starts-with test.
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind("mpx3sim-pci.", 0) == 0) out.push_back(e.path().string());
  return out;
}

}  // namespace

// Asks for a two-minute sleep. The test finishes at once only because os::sleep moves the virtual
// clock instead of waiting.
TEST(VirtualClock, SleepsCostNoRealTime) {
  time_t before = os::time(nullptr);
  os::sleep(120);
  EXPECT_GE(os::time(nullptr) - before, 120);
}

// Empty subclass, so the clock tests share the SimWorld fixture under their own name.
class SimClock : public SimWorld {};

TEST_F(SimClock, EventsRunInDueOrderAndCancelledOnesNever) {
  start();
  ASSERT_EQ(sim::now_us(), kStartUs);
  std::vector<std::string> ran;
  std::vector<uint64_t> at;
  // Each recorder captures its name by value and the two logs by reference, and logs the offset
  // from kStartUs at which it ran.
  auto record = [&](const char* name) {
    return [&, name] {
      ran.push_back(name);
      at.push_back(sim::now_us() - kStartUs);
    };
  };
  // Scheduled out of time order on purpose. Tracing the advance to +50 gives a at 10, spawner at
  // 15 (which adds spawned at 25), b1 and b2 at 20 in the order scheduled, spawned at 25 and c at
  // 30. "late" at 100 stays pending.
  sim::schedule(kStartUs + 30, record("c"));
  sim::schedule(kStartUs + 10, record("a"));
  sim::EventId dropped = sim::schedule(kStartUs + 20, record("dropped"));
  sim::schedule(kStartUs + 20, record("b1"));
  sim::schedule(kStartUs + 20, record("b2"));  // same time: in the order scheduled
  // An event scheduled by an event runs in the same advance when it falls due on the way.
  sim::schedule(kStartUs + 15, [&] {
    ran.push_back("spawner");
    at.push_back(sim::now_us() - kStartUs);
    sim::schedule(kStartUs + 25, record("spawned"));
  });
  sim::schedule(kStartUs + 100, record("late"));
  // Cancelled before any advance, so "dropped" must be absent from the run list although other
  // events share its time of 20.
  sim::cancel(dropped);
  // The earliest pending time is visible before the clock moves.
  EXPECT_EQ(sim::next_event_us(), kStartUs + 10);

  // The clock ends at the target time (50), not at the last event that ran (30).
  sim::advance_to(kStartUs + 50);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "spawner", "b1", "b2", "spawned", "c"}));
  EXPECT_EQ(at, (std::vector<uint64_t>{10, 15, 20, 20, 25, 30}));
  EXPECT_EQ(sim::now_us(), kStartUs + 50);
  EXPECT_EQ(sim::next_event_us(), kStartUs + 100);

  // The clock never runs backwards.
  sim::advance_to(kStartUs + 40);
  // advance_to(+40) left the clock at +50, so an earlier target does nothing.
  EXPECT_EQ(sim::now_us(), kStartUs + 50);
  // This is relative: 50 + 60 = 110 passes "late" at 100, which empties the queue, and UINT64_MAX
  // then stands for no pending event.
  sim::advance_us(60);
  EXPECT_EQ(ran.back(), "late");
  EXPECT_EQ(sim::next_event_us(), UINT64_MAX);
}

TEST_F(SimClock, GoesOnInTheSameStateAndStartsAfreshInAnother) {
  start();
  sim::advance_us(7000000);
  // Due at +5 but never reached before stop. If it survived into the restarted world, the
  // advance_us(10) below would run it and fail the test.
  sim::schedule(sim::now_us() + 5, [] { ADD_FAILURE() << "an event outlived its world"; });
  sim::stop();
  // stop saves the clock to state/clock as decimal microseconds and a newline.
  EXPECT_EQ(dir.read("state/clock"), std::to_string(kStartUs + 7000000) + "\n");

  start();
  // The restart reads the saved clock back and starts with an empty queue.
  EXPECT_EQ(sim::now_us(), kStartUs + 7000000);
  EXPECT_EQ(sim::next_event_us(), UINT64_MAX);
  sim::advance_us(10);
  sim::stop();

  harness::Scratch other;
  // A state folder from another scratch has no saved clock, so this world starts at kStartUs
  // again.
  sim::start(harness::default_machine().dump(), other.file("state"));
  EXPECT_EQ(sim::now_us(), kStartUs);
}

class SimTranscript : public SimWorld {};

// With a 400-byte cap, 100 lines overflow it. The transcript must stay within 400 bytes, hold more
// than 200 bytes of earlier lines, and end with a final "transcript truncated" line stamped with
// the unmoved clock.
TEST_F(SimTranscript, StopsAtItsCapWithOneLastLine) {
  nlohmann::json m = harness::default_machine();
  harness::set_key(m, "transcript.max_bytes", 400);
  start(m);
  for (int i = 0; i < 100; ++i) sim::note("fw: line %d of a run that goes on", i);
  std::string t = transcript();
  EXPECT_LE(t.size(), 400u);
  EXPECT_GT(t.size(), 200u) << "the cap leaves room for the lines before it";
  const std::string last = std::to_string(harness::kClockStart) + ".000000 transcript truncated\n";
  ASSERT_GE(t.size(), last.size());
  EXPECT_EQ(t.substr(t.size() - last.size()), last);
  // "truncated\n" is 10 bytes, so this also proves the word appears nowhere before the final line.
  EXPECT_EQ(t.find("truncated"), t.size() - 10);

  // Nothing follows, neither in this world nor in the next one on the same state.
  sim::note("fw: after the end");
  // The transcript must be unchanged both after this note and after a restart on the same state,
  // so the truncated state is kept across worlds.
  sim::stop();
  start(m);
  sim::note("fw: in the next world");
  EXPECT_EQ(transcript(), t);
}

TEST_F(SimTranscript, LongLinesArriveWhole) {
  start();
  // A 3000-character line must arrive unsplit, after the "<seconds>.000000 " stamp of the unmoved
  // clock.
  std::string long_text(3000, 'x');
  sim::note("host: %s", long_text.c_str());
  EXPECT_EQ(transcript(), std::to_string(harness::kClockStart) + ".000000 host: " + long_text + "\n");
}

class SimWorlds : public SimWorld {};

// The channel key decides which device nodes the world creates. The test expects path_kind 2 for
// the node that must exist and 0 for the one that must not. Every channel also gets the PCI config
// file in its state folder.
TEST_F(SimWorlds, EachWorldHasItsOwnDevicesAndBus) {
  struct Case {
    const char* channel;
    const char* present;  // a node of this driver exists
    const char* absent;
  };
  const Case cases[] = {
      {"nodes", "/dev/kvmpx/d0ccb0", "/dev/zetci"},
      {"shared", "/dev/zetci", "/dev/kvmpx/d0ccb0"},
      {"esx", "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb7", "/dev/kvmpx/d0ccb0"},
      {"nodes", "/dev/kvmpx/d0ccb7", "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.channel);
    nlohmann::json m = harness::default_machine();
    harness::set_key(m, "channel", c.channel);
    start(m);
    EXPECT_EQ(os::path_kind(c.present), 2);
    EXPECT_EQ(os::path_kind(c.absent), 0);
    EXPECT_TRUE(dir.exists("state/pci/devices/0000:01:00.2/config"));
  }
}

// TMPDIR points at a scratch folder so the private tree can be found. Its name carries
// "mpx3sim-pci.", this process's id and a dot, and stop must remove it. TMPDIR is restored
// afterwards, because later tests read it.
TEST_F(SimWorlds, PrivateBusGoesWithItsWorld) {
  harness::Scratch tmp;
  const char* before = std::getenv("TMPDIR");
  std::string saved = before != nullptr ? before : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  sim::start(harness::default_machine().dump(), "");
  std::vector<std::string> trees = pci_trees(tmp.path());
  ASSERT_EQ(trees.size(), 1u);
  EXPECT_NE(trees[0].find("mpx3sim-pci." + std::to_string(::getpid()) + "."), std::string::npos);
  sim::stop();
  EXPECT_TRUE(pci_trees(tmp.path()).empty());
  if (before != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST(SimKeysDeath, LookupOfAnUndeclaredKeyAborts) {
  // The threadsafe style runs the death statement in a freshly started child, so the world started
  // there does not touch this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        sim::start("{}", "");
        sim::key_int("firmware.no_such_knob", 0);
      },
      "machine key firmware.no_such_knob is not in the key table");
}

// Each case checks a value against its key's row. Integers may come as decimal or hex text, but
// hex text still has to pass the range, so "0xFF" fails against a minimum of 256. Booleans only
// fit rows that allow them (pci.present, iop_reset). Fractions and out-of-range choices fail.
TEST(SimKeys, ValuesCheckedAgainstTheirRows) {
  struct Case {
    const char* key;
    nlohmann::json value;
    bool fits;
  };
  const Case cases[] = {
      {"pci.present", false, true},
      {"pci.present", "no", false},
      {"pci.present", 0, false},
      {"busy_nodes", 8, true},
      {"busy_nodes", 9, false},
      {"busy_nodes", -1, false},
      {"busy_nodes", "3", true},
      {"busy_nodes", "0x8", true},
      {"busy_nodes", "three", false},
      {"busy_nodes", 2.5, false},
      {"regmbar", "0xF7EF0000", true},
      {"regmbar", 4294967296LL, false},
      {"page_size", 0, false},
      {"transcript.max_bytes", 255, false},
      {"transcript.max_bytes", 256, true},
      {"transcript.max_bytes", "0xFF", false},
      {"page_size", 4096, true},
      {"spi.clock_mhz", 0, false},
      {"channel", "esx", true},
      {"channel", "nodez", false},
      {"channel", nlohmann::json::array(), false},
      {"iop_reset", "never", true},
      {"iop_reset", false, true},
      {"iop_reset", 103, true},
      {"iop_reset", "sometimes", false},
      {"smbios", "0x05", true},
      {"smbios", "absent", true},
      {"smbios", 256, false},
      {"modules", nlohmann::json::array({"kvmpx"}), true},
      {"modules", "kvmpx", false},
      {"firmware.refuse_chunk_errcode", -1, true},
      {"firmware.refuse_chunk_errcode", "0xFFFFFFFF", true},
      {"firmware.silent_command", "commit", true},
      {"firmware.silent_command", "comit", false},
      {"firmware.stall_percent", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    const sim::KeyRow* row = sim::find_key_row(c.key);
    // ASSERT rather than EXPECT, since the next line dereferences the row.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(sim::key_value_fits(*row, c.value), c.fits);
  }
}

TEST(SimKeys, ExpectationsNameTheKindAndRange) {
  // These texts are the "expected ..." wording the refusal messages use.
  EXPECT_EQ(sim::key_expectation(*sim::find_key_row("page_size")), "an integer from 1 to 1073741824");
  EXPECT_EQ(sim::key_expectation(*sim::find_key_row("spi_testreg")),
            "true or false or \"stuck0\" or \"stuck1\"");
  EXPECT_EQ(sim::key_expectation(*sim::find_key_row("modules")), "a list");
}

// A key read through its handle is the value given, or its row's default when absent. Where the
// row lets the key take several kinds, a value of another kind reads as the model expects: true
// and false as 1 and 0 for an integer, nothing for a text, the row's default for a flag.
TEST(SimKeys, HandlesReadTheValueOrTheirRowsDefault) {
  using sim::key_bool, sim::key_int, sim::key_str;
  // in_world starts a world on the given machine, calls read inside it, and hands back its result.
  // Cases with no machine keys show the row defaults, and the ones given a second argument return
  // that fallback instead.
  struct Case {
    nlohmann::json machine;
    std::function<std::string()> read;
    std::string expected;
  };
  auto number = [](long long v) { return std::to_string(v); };
  const nlohmann::json none = nlohmann::json::object();
  // smbios = 5 reads as "" through key_str but as 5 through key_int. The text "0x05" reads back as
  // written, or as 5 when read as an integer. iop_reset reads false as 0 and "never" as 1. A text
  // read of a boolean spi_testreg falls back to "-".
  const Case cases[] = {
      {none, [&] { return number(key_int(sim::kRegmbar)); }, number(0xF7EF0000)},
      {none, [&] { return number(key_int(sim::kChannelFaultsOpenNode)); }, "-1"},
      {none, [&] { return number(key_int(sim::kFaultsUnprogrammable, -7)); }, "-7"},
      {none, [] { return key_str(sim::kChannel); }, "nodes"},
      {none, [] { return key_str(sim::kSmbios); }, "none"},
      {none, [] { return key_str(sim::kFirmwareSilentCommand, "-"); }, "-"},
      {none, [] { return std::string(key_bool(sim::kSpiTestreg) ? "on" : "off"); }, "on"},
      {{{"regmbar", "0xF7F00000"}}, [&] { return number(key_int(sim::kRegmbar)); }, number(0xF7F00000)},
      {{{"smbios", 5}}, [] { return key_str(sim::kSmbios); }, ""},
      {{{"smbios", 5}}, [&] { return number(key_int(sim::kSmbios, 0)); }, "5"},
      {{{"smbios", "0x05"}}, [] { return key_str(sim::kSmbios); }, "0x05"},
      {{{"smbios", "0x05"}}, [&] { return number(key_int(sim::kSmbios, 0)); }, "5"},
      {{{"iop_reset", false}}, [&] { return number(key_int(sim::kIopReset)); }, "0"},
      {{{"iop_reset", "never"}}, [&] { return number(key_int(sim::kIopReset)); }, "1"},
      {{{"iop_reset", "never"}}, [] { return key_str(sim::kIopReset, ""); }, "never"},
      {{{"spi_testreg", "stuck1"}}, [] { return std::string(key_bool(sim::kSpiTestreg) ? "on" : "off"); }, "on"},
      {{{"spi_testreg", false}}, [] { return key_str(sim::kSpiTestreg, "-"); }, "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine.dump());
    EXPECT_EQ(in_world(c.machine, c.read).result, c.expected);
  }
}

// Every key of the table has a row in its documentation file's key tables with the table's
// default, and every documented key is in the table.
TEST(SimKeys, DocumentationTablesMatchTheKeyTable) {
  // One documented row: the doc file it was found in, and its Default cell.
  struct Row {
    std::string file, fallback;
  };
  // A multimap, so a key documented in more than one row has every row checked against the table.
  std::multimap<std::string, Row> documented;
  for (const char* file : {"simulator.md", "sim-channel.md", "sim-firmware.md", "sim-hardware.md"}) {
    std::ifstream in(std::string(FLASH_SOURCE_DIR) + "/docs/" + file);
    ASSERT_TRUE(in) << file;
    bool key_table = false;
    for (std::string line; std::getline(in, line);) {
      // A key table starts at a header line beginning "| Key | Default |". Any line not starting
      // with "|" ends it, and the "|---" separator row is skipped.
      if (line.rfind("| Key | Default |", 0) == 0) {
        key_table = true;
        continue;
      }
      if (line.rfind("|", 0) != 0) {
        key_table = false;
        continue;
      }
      if (!key_table || line.rfind("|---", 0) == 0) continue;
      std::vector<std::string> cells;
      // Dropping the leading pipe makes the key cell come first. getline yields no empty cell
      // after a trailing pipe, and a cell of only spaces becomes "".
      std::stringstream cut(line.substr(1));
      for (std::string cell; std::getline(cut, cell, '|');) {
        size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
        cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
      }
      ASSERT_GE(cells.size(), 3u) << line;
      // The key name is the text between the first two backticks, so "`page_size` " gives
      // page_size.
      size_t open = cells[0].find('`'), close = cells[0].find('`', open + 1);
      ASSERT_NE(close, std::string::npos) << line;
      // A default wrapped in backticks is unwrapped, so "`nodes`" compares equal to the table's
      // nodes. Any other cell is compared as written.
      std::string fallback = cells[1];
      if (fallback.size() >= 2 && fallback.front() == '`' && fallback.back() == '`')
        fallback = fallback.substr(1, fallback.size() - 2);
      documented.emplace(cells[0].substr(open + 1, close - open - 1), Row{file, fallback});
    }
  }
  std::set<std::string> known;
  // Each table key must have a row, and each of its rows must sit in the file the key names and
  // show its default.
  for (const sim::KeyRow& k : sim::machine_keys()) {
    std::string name(k.name);
    known.insert(name);
    auto [first, last] = documented.equal_range(name);
    EXPECT_NE(first, last) << name << " has no row in docs/" << k.doc;
    for (auto it = first; it != last; ++it) {
      EXPECT_EQ(it->second.file, k.doc) << name;
      EXPECT_EQ(it->second.fallback, k.fallback) << name << " in docs/" << it->second.file;
    }
  }
  // The reverse direction: a documented key missing from the table fails.
  for (const auto& [name, row] : documented)
    EXPECT_TRUE(known.count(name) != 0) << name << " (docs/" << row.file << ") is not in the key table";
}

// ---- refusals, as the program meets them ----

TEST(SimRefusals, MachinesTheSimulatorCannotModelEndWithStatus125) {
  struct Case {
    const char* name;
    std::string text;       // the machine file's bytes; "" for the special files below
    const char* path;       // MPX3_SIM when not the written file
    const char* complaint;  // in the one line on standard error
  };
  // 40 nested objects, beyond the 32 levels the refusal names.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 40; ++i) deep += "}";
  // 2 << 20 is 2 MiB of text, twice the 1 MiB limit.
  std::string huge = "{\"firmware\": {\"serial\": \"" + std::string(2 << 20, 'x') + "\"}}";
  const Case cases[] = {
      {"misspelt group", R"({"firmwre": {"version": "1.22"}})", nullptr, "machine key firmwre: expected a key"},
      {"misspelt key", R"({"firmware": {"verison": "1.22"}})", nullptr,
       "machine key firmware.verison: expected a key this simulator knows (see " FLASH_SIM_DOC_DIR "/simulator.md)\n"},
      {"wrong kind", R"({"pci": {"present": "no"}})", nullptr, "machine key pci.present: expected true or false"},
      {"group given a value", R"({"pci": true})", nullptr, "machine key pci: expected an object of keys"},
      {"page of zero", R"({"page_size": 0})", nullptr, "machine key page_size: expected an integer from 1 to"},
      {"clock of zero", R"({"spi": {"clock_mhz": "0"}})", nullptr, "machine key spi.clock_mhz: expected an integer from 1"},
      {"unknown choice", R"({"channel": "node"})", nullptr, "machine key channel: expected \"nodes\" or"},
      {"list of numbers", R"({"modules": [1, 2]})", nullptr, "machine key modules: expected a list of texts"},
      {"version text", R"({"firmware": {"version": "1.2.3"}})", nullptr, "machine key firmware.version: expected a version"},
      {"part ID text", R"({"flash": {"part": "c2201"}})", nullptr, "machine key flash.part: expected 2 to 10 hexadecimal"},
      {"subsystem text", R"({"pci": {"subsystem": "103c-3309"}})", nullptr, "machine key pci.subsystem: expected"},
      {"not an object", "[1, 2]", nullptr, "machine.json: not a JSON object"},
      {"broken text", "{\"uid\": ", nullptr, "machine.json: not a JSON object"},
      {"deep nesting", deep, nullptr, "nested deeper than 32 levels"},
      {"huge file", huge, nullptr, "larger than 1 MiB"},
      {"endless file", "", "/dev/zero", "/dev/zero: not a regular file"},
      {"folder", "", "{dir}", "not a regular file"},
      {"FIFO", "", "{dir}/fifo", "fifo: not a regular file"},
      {"missing file", "", "{dir}/none.json", "none.json: No such file or directory"},
      {"state folder a file", "{}", nullptr, "cannot make state folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness::Scratch dir;
    // Made in every scratch folder, but only the FIFO case points MPX3_SIM at it. Opening a FIFO
    // for reading with no writer blocks, so the one-second check below catches any wait.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    dir.write("machine.json", c.text);
    harness::Run run;
    run.use_machine = false;
    run.args = {"-d"};
    run.env = {{"MPX3_SIM", c.path != nullptr ? c.path : "{dir}/machine.json"}};
    // machine.json is a file, so a state folder beneath it cannot be made.
    if (std::string(c.name) == "state folder a file") run.state_dir = "{dir}/machine.json/state";
    run.timeout_seconds = 5;
    auto began = std::chrono::steady_clock::now();
    harness::Result r = harness::run(dir, run);
    auto took = std::chrono::steady_clock::now() - began;
    // Every refusal must end with status 125, print nothing on standard output, and write exactly
    // one line on standard error starting "flash_mpx3_sim: ". It must do so within a second, which
    // also covers the endless /dev/zero.
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.complaint), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("flash_mpx3_sim: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_LT(took, std::chrono::seconds(1));
  }
}

TEST(SimRefusals, IntegersWrittenAsTextStayAccepted) {
  harness::Scratch dir;
  query_inputs(dir);
  harness::Run run;
  // Integer keys given as hex and decimal text, including a negative one, must let a "-d" run
  // succeed with nothing on standard error.
  harness::set_key(run.machine, "clock.ticks", "0x64");
  harness::set_key(run.machine, "channel_faults.open_node", "-1");
  harness::set_key(run.machine, "regmbar", "0xF7EF0000");
  run.args = {"-d"};
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

// ---- the file system the simulator leaves behind ----

TEST(SimFiles, AQuoteInTheStateFolderReachesNoShell) {
  harness::Scratch dir;
  query_inputs(dir);
  dir.mkdir("victim");
  dir.write("victim/keep", "x");
  harness::Run run;
  run.args = {"-d"};
  // Through a shell, removing the old bus would remove "victim" and run the touch.
  const std::string state = "a' '{dir}/victim' '{dir}/b'; touch '{dir}/pwned'; echo '";
  run.state_dir = "{dir}/" + state;
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(dir.exists("victim/keep"));
  EXPECT_FALSE(dir.exists("pwned"));
  EXPECT_TRUE(dir.exists(harness::expand(state, dir.path()) + "/pci/dump.txt"));
}

// A run without a state folder that is ended by a signal: a termination signal removes its PCI
// tree on the way out; a run killed outright leaves it to the next run, which removes it.
TEST(SimFiles, NoPciTreeOutlivesAKilledRun) {
  harness::Scratch dir;
  dir.mkdir("tmp");
  dir.write("machine.json", harness::default_machine().dump());
  // The image tool is looked for beside the flasher binary, at sim/tools/mpx3_sim_image under the
  // flasher's folder.
  const std::string image_tool = std::string(FLASH_MPX3_SIM_PATH).substr(
      0, std::string(FLASH_MPX3_SIM_PATH).rfind('/')) + "/sim/tools/mpx3_sim_image";
  harness::Run make;
  make.program = image_tool;
  make.use_machine = false;
  make.args = {"--xml", "{dir}/zt_mpx3.xml", "{dir}/firmware.bin"};
  ASSERT_EQ(harness::run(dir, make).status, 0);

  struct Case {
    int signal;
    bool removed_by_the_run;
  };
  // SIGKILL cannot be caught, so only that run leaves its tree behind.
  for (const Case& c : {Case{SIGTERM, true}, Case{SIGINT, true}, Case{SIGHUP, true}, Case{SIGKILL, false}}) {
    SCOPED_TRACE(c.signal);
    int input[2];
    // The child reads its standard input from this pipe. The parent keeps the write end open and
    // never writes, so the flasher waits at its question without seeing end of input.
    ASSERT_EQ(::pipe(input), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      // The flasher waits at its question for an answer that never comes.
      ::dup2(input[0], 0);
      ::close(input[1]);
      // Output is thrown away, and exit codes 126 and 127 mark a failed chdir or exec. Either of
      // those would fail the WIFSIGNALED check below.
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
      ::setenv("MPX3_SIM", dir.file("machine.json").c_str(), 1);
      ::unsetenv("MPX3_SIM_STATE");
      ::execl(FLASH_MPX3_SIM_PATH, FLASH_MPX3_SIM_PATH, "-l", "run.log", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(input[0]);
    ASSERT_GT(pid, 0);
    bool up = false;
    // Polls up to 500 × 10 ms = 5 s for a tree whose dump.txt has content.
    for (int i = 0; i < 500 && !up; ++i) {
      up = !pci_trees(dir.file("tmp")).empty() && dir.read("tmp/" + std::filesystem::path(pci_trees(dir.file("tmp"))[0]).filename().string() + "/dump.txt") != "";
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(up);
    // Past the bus set-up, the run stands at its question.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, c.signal);
    // Reaping the child before the checks ensures its exit-time clean-up has finished.
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(input[1]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the run dies of the signal, as the flasher would";
    EXPECT_EQ(WTERMSIG(status), c.signal);
    // The tree is gone exactly when the run's own handler removed it.
    EXPECT_EQ(pci_trees(dir.file("tmp")).empty(), c.removed_by_the_run);
  }
  // The next run removes what a run killed outright left (the folder holds its inputs already).
  harness::Run next;
  // With TMPDIR at the same folder, this run must clear the tree left by the SIGKILL run, although
  // that tree carries another process's id.
  next.args = {"-d"};
  next.env = {{"TMPDIR", "{dir}/tmp"}};
  harness::Result r = harness::run(dir, next);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(pci_trees(dir.file("tmp")).empty());
}

// The proc method's files sit under the state folder whatever the length of its path.
TEST(SimFiles, EveryAccessMethodFindsTheBusUnderALongStateFolder) {
  // Each PCI access method selected through KVMPXFLASHPCIMETHOD must succeed with a state folder
  // whose name is 120 characters long.
  for (const char* method : {"1", "2", "9"}) {
    SCOPED_TRACE(method);
    harness::Scratch dir;
    query_inputs(dir);
    harness::Run run;
    run.args = {"-d"};
    run.state_dir = "{dir}/" + std::string(120, 's');
    run.env = {{"KVMPXFLASHPCIMETHOD", method}};
    harness::Result r = harness::run(dir, run);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

// While a private bus exists the simulator stands behind the termination signals the program
// leaves at the default; the program still reads back and gets exactly the dispositions it set.
TEST_F(SimWorlds, ProgramSeesTheSignalDispositionsItSet) {
  harness::Scratch tmp;
  const char* before = std::getenv("TMPDIR");
  std::string saved = before != nullptr ? before : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  sim::start(harness::default_machine().dump(), "");
  // real reads the process's actual disposition; seen reads what os::sigaction reports to the
  // program.
  auto real = [](int sig) {
    struct sigaction now {};
    ::sigaction(sig, nullptr, &now);
    return now.sa_handler;
  };
  auto seen = [](int sig) {
    struct sigaction now {};
    os::sigaction(sig, nullptr, &now);
    return now.sa_handler;
  };
  struct sigaction ignore {}, dfl {};
  ignore.sa_handler = SIG_IGN;
  dfl.sa_handler = SIG_DFL;
  // Before the program sets anything it sees SIG_DFL while a handler is really installed. Setting
  // SIG_IGN through os::sigaction really ignores the signal and returns SIG_DFL as the old value.
  // Going back to SIG_DFL returns SIG_IGN as the old value, and the program again sees SIG_DFL.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) {
    SCOPED_TRACE(sig);
    EXPECT_EQ(seen(sig), SIG_DFL);
    EXPECT_NE(real(sig), SIG_DFL) << "the bus's removal stands behind the default";
    struct sigaction old {};
    ASSERT_EQ(os::sigaction(sig, &ignore, &old), 0);
    EXPECT_EQ(old.sa_handler, SIG_DFL);
    EXPECT_EQ(real(sig), SIG_IGN) << "an ignored signal is ignored for real";
    ASSERT_EQ(os::sigaction(sig, &dfl, &old), 0);
    EXPECT_EQ(old.sa_handler, SIG_IGN);
    EXPECT_EQ(seen(sig), SIG_DFL);
  }
  // Other signals are the system's own.
  ASSERT_EQ(os::sigaction(SIGPIPE, &ignore, nullptr), 0);
  // SIGPIPE is not one of the four, so os::sigaction passes it straight to the system.
  EXPECT_EQ(real(SIGPIPE), SIG_IGN);
  ASSERT_EQ(os::sigaction(SIGPIPE, &dfl, nullptr), 0);
  EXPECT_EQ(real(SIGPIPE), SIG_DFL);
  sim::stop();
  // After stop, all four signals are really back at the default.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) EXPECT_EQ(real(sig), SIG_DFL) << sig;
  if (before != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
  else ::unsetenv("TMPDIR");
}
