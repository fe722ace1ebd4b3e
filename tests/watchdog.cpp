// A test case that hangs ends its test program within a minute, naming itself, instead of being
// killed silently at the end of the program's whole allowance. Linked into every test program.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A minute by default; FLASH_TEST_CASE_SECONDS allows more for slow instrumented builds.
int limit_seconds() {
  const char* text = std::getenv("FLASH_TEST_CASE_SECONDS");
  int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 60;
}

// Stress cases keep more threads spinning than a small machine has cores, so a loaded machine
// slows them many times over without their hanging: they get five times the allowance.
int budget_factor(const testing::TestInfo& info) {
  std::string_view suite = info.test_suite_name();
  constexpr std::string_view kStress = "Stress";
  bool stress = suite.size() >= kStress.size() && suite.substr(suite.size() - kStress.size()) == kStress;
  return stress ? 5 : 1;
}

class Watchdog : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo& info) override {
    std::lock_guard<std::mutex> hold(state_.lock);
    state_.name = std::string(info.test_suite_name()) + "." + info.name();
    state_.deadline = Clock::now() + std::chrono::seconds(limit_seconds() * budget_factor(info));
    state_.armed = true;
    if (!state_.started) {
      state_.started = true;
      std::thread(watch, &state_).detach();
    }
    state_.changed.notify_all();
  }
  void OnTestEnd(const testing::TestInfo&) override {
    std::lock_guard<std::mutex> hold(state_.lock);
    state_.armed = false;
    state_.changed.notify_all();
  }

 private:
  struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::string name;
    Clock::time_point deadline;
    bool armed = false;
    bool started = false;
  };

  static void watch(State* s) {
    std::unique_lock<std::mutex> hold(s->lock);
    for (;;) {
      if (!s->armed) {
        s->changed.wait(hold);
        continue;
      }
      if (s->changed.wait_until(hold, s->deadline) == std::cv_status::no_timeout) continue;
      if (s->armed && Clock::now() >= s->deadline) {
        std::fprintf(stderr, "\n[ WATCHDOG ] %s is still running after %d seconds; ending the test program.\n",
                     s->name.c_str(), limit_seconds());
        std::fflush(stderr);
        std::abort();
      }
    }
  }

  // Outlives the program's static objects: the watching thread is never joined.
  State& state_ = *new State;
};

[[maybe_unused]] const bool installed = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
  return true;
}();

}  // namespace
