// libpci's header, which declares no C linkage of its own.
#pragma once

extern "C" {
#include <pci/pci.h>
}
