// What a run writes when its outputs misbehave, on real processes: a console reader that goes away
// during the flash, a device query on standard output next to everything else the run prints, a
// document or a log on a full file system, and file names with control characters in them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"
#include "tests/vida/images.h"

namespace {

const std::string kNoDevMem = "Error opening /dev/mem... you're probably not root.\n";
const std::string kSuccessLine = "Installation was completed successfully.";
// unshare's wrapper script exits with this when the namespace or its mounts cannot be made.
constexpr int kNoNamespace = 99;

// A process started with its standard streams on descriptors of the test's choosing.
struct Launch {
  std::vector<std::string> argv;  // argv[0] is the program's path
  std::vector<std::string> env;
  std::string cwd;
  int in = -1, out = -1, err = -1;  // -1: /dev/null
};

pid_t launch(const Launch& l) {
  std::vector<std::string> argv_text = l.argv, env_text = l.env;
  std::vector<char*> argv, envp;
  for (std::string& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (std::string& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    // The harness ignores SIGPIPE in the test process, and an ignored signal stays ignored across
    // exec: the child must start with the default a shell would give it.
    ::signal(SIGPIPE, SIG_DFL);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(l.in >= 0 ? l.in : null, 0);
    ::dup2(l.out >= 0 ? l.out : null, 1);
    ::dup2(l.err >= 0 ? l.err : null, 2);
    if (!l.cwd.empty() && ::chdir(l.cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// The exit status (128 + the signal for a killed process); -1 for a run still going after
// `seconds`, which is then killed, so that a hang fails the test within a minute.
int finish(pid_t pid, int seconds = 60) {
  time_t deadline = ::time(nullptr) + seconds;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (::time(nullptr) > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    ::usleep(10000);
  }
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

int open_file(const std::string& path, int flags) { return ::open(path.c_str(), flags | O_CLOEXEC, 0644); }

// The environment of a simulated run in `dir`, its state kept in {dir}/state.
std::vector<std::string> sim_env(const harness::Scratch& dir, const nlohmann::json& machine) {
  dir.write("machine.json", machine.dump());
  return {"TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "MPX3_SIM=" + dir.file("machine.json"),
          "MPX3_SIM_STATE=" + dir.file("state")};
}

// Why this process cannot make a mount namespace of its own ("" when it can): it takes root, or a
// system that lets other users have one.
std::string no_namespace() {
  return std::system("unshare -m true >/dev/null 2>&1") == 0 ? "" : "needs root: it mounts in a namespace of its own";
}

// argv for `program` run inside a mount namespace of its own, after `script` has set it up.
std::vector<std::string> in_namespace(const std::string& script, std::vector<std::string> program) {
  std::vector<std::string> argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                                   "{ " + script + "; } || exit " + std::to_string(kNoNamespace) +
                                       "; exec \"$@\"",
                                   "sh"};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

// Mounts a small file system on {dir}/full and fills it up.
std::string full_fs_script(const harness::Scratch& dir) {
  dir.mkdir("full");
  // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on a literal + temporary string.
  std::string full = "'";
  full += dir.file("full");
  full += "'";
  std::string script = "mount -t tmpfs -o size=16k tmpfs ";
  script += full;
  script += " && { cat /dev/zero >";
  script += full;
  script += "/fill 2>/dev/null; true; }";
  return script;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  if (at < text.size()) lines.push_back(text.substr(at));
  return lines;
}

// ---- a console reader that goes away once the flash has begun ----

struct ClosedConsoleCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::pair<const char*, nlohmann::json>> keys;
  bool direct;
  std::vector<const char*> transcript;  // lines the simulated machine must have noted
};

const ClosedConsoleCase kClosedConsole[] = {
    // After the commit: the processor programs for a long while, a progress line a second.
    {"Channel",
     {"-l", "run.log", "-o", "out.xml"},
     {{"channel", "nodes"}, {"firmware.program_seconds", 300}},
     false,
     {"fw: <- FLASH_COMMIT", "fw: programmed version 1.22", "fw: <- FLASH_END", "fw: <- RESET"}},
    // From the first erase: a line per erased block and per programmed page.
    {"Direct", {"--direct", "-l", "run.log", "-o", "out.xml"}, {{"flash.part", "c22017"}}, true,
     {"iop: held in reset", "iop: woken"}},
};

TEST(ClosedConsole, TheFlashRunsToItsEndWithItsLogAndRecord) {
  for (const ClosedConsoleCase& c : kClosedConsole) {
    SCOPED_TRACE(c.name);
    harness::Scratch dir;
    std::string image = c.direct ? harness::filler_image(0x10000) : vida_test::sim_image("1.22", 10000);
    dir.write(c.direct ? "mpx3_1.22.bin" : "fw.bin", image);
    dir.write("zt1.xml", harness::component_xml("1.22"));
    dir.write("answer", "y\n");
    nlohmann::json machine = harness::default_machine();
    for (const auto& [key, value] : c.keys) harness::set_key(machine, key, value);

    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // A small pipe fills long before the flash ends, so the run is still writing when the reader
    // goes away.
    ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    int in = open_file(dir.file("answer"), O_RDONLY);
    int err = open_file(dir.file("err.txt"), O_WRONLY | O_CREAT | O_TRUNC);
    Launch l{{FLASH_MPX3_SIM_PATH}, sim_env(dir, machine), dir.path(), in, out[1], err};
    l.argv.insert(l.argv.end(), c.args.begin(), c.args.end());
    pid_t pid = launch(l);
    ::close(out[1]);
    ::close(in);
    ::close(err);
    std::string seen;
    char buf[512];
    while (seen.find("******** DO NOT INTERRUPT! ********\n") == std::string::npos) {
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = finish(pid);

    EXPECT_EQ(status, 0) << seen;
    std::string log = dir.read("run.log");
    EXPECT_TRUE(log.ends_with(kSuccessLine + "\n" + harness::kLogFooter)) << log;
    // The direct road writes no record of a success.
    EXPECT_EQ(dir.read("out.xml").find("<result value=\"success\" />") != std::string::npos, !c.direct);
    std::string transcript = dir.read("state/transcript.log");
    for (const char* line : c.transcript) EXPECT_NE(transcript.find(line), std::string::npos) << line;
    if (c.direct) {
      EXPECT_EQ(dir.read("state/flash.bin").substr(0, image.size()), image);
    }
    EXPECT_EQ(dir.read("err.txt"), "");
  }
}

// ---- a device query on standard output ----

TEST(QueryOnStdout, DebugLinesGoToStandardError) {
  harness::Scratch dir;
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", harness::component_xml("1.28"));
  harness::Run run;
  run.args = {"-d", "-l", "{dir}/run.log"};
  run.env = {{"ZIVURIVIVEZOZED", "1"}};
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, harness::device_query("1.28", " 1.20", "upgrade"));
  EXPECT_EQ(harness::xml_lint(r.out), "");
  EXPECT_NE(r.err.find("*********** subsystem vendor id = 0x103c\n"), std::string::npos) << r.err;
}

TEST(QueryOnStdout, AnErrorGivesTheRecordOnStdoutAndItsTextOnStandardError) {
  // The TPM rule turns the forced silence off to say why the query is refused.
  harness::Scratch dir;
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", harness::component_xml("1.28"));
  harness::Run run;
  run.args = {"-d", "-l", "{dir}/run.log"};
  harness::set_key(run.machine, "smbios", "0x0f");
  harness::Result r = harness::run(dir, run);
  const std::string message =
      "Conflicting command line options [--silent requires --tpmbypass option (Trusted Platform Module is "
      "present on this system)]";
  EXPECT_EQ(r.status, 21);
  EXPECT_EQ(r.out, harness::error_results(message));
  EXPECT_EQ(r.err, "\nERROR: " + message + "\n");
}

bool dev_mem_readable() {
  int fd = ::open("/dev/mem", O_RDONLY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

TEST(QueryOnStdout, RealProgramWithoutDevMemOrDevice) {
  if (dev_mem_readable()) GTEST_SKIP() << "this machine's SMBIOS table decides what the real program prints";
  harness::Scratch dir;
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", harness::component_xml("1.28"));
  harness::Run run;
  run.program = FLASH_MPX3_PATH;
  run.use_machine = false;
  run.args = {"-d", "-l", "{dir}/run.log"};
  harness::Result r = harness::run(dir, run);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, harness::error_results("Can not find MPX 3 on the server. []"));
  EXPECT_EQ(r.err, kNoDevMem);
}

// The real program on a PCI bus of the simulator's making, in a namespace whose /dev has no
// memory device and no channel: the query is written for a processor that could not be asked. The
// lock of its log is kept in a /run and /var of the namespace's own, never on this machine.
TEST(QueryOnStdout, RealProgramInAContainerLikeNamespace) {
  if (std::string why = no_namespace(); !why.empty()) GTEST_SKIP() << why;
  harness::Scratch dir;
  if (dir.path().rfind("/run/", 0) == 0 || dir.path().rfind("/var/", 0) == 0)
    GTEST_SKIP() << "the scratch folder lies under /run or /var, which the run replaces";
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", harness::component_xml("1.28"));
  // A simulated run writes the bus it serves into its state folder.
  harness::Run sim;
  sim.state_dir = "{dir}/state";
  sim.args = {"-d", "-o", "{dir}/sim.xml"};
  ASSERT_EQ(harness::run(dir, sim).status, 0);
  ASSERT_TRUE(dir.exists("state/pci/devices"));

  std::string script = "mount --bind '" + dir.file("state/pci") +
                       "' /sys/bus/pci && mount -t tmpfs tmpfs /dev && mount -t tmpfs -o mode=0755 tmpfs /run && "
                       "mount -t tmpfs -o mode=0755 tmpfs /var";
  int out = open_file(dir.file("out.txt"), O_WRONLY | O_CREAT | O_TRUNC);
  int err = open_file(dir.file("err.txt"), O_WRONLY | O_CREAT | O_TRUNC);
  Launch l{in_namespace(script, {FLASH_MPX3_PATH, "-d", "-l", dir.file("run.log")}),
           {"TZ=UTC", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, dir.path(), -1, out, err};
  int status = finish(launch(l));
  ::close(out);
  ::close(err);
  if (status == kNoNamespace) GTEST_SKIP() << "no mount namespace here: " << dir.read("err.txt");
  EXPECT_EQ(status, 0) << dir.read("err.txt");
  EXPECT_EQ(dir.read("out.txt"), harness::device_query("1.28"));
  EXPECT_EQ(harness::xml_lint(dir.read("out.txt")), "");
  EXPECT_NE(dir.read("err.txt").find(kNoDevMem), std::string::npos) << dir.read("err.txt");
}

// ---- documents and logs that cannot be written ----

TEST(WriteErrors, QueryToAFullDevice) {
  harness::Scratch dir;
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", harness::component_xml("1.28"));
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  Launch l{{FLASH_MPX3_SIM_PATH, "-d", "-l", "run.log"}, sim_env(dir, harness::default_machine()), dir.path(),
           -1, full, -1};
  int status = finish(launch(l));
  ::close(full);
  EXPECT_EQ(status, 10);
  EXPECT_NE(dir.read("run.log").find(
                "\nERROR: Unable to open specified XML output file. [stdout - Out of space on device.]\n"),
            std::string::npos)
      << dir.read("run.log");
}

TEST(WriteErrors, QueryToAFileOnAFullFileSystem) {
  if (std::string why = no_namespace(); !why.empty()) GTEST_SKIP() << why;
  harness::Scratch dir;
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", harness::component_xml("1.28"));
  std::string xml = dir.file("full/out.xml");
  int err = open_file(dir.file("err.txt"), O_WRONLY | O_CREAT | O_TRUNC);
  Launch l{in_namespace(full_fs_script(dir), {FLASH_MPX3_SIM_PATH, "-d", "-o", xml, "-l", dir.file("run.log")}),
           sim_env(dir, harness::default_machine()), dir.path(), -1, -1, err};
  int status = finish(launch(l));
  ::close(err);
  if (status == kNoNamespace) GTEST_SKIP() << "no mount namespace here: " << dir.read("err.txt");
  EXPECT_EQ(status, 10);
  EXPECT_NE(dir.read("run.log").find("\nERROR: Unable to open specified XML output file. [" + xml +
                                     " - Out of space on device.]\n"),
            std::string::npos)
      << dir.read("run.log");
}

TEST(WriteErrors, AFullLogDoesNotStopTheFlash) {
  if (std::string why = no_namespace(); !why.empty()) GTEST_SKIP() << why;
  harness::Scratch dir;
  dir.write("fw.bin", vida_test::sim_image("1.22", 10000));
  dir.write("zt1.xml", harness::component_xml("1.22"));
  dir.write("answer", "y\n");
  std::string log = dir.file("full/run.log");
  int in = open_file(dir.file("answer"), O_RDONLY);
  int out = open_file(dir.file("out.txt"), O_WRONLY | O_CREAT | O_TRUNC);
  int err = open_file(dir.file("err.txt"), O_WRONLY | O_CREAT | O_TRUNC);
  Launch l{in_namespace(full_fs_script(dir), {FLASH_MPX3_SIM_PATH, "-l", log, "-o", dir.file("out.xml")}),
           sim_env(dir, harness::default_machine()), dir.path(), in, out, err};
  int status = finish(launch(l));
  ::close(in);
  ::close(out);
  ::close(err);
  std::string err_text = dir.read("err.txt");
  if (status == kNoNamespace) GTEST_SKIP() << "no mount namespace here: " << err_text;
  EXPECT_EQ(status, 0) << dir.read("out.txt");
  EXPECT_NE(dir.read("out.xml").find("<result value=\"success\" />"), std::string::npos);
  EXPECT_NE(dir.read("out.txt").find("MPX 3 reboot completed.\n"), std::string::npos);
  EXPECT_EQ(err_text, "WARNING: the log file " + log + " is incomplete: No space left on device.\n");
}

// ---- names with control characters ----

// A name that, written as it is, would put a success line into a failed run's log.
TEST(ControlCharacters, NamesAreShownEscaped) {
  harness::Scratch dir;
  dir.write("x\n" + kSuccessLine + "\n.bin", harness::filler_image(4096));  // the processor rejects it
  dir.write("zt\x01.xml", harness::component_xml("1.28"));
  harness::Run run;
  run.args = {"-l", "{dir}/run\tlog", "-o", "{dir}/out.xml"};
  run.input = "y\n";
  run.log_file = "{dir}/run\tlog";
  run.xml_file = "{dir}/out.xml";
  harness::Result r = harness::run(dir, run);
  const std::string shown = "x\\n" + kSuccessLine + "\\n.bin";
  EXPECT_EQ(r.status, 7);
  for (const std::string& line : lines_of(r.log)) EXPECT_NE(line, kSuccessLine) << r.log;
  EXPECT_NE(r.log.find("Parameters given: -l " + dir.path() + "/run\\tlog -o "), std::string::npos) << r.log;
  EXPECT_NE(r.log.find(" [" + shown + "]\n"), std::string::npos) << r.log;
  EXPECT_NE(r.out.find("Firmware image: " + shown + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Component XML file: zt\\x01.xml\nzt\\x01.xml reports firmware version 1.28\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.xml.find(" [" + shown + "]\" />"), std::string::npos) << r.xml;
  EXPECT_EQ(harness::xml_lint(r.xml), "");
}

// ---- a component XML the document cannot carry ----

TEST(ComponentXml, AnElementThatIsNotWellFormedIsRefused) {
  const char* const kElements[] = {
      "   <filename value=\"a&b.bin\" />\n",
      "   <filename value=\"caf\xe9.bin\" />\n",
      "   <revision>\n   A\n",  // never closed
  };
  for (const char* element : kElements) {
    SCOPED_TRACE(element);
    harness::Scratch dir;
    dir.write("fw.bin", harness::filler_image(4096));
    dir.write("zt1.xml", std::string("<?xml version=\"1.0\"?>\n<zet_rom_component>\n   <version value=\"1.28\" />\n") +
                             element + "</zet_rom_component>\n");
    harness::Run run;
    run.args = {"-d", "-l", "{dir}/run.log"};
    run.log_file = "{dir}/run.log";
    harness::Result r = harness::run(dir, run);
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(harness::xml_documents(r.out).size(), 1u) << r.out;
    EXPECT_EQ(harness::xml_lint(r.out), "");
    EXPECT_NE(r.out.find("<result value=\"error\">"), std::string::npos) << r.out;
    EXPECT_NE(r.log.find("ERROR: Unable to find tag in XML file. ["), std::string::npos) << r.log;
    EXPECT_NE(r.log.find(": not well-formed XML]\n"), std::string::npos) << r.log;
  }
}

}  // namespace
