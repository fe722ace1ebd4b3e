// "/dev/mem" of the simulated machine. Placeholder: plain memory only, no registers yet.
#include <sys/mman.h>

#include <cstring>

#include "sim/sim.h"

namespace sim {

uint32_t mmio_read(const volatile void* p, int width) {
  if (width == 8) return *static_cast<const volatile uint8_t*>(p);
  if (width == 16) return *static_cast<const volatile uint16_t*>(p);
  return *static_cast<const volatile uint32_t*>(p);
}

void mmio_write(volatile void* p, int width, uint32_t value) {
  if (width == 8) *static_cast<volatile uint8_t*>(p) = static_cast<uint8_t>(value);
  else if (width == 16) *static_cast<volatile uint16_t*>(p) = static_cast<uint16_t>(value);
  else *static_cast<volatile uint32_t*>(p) = value;
}

void install_hardware() {}

}  // namespace sim
