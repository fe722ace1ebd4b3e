#include <gtest/gtest.h>

#include "os/os.h"
#include "sim/sim.h"

TEST(VirtualClock, SleepsCostNoRealTime) {
  time_t before = os::time(nullptr);
  os::sleep(120);
  EXPECT_GE(os::time(nullptr) - before, 120);
}
