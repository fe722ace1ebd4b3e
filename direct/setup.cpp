// Bring-up and release of the MPX 3 for direct flash work: decoders on, the IOP held in reset,
// host access to the IOP registers opened, the SPI controller prepared; and back again.
#include <cstdio>
#include <cstdlib>

#include "direct/delay.h"
#include "direct/engine.h"
#include "os/os.h"
#include "platform/libpci.h"
#include "platform/pci.h"
#include "report/console.h"
#include "report/report.h"
#include "report/spinners.h"

namespace {

uint32_t iop_base;

struct pci_dev* mpx_dev;
uint32_t regmbar;
uint16_t saved_testtri;
int testtri_saved;  // never cleared: a later release still puts TESTTRI back

constexpr int kResetAttempts = 5;
constexpr int kResetPolls = 100;
constexpr uint32_t kResetPollMs = 100;

// The reset request is two separate read-modify-write cycles: the IOP only starts its reset on a
// 0-to-1 edge of the request bit, so the bit must be seen low first.
bool reset_iop(Console& console) {
  for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
    console.say("Trying to reset MPX 3 IOP\n");
    write32(regmbar + kIopCmdStatus, read32(regmbar + kIopCmdStatus) & ~kIopResetReq);
    write32(regmbar + kIopCmdStatus, read32(regmbar + kIopCmdStatus) | kIopResetReq);
    uint32_t status = 0;
    int n = kResetPolls;
    do {
      console.say("%c\r", kDirectSpinner[n % kSpinnerMarks]);
      flash_wait(kResetPollMs);
      --n;
      status = read32(regmbar + kIopCmdStatus);
    } while ((status & kIopHeld) == 0 && n > 0);
    if ((status & kIopHeld) != 0) return true;
  }
  return false;
}

void restore_command(uint16_t command) { pci_write_word(mpx_dev, kPciCommand, command); }

// The wake-up write goes through the memory decoder: were the command word restored first, a
// device whose decoding was off before bring-up would never see it and its IOP would stay held
// in reset. So the release comes first, then the restore.
void release_and_restore(uint16_t command) {
  flash_cleanup();
  restore_command(command);
}

}  // namespace

uint32_t iop_regs() { return iop_base; }

int flash_setup(PciLookup& pci, bool no_reset) {
  Console& console = pci.report.console;
  direct_attach_console(console);
  mpx_dev = pciutils_find_device(pci, kMpxVendor, kMpxDevice);
  console.debug_said("Found MPX 3 at pci=%08x\n",
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(mpx_dev)));
  if (mpx_dev == nullptr) return 0;

  uint16_t command = pci_read_word(mpx_dev, kPciCommand);
  console.debug_said("PCI command register is %04x\n", command);
  int rc = pci_write_word(mpx_dev, kPciCommand, static_cast<uint16_t>(command | 0x0003));
  console.debug("pcibios_write_word PCI_COMMAND returns %d\n", rc);
  uint16_t updated = pci_read_word(mpx_dev, kPciCommand);
  console.debug_said("PCI command register after update is %04x\n", updated);

  regmbar = pci_read_long(mpx_dev, kPciRegmbar);
  if (regmbar == 0) {
    console.say("REGMBAR is zero!\n");
    restore_command(command);
    return 0;
  }
  console.debug_said("REGMBAR is %08x\n", regmbar);

  if (!no_reset) {
    if (!reset_iop(console)) {
      console.say("MPX 3 IOP isn't in reset!\n");
      if (console.log != nullptr)
        log_line(console, console.log, "ERROR: MPX 3 IOP isn't in reset!\n");
      restore_command(command);
      return 0;
    }
    console.say("MPX 3 IOP IS in reset!\n");
  }

  uint32_t status = read32(regmbar + kIopCmdStatus);
  if ((status & kIopRegsEn) == 0) {
    console.say("IOPREGS_EN (bit #8) of Host Interface Command/Status register is OFF!\n");
    release_and_restore(command);
    return 0;
  }
  write32(regmbar + kIopCmdStatus, status & kIopOpenMask);
  read32(regmbar + kIopCmdStatus);

  iop_base = read32(regmbar + kIopRegWindow);

  saved_testtri = read16(iop_base + kTestTri);
  testtri_saved = 1;
  write16(iop_base + kTestTri, kExtIopReg);
  if ((read16(iop_base + kTestTri) & kExtIopReg) == 0)
    console.say("ExtIOPReg bit 12 of TESTTRI (0xC000_00AC-16bits) if OFF. Can't turn it on!!!\n");

  write32(iop_base + kSpiCtrl, read32(iop_base + kSpiCtrl) | kSpiCtrlSetup);

  // The controller test: bit 0 of SPI_TESTREG must follow a write both ways. A window that
  // reads all ones fails here, on the way down.
  bool answered = false;
  uint16_t t = read16(iop_base + kSpiTestReg);
  write16(iop_base + kSpiTestReg, static_cast<uint16_t>(t | 1));
  t = read16(iop_base + kSpiTestReg);
  if ((t & 1) != 0) {
    write16(iop_base + kSpiTestReg, static_cast<uint16_t>(t & ~1));
    t = read16(iop_base + kSpiTestReg);
    answered = (t & 1) == 0;
  }
  if (!answered) {
    release_and_restore(command);
    return 0;
  }
  return 1;
}

void flash_cleanup() {
  if (testtri_saved != 0) write16(iop_base + kTestTri, saved_testtri);
  get_virtual_addr(0, 0);
  int rc = pci_write_long(mpx_dev, kPciExrombar, 0);
  direct_console().debug("flash_cleanup: pcibios_write_dword EXROMBAR returns %d\n", rc);
  direct_console().say("Waking up MPX 3 IOP\n");
  uint32_t status = read32(regmbar + kIopCmdStatus);
  rc = write32(regmbar + kIopCmdStatus, (status & ~kIopResetReq) | kIopHeld);
  direct_console().debug("flash_cleanup: pcibios_write_dword IOP_CMD_STATUS returns %d\n", rc);
  os::sleep(2);
}
