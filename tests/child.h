// One case on a fresh simulated machine, in a child process of the test, for code that keeps or
// changes what belongs to the process: the channel library's own state (what its set-up found, its
// debug word, the shared device once seen) and the signal disposition of the flash guard. Code
// without such state runs on a world of its own inside the test process (sim_world.h); the test
// process itself never builds the world from its environment, so every child starts from the
// machine it is given.
//
//   ChildRun r = in_child(machine, {{"ZETCITESTFLAG", "1"}}, [] { return std::string("..."); });
//   r.result, r.out, r.err, r.transcript
//
// A child that does not reach the end of its body (a crash, a sanitizer's stop) fails the test
// case, with the child's standard error.
#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

struct ChildRun {
  int status = -1;         // exit status, 128 + signal number when killed; 0 when the body ended
  std::string result;      // what the body returned
  std::string out, err;    // what the body wrote on standard output and standard error
  std::string transcript;  // the simulator's transcript
};

// A machine description: a JSON value, or its text.
struct MachineText {
  MachineText(const nlohmann::json& machine) : text(machine.dump()) {}  // NOLINT: implicit
  MachineText(std::string json) : text(std::move(json)) {}              // NOLINT: implicit
  MachineText(const char* json) : text(json) {}                          // NOLINT: implicit
  std::string text;
};

// Runs `body` in a child process on `machine`, with the simulator's state in a scratch folder and
// the variables `env` set. The variables that change a run (ZIVURIVIVEZOZED, KVMPXFLASHDELAYTYPE,
// ZETCITESTFLAG) are unset unless `env` names them.
ChildRun in_child(const MachineText& machine, const std::map<std::string, std::string>& env,
                  const std::function<std::string()>& body);

// The transcript without its time stamps, only the lines that begin with `prefix`.
std::string transcript_lines(const std::string& transcript, const std::string& prefix);

// Lines of `text` that contain `needle`, each with its line end, transcript times taken off.
std::string lines_with(const std::string& text, const std::string& needle);
