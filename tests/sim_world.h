// A fresh simulated world per test case, inside the test process: for tests of the simulator
// itself, and of product code that keeps nothing process-wide (the direct engine, the SMBIOS
// reader, the host probes; tests/direct/on_machine.h). What the product keeps or changes for the
// whole process is not reset by it: such code is tested in a child (child.h).
//
//   class Clock : public SimWorld {};
//   TEST_F(Clock, ...) { start({{"clock", {{"start", 1700000000}}}}); sim::advance_us(5); ... }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "harness.h"

class SimWorld : public ::testing::Test {
 protected:
  void TearDown() override;
  // Starts a world on `machine` with its state in the case's scratch folder ("state").
  void start(const nlohmann::json& machine = harness::default_machine());
  std::string state_folder() const { return dir.file("state"); }
  // The transcript as the state folder holds it now.
  std::string transcript() const { return dir.read("state/transcript.log"); }

  harness::Scratch dir;
};

// One case on a world of its own, inside the test process, for tables of cases: starts a world on
// `machine` in a scratch folder, runs `body` and stops the world.
struct WorldRun {
  std::string result;      // what the body returned
  std::string transcript;  // the simulator's transcript, once the world stopped
};
WorldRun in_world(const nlohmann::json& machine, const std::function<std::string()>& body);
