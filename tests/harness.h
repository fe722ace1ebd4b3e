// Whole-run harness: runs flash_mpx3 or flash_mpx3_sim as a separate process in a scratch
// directory and hands back everything a deployment tool would see of the run.
//
//   harness::Scratch dir;                                // fresh folder, removed afterwards
//   dir.write("fw.bin", image_bytes);                    // the run's input files
//   dir.write("zt123.xml", harness::component_xml("1.28"));
//   harness::Run run;                                    // flash_mpx3_sim on the default machine
//   run.args = {"-s", "-l", "{dir}/run.log", "-o", "{dir}/out.xml"};
//   harness::set_key(run.machine, "pci.subsystem", "103c:330e");
//   run.input = "y\n";                                   // standard input (unset: at its end)
//   harness::Result r = harness::run(dir, run);
//   EXPECT_EQ(r.status, 0); r.out, r.err, r.log, r.xml ...
//
// "{dir}" in arguments, environment values, cwd, state_dir, log_file and xml_file stands for the
// scratch directory's path. A run of either flasher that names no log writes it in the scratch
// directory (Run::scratch_log). The child gets TZ=UTC and none of the variables that change a run
// (ZIVURIVIVEZOZED, KVMPXFLASH*, ZETCITESTFLAG, MPX3_SIM*) unless the Run adds them.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harness {

// The virtual epoch of the default machine: Tue Nov 14 22:13:20 2023 UTC.
constexpr long long kClockStart = 1700000000;

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const;  // path() + "/" + name
  void write(std::string_view name, std::string_view bytes) const;
  std::string read(std::string_view name) const;  // "" when missing
  bool exists(std::string_view name) const;
  void mkdir(std::string_view name) const;
  void remove(std::string_view name) const;
  // Sets the file's modification time (seconds since the epoch).
  void set_mtime(std::string_view name, long long epoch) const;

 private:
  std::string path_;
};

// The default machine: the simulator's own defaults with the clock starting at kClockStart.
nlohmann::json default_machine();
// Sets a dotted key ("pci.present") in a machine description, creating the objects on the way.
void set_key(nlohmann::json& machine, std::string_view dotted, nlohmann::json value);

struct Run {
  std::string program = FLASH_MPX3_SIM_PATH;  // or FLASH_MPX3_PATH
  std::vector<std::string> args;              // after the program name
  nlohmann::json machine = default_machine(); // written to {dir}/machine.json, named in MPX3_SIM
  bool use_machine = true;                    // false: MPX3_SIM stays unset
  std::string state_dir;                      // MPX3_SIM_STATE; "" = nothing persists
  std::vector<std::pair<std::string, std::string>> env;  // added to the child's environment
  std::optional<std::string> input;           // standard input; unset = empty (end of input)
  // When not "": the input is held back until standard output shows this text; `at_input` then
  // runs in the test process, and only then is the input offered: what someone does to the
  // folder while the run waits at a prompt.
  std::string input_after;
  std::function<void()> at_input;
  std::string cwd = "{dir}";
  std::string log_file;                       // read back into Result::log when not ""
  std::string xml_file;                       // read back into Result::xml when not ""
  int timeout_seconds = 45;                   // real seconds before the child is killed, well
                                              // inside the test case watchdog's minute
  // A flasher's command line that names no log gets "-l {dir}/Component.log" in front of it, so
  // that no run appends to the machine's own log; false leaves the program's default log.
  bool scratch_log = true;
};

struct Result {
  int status = -1;        // exit status; 128 + signal number when killed by a signal
  std::string out, err;   // standard output and standard error, byte for byte
  std::string log, xml;   // the files named in Run::log_file / Run::xml_file ("" if missing)
  bool log_exists = false, xml_exists = false;
};

Result run(const Scratch& dir, const Run& how);

// "{dir}" replaced by `dir` everywhere in `text`.
std::string expand(std::string_view text, const std::string& dir);

// ---- what the runs write ----
// The log's session header for the given virtual time, as the local time of TZ=UTC.
std::string log_header(long long epoch);
extern const char* const kLogFooter;  // rule, "Session end", rule
// The XML documents in an output stream, split at each "<?xml" declaration.
std::vector<std::string> xml_documents(const std::string& stream);
// Runs `xmllint --noout` on every document of the stream; "" when all are well-formed, else the
// complaint. An empty stream counts as well-formed (no document).
std::string xml_lint(const std::string& stream);

// The device query document a run writes for component_xml(version): with a device element
// for the serial number, installed version and action, or with an empty devices element when
// `installed` is "" (no version was read).
std::string device_query(std::string_view version, std::string_view installed = "",
                         std::string_view action = "", std::string_view serial = "SIM0000001");

// ---- the texts a run is made of, so that a case spells out only what is its own ----
// The console's opening: an empty line, then the program and its build.
extern const char* const kBanner;
// The log's line naming the engine, after the parameters.
extern const char* const kEngineLine;
// A log holding one session: the header at `when`, "Parameters given:" followed by `params` as
// given (each argument with its blank before it), an empty line, the engine line, `body`, the
// footer.
std::string session_log(std::string_view params, std::string_view body, long long when = kClockStart);
// An error report as the console and the log show it: "\nERROR: <message> [<detail>]\n".
std::string error_lines(std::string_view message, std::string_view detail);
// The console's version line for the processor found.
std::string current_line(std::string_view installed = " 1.20", std::string_view serial = "SIM0000001");
// The console's lines for the component XML `file` that names `version`.
std::string component_lines(std::string_view version, std::string_view file = "zt1.xml");
// The log's block on what the run would do (no empty line after it).
std::string name_block(std::string_view installed, std::string_view version, std::string_view action,
                       std::string_view name = "SIM0000001");
// A flash results document for one device, around its result element lines.
std::string flash_results(std::string_view result_lines, std::string_view device = "[UNKNOWN]");
// `text` as an XML attribute value holds it: the five markup characters and line ends as
// references.
std::string xml_escaped(std::string_view text);
// The flash results document of an error report; `message` as it stands in the XML (escaped).
std::string error_results(std::string_view message, std::string_view device = "[UNKNOWN]");
// The flash results document of a successful flash.
std::string success_results(std::string_view device = "SIM0000001");
// The PCI library's set-up debug lines, on the default machine's bus of two functions.
std::string pci_init_debug(int method = 0, int writeable = 0);
// The PCI library's debug lines of the subsystem lookup that finds `subsystem` ("vvvv:dddd",
// lower case hex).
std::string pci_lookup_debug(std::string_view subsystem = "103c:3309");
// A whole run's debug lines of that lookup: the library's, then the IDs the run took.
std::string pci_subsystem_debug(std::string_view subsystem = "103c:3309");

// ---- typical input files ----
// A component XML of the kind the package carries, with the given version.
std::string component_xml(std::string_view version);
// Image bytes of the given size (a fixed pattern; not a valid firmware image).
std::string filler_image(size_t size);

}  // namespace harness
