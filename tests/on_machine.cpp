/*
 * Runs a case on a simulated machine inside the test process: the constructor clears the run
 * variables, sets the case's own, binds the console's standard output to a memory stream and
 * starts the world with its state in the scratch folder; the destructor undoes each of these.
 */
#include "on_machine.h"

#include <cstdio>
#include <cstdlib>

#include "child.h"
#include "platform/pci.h"
#include "sim/world/sim.h"

namespace {

constexpr const char* kRunVariables[] = {"ZIVURIVIVEZOZED", "KVMPXFLASHDELAYTYPE", "KVMPXFLASHPCIMETHOD",
                                         "KVMPXFLASHPCIWRITEABLE"};

void unset_run_variables() {
  for (const char* name : kRunVariables) ::unsetenv(name);
}

}  // namespace

OnMachine::OnMachine(const nlohmann::json& machine, const std::map<std::string, std::string>& env) {
  unset_run_variables();
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  parts.console.out = open_memstream(&text_, &size_);
  sim::start(machine.dump(), dir.file("state"));
}

OnMachine::~OnMachine() {
  // libpci's access object reads the machine's bus, which goes with the world.
  pciutils_cleanup(parts.pci);
  sim::stop();
  std::fclose(parts.console.out);
  parts.console.out = nullptr;
  std::free(text_);
  unset_run_variables();
}

// The memory stream publishes its text only at a flush, so this flushes first; before any output
// text_ may still be null.
std::string OnMachine::said() {
  std::fflush(parts.console.out);
  return text_ != nullptr ? std::string(text_, size_) : std::string();
}

std::string OnMachine::transcript(const std::string& prefix) const {
  return transcript_lines(dir.read("state/transcript.log"), prefix);
}
