/*
 * Runs a test body in a forked child against a fresh simulated machine and collects what it
 * produced. The machine JSON goes into a new directory under /tmp; the child points MPX3_SIM and
 * MPX3_SIM_STATE there, unsets ZETCITESTFLAG before applying the caller's variables, redirects
 * stdout and stderr to files, and stores the body's return value in a file. The parent waits,
 * reads those files and the simulator transcript, reports a nonzero exit as a failure, and removes
 * the directory. lines_with filters text by a needle and strips leading transcript times.
 */
#include "world_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

// A file that is absent yields an empty string, since nothing is inserted into the stream.
std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spill(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

WorldRun run_in_world(const std::string& machine_json, const std::map<std::string, std::string>& env,
                      const std::function<std::string()>& body) {
  char dir_template[] = "/tmp/riza-world-XXXXXX";
  WorldRun run;
  const char* made = ::mkdtemp(dir_template);
  // If no directory can be made, every string is empty and exit_status stays -1.
  if (made == nullptr) return run;
  const std::string dir = made;
  spill(dir + "/machine.json", machine_json);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("MPX3_SIM", (dir + "/machine.json").c_str(), 1);
    ::setenv("MPX3_SIM_STATE", (dir + "/state").c_str(), 1);
    ::unsetenv("ZETCITESTFLAG");
    // Applied after the unset, so a case can still set ZETCITESTFLAG itself.
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    if (std::freopen((dir + "/out").c_str(), "w", stdout) == nullptr ||
        std::freopen((dir + "/err").c_str(), "w", stderr) == nullptr)
      ::_exit(120);
    std::string result = body();
    spill(dir + "/result", result);
    // _exit does not flush stdio, so the redirected output is flushed first.
    std::fflush(nullptr);
    ::_exit(0);
  }
  int status = 0;
  // exit_status stays -1 when the fork or wait failed or the child ended by a signal.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
    run.exit_status = WEXITSTATUS(status);
  run.result = slurp(dir + "/result");
  run.out = slurp(dir + "/out");
  run.err = slurp(dir + "/err");
  run.transcript = slurp(dir + "/state/transcript.log");
  // A body that crashed (or a sanitizer that stopped it) says why on its standard error.
  if (run.exit_status != 0)
    ADD_FAILURE() << "the simulated machine's process ended with status " << run.exit_status
                  << "; its standard error:\n"
                  << run.err;
  std::error_code ec;
  // The error_code overload makes a failed removal quiet instead of throwing.
  std::filesystem::remove_all(dir, ec);
  return run;
}

std::string lines_with(const std::string& text, const std::string& needle) {
  std::string out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) {
      // Transcript lines start with their virtual time; the cases compare what happened.
      size_t space = line.find(' ');
      // Only a line that starts with a digit and holds a space loses its first word, e.g. "12
      // send" becomes "send".
      if (!line.empty() && line[0] >= '0' && line[0] <= '9' && space != std::string::npos)
        line.erase(0, space + 1);
      out += line + "\n";
    }
  return out;
}
