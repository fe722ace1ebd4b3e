// The MPX 3's PCI function, found through libpci.
#include "platform/pci.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "os/os.h"
#include "platform/libpci.h"
#include "report/console.h"
#include "report/report.h"

namespace {

// libpci's callbacks are handed no pointer of their own, so the lookup whose access object is
// open is found here; a process opens one at a time, and pciutils_cleanup forgets it.
PciLookup* open_lookup = nullptr;

// libpci calls this when it cannot go on and must not get control back, so this is the one fatal
// error that ends the process where it is met, though with the same end as any other. Left to
// itself libpci ends the process with status 1, which reads as a success; the run ends as a device
// that cannot be found instead, with libpci's own words as the detail.
// The GNU spelling of noreturn, which is part of the function's type as libpci's pointer wants.
__attribute__((noreturn, format(printf, 1, 2))) void libpci_error(char* format, ...) {
  va_list ap;
  va_start(ap, format);
  Report& report = open_lookup->report;
  report.detail.vformat(format, ap);
  va_end(ap);
  exit_with_error(report, kErrorNoDevice);
}

__attribute__((format(printf, 1, 2))) void libpci_warning(char* format, ...) {
  va_list ap;
  va_start(ap, format);
  open_lookup->report.console.library_warning("libpci: ", format, ap);
  va_end(ap);
}

int device_count(const pci_access* pacc) {
  int n = 0;
  for (struct pci_dev* d = pacc->devices; d != nullptr; d = d->next) ++n;
  return n;
}

}  // namespace

int pciutils_init(PciLookup& pci) {
  pciutils_cleanup(pci);
  struct pci_access* pacc = pci_alloc();
  pci.access = pacc;
  open_lookup = &pci;
  pacc->error = libpci_error;
  pacc->warning = libpci_warning;
  // Before anything else looks at the object: the door may point libpci at another bus.
  os::pci_access_setup(pacc);
  // Passed through as libpci numbers its access methods; atoi gives 0 (automatic) for a non-number.
  if (const char* method = std::getenv("KVMPXFLASHPCIMETHOD"))
    pacc->method = static_cast<unsigned>(std::atoi(method));
  if (const char* writeable = std::getenv("KVMPXFLASHPCIWRITEABLE"))
    pacc->writeable = std::atoi(writeable);
  Console& con = pci.report.console;
  bool debug = con.debugging();
  if (debug) {
    con.print("pciutils_init: pacc->method    = %d\n", static_cast<int>(pacc->method));
    con.print("pciutils_init: pacc->writeable = %d\n", pacc->writeable);
    con.print("pciutils_init: before calling pci_init().\n");
  }
  pci_init(pacc);
  pci_scan_bus(pacc);
  if (debug) {
    con.print("pciutils_init: after  calling pci_scan_bus().\n");
    con.print("pciutils_init: pacc->writeable = %d\n", pacc->writeable);
    con.print("pciutils_init: %d PCI devices found.\n", device_count(pacc));
  }
  return 0;
}

struct pci_dev* pciutils_find_device(PciLookup& pci, uint16_t vendor, uint16_t device) {
  if (pci.access == nullptr) pciutils_init(pci);
  if (pci.access == nullptr) return nullptr;
  for (struct pci_dev* d = pci.access->devices; d != nullptr; d = d->next) {
    pci_fill_info(d, PCI_FILL_IDENT | PCI_FILL_BASES);
    if (d->vendor_id == vendor && d->device_id == device) return d;
  }
  return nullptr;
}

int pciutils_find_subsystem_vendor_device(PciLookup& pci, uint16_t vendor, uint16_t device,
                                          uint16_t* sub_vendor, uint16_t* sub_device) {
  struct pci_dev* d = pciutils_find_device(pci, vendor, device);
  if (d == nullptr) return -1;
  uint8_t config[64];
  if (!pci_read_block(d, 0, config, sizeof config)) return -1;
  // The header's little-endian fields, assembled byte by byte.
  uint16_t sv = static_cast<uint16_t>(config[0x2C] + 256 * config[0x2D]);
  uint16_t sd = static_cast<uint16_t>(config[0x2E] + 256 * config[0x2F]);
  *sub_vendor = sv;
  *sub_device = sd;
  Console& con = pci.report.console;
  if (con.debugging()) {
    con.print("pciutils_find_subsystem_vendor_device:\n");
    con.print("        subsystem vendor ID   =%02x\n", config[0x2C]);
    con.print("        subsystem vendor ID+1 =%02x\n", config[0x2D]);
    con.print("        subsystem ID   =%02x\n", config[0x2E]);
    con.print("        subsystem ID+1 =%02x\n", config[0x2F]);
    con.print("        returns subsystem_vendorId=%04x\n", sv);
    con.print("        returns subsystem_deviceId=%04x\n", sd);
  }
  return 0;
}

void pciutils_cleanup(PciLookup& pci) {
  if (open_lookup == &pci) open_lookup = nullptr;
  if (pci.access == nullptr) return;
  pci_cleanup(pci.access);
  pci.access = nullptr;
}
