// A fresh simulated machine per case: the world and the channel library keep process-wide state
// (the machine, the clock, the flags that switch on once), so each case runs in a child process.
#pragma once

#include <functional>
#include <map>
#include <string>

struct WorldRun {
  std::string result;      // what the body returned
  std::string out;         // the body's standard output
  std::string err;         // the body's standard error
  std::string transcript;  // the simulator's transcript
  int exit_status = -1;    // 0 when the body ran to its end
};

// Runs `body` on the machine `machine_json` with the environment variables `env` set (and
// ZETCITESTFLAG unset unless `env` names it).
WorldRun run_in_world(const std::string& machine_json, const std::map<std::string, std::string>& env,
                      const std::function<std::string()>& body);

// Lines of `text` that contain `needle`, each with its line end, transcript times taken off.
std::string lines_with(const std::string& text, const std::string& needle);
