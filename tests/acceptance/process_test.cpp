// Real processes and the log file: a run killed at a prompt keeps every line it wrote and no
// footer; runs one after another append their sessions to one log, each whole and in order; runs
// at the same time keep out of each other's processor and log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "harness.h"

namespace {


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
            harness::log_header(harness::kClockStart) + "Parameters given: -l " + log + " -o out.xml\n\n" +
                harness::kEngineLine + harness::name_block(" 1.20", "1.28", "upgrade") + "\n");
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

// A simulated run as a process of its own, left standing where it waits for its answer.
struct Standing {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::string seen, said;

  Standing(const harness::Scratch& dir, const std::string& machine, const std::string& state,
           std::vector<std::string> args) {
    int i[2], o[2], e[2];
    if (::pipe(i) != 0 || ::pipe(o) != 0 || ::pipe(e) != 0) return;
    std::string machine_env = "MPX3_SIM=" + machine, state_env = "MPX3_SIM_STATE=" + state;
    args.insert(args.begin(), FLASH_MPX3_SIM_PATH);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* envp[] = {machine_env.c_str(), state_env.c_str(), "TZ=UTC", nullptr};
    pid = ::fork();
    if (pid == 0) {
      ::dup2(i[0], 0);
      ::dup2(o[1], 1);
      ::dup2(e[1], 2);
      for (int fd : {i[0], i[1], o[0], o[1], e[0], e[1]}) ::close(fd);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      ::execve(FLASH_MPX3_SIM_PATH, argv.data(), const_cast<char* const*>(envp));
      ::_exit(127);
    }
    ::close(i[0]);
    ::close(o[1]);
    ::close(e[1]);
    in = i[1];
    out = o[0];
    err = e[0];
  }
  ~Standing() {
    if (in >= 0) ::close(in);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      finish();
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }
  bool wait_for(const std::string& text) { return read_until(out, text, &seen); }
  bool wait_for_err(const std::string& text) { return read_until(err, text, &said); }
  void answer(const std::string& text) {
    if (::write(in, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return;
    ::close(in);
    in = -1;
  }
  bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
  // The exit status, once the process has ended within `seconds`; -1 when it is still running then
  // (it is then ended), so that a wait without its bound fails here rather than at the watchdog.
  int finish_within(double seconds) {
    auto start = std::chrono::steady_clock::now();
    while (pid > 0) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds) return -1;
      ::usleep(20000);
    }
    return -1;
  }
  // The exit status, once the process has ended.
  int finish() {
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

void package(const harness::Scratch& dir, const char* version) {
  dir.write("fw.bin", harness::filler_image(4096));
  dir.write("zt1.xml", harness::component_xml(version));
  dir.write("machine.json", harness::default_machine().dump());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::string kBusy = "MPX 3 is in use by another flash session. Wait for it to end and retry.";

// One processor, one flash at a time: while a run stands at its prompt, a second flash or reset of
// the same machine is turned away at once, before it writes anything; a device query still goes
// on. The lock goes with the run that held it.
TEST(TwoRuns, OneProcessorIsFlashedByOneRunAtATime) {
  harness::Scratch first_dir, other_dir;
  package(first_dir, "1.28");
  package(other_dir, "1.28");
  const std::string state = first_dir.file("state");
  Standing first(first_dir, first_dir.file("machine.json"), state, {"--direct", "-l", first_dir.file("first.log")});
  ASSERT_TRUE(first.wait_for("Continue (y/N)?")) << first.seen;

  harness::Run second;
  second.state_dir = state;
  second.timeout_seconds = 20;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-l", "{dir}/second.log", "-o", "{dir}/second.xml"},
        std::vector<std::string>{"--direct", "-l", "{dir}/second.log"},
        std::vector<std::string>{"--resetonly", "-l", "{dir}/second.log"}}) {
    second.args = args;
    second.input = "y\n";
    auto start = std::chrono::steady_clock::now();
    harness::Result r = harness::run(other_dir, second);
    EXPECT_LT(seconds_since(start), 10.0);
    EXPECT_EQ(r.status, 40) << args[0];
    EXPECT_EQ(r.out, harness::kBanner + harness::error_lines(kBusy, state + "/processor.lock"))
        << args[0];
    EXPECT_FALSE(other_dir.exists("second.log")) << args[0];
    EXPECT_FALSE(other_dir.exists("second.xml")) << args[0];
  }

  second.args = {"-d", "-l", "{dir}/query.log"};
  second.input.reset();
  harness::Result query = harness::run(other_dir, second);
  EXPECT_EQ(query.status, 0);
  EXPECT_EQ(query.out, harness::device_query("1.28", " 1.20", "upgrade"));

  // Another machine is another processor.
  second.state_dir = "{dir}/elsewhere";
  second.args = {"-s", "--resetonly", "-l", ""};
  EXPECT_EQ(harness::run(other_dir, second).status, 0);

  first.answer("y\n");
  EXPECT_EQ(first.finish(), 0) << first.seen;
  second.state_dir = state;
  EXPECT_EQ(harness::run(other_dir, second).status, 0) << "the lock outlived its run";
}

// Two sessions of one machine on one log: the second waits until the first has written its
// footer, and each session stays whole. A second session that waits past its bound is turned away
// at the bound, without writing.
TEST(TwoRuns, ASecondSessionOnALogWaitsForTheFirst) {
  harness::Scratch first_dir, other_dir;
  package(first_dir, "1.28");
  package(other_dir, "1.28");
  const std::string log = first_dir.file("shared.log");
  const std::string state = first_dir.file("state");
  Standing first(first_dir, first_dir.file("machine.json"), state, {"--direct", "-l", log});
  ASSERT_TRUE(first.wait_for("Continue (y/N)?")) << first.seen;

  // A bound of two seconds.
  nlohmann::json quick = harness::default_machine();
  harness::set_key(quick, "locks.wait_s", 2);
  other_dir.write("quick.json", quick.dump());
  const std::string before = first_dir.read("shared.log");
  auto start = std::chrono::steady_clock::now();
  Standing refused(other_dir, other_dir.file("quick.json"), state, {"-d", "-l", log});
  EXPECT_EQ(refused.finish_within(10.0), 11) << "the wait for the log went past its bound";
  EXPECT_GE(seconds_since(start), 2.0);
  refused.wait_for_err("\x01never\x01");
  refused.wait_for("\x01never\x01");
  EXPECT_EQ(refused.said, "Log file " + log + " is in use by another session; waiting up to 900 seconds for it ...\n");
  EXPECT_EQ(refused.seen, harness::error_results("Unable to open specified log output file. [" + log +
                                                  " is still in use by another session.]"));
  EXPECT_EQ(first_dir.read("shared.log"), before);

  Standing waiting(other_dir, other_dir.file("machine.json"), state, {"-d", "-l", log});
  ASSERT_TRUE(waiting.wait_for_err("waiting up to 900 seconds for it ...\n")) << waiting.said;
  EXPECT_TRUE(waiting.running());
  first.answer("y\n");
  EXPECT_EQ(first.finish(), 0) << first.seen;
  EXPECT_EQ(waiting.finish(), 0) << waiting.said;

  const std::string text = first_dir.read("shared.log");
  const std::string footer = harness::kLogFooter;
  size_t first_end = text.find(footer);
  ASSERT_NE(first_end, std::string::npos) << text;
  const std::string first_session = text.substr(0, first_end + footer.size());
  const std::string second_session = text.substr(first_end + footer.size());
  EXPECT_NE(first_session.find("Installation was completed successfully.\n"), std::string::npos) << text;
  EXPECT_EQ(first_session.find("Writing device query"), std::string::npos) << text;
  EXPECT_NE(second_session.find("Parameters given: -d -l " + log + "\n"), std::string::npos) << text;
  EXPECT_NE(second_session.find("Writing device query to stdout\n"), std::string::npos) << text;
  EXPECT_TRUE(second_session.ends_with(footer)) << text;
  EXPECT_EQ(second_session.find(footer), second_session.size() - footer.size()) << text;
}

// A log that is not a file is not locked: two runs that log to /dev/null never wait on each other.
TEST(TwoRuns, LogsThatAreNotFilesAreNotWaitedFor) {
  harness::Scratch first_dir, other_dir;
  package(first_dir, "1.28");
  package(other_dir, "1.28");
  const std::string state = first_dir.file("state");
  Standing first(first_dir, first_dir.file("machine.json"), state, {"--direct", "-l", "/dev/null"});
  ASSERT_TRUE(first.wait_for("Continue (y/N)?")) << first.seen;
  Standing second(other_dir, other_dir.file("machine.json"), state, {"-d", "-l", "/dev/null"});
  EXPECT_EQ(second.finish_within(10.0), 0);
  second.wait_for_err("\x01never\x01");
  EXPECT_EQ(second.said, "");
  first.answer("y\n");
  EXPECT_EQ(first.finish(), 0) << first.seen;
}

}  // namespace
