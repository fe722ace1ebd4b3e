// The parts of a run that a layer under test is handed: a console on the process's standard
// streams, an error report on it, the PCI lookup and the management channel, fresh for each case.
#pragma once

#include "platform/pci.h"
#include "report/console.h"
#include "report/report.h"
#include "vida/channel.h"

struct RunParts {
  Console console;
  Report report{console};
  PciLookup pci{report};
  VidaChannel channel{console};
};
