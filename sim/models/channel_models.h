// The channel drivers' parts, shared between their files (not for other device models).
#pragma once

namespace sim {

// The shared channel device "/dev/zetci" and its adapter (channel_shared.cpp).
void install_shared_channel();

}  // namespace sim
