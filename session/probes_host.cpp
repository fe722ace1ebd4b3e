// Which driver of the processor the host has loaded, and what to tell the user about it. Direct
// programming must not start while any of them can still talk to the processor.
#include <cstdio>

#include "os/os.h"
#include "session/probes.h"

namespace {

constexpr int kNotRun = -1;

// Runs a probe command through the shell; the number of bytes it printed (one read of at most
// `limit` bytes), or kNotRun when it could not be started. Only the count matters, never the text.
int probe_output(const char* command, size_t limit) {
  FILE* pipe = os::popen(command, "r");
  if (pipe == nullptr) return kNotRun;
  char buffer[64];
  size_t got = std::fread(buffer, 1, limit < sizeof buffer ? limit : sizeof buffer, pipe);
  os::pclose(pipe);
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

int probe_host_driver() {
  constexpr size_t kLimit = 63;
  if (probe_output("lsmod | grep '^[ \t]*kv_mpx'", kLimit) > 0) {
    int script = probe_output("if [ -f /etc/init.d/kvasm ]; then echo EXIST; fi", kLimit);
    if (script != kNotRun) return script > 0 ? 2 : 3;
  }
  if (probe_output("lsmod | grep '^[ \t]*kvmpx'", kLimit) > 0) {
    int script = probe_output("if [ -f /etc/init.d/kv-mpx ]; then echo EXIST; fi", kLimit);
    if (script != kNotRun) return script > 0 ? 4 : 5;
  }
  // A stray short line from the ESX module loader does not count as a listed module.
  if (probe_output("if [ -x /usr/sbin/vmkload_mod ]; then vmkload_mod -l | grep '^[ \t]*kvmpx'; fi",
                   kLimit) > 4)
    return 6;
  return probe_output("lsmod | grep '^[ \t]*zetci'", kLimit) > 0 ? 1 : 0;
}
