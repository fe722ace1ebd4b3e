// The millisecond delay of the direct engine's polls, by one of three methods chosen at the
// engine's first delay from KVMPXFLASHDELAYTYPE, and the tick rate its busy loop and the engine's
// deadlines count in. The default busy loop needs no timer support from the host.
#include <cstdlib>
#include <ctime>

#include "direct/engine.h"
#include "os/os.h"
#include "report/console.h"

namespace {

constexpr int kDelayUsleep = 1;
constexpr int kDelayNanosleep = 2;

}  // namespace

long DirectEngine::tick_rate() {
  if (tick_rate_ == kUnread) {
    long reported = os::clock_ticks_per_second();
    tick_rate_assigned_ = reported < 2;
    tick_rate_ = tick_rate_assigned_ ? 100 : reported;
  }
  return tick_rate_;
}

void DirectEngine::busy_loop(uint32_t ms) {
  const long ticks = tick_rate();
  if (!tick_rate_told_) {
    tick_rate_told_ = true;
    if (tick_rate_assigned_) console.debug("Assigned Clock ticks per second = %ld\n", ticks);
    else console.debug("Obtained Clock ticks per second = %ld\n", ticks);
  }
  struct tms unused;
  uint32_t start = static_cast<uint32_t>(os::times(&unused));
  // Unsigned 32-bit on purpose: the product wraps and the division truncates. The counter is
  // compared through a signed difference, so a wrap of its low 32 bits does not end the wait
  // early or make it endless.
  uint32_t deadline = start + (ms * static_cast<uint32_t>(ticks)) / 1000u + 1u;
  while (static_cast<int32_t>(static_cast<uint32_t>(os::times(&unused)) - deadline) < 0) {
  }
}

void DirectEngine::flash_delay(uint32_t ms) {
  if (!delay_method_read_) {
    delay_method_read_ = true;
    const char* value = std::getenv("KVMPXFLASHDELAYTYPE");
    delay_method_ = value != nullptr ? std::atoi(value) : 0;
    console.debug("Flash delay type = %d (1: usleep; 2: nanosleep; 3: busy loop)\n", delay_method_);
  }
  if (delay_method_ == kDelayUsleep) {
    os::usleep(static_cast<useconds_t>(ms * 1000u));
  } else if (delay_method_ == kDelayNanosleep) {
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000u);
    ts.tv_nsec = static_cast<long>((ms % 1000u) * 1000000u);
    os::nanosleep(&ts, nullptr);
  } else {
    busy_loop(ms);
  }
}
