// The simulated host's commands: the module list, the init scripts, the ESX module loader and the
// health monitor daemon, answered from the machine keys "modules", "init_scripts",
// "vmkload_modules" (or "esx.modules_output") and "health_monitor". Only the command lines the
// flasher runs are known; any other command runs and prints nothing, as an unknown grep would.
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/models/models.h"
#include "sim/world/keys.h"
#include "sim/world/sim.h"

namespace sim {
namespace {

// The machine file was checked to hold a list here; its items must be texts.
std::vector<std::string> string_list(const Key& key) {
  std::vector<std::string> out;
  nlohmann::json v = nlohmann::json::parse(key_json(key), nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& item : v) {
    if (!item.is_string()) refuse_key(key, "a list of texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// "lsmod" and "vmkload_mod -l" lines whose module name begins with `prefix`, as grep
// '^[ \t]*prefix' would pass them.
std::string module_lines(const std::vector<std::string>& modules, const std::string& prefix) {
  std::string out;
  for (const std::string& m : modules)
    if (m.compare(0, prefix.size(), prefix) == 0) out += m + "                 61440  0\n";
  return out;
}

bool starts_with(const char* s, const char* prefix, const char** rest) {
  size_t n = std::strlen(prefix);
  if (std::strncmp(s, prefix, n) != 0) return false;
  *rest = s + n;
  return true;
}

// The module name in "...grep '^[ \t]*NAME'".
std::string grep_name(const char* rest) {
  const char* end = std::strchr(rest, '\'');
  return end == nullptr ? std::string(rest) : std::string(rest, end);
}

// The status a host command ends with: 0, or the machine's "host_faults.NAME_status" (127 for
// a command that is not installed).
int command_status(const char* name, IntKey status_key) {
  int status = static_cast<int>(key_int(status_key));
  if (status != 0) note("host: %s ends with status %d", name, status);
  return status;
}

constexpr const char* kGrep = "grep '^[ \t]*";

}  // namespace

void install_host() {
  // A list with an item of another kind is refused now, before the flasher runs.
  for (const Key& key : {kModules, kInitScripts, kVmkloadModules}) string_list(key);
  refuse_with(kEsxModulesOutput, kVmkloadModules);
}

int run_command(const char* command, std::string* output) {
  output->clear();
  if (key_bool(kFaultsPopen)) return -1;
  note("host: %s", command);
  const char* rest = nullptr;
  if (std::strstr(command, "$(lsmod)") != nullptr) {
    // The module list is read whole first: a failing lsmod ends the command with its status.
    if (int status = command_status("lsmod", kHostFaultsLsmodStatus); status != 0) return status;
    if (const char* grep = std::strstr(command, kGrep))
      *output = module_lines(string_list(kModules), grep_name(grep + std::strlen(kGrep)));
  } else if (starts_with(command, "if [ -f ", &rest)) {
    std::string path(rest, std::strcspn(rest, " ]"));
    for (const std::string& s : string_list(kInitScripts))
      if (s == path) *output = "EXIST\n";
  } else if (starts_with(command, "if [ -x /usr/sbin/vmkload_mod ]; then ", &rest)) {
    if (has_key(kEsxModulesOutput)) {
      // The listing's output exactly as the flasher reads it, for outputs no list of module
      // names gives, such as a stray short line.
      if (int status = command_status("vmkload_mod", kHostFaultsVmkloadModStatus); status != 0)
        return status;
      *output = key_str(kEsxModulesOutput, "");
    } else if (has_key(kVmkloadModules)) {
      if (int status = command_status("vmkload_mod", kHostFaultsVmkloadModStatus); status != 0)
        return status;
      if (const char* grep = std::strstr(rest, kGrep))
        *output = module_lines(string_list(kVmkloadModules), grep_name(grep + std::strlen(kGrep)));
    }
  } else if (std::strstr(command, "pgrep vidozizuzi") != nullptr) {
    if (key_bool(kHealthMonitor)) *output = "EXIST\n";
  }
  return 0;
}

}  // namespace sim
