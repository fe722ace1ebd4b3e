// Which driver of the processor the host has loaded, and what to tell the user about it. Direct
// programming must not start while any of them can still talk to the processor.
#include <sys/wait.h>

#include <cstdio>

#include "os/os.h"
#include "report/report.h"
#include "session/probes.h"

namespace {

constexpr int kNotRun = -1;

// The module lists are read whole before they are searched: a shell pipeline ends with its last
// command's status, so "lsmod | grep" cannot tell a missing or failing lsmod from a list without
// the module. Each command ends with status 0 when it could look (match or not), and otherwise
// with the status of what failed.
constexpr const char* kLsmodKvMpx =
    "mods=$(lsmod) || exit $?; printf '%s\\n' \"$mods\" | grep '^[ \t]*kv_mpx'; [ $? -le 1 ]";
constexpr const char* kLsmodKvmpx =
    "mods=$(lsmod) || exit $?; printf '%s\\n' \"$mods\" | grep '^[ \t]*kvmpx'; [ $? -le 1 ]";
constexpr const char* kLsmodZetci =
    "mods=$(lsmod) || exit $?; printf '%s\\n' \"$mods\" | grep '^[ \t]*zetci'; [ $? -le 1 ]";
constexpr const char* kVmkloadKvmpx =
    "if [ -x /usr/sbin/vmkload_mod ]; then mods=$(/usr/sbin/vmkload_mod -l) || exit $?; "
    "printf '%s\\n' \"$mods\" | grep '^[ \t]*kvmpx'; [ $? -le 1 ]; fi";

// Runs a probe command through the shell; the number of bytes it printed (one read of at most
// `limit` bytes), or kNotRun when it could not be started or did not finish cleanly, with the
// error detail naming `what`. Only the count matters, never the text.
int probe_output(ErrorDetail& detail, const char* command, const char* what, size_t limit) {
  FILE* pipe = os::popen(command, "r");
  if (pipe == nullptr) {
    detail.format("the shell could not be started to run %s", what);
    return kNotRun;
  }
  char buffer[64];
  size_t got = std::fread(buffer, 1, limit < sizeof buffer ? limit : sizeof buffer, pipe);
  // The rest is drained so that the command never dies of a closed pipe.
  while (std::fread(buffer, 1, sizeof buffer, pipe) > 0) {
  }
  int status = os::pclose(pipe);
  if (status == -1) {
    detail.format("%s could not be run", what);
    return kNotRun;
  }
  if (WIFSIGNALED(status)) {
    detail.format("%s could not be run (signal %d)", what, WTERMSIG(status));
    return kNotRun;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    detail.format("%s could not be run (status %d)", what,
                  WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return kNotRun;
  }
  return static_cast<int>(got);
}

constexpr const char* kAdvice1[] = {
    "         1. kv Starkeep Driver \"zetci\" must be unloaded (it can\n",
    "            be unloaded with command \"/etc/init.d/kvrsm stop\".)\n", nullptr};
constexpr const char* kAdvice2[] = {
    "         1. kv Starkeep Driver \"kv_mpx\" must be unloaded (it can\n",
    "            be unloaded with command \"/etc/init.d/kvasm stop\".)\n", nullptr};
constexpr const char* kAdvice3[] = {
    "         1. kv Starkeep Driver \"kv_mpx\" must be unloaded (it can\n",
    "            be unloaded with commands \"/etc/init.d/kv-snmp-agents stop\"\n",
    "            and \"/etc/init.d/kv-mpx stop\".)\n", nullptr};
constexpr const char* kAdvice4[] = {
    "         1. kv Starkeep Driver \"kvmpx\" must be unloaded (it can\n",
    "            be unloaded with commands \"/etc/init.d/kv-snmp-agents stop\",\n",
    "            \"/etc/init.d/kv-health stop\" and \"/etc/init.d/kv-mpx stop\".)\n", nullptr};
constexpr const char* kAdvice5[] = {
    "         1. kv Starkeep Driver \"kvmpx\" must be unloaded (it can\n",
    "            be unloaded with commands \"/etc/init.d/kv-snmp-agents stop\",\n",
    "            \"/etc/init.d/kv-health stop\" and \"rmmod kvmpx\".)\n", nullptr};
constexpr const char* kAdvice6[] = {
    "         1. kv Starkeep Driver \"kvmpx\" must be unloaded (it can\n",
    "            be unloaded with commands \"/etc/init.d/kv-health stop\"\n",
    "            and \"vmkload_mod -u kvmpx\".)\n", nullptr};
constexpr const char* kNoAdvice[] = {nullptr};

}  // namespace

const char* const* const driver_advice[7] = {kNoAdvice, kAdvice1, kAdvice2, kAdvice3,
                                             kAdvice4,  kAdvice5, kAdvice6};

int probe_host_driver(ErrorDetail& detail) {
  constexpr size_t kLimit = 63;
  // A probe that could not look proves nothing: only a clean "not listed" lets the run go on.
  int listed = probe_output(detail, kLsmodKvMpx, "lsmod", kLimit);
  if (listed == kNotRun) return kDriverProbeFailed;
  if (listed > 0) {
    int script = probe_output(detail, "if [ -f /etc/init.d/kvasm ]; then echo EXIST; fi", "the shell", kLimit);
    if (script == kNotRun) return kDriverProbeFailed;
    return script > 0 ? 2 : 3;
  }
  listed = probe_output(detail, kLsmodKvmpx, "lsmod", kLimit);
  if (listed == kNotRun) return kDriverProbeFailed;
  if (listed > 0) {
    int script = probe_output(detail, "if [ -f /etc/init.d/kv-mpx ]; then echo EXIST; fi", "the shell", kLimit);
    if (script == kNotRun) return kDriverProbeFailed;
    return script > 0 ? 4 : 5;
  }
  // A stray short line from the ESX module loader does not count as a listed module.
  listed = probe_output(detail, kVmkloadKvmpx, "vmkload_mod -l", kLimit);
  if (listed == kNotRun) return kDriverProbeFailed;
  if (listed > 4) return 6;
  listed = probe_output(detail, kLsmodZetci, "lsmod", kLimit);
  if (listed == kNotRun) return kDriverProbeFailed;
  return listed > 0 ? 1 : 0;
}
