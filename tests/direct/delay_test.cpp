// The millisecond delay on the virtual clock: one method per process, chosen from the
// environment on the first call.
#include <gtest/gtest.h>

#include <string>

#include "direct/delay.h"
#include "os/os.h"
#include "sim/world/sim.h"
#include "child.h"
#include "harness.h"

namespace {

// Virtual microseconds that each delay of `ms_list` took, one per line.
std::string elapsed(const std::function<void(uint32_t)>& delay, std::initializer_list<uint32_t> ms_list) {
  std::string out;
  for (uint32_t ms : ms_list) {
    uint64_t before = sim::now_us();
    delay(ms);
    out += std::to_string(sim::now_us() - before) + "\n";
  }
  return out;
}

uint64_t first(const std::string& lines) { return std::stoull(lines.substr(0, lines.find('\n'))); }

TEST(FlashDelay, SleepingMethodsTakeExactlyTheTime) {
  ChildRun r = in_child(harness::default_machine(), {{"KVMPXFLASHDELAYTYPE", "1"}},
                        [] { return elapsed(flash_delay, {100, 0}); });
  EXPECT_EQ(r.result, "100000\n0\n");
  r = in_child(harness::default_machine(), {{"KVMPXFLASHDELAYTYPE", "2"}},
               [] { return elapsed(flash_wait, {2500, 1}); });
  EXPECT_EQ(r.result, "2500000\n1000\n");
}

// Every other value busy-loops on the tick counter: 100 ms at 100 ticks a second ends 11 ticks
// after the start, so between 100 and 110 ms (plus the cost of the last counter read).
TEST(FlashDelay, BusyLoopRoundsUpToTheNextTick) {
  for (const char* type : std::initializer_list<const char*>{"", "0", "3", "7", "x", nullptr}) {
    std::map<std::string, std::string> env;
    if (type != nullptr) env["KVMPXFLASHDELAYTYPE"] = type;
    ChildRun r = in_child(harness::default_machine(), env, [] { return elapsed(flash_delay, {100, 0}); });
    uint64_t hundred = first(r.result);
    uint64_t zero = std::stoull(r.result.substr(r.result.find('\n') + 1));
    EXPECT_GE(hundred, 100000u) << (type ? type : "unset");
    EXPECT_LE(hundred, 110050u) << (type ? type : "unset");
    EXPECT_GT(zero, 0u) << (type ? type : "unset");
    EXPECT_LE(zero, 10050u) << (type ? type : "unset");
  }
}

TEST(FlashDelay, DebugLinesOncePerProcess) {
  ChildRun r = in_child(harness::default_machine(), {{"ZIVURIVIVEZOZED", "1"}},
                        [] { return elapsed(flash_delay, {10, 10}); });
  EXPECT_EQ(r.out,
            "Flash delay type = 0 (1: usleep; 2: nanosleep; 3: busy loop)\n"
            "Obtained Clock ticks per second = 100\n");
  r = in_child(harness::default_machine(), {{"ZIVURIVIVEZOZED", ""}, {"KVMPXFLASHDELAYTYPE", "1"}},
               [] { return elapsed(flash_delay, {10, 10}); });
  EXPECT_EQ(r.out, "Flash delay type = 1 (1: usleep; 2: nanosleep; 3: busy loop)\n");
}

// A system that reports fewer than 2 ticks a second is taken as 100.
TEST(FlashDelay, TooFewTicksCountAsHundred) {
  for (int ticks : {0, 1}) {
    nlohmann::json m = harness::default_machine();
    harness::set_key(m, "clock.ticks", ticks);
    ChildRun r = in_child(m, {{"ZIVURIVIVEZOZED", "1"}}, [] {
      // The simulated counter itself runs at 100 ticks a second when told fewer than one.
      return elapsed(flash_delay, {100});
    });
    EXPECT_EQ(r.out,
              "Flash delay type = 0 (1: usleep; 2: nanosleep; 3: busy loop)\n"
              "Assigned Clock ticks per second = 100\n")
        << ticks;
    if (ticks == 0) {
      EXPECT_GE(first(r.result), 100000u);
      EXPECT_LE(first(r.result), 110050u);
    }
  }
}

}  // namespace
