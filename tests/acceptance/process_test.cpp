// Real processes and the log file: a run killed at a prompt keeps every line it wrote and no
// footer; runs one after another append their sessions to one log, each whole and in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "harness.h"

namespace {

const std::string kEngine = "Online ROM Flash Engine: FLASH_MPX3 1.11 (Oct 16 2015)\n";

// Reads `fd` until `text` has appeared or the output ends; what was read goes to *seen.
bool read_until(int fd, const std::string& text, std::string* seen) {
  char buf[4096];
  while (seen->find(text) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen->append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(KilledRun, AtThePromptTheLogKeepsEveryLineWrittenAndHasNoFooter) {
  harness::Scratch dir;
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", harness::component_xml("1.28"));
  dir.write("machine.json", harness::default_machine().dump());
  const std::string machine_env = "MPX3_SIM=" + dir.file("machine.json");
  const std::string log = dir.file("run.log");

  int in[2], out[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
    const char* argv[] = {FLASH_MPX3_SIM_PATH, "-l", log.c_str(), "-o", "out.xml", nullptr};
    const char* envp[] = {machine_env.c_str(), "TZ=UTC", nullptr};
    ::execve(FLASH_MPX3_SIM_PATH, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::string seen;
  // The prompt is the last thing the run prints before it waits for an answer that never comes.
  bool prompted = read_until(out[0], "Continue (y/N)?", &seen);
  ::kill(pid, SIGTERM);
  read_until(out[0], "\x01never\x01", &seen);
  ::close(out[0]);
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(prompted) << seen;
  ASSERT_TRUE(WIFSIGNALED(status)) << seen;
  EXPECT_EQ(WTERMSIG(status), SIGTERM);

  EXPECT_EQ(dir.read("run.log"),
            harness::log_header(harness::kClockStart) +
                "Parameters given: -l " + log + " -o out.xml\n\n" + kEngine +
                "Name:            SIM0000001\n"
                "New Version:     1.28\n"
                "Current Version:  1.20\n"
                "Action:          upgrade\n\n");
  // The output file was opened and nothing was reported into it.
  EXPECT_TRUE(dir.exists("out.xml"));
  EXPECT_EQ(dir.read("out.xml"), "");
}

TEST(SharedLog, RunsAppendTheirSessionsInOrder) {
  harness::Scratch dir;
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", harness::component_xml("1.20"));
  dir.write("run.log", "an older line\n");
  harness::Run run;
  run.state_dir = "{dir}/state";  // the virtual clock goes on from one run to the next
  run.log_file = "{dir}/run.log";

  run.args = {"-s", "-l", "{dir}/run.log", "-d", "-o", "{dir}/query.xml"};
  harness::Result first = harness::run(dir, run);
  ASSERT_EQ(first.status, 0) << first.out;
  run.args = {"-s", "-l", "{dir}/run.log"};
  harness::Result second = harness::run(dir, run);
  ASSERT_EQ(second.status, 2) << second.out;  // same version, no "-e"

  const std::string& log = second.log;
  const std::string header = "Startup session beginning: ";
  size_t one = log.find(header);
  size_t two = log.find(header, one + 1);
  ASSERT_NE(one, std::string::npos) << log;
  ASSERT_NE(two, std::string::npos) << log;
  EXPECT_EQ(log.find(header, two + 1), std::string::npos) << log;
  // Nothing the earlier writer left is lost.
  EXPECT_EQ(log.rfind("an older line\n", 0), 0u) << log;
  std::string first_session = log.substr(0, two);
  std::string second_session = log.substr(two);
  EXPECT_NE(first_session.find("Parameters given: -s -l " + dir.file("run.log") + " -d -o " +
                               dir.file("query.xml") + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(first_session.find("Writing device query to " + dir.file("query.xml") + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(second_session.find("ERROR: Cannot write same firmware version. [rewrite  1.20=>1.20]\n"),
            std::string::npos)
      << log;
  // Each session ends with its own footer, the second at the very end.
  const std::string footer = harness::kLogFooter;
  // (The second session's header starts with its rule line, which the split left behind.)
  const std::string rule(60, '-');
  EXPECT_TRUE(first_session.ends_with(footer + rule + "\n")) << log;
  ASSERT_GE(log.size(), footer.size());
  EXPECT_EQ(log.substr(log.size() - footer.size()), footer) << log;
}

}  // namespace
