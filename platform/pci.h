// The MPX 3's PCI function, found through libpci.
#pragma once

#include <cstdint>

struct pci_access;
struct pci_dev;

extern struct pci_access* pacc;

int pciutils_init();
struct pci_dev* pciutils_find_device(uint16_t vendor, uint16_t device);
int pciutils_find_subsystem_vendor_device(uint16_t vendor, uint16_t device, uint16_t* sub_vendor,
                                          uint16_t* sub_device);
void pciutils_cleanup();
