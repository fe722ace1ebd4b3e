// The host driver probe: which commands it runs, in which order, and the state it concludes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "report/report.h"
#include "session/probes.h"
#include "child.h"
#include "harness.h"
#include "sim_world.h"

namespace {

// Each row sets up one simulated machine: the modules lsmod lists, the init scripts present, an
// optional ESX module list, and a popen fault. It also gives the state the probe must return and
// how many probe commands it must run.
struct ProbeCase {
  std::vector<std::string> modules, scripts;
  // A non-null value is written to the machine as vmkload_modules.
  nlohmann::json vmk;  // null: not an ESX host
  bool popen_fails;
  int state;
  int commands;  // probe commands run
};

TEST(HostDriverProbe, StatesAndTheCommandsThatDecideThem) {
  // Per the order in CommandLinesInOrder, rows with kv_mpx listed run two commands and rows with
  // kvmpx or kvmpx2 run three. Grep anchors only at the line start, so kvmpx2 matches the kvmpx
  // search. Rows with neither run all four commands, unless the ESX list holds kvmpx.
  const ProbeCase cases[] = {
      {{}, {}, nullptr, false, 0, 4},
      {{"zetci"}, {}, nullptr, false, 1, 4},
      {{"kv_mpx", "kvmpx"}, {"/etc/init.d/kvasm"}, nullptr, false, 2, 2},
      {{"kv_mpx"}, {"/etc/init.d/kv-mpx"}, nullptr, false, 3, 2},
      {{"kvmpx"}, {"/etc/init.d/kv-mpx"}, nullptr, false, 4, 3},
      {{"kvmpx2"}, {}, nullptr, false, 5, 3},
      {{"zetci"}, {}, nlohmann::json::array({"kvmpx"}), false, 6, 3},
      {{"zetci"}, {}, nlohmann::json::array({"vmkernel"}), false, 1, 4},
      // A probe that cannot run proves nothing: the shell not startable, lsmod or the ESX
      // module loader missing or failing.
      {{"zetci", "kv_mpx"}, {}, nullptr, true, kDriverProbeFailed, 0},
  };
  for (const ProbeCase& c : cases) {
    // Each case starts from a fresh default machine, so no key carries over from the row before.
    nlohmann::json m = harness::default_machine();
    harness::set_key(m, "modules", c.modules);
    harness::set_key(m, "init_scripts", c.scripts);
    if (!c.vmk.is_null()) harness::set_key(m, "vmkload_modules", c.vmk);
    if (c.popen_fails) harness::set_key(m, "faults.popen", true);
    // The lambda runs inside its own simulated world; its return value comes back as r.result, and
    // the commands it issued appear in r.transcript.
    WorldRun r = in_world(m, [] {
      ErrorDetail detail;
      return std::to_string(probe_host_driver(detail));
    });
    EXPECT_EQ(r.result, std::to_string(c.state)) << c.state;
    // Each probe command takes exactly one "host: " transcript line, so counting newlines counts
    // the commands run.
    std::string ran = transcript_lines(r.transcript, "host: ");
    EXPECT_EQ(static_cast<int>(std::count(ran.begin(), ran.end(), '\n')), c.commands) << ran;
  }
}

TEST(HostDriverProbe, CommandLinesInOrder) {
  WorldRun r = in_world(harness::default_machine(), [] {
    ErrorDetail detail;
    return std::to_string(probe_host_driver(detail));
  });
  // "|| exit $?" ends the command with lsmod's own status. "[ $? -le 1 ]" turns grep's 1 (no
  // match) into success, while a status of 2 or more still fails.
  EXPECT_EQ(transcript_lines(r.transcript, "host: "),
            "host: mods=$(lsmod) || exit $?; printf '%s\\n' \"$mods\" | grep '^[ \t]*kv_mpx'; [ $? -le 1 ]\n"
            "host: mods=$(lsmod) || exit $?; printf '%s\\n' \"$mods\" | grep '^[ \t]*kvmpx'; [ $? -le 1 ]\n"
            "host: if [ -x /usr/sbin/vmkload_mod ]; then mods=$(/usr/sbin/vmkload_mod -l) || exit $?; "
            "printf '%s\\n' \"$mods\" | grep '^[ \t]*kvmpx'; [ $? -le 1 ]; fi\n"
            "host: mods=$(lsmod) || exit $?; printf '%s\\n' \"$mods\" | grep '^[ \t]*zetci'; [ $? -le 1 ]\n");
}

// The command lines as a real shell runs them: a missing or failing lsmod ends the probe with its
// status, a list without the module ends it with 0 and no output, a listed module is printed.
TEST(HostDriverProbe, CommandLinesTellAFailingListFromAnEmptyOne) {
  harness::Scratch dir;
  dir.mkdir("bin");
  // The folder is the whole PATH: lsmod is there or nowhere.
  for (const char* tool : {"/bin/grep", "/usr/bin/grep"}) {
    if (::access(tool, X_OK) == 0 && !dir.exists("bin/grep")) {
      ASSERT_EQ(::symlink(tool, dir.file("bin/grep").c_str()), 0);
    }
  }
  // Writes the fake lsmod as a shell script and marks it executable.
  auto lsmod = [&](const std::string& body) {
    dir.write("bin/lsmod", "#!/bin/sh\n" + body);
    ::chmod(dir.file("bin/lsmod").c_str(), 0755);
  };
  struct Case {
    const char* lsmod;  // nullptr: none
    int status;
    const char* out;
  };
  // In row two, only the header and zetci are listed. Grep finds nothing and exits 1, "[ 1 -le 1
  // ]" succeeds, and the result is status 0 with no output. With no lsmod at all, the shell
  // reports 127.
  const Case cases[] = {
      {"echo 'Module Size Used'; echo 'kv_mpx 61440 0'\n", 0, "kv_mpx 61440 0\n"},
      {"echo 'Module Size Used'; echo 'zetci 61440 0'\n", 0, ""},
      {"echo 'lsmod: cannot open /proc/modules' >&2; exit 1\n", 1, ""},
      {nullptr, 127, ""},
  };
  for (const Case& c : cases) {
    if (c.lsmod != nullptr) lsmod(c.lsmod);
    else dir.remove("bin/lsmod");
    std::string command = "PATH=" + dir.file("bin") + "; mods=$(lsmod) || exit $?; printf '%s\\n' \"$mods\" | "
                          "grep '^[ \t]*kv_mpx'; [ $? -le 1 ]";
    // popen runs the command through /bin/sh, so the PATH assignment applies only inside that
    // shell.
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[256];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    // pclose returns a wait status, so WEXITSTATUS extracts the exit code.
    int status = ::pclose(pipe);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << (c.lsmod ? c.lsmod : "no lsmod");
    EXPECT_EQ(out, c.out) << (c.lsmod ? c.lsmod : "no lsmod");
  }
}

TEST(HostDriverProbe, ACommandThatCannotRunIsNotAPass) {
  struct Case {
    const char* key;
    int status;
    bool esx;
    const char* detail;
  };
  const Case cases[] = {
      {"host_faults.lsmod_status", 127, false, "lsmod could not be run (status 127)"},
      {"host_faults.lsmod_status", 2, false, "lsmod could not be run (status 2)"},
      {"host_faults.vmkload_mod_status", 1, true, "vmkload_mod -l could not be run (status 1)"},
      {"faults.popen", 1, false, "the shell could not be started to run lsmod"},
  };
  for (const Case& c : cases) {
    nlohmann::json m = harness::default_machine();
    harness::set_key(m, "modules", nlohmann::json::array({"zetci"}));
    if (c.esx) harness::set_key(m, "vmkload_modules", nlohmann::json::array({"kvmpx"}));
    // faults.popen is a flag; the other keys take the exit status their command should report.
    if (std::string(c.key) == "faults.popen") harness::set_key(m, c.key, true);
    else harness::set_key(m, c.key, c.status);
    WorldRun r = in_world(m, [] {
      ErrorDetail detail;
      return std::to_string(probe_host_driver(detail)) + " " + detail.c_str();
    });
    // The detail text must name the failed command and its status, for example "lsmod could not be
    // run (status 2)".
    EXPECT_EQ(r.result, std::to_string(kDriverProbeFailed) + " " + c.detail) << c.key;
  }
}

TEST(HostDriverProbe, AdviceForEveryState) {
  // State 0 has no advice, so its list is empty from the start.
  EXPECT_EQ(driver_advice[0][0], nullptr);
  // Indexed by state, and each list ends at a null pointer; entry 0 is not read by the loop, which
  // starts at state 1.
  const int lines[] = {0, 2, 2, 3, 3, 3, 3};
  for (int state = 1; state <= 6; ++state) {
    int n = 0;
    while (driver_advice[state][n] != nullptr) {
      EXPECT_EQ(std::string(driver_advice[state][n]).back(), '\n');
      ++n;
    }
    EXPECT_EQ(n, lines[state]) << state;
  }
}

}  // namespace
