// The host driver probe: which commands it runs, in which order, and the state it concludes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session/probes.h"
#include "tests/direct/child.h"

namespace {

// One simulated machine and what the probe should make of it: loaded modules, init scripts, the
// vmkload module list (null leaves that key unset), whether popen is made to fail, the state
// probe_host_driver should return, and how many "host: " transcript lines it should leave.
struct ProbeCase {
  std::vector<std::string> modules, scripts;
  nlohmann::json vmk;  // null: not an ESX host
  bool popen_fails;
  int state;
  int commands;  // probe commands run
};

TEST(HostDriverProbe, StatesAndTheCommandsThatDecideThem) {
  // Rows with fewer than four commands expect the probe to stop as soon as a command settles the
  // state. The last row has modules loaded but a failing popen, and expects state 0 with no
  // commands counted at all.
  const ProbeCase cases[] = {
      {{}, {}, nullptr, false, 0, 4},
      {{"zetci"}, {}, nullptr, false, 1, 4},
      {{"kv_mpx", "kvmpx"}, {"/etc/init.d/kvasm"}, nullptr, false, 2, 2},
      {{"kv_mpx"}, {"/etc/init.d/kv-mpx"}, nullptr, false, 3, 2},
      {{"kvmpx"}, {"/etc/init.d/kv-mpx"}, nullptr, false, 4, 3},
      {{"kvmpx2"}, {}, nullptr, false, 5, 3},
      {{"zetci"}, {}, nlohmann::json::array({"kvmpx"}), false, 6, 3},
      {{"zetci"}, {}, nlohmann::json::array({"vmkernel"}), false, 1, 4},
      {{"zetci", "kv_mpx"}, {}, nullptr, true, 0, 0},
  };
  for (const ProbeCase& c : cases) {
    nlohmann::json m = harness::default_machine();
    harness::set_key(m, "modules", c.modules);
    harness::set_key(m, "init_scripts", c.scripts);
    if (!c.vmk.is_null()) harness::set_key(m, "vmkload_modules", c.vmk);
    if (c.popen_fails) harness::set_key(m, "faults.popen", true);
    // The probe runs in a child on the prepared machine. Its int result comes back as a decimal
    // string, so it is compared with the expected state in the same form.
    ChildRun r = in_child(m, {}, [] { return std::to_string(probe_host_driver()); });
    EXPECT_EQ(r.result, std::to_string(c.state)) << c.state;
    std::string ran = transcript_lines(r.transcript, "host: ");
    // The "host: " lines are counted by their newlines, so each command line in the transcript
    // counts once.
    EXPECT_EQ(static_cast<int>(std::count(ran.begin(), ran.end(), '\n')), c.commands) << ran;
  }
}

TEST(HostDriverProbe, CommandLinesInOrder) {
  // On an empty default machine nothing matches, so every command runs and the order shows in
  // full. The vmkload_mod line is guarded by an -x test and so also runs on a host that is not
  // ESX.
  ChildRun r = in_child(harness::default_machine(), {}, [] { return std::to_string(probe_host_driver()); });
  EXPECT_EQ(transcript_lines(r.transcript, "host: "),
            "host: lsmod | grep '^[ \t]*kv_mpx'\n"
            "host: lsmod | grep '^[ \t]*kvmpx'\n"
            "host: if [ -x /usr/sbin/vmkload_mod ]; then vmkload_mod -l | grep '^[ \t]*kvmpx'; fi\n"
            "host: lsmod | grep '^[ \t]*zetci'\n");
}

TEST(HostDriverProbe, AdviceForEveryState) {
  // State 0 has no advice: its list starts with the terminating null.
  EXPECT_EQ(driver_advice[0][0], nullptr);
  // Indexed by state, so entry 0 is never read by the loop; states 1 to 6 expect 2, 2, 3, 3, 3 and
  // 3 lines.
  const int lines[] = {0, 2, 2, 3, 3, 3, 3};
  for (int state = 1; state <= 6; ++state) {
    int n = 0;
    // Each advice list is null-terminated, and every string in it must end in a newline.
    while (driver_advice[state][n] != nullptr) {
      EXPECT_EQ(std::string(driver_advice[state][n]).back(), '\n');
      ++n;
    }
    EXPECT_EQ(n, lines[state]) << state;
  }
}

}  // namespace
