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

extern struct pci_access* pacc;

int pciutils_init();
struct pci_dev* pciutils_find_device(uint16_t vendor, uint16_t device);
int pciutils_find_subsystem_vendor_device(uint16_t vendor, uint16_t device, uint16_t* sub_vendor,
                                          uint16_t* sub_device);
void pciutils_cleanup();
