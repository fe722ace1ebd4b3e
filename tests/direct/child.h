// One case on a fresh simulated machine, in a child process: the engine, the delay primitive and
// the SMBIOS reader keep process-wide state (the "/dev/mem" window, the delay method, the loaded
// table) and the simulated world is built once per process. The test process itself never builds
// the world, so every child starts from the machine it is given.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "harness.h"

struct ChildRun {
  int status = -1;          // the child's exit status; 0 when the body ran to its end
  std::string out;          // what the body printed on standard output
  std::string result;       // what the body returned
  std::string transcript;   // the simulator's transcript
};

inline ChildRun in_child(const nlohmann::json& machine, const std::map<std::string, std::string>& env,
                         const std::function<std::string()>& body) {
  harness::Scratch dir;
  dir.write("machine.json", machine.dump());
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MPX3_SIM", dir.file("machine.json").c_str(), 1);
    ::setenv("MPX3_SIM_STATE", dir.file("state").c_str(), 1);
    ::unsetenv("ZIVURIVIVEZOZED");
    ::unsetenv("KVMPXFLASHDELAYTYPE");
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (std::freopen(dir.file("out").c_str(), "w", stdout) == nullptr) ::_exit(126);
    std::string result = body();
    std::fflush(stdout);
    if (FILE* f = std::fopen(dir.file("result").c_str(), "wb")) {
      std::fwrite(result.data(), 1, result.size(), f);
      std::fclose(f);
    }
    ::_exit(0);
  }
  ChildRun run;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = dir.read("out");
  run.result = dir.read("result");
  run.transcript = dir.read("state/transcript.log");
  return run;
}

// The transcript without its time stamps, only the lines that begin with `prefix`.
inline std::string transcript_lines(const std::string& transcript, const std::string& prefix) {
  std::string out;
  size_t at = 0;
  while (at < transcript.size()) {
    size_t end = transcript.find('\n', at);
    if (end == std::string::npos) end = transcript.size();
    size_t text = transcript.find(' ', at);
    if (text != std::string::npos && text < end) {
      std::string line = transcript.substr(text + 1, end - text - 1);
      if (line.compare(0, prefix.size(), prefix) == 0) out += line + "\n";
    }
    at = end + 1;
  }
  return out;
}
