// Bring-up and release of the MPX 3 for direct flash work: decoders on, the IOP held in reset,
// host access to the IOP registers opened, the SPI controller prepared; and back again.
#include <cstdint>

#include "direct/engine.h"
#include "os/os.h"
#include "platform/libpci.h"
#include "platform/pci.h"
#include "report/console.h"
#include "report/report.h"
#include "report/spinners.h"

namespace {

constexpr int kResetAttempts = 5;
constexpr int kResetPolls = 100;
constexpr uint32_t kResetPollMs = 100;

// The reset request is two separate read-modify-write cycles: the IOP only starts its reset on a
// 0-to-1 edge of the request bit, so the bit must be seen low first.
bool reset_iop(DirectEngine& engine) {
  Console& console = engine.console;
  const uint32_t status_reg = engine.device.regmbar + kIopCmdStatus;
  for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
    console.say("Trying to reset MPX 3 IOP\n");
    engine.write32(status_reg, engine.read32(status_reg) & ~kIopResetReq);
    engine.write32(status_reg, engine.read32(status_reg) | kIopResetReq);
    uint32_t status = 0;
    int n = kResetPolls;
    do {
      console.say("%c\r", kDirectSpinner[n % kSpinnerMarks]);
      engine.flash_delay(kResetPollMs);
      --n;
      status = engine.read32(status_reg);
    } while ((status & kIopHeld) == 0 && n > 0);
    if ((status & kIopHeld) != 0) return true;
  }
  return false;
}

void restore_command(DirectEngine& engine, uint16_t command) {
  pci_write_word(engine.device.handle, kPciCommand, command);
}

// The wake-up write goes through the memory decoder: were the command word restored first, a
// device whose decoding was off before bring-up would never see it and its IOP would stay held
// in reset. So the release comes first, then the restore.
void release_and_restore(DirectEngine& engine, uint16_t command) {
  flash_cleanup(engine);
  restore_command(engine, command);
}

}  // namespace

int flash_setup(DirectEngine& engine, bool no_reset) {
  Console& console = engine.console;
  DirectDevice& device = engine.device;
  struct pci_dev* mpx_dev = pciutils_find_device(engine.pci, kMpxVendor, kMpxDevice);
  device.handle = mpx_dev;
  console.debug_said("Found MPX 3 at pci=%08x\n",
                     static_cast<unsigned>(reinterpret_cast<uintptr_t>(mpx_dev)));
  if (mpx_dev == nullptr) return 0;

  uint16_t command = pci_read_word(mpx_dev, kPciCommand);
  console.debug_said("PCI command register is %04x\n", command);
  int rc = pci_write_word(mpx_dev, kPciCommand, static_cast<uint16_t>(command | 0x0003));
  console.debug("pcibios_write_word PCI_COMMAND returns %d\n", rc);
  uint16_t updated = pci_read_word(mpx_dev, kPciCommand);
  console.debug_said("PCI command register after update is %04x\n", updated);

  const uint32_t regmbar = pci_read_long(mpx_dev, kPciRegmbar);
  device.regmbar = regmbar;
  if (regmbar == 0) {
    console.say("REGMBAR is zero!\n");
    restore_command(engine, command);
    return 0;
  }
  console.debug_said("REGMBAR is %08x\n", regmbar);

  if (!no_reset) {
    if (!reset_iop(engine)) {
      console.say("MPX 3 IOP isn't in reset!\n");
      if (console.log != nullptr)
        log_line(console, console.log, "ERROR: MPX 3 IOP isn't in reset!\n");
      restore_command(engine, command);
      return 0;
    }
    console.say("MPX 3 IOP IS in reset!\n");
  }

  uint32_t status = engine.read32(regmbar + kIopCmdStatus);
  if ((status & kIopRegsEn) == 0) {
    console.say("IOPREGS_EN (bit #8) of Host Interface Command/Status register is OFF!\n");
    release_and_restore(engine, command);
    return 0;
  }
  engine.write32(regmbar + kIopCmdStatus, status & kIopOpenMask);
  engine.read32(regmbar + kIopCmdStatus);

  device.iop_regs = engine.read32(regmbar + kIopRegWindow);

  device.testtri_found = engine.read16(engine.iop(kTestTri));
  device.testtri_to_restore = true;
  engine.write16(engine.iop(kTestTri), kExtIopReg);
  if ((engine.read16(engine.iop(kTestTri)) & kExtIopReg) == 0)
    console.say("ExtIOPReg bit 12 of TESTTRI (0xC000_00AC-16bits) if OFF. Can't turn it on!!!\n");

  engine.write32(engine.iop(kSpiCtrl), engine.read32(engine.iop(kSpiCtrl)) | kSpiCtrlSetup);

  // The controller test: bit 0 of SPI_TESTREG must follow a write both ways. A window that
  // reads all ones fails here, on the way down.
  bool answered = false;
  uint16_t t = engine.read16(engine.iop(kSpiTestReg));
  engine.write16(engine.iop(kSpiTestReg), static_cast<uint16_t>(t | 1));
  t = engine.read16(engine.iop(kSpiTestReg));
  if ((t & 1) != 0) {
    engine.write16(engine.iop(kSpiTestReg), static_cast<uint16_t>(t & ~1));
    t = engine.read16(engine.iop(kSpiTestReg));
    answered = (t & 1) == 0;
  }
  if (!answered) {
    release_and_restore(engine, command);
    return 0;
  }
  return 1;
}

void flash_cleanup(DirectEngine& engine) {
  Console& console = engine.console;
  const DirectDevice& device = engine.device;
  if (device.testtri_to_restore) engine.write16(engine.iop(kTestTri), device.testtri_found);
  engine.release();
  int rc = pci_write_long(device.handle, kPciExrombar, 0);
  console.debug("flash_cleanup: pcibios_write_dword EXROMBAR returns %d\n", rc);
  console.say("Waking up MPX 3 IOP\n");
  const uint32_t status_reg = device.regmbar + kIopCmdStatus;
  uint32_t status = engine.read32(status_reg);
  rc = engine.write32(status_reg, (status & ~kIopResetReq) | kIopHeld);
  console.debug("flash_cleanup: pcibios_write_dword IOP_CMD_STATUS returns %d\n", rc);
  os::sleep(2);
}
