// One case on a simulated machine of its own, inside the test process: the world started on the
// case's machine with its state in a scratch folder, the parts of a run whose console keeps its
// standard output in memory, and the variables that change what the direct road prints or how it
// waits (ZIVURIVIVEZOZED, KVMPXFLASH*) set as the case says and unset otherwise. The world stops
// and the variables are unset again when the case ends.
//
//   EngineOnMachine m(machine, {{"ZIVURIVIVEZOZED", ""}});
//   m.engine.read32(0x12345678);
//   EXPECT_EQ(m.said(), "get_virtual_addr: opening ...");
//   EXPECT_EQ(m.transcript("devmem: map"), "devmem: map 0x12345000 +0x1000\n");
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "direct/engine.h"
#include "harness.h"
#include "parts.h"

class OnMachine {
 public:
  explicit OnMachine(const nlohmann::json& machine, const std::map<std::string, std::string>& env = {});
  ~OnMachine();
  OnMachine(const OnMachine&) = delete;
  OnMachine& operator=(const OnMachine&) = delete;

  // What parts.console printed on standard output so far.
  std::string said();
  // The machine's transcript so far: its lines that begin with `prefix`, without their times.
  std::string transcript(const std::string& prefix = "") const;

  harness::Scratch dir;
  RunParts parts;

 private:
  char* text_ = nullptr;
  size_t size_ = 0;
};

// The same with a direct engine on the run's parts.
struct EngineOnMachine : OnMachine {
  using OnMachine::OnMachine;
  DirectEngine engine{parts.console, parts.pci};
};
