// The direct flash engine's entry: programs the SPI part, or only resets the IOP.
#pragma once

#include <cstdio>

// What the run asks of the direct road.
struct DirectRequest {
  bool reset_only = false;  // bring the device up and release it; nothing is flashed
  bool no_reset = false;    // work on the part without holding the IOP in reset first
};

struct PciLookup;
struct Report;

// Returns 0, 4, 24 or 25; the error has been reported through `report` when it returns. The
// device is found through `pci`, opened afresh.
int direct_program(Report& report, PciLookup& pci, FILE* image, const DirectRequest& request);
