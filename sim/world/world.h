// What the door reaches of the world besides sim.h: the world built on demand and the device
// namespace's lookups (not for device models).
#pragma once

#include <memory>

#include "sim/world/sim.h"

namespace sim {

void build_world();
int path_kind(const char* path);
std::unique_ptr<Node> open_node(const char* path, int flags, int* err);

}  // namespace sim
