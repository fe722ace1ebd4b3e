// The MPX 3's PCI function, found through libpci.
#pragma once

#include <cstdint>

// The MPX 3's PCI identity, and the subsystem identities of the servers it is built into.
constexpr uint16_t kMpxVendor = 0x103C;
constexpr uint16_t kMpxDevice = 0x3307;
constexpr uint16_t kMpxSubVendor = 0x103C;
constexpr uint16_t kMpxSubDevices[] = {0x330E, 0x3309};

struct pci_access;
struct pci_dev;
struct Report;

// The run's view of the PCI bus through libpci: opened by pciutils_init (again by each call),
// closed by pciutils_cleanup. Its owner keeps it for as long as a device found through it is used.
struct PciLookup {
  explicit PciLookup(Report& ends_run) : report(ends_run) {}

  // libpci's fatal errors end the run through this report; its console shows the debug lines.
  Report& report;
  struct pci_access* access = nullptr;
};

int pciutils_init(PciLookup& pci);
// Opens the lookup first when it is not open.
struct pci_dev* pciutils_find_device(PciLookup& pci, uint16_t vendor, uint16_t device);
int pciutils_find_subsystem_vendor_device(PciLookup& pci, uint16_t vendor, uint16_t device,
                                          uint16_t* sub_vendor, uint16_t* sub_device);
void pciutils_cleanup(PciLookup& pci);
