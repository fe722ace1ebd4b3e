// The simulated machine: every world the door reaches is built with the device models.
#include "sim/models/models.h"
#include "sim/world/sim.h"

namespace {

// Named before main, so before the program's first call through the door builds a world. Nothing
// refers to this file: the door is linked whole.
[[maybe_unused]] const bool kModelsNamed = (sim::set_models(sim::install_models), true);

}  // namespace
