// The shared channel device "/dev/zetci" of the simulated machine (not modelled yet).
#include "sim/channel_models.h"

namespace sim {

void install_shared_channel() {}

}  // namespace sim
