// The millisecond delay on the virtual clock: one method per engine, chosen from the environment
// at its first delay.
#include <gtest/gtest.h>

#include <string>

#include "direct/engine.h"
#include "sim/world/sim.h"
#include "harness.h"
#include "on_machine.h"

namespace {

// Virtual microseconds that each delay of `ms_list` took, one per line.
std::string elapsed(DirectEngine& engine, std::initializer_list<uint32_t> ms_list) {
  std::string out;
  for (uint32_t ms : ms_list) {
    uint64_t before = sim::now_us();
    engine.flash_delay(ms);
    out += std::to_string(sim::now_us() - before) + "\n";
  }
  return out;
}

uint64_t first(const std::string& lines) { return std::stoull(lines.substr(0, lines.find('\n'))); }

TEST(FlashDelay, SleepingMethodsTakeExactlyTheTime) {
  {
    EngineOnMachine m(harness::default_machine(), {{"KVMPXFLASHDELAYTYPE", "1"}});
    EXPECT_EQ(elapsed(m.engine, {100, 0}), "100000\n0\n");
  }
  EngineOnMachine m(harness::default_machine(), {{"KVMPXFLASHDELAYTYPE", "2"}});
  EXPECT_EQ(elapsed(m.engine, {2500, 1}), "2500000\n1000\n");
}

// Every other value busy-loops on the tick counter: 100 ms at 100 ticks a second ends 11 ticks
// after the start, so between 100 and 110 ms (plus the cost of the last counter read).
TEST(FlashDelay, BusyLoopRoundsUpToTheNextTick) {
  for (const char* type : std::initializer_list<const char*>{"", "0", "3", "7", "x", "-1", nullptr}) {
    std::map<std::string, std::string> env;
    if (type != nullptr) env["KVMPXFLASHDELAYTYPE"] = type;
    EngineOnMachine m(harness::default_machine(), env);
    std::string result = elapsed(m.engine, {100, 0});
    uint64_t hundred = first(result);
    uint64_t zero = std::stoull(result.substr(result.find('\n') + 1));
    EXPECT_GE(hundred, 100000u) << (type ? type : "unset");
    EXPECT_LE(hundred, 110050u) << (type ? type : "unset");
    EXPECT_GT(zero, 0u) << (type ? type : "unset");
    EXPECT_LE(zero, 10050u) << (type ? type : "unset");
  }
}

// The method is read at the first delay and never again, whatever number it is: -1 too.
TEST(FlashDelay, DebugLinesOncePerEngine) {
  struct {
    const char* type;  // nullptr: unset
    const char* said;
  } cases[] = {
      {nullptr,
       "Flash delay type = 0 (1: usleep; 2: nanosleep; 3: busy loop)\n"
       "Obtained Clock ticks per second = 100\n"},
      {"1", "Flash delay type = 1 (1: usleep; 2: nanosleep; 3: busy loop)\n"},
      {"-1",
       "Flash delay type = -1 (1: usleep; 2: nanosleep; 3: busy loop)\n"
       "Obtained Clock ticks per second = 100\n"},
  };
  for (const auto& k : cases) {
    std::map<std::string, std::string> env = {{"ZIVURIVIVEZOZED", "1"}};
    if (k.type != nullptr) env["KVMPXFLASHDELAYTYPE"] = k.type;
    EngineOnMachine m(harness::default_machine(), env);
    elapsed(m.engine, {10, 10, 10});
    EXPECT_EQ(m.said(), k.said) << (k.type ? k.type : "unset");
  }
}

// A system that reports fewer than 2 ticks a second is taken as 100.
TEST(FlashDelay, TooFewTicksCountAsHundred) {
  for (int ticks : {0, 1}) {
    nlohmann::json machine = harness::default_machine();
    harness::set_key(machine, "clock.ticks", ticks);
    EngineOnMachine m(machine, {{"ZIVURIVIVEZOZED", "1"}});
    // The simulated counter itself runs at 100 ticks a second when told fewer than one.
    std::string result = elapsed(m.engine, {100});
    EXPECT_EQ(m.said(),
              "Flash delay type = 0 (1: usleep; 2: nanosleep; 3: busy loop)\n"
              "Assigned Clock ticks per second = 100\n")
        << ticks;
    EXPECT_EQ(m.engine.tick_rate(), 100) << ticks;
    if (ticks == 0) {
      EXPECT_GE(first(result), 100000u);
      EXPECT_LE(first(result), 110050u);
    }
  }
}

}  // namespace
