// The millisecond delay of the direct engine's polls, by one of three methods chosen once per
// process from KVMPXFLASHDELAYTYPE. The default busy loop needs no timer support from the host.
#include "direct/delay.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "direct/engine.h"
#include "os/os.h"
#include "report/console.h"

namespace {

int delay_type = -1;
long clock_ticks = -1;

void busy_loop(uint32_t ms) {
  if (clock_ticks == -1) {
    clock_ticks = os::clock_ticks_per_second();
    if (clock_ticks < 2) {
      clock_ticks = 100;
      direct_console().debug("Assigned Clock ticks per second = %ld\n", clock_ticks);
    } else {
      direct_console().debug("Obtained Clock ticks per second = %ld\n", clock_ticks);
    }
  }
  struct tms unused;
  uint32_t start = static_cast<uint32_t>(os::times(&unused));
  // Unsigned 32-bit on purpose: the product wraps and the division truncates. The counter is
  // compared through a signed difference, so a wrap of its low 32 bits does not end the wait
  // early or make it endless.
  uint32_t deadline = start + (ms * static_cast<uint32_t>(clock_ticks)) / 1000u + 1u;
  while (static_cast<int32_t>(static_cast<uint32_t>(os::times(&unused)) - deadline) < 0) {
  }
}

}  // namespace

void flash_delay(uint32_t ms) {
  if (delay_type == -1) {
    const char* value = std::getenv("KVMPXFLASHDELAYTYPE");
    delay_type = value != nullptr ? std::atoi(value) : 0;
    direct_console().debug("Flash delay type = %d (1: usleep; 2: nanosleep; 3: busy loop)\n", delay_type);
  }
  if (delay_type == 1) {
    os::usleep(static_cast<useconds_t>(ms * 1000u));
  } else if (delay_type == 2) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000u);
    ts.tv_nsec = static_cast<long>((ms % 1000u) * 1000000u);
    os::nanosleep(&ts, nullptr);
  } else {
    busy_loop(ms);
  }
}

void flash_wait(uint32_t ms) { flash_delay(ms); }
