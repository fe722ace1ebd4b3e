/*
 * Runs a test body in a forked child on a scratch copy of a machine description, then collects
 * what the child returned, printed and left in the simulator's transcript. The parent writes
 * machine.json before the fork, the child points the simulator at it, and after waitpid the parent
 * reads the files back; two helpers filter transcript text.
 */
#include "child.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "harness.h"

ChildRun in_child(const MachineText& machine, const std::map<std::string, std::string>& env,
                  const std::function<std::string()>& body) {
  harness::Scratch dir;
  dir.write("machine.json", machine.text);
  // Flushes every stream so output the parent has buffered is not written a second time by the
  // child.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MPX3_SIM", dir.file("machine.json").c_str(), 1);
    ::setenv("MPX3_SIM_STATE", dir.file("state").c_str(), 1);
    for (const char* name : {"ZIVURIVIVEZOZED", "KVMPXFLASHDELAYTYPE", "ZETCITESTFLAG"}) ::unsetenv(name);
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    // A child that cannot redirect its output exits with 126, which the parent then reports as a
    // failure.
    if (std::freopen(dir.file("out").c_str(), "w", stdout) == nullptr ||
        std::freopen(dir.file("err").c_str(), "w", stderr) == nullptr)
      ::_exit(126);
    dir.write("result", body());
    // _exit runs no atexit handlers or static destructors of the copied test process, so buffered
    // output must be flushed here.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ChildRun run;
  int status = 0;
  // If the fork or waitpid fails, status stays -1 and the case fails; a child killed by signal 11
  // gives 139.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid)
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.result = dir.read("result");
  run.out = dir.read("out");
  run.err = dir.read("err");
  run.transcript = dir.read("state/transcript.log");
  if (run.status != 0)
    ADD_FAILURE() << "the simulated machine's process ended with status " << run.status
                  << "; its standard error:\n"
                  << run.err;
  return run;
}

std::string transcript_lines(const std::string& transcript, const std::string& prefix) {
  std::string out;
  size_t at = 0;
  while (at < transcript.size()) {
    size_t end = transcript.find('\n', at);
    if (end == std::string::npos) end = transcript.size();
    // The time stamp is whatever comes before the first space, and a line without a space is
    // dropped: "12 spi: x" with prefix "spi:" gives "spi: x\n".
    size_t text = transcript.find(' ', at);
    if (text != std::string::npos && text < end) {
      std::string line = transcript.substr(text + 1, end - text - 1);
      if (line.compare(0, prefix.size(), prefix) == 0) out += line + "\n";
    }
    at = end + 1;
  }
  return out;
}

std::string lines_with(const std::string& text, const std::string& needle) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) {
      // Transcript lines start with their virtual time; the cases compare what happened.
      size_t space = line.find(' ');
      // Only lines that begin with a digit lose their first word.
      if (!line.empty() && line[0] >= '0' && line[0] <= '9' && space != std::string::npos)
        line.erase(0, space + 1);
      out += line + "\n";
    }
  return out;
}
