#include "sim_world.h"

#include "sim/sim.h"

void SimWorld::TearDown() { sim::stop(); }

void SimWorld::start(const nlohmann::json& machine) { sim::start(machine.dump(), state_folder()); }
