// The signal guard on a real process: before the commit a terminating signal ends the run; from
// the commit on SIGHUP, SIGINT, SIGQUIT and SIGTERM pass without effect and the flash completes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "harness.h"
#include "tests/vida/images.h"

namespace {

struct Child {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output
};

// Starts flash_mpx3_sim in `dir` on a machine whose programming takes long enough for its
// progress lines to fill the output pipe once nobody reads them.
Child start(const harness::Scratch& dir) {
  nlohmann::json m = harness::default_machine();
  harness::set_key(m, "channel", "nodes");
  harness::set_key(m, "firmware.program_seconds", 3000);
  dir.write("machine.json", m.dump());
  std::string machine_env = "MPX3_SIM=" + dir.file("machine.json");
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(in[1]);
    ::close(out[0]);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    const char* argv[] = {FLASH_MPX3_SIM_PATH, "-l", "", nullptr};
    const char* envp[] = {machine_env.c_str(), "TZ=UTC", nullptr};
    ::execve(FLASH_MPX3_SIM_PATH, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  c.in = in[1];
  c.out = out[0];
  return c;
}

// Reads the child's output until `text` has appeared; false at end of output.
bool read_until(const Child& c, const std::string& text, std::string* seen) {
  char buf[4096];
  while (seen->find(text) == std::string::npos) {
    ssize_t n = ::read(c.out, buf, sizeof buf);
    if (n <= 0) return false;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

int finish(Child& c, std::string* seen) {
  read_until(c, "\x01never\x01", seen);  // drain to the end
  ::close(c.out);
  ::close(c.in);
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  return status;
}

class SignalGuard : public testing::Test {
 protected:
  void SetUp() override {
    dir.write("fw.bin", vida_test::sim_image("1.22", 10000));
    dir.write("zt1.xml", harness::component_xml("1.22"));
  }
  harness::Scratch dir;
};

TEST_F(SignalGuard, BeforeTheCommitATerminatingSignalEndsTheRun) {
  Child c = start(dir);
  ASSERT_GT(c.pid, 0);
  std::string seen;
  ASSERT_TRUE(read_until(c, "Continue (y/N)?", &seen));
  ::kill(c.pid, SIGTERM);
  int status = finish(c, &seen);
  ASSERT_TRUE(WIFSIGNALED(status)) << seen;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(SignalGuard, FromTheCommitOnSignalsAreIgnored) {
  Child c = start(dir);
  ASSERT_GT(c.pid, 0);
  ASSERT_EQ(::write(c.in, "y\n", 2), 2);
  std::string seen;
  ASSERT_TRUE(read_until(c, "******** DO NOT INTERRUPT! ********\n", &seen));
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ASSERT_EQ(::kill(c.pid, sig), 0);
  // The progress lines outgrow the pipe nobody reads now, so the process is still at work when
  // the signals come; a process they stopped is gone within this pause.
  ::usleep(200000);
  int status = 0;
  bool drained = ::waitpid(c.pid, &status, WNOHANG) == 0;
  if (drained) {
    status = finish(c, &seen);
  } else {
    ::close(c.out);
    ::close(c.in);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  if (drained) {
    EXPECT_NE(seen.find("MPX 3 reboot completed.\n"), std::string::npos);
  }
}

}  // namespace
