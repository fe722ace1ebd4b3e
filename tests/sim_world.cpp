/*
 * Runs a simulated world around test code: SimWorld starts one in its scratch folder and stops it
 * at TearDown, while in_world starts, runs the body, stops, then reads the transcript.
 */
#include "sim_world.h"

#include "sim/world/sim.h"

void SimWorld::TearDown() { sim::stop(); }

void SimWorld::start(const nlohmann::json& machine) { sim::start(machine.dump(), state_folder()); }

WorldRun in_world(const nlohmann::json& machine, const std::function<std::string()>& body) {
  harness::Scratch dir;
  const std::string state = dir.file("state");
  sim::start(machine.dump(), state);
  WorldRun r;
  r.result = body();
  sim::stop();
  r.transcript = dir.read("state/transcript.log");
  return r;
}
