// The channel drivers of the simulated machine. Placeholder: no driver is loaded yet.
#include "sim/sim.h"

namespace sim {

void install_channel() {}

}  // namespace sim
