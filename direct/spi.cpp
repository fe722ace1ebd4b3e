// The SPI flash parts behind the IOP's SPI controller: the parts table, the one command
// primitive every flash command is built from, identification, block erase, page program with
// read-back, reading and comparing, and the busy poll.
#include <cstdio>
#include <cstring>

#include "direct/engine.h"
#include "os/os.h"
#include "report/console.h"

namespace {

// SPI_CTRL bits 11-13 and 16-18 (address byte count) cleared by every command.
constexpr uint32_t kCtrlCommandMask = 0xFFF8C7FFu;
constexpr uint32_t kCtrlPollMask = 0xFFF8FFFFu;
constexpr uint32_t kCtrlAddr3 = 0x00030000u;

constexpr uint8_t kCmdGo = 0x01;
constexpr uint8_t kCmdBusy = 0x02;
constexpr uint8_t kCmdContinue = 0x04;
constexpr uint8_t kCmdWrite = 0x08;
constexpr uint8_t kCmdRead = 0x00;

constexpr uint8_t kOpReadId = 0x9F;
constexpr uint8_t kOpReadStatus = 0x05;
constexpr uint8_t kOpWriteEnable = 0x06;
constexpr uint8_t kOpBlockErase = 0xD8;
constexpr uint8_t kOpPageProgram = 0x02;
constexpr uint8_t kOpUnprotect = 0x39;
constexpr uint8_t kOpRead = 0x03;

constexpr int kIdBytes = 5;

constexpr uint8_t kIdMx25l3205d[] = {0xC2, 0x20, 0x16};
constexpr uint8_t kIdAt25df641[] = {0x1F, 0x48, 0x00};
constexpr uint8_t kIdMx25l6405d[] = {0xC2, 0x20, 0x17};
constexpr uint8_t kIdS25fl064a[] = {0x01, 0x02, 0x16};
constexpr uint8_t kIdMx25l6455e[] = {0xC2, 0x26, 0x17};
constexpr uint8_t kIdM25px64[] = {0x20, 0x71, 0x17};

constexpr const char* kStatusTexts[] = {
    "Unknown",                // 0
    "ERASE POWER LEVEL LOW",  // 1
    "ERASE SECTOR LOCKED",    // 2
    "ERASE SEQUENCE ERROR",   // 3
    "ERASE ERROR",            // 4
    "ERASE TIMEOUT",          // 5
    "Unknown", "Unknown", "Unknown", "Unknown", "Unknown",
    "WRITE POWER LEVEL LOW",  // 11
    "WRITE SECTOR LOCKED",    // 12
    "Unknown",
    "WRITE ERROR",            // 14
    "WRITE DATA MISMATCH",    // 15
    "WRITE TIMEOUT",          // 16
};

// A deadline on the process tick counter. The waits below poll the hardware back to back; the
// counter is read only once the first polls have found the hardware busy, so a command that
// ends soon costs no clock read.
class Deadline {
 public:
  explicit Deadline(uint32_t ms) {
    static long ticks = 0;
    if (ticks == 0) {
      ticks = os::clock_ticks_per_second();
      if (ticks < 2) ticks = 100;
    }
    end_ = static_cast<long long>(os::times(nullptr)) +
           static_cast<long long>(ms) * ticks / 1000 + 1;
  }
  bool passed() const { return static_cast<long long>(os::times(nullptr)) >= end_; }

 private:
  long long end_;
};

bool controller_idle(uint8_t cmd) { return cmd == 0 || (cmd & kCmdBusy) == 0; }

// A 64-byte transfer stays on the wire for a few dozen register reads; a clock read between
// two of them would hold up the next command for longer than the transfer itself.
constexpr int kControllerPollsPerClockRead = 64;

bool controller_idle_within_polls() {
  for (int i = 0; i < kControllerPollsPerClockRead; ++i)
    if (controller_idle(read8(iop_regs() + kSpiCmd))) return true;
  return false;
}

// 0 once the controller is idle; -1 when its busy bit stayed set for the whole bound (a dead
// controller, or a window that reads all ones).
int spi_wait_ready() {
  if (controller_idle_within_polls()) return 0;
  Deadline deadline(kControllerWaitMs);
  for (;;) {
    if (controller_idle_within_polls()) return 0;
    if (deadline.passed()) return -1;
  }
}

void unlock() {
  write8(iop_regs() + kSpiOpcode, 0x55);
  write8(iop_regs() + kSpiOpcode, 0xAA);
}

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// The command primitive; `base` is SPI_CTRL as read at the start of the calling procedure.
int spi_command(uint32_t base, uint8_t direction, uint8_t count, uint32_t address, uint8_t opcode) {
  write8(iop_regs() + kSpiCmd, direction);
  write8(iop_regs() + kSpiCount, count);
  uint32_t ctrl = base & kCtrlCommandMask;
  if (address != kNoAddress) ctrl |= kCtrlAddr3;
  write32(iop_regs() + kSpiCtrl, ctrl);
  if (address != kNoAddress) write32(iop_regs() + kSpiAddr, address);
  write8(iop_regs() + kSpiOpcode, opcode);
  write8(iop_regs() + kSpiCmd, static_cast<uint8_t>(direction | kCmdGo));
  return spi_wait_ready();
}

// 0 once the part reports ready; -1 when it stayed busy for the whole bound or the controller
// stopped answering the status command.
int wait_flash_ready(const flash_part* part, uint32_t ms) {
  int busy = part->is_busy();
  if (busy == 0) return 0;
  if (busy < 0) return -1;
  Deadline deadline(ms);
  for (;;) {
    busy = part->is_busy();
    if (busy == 0) return 0;
    if (busy < 0 || deadline.passed()) return -1;
  }
}

int unprotect_sector(const flash_part* part, uint32_t base, uint32_t offset, uint32_t wait_ms) {
  unlock();
  if (spi_command(base, kCmdWrite, 0, kNoAddress, kOpWriteEnable) != 0) return -1;
  if (spi_command(base, kCmdWrite, 0, offset, kOpUnprotect) != 0) return -1;
  return wait_flash_ready(part, wait_ms);
}

// Reads the part at `offset` in 64-byte commands and compares it with `data`, whole commands
// only, and stops at the first byte that differs: 0 when all match, 1 at a difference, -1 when
// the controller did not finish a read. SPI_CTRL is left as the read commands set it.
int read_compare(uint32_t offset, const uint8_t* data, uint32_t length) {
  uint32_t base = read32(iop_regs() + kSpiCtrl);
  unlock();
  for (uint32_t done = 0; done + kSpiDataSize <= length; done += kSpiDataSize) {
    if (spi_command(base, kCmdRead, kSpiDataSize, offset + done, kOpRead) != 0) return -1;
    for (uint32_t i = 0; i < kSpiDataSize; ++i)
      if (read8(iop_regs() + kSpiData + i) != data[done + i]) return 1;
  }
  return 0;
}

// Programming can only clear bits, so the read-back also catches a block that did not erase.
int verify_page(uint32_t offset, const uint8_t* data, uint32_t length) {
  int differs = read_compare(offset, data, length);
  if (differs < 0) return kWriteTimeout;
  return differs != 0 ? kWriteDataMismatch : 0;
}

}  // namespace

const flash_part flash_parts[] = {
    {.id_len = 3, .id = kIdMx25l3205d, .name = "MACRONIX MX25L3205D", .needs_unprotect = false,
     .size = 0x400000, .page_size = 0x100, .sector_size = 0x1000, .block_size = 0x10000,
     .erase = flash_erase_block, .program = flash_program_page, .is_busy = flash_is_busy},
    {.id_len = 3, .id = kIdAt25df641, .name = "ATMEL AT25DF641", .needs_unprotect = true,
     .size = 0x800000, .page_size = 0x100, .sector_size = 0x10000, .block_size = 0x10000,
     .erase = flash_erase_block, .program = flash_program_page, .is_busy = flash_is_busy},
    {.id_len = 3, .id = kIdMx25l6405d, .name = "MACRONIX MX25L6405D", .needs_unprotect = false,
     .size = 0x800000, .page_size = 0x100, .sector_size = 0x1000, .block_size = 0x10000,
     .erase = flash_erase_block, .program = flash_program_page, .is_busy = flash_is_busy},
    {.id_len = 3, .id = kIdS25fl064a, .name = "SPANSION S25FL064A", .needs_unprotect = false,
     .size = 0x800000, .page_size = 0x100, .sector_size = 0x10000, .block_size = 0x10000,
     .erase = flash_erase_block, .program = flash_program_page, .is_busy = flash_is_busy},
    {.id_len = 3, .id = kIdMx25l6455e, .name = "MACRONIX MX25L6455E", .needs_unprotect = false,
     .size = 0x800000, .page_size = 0x100, .sector_size = 0x10000, .block_size = 0x10000,
     .erase = flash_erase_block, .program = flash_program_page, .is_busy = flash_is_busy},
    {.id_len = 3, .id = kIdM25px64, .name = "NUMONYX M25PX64", .needs_unprotect = false,
     .size = 0x800000, .page_size = 0x100, .sector_size = 0x10000, .block_size = 0x10000,
     .erase = flash_erase_block, .program = flash_program_page, .is_busy = flash_is_busy},
    {},  // the end
};

const char* flash_error_name(unsigned code) {
  if (code >= sizeof kStatusTexts / sizeof kStatusTexts[0]) return "Unknown";
  return kStatusTexts[code];
}

const flash_part* flash_identify() {
  uint32_t base = read32(iop_regs() + kSpiCtrl);
  read8(iop_regs() + kSpiCmd);
  unlock();
  write8(iop_regs() + kSpiCmd, kCmdRead);
  read8(iop_regs() + kSpiCmd);
  write8(iop_regs() + kSpiCount, kIdBytes);
  read8(iop_regs() + kSpiCount);
  write32(iop_regs() + kSpiCtrl, base & kCtrlCommandMask);
  read32(iop_regs() + kSpiCtrl);
  write8(iop_regs() + kSpiOpcode, kOpReadId);
  write8(iop_regs() + kSpiCmd, kCmdGo);
  // A controller that never finishes leaves stale bytes in the buffer; they match no part, so
  // the run still ends with the identification error and the bytes on the console.
  spi_wait_ready();

  uint8_t id[kIdBytes];
  for (int len = 1; len <= kIdBytes; ++len) {
    id[len - 1] = read8(iop_regs() + kSpiData + static_cast<uint32_t>(len - 1));
    for (const flash_part* p = flash_parts; p->id_len != 0; ++p)
      if (p->id_len == len && std::memcmp(p->id, id, static_cast<size_t>(len)) == 0) return p;
  }
  direct_console().print("flash_identify: device ids are:");
  for (int i = 0; i < kIdBytes; ++i) direct_console().print(" %02x", id[i]);
  direct_console().print("\n");
  return nullptr;
}

int flash_erase_block(const flash_part* part, uint32_t offset) {
  uint32_t base = read32(iop_regs() + kSpiCtrl);
  if (part->needs_unprotect && unprotect_sector(part, base, offset, kEraseWaitMs) != 0)
    return kEraseTimeout;
  unlock();
  if (spi_command(base, kCmdWrite, 0, kNoAddress, kOpWriteEnable) != 0) return kEraseTimeout;
  if (spi_command(base, kCmdWrite, 0, offset, kOpBlockErase) != 0) return kEraseTimeout;
  if (wait_flash_ready(part, kEraseWaitMs) != 0) return kEraseTimeout;
  return 0;
}

int flash_program_page(const flash_part* part, uint32_t offset, const uint8_t* data,
                       uint32_t length) {
  uint32_t saved = read32(iop_regs() + kSpiCtrl);
  uint32_t base = saved & kCtrlCommandMask;
  int status = 0;
  if (part->needs_unprotect && unprotect_sector(part, saved, offset, kProgramWaitMs) != 0)
    status = kWriteTimeout;
  if (status == 0) {
    unlock();
    if (spi_command(saved, kCmdWrite, 0, kNoAddress, kOpWriteEnable) != 0) status = kWriteTimeout;
  }
  // One page-program command: opcode and address go out with the first chunk only, and the
  // transfer stays open (continue bit) until the closing write below.
  for (uint32_t chunk = 0; status == 0 && chunk < length / kSpiDataSize; ++chunk) {
    const uint8_t* bytes = data + chunk * kSpiDataSize;
    for (uint32_t i = 0; i < kSpiDataSize; ++i) write8(iop_regs() + kSpiData + i, bytes[i]);
    if (chunk == 0) {
      write32(iop_regs() + kSpiAddr, offset);
      write32(iop_regs() + kSpiCtrl, base | kCtrlAddr3);
    } else if (chunk == 1) {
      write32(iop_regs() + kSpiCtrl, base);
    }
    write8(iop_regs() + kSpiCount, static_cast<uint8_t>(kSpiDataSize));
    write8(iop_regs() + kSpiOpcode, kOpPageProgram);
    write8(iop_regs() + kSpiCmd, kCmdWrite | kCmdContinue | kCmdGo);
    if (spi_wait_ready() != 0) status = kWriteTimeout;
  }
  if (status == 0) {
    write8(iop_regs() + kSpiCmd, kCmdWrite);
    if (spi_wait_ready() != 0) status = kWriteTimeout;
  }
  if (status == 0 && wait_flash_ready(part, kProgramWaitMs) != 0) status = kWriteTimeout;
  write32(iop_regs() + kSpiCtrl, saved);
  if (status == 0) {
    status = verify_page(offset, data, length);
    write32(iop_regs() + kSpiCtrl, saved);
  }
  return status;
}

int flash_wait_ready(const flash_part* part, uint32_t ms) { return wait_flash_ready(part, ms); }

int flash_compare(uint32_t offset, const uint8_t* expected, uint32_t length) {
  uint32_t saved = read32(iop_regs() + kSpiCtrl);
  int differs = read_compare(offset, expected, length);
  write32(iop_regs() + kSpiCtrl, saved);
  return differs;
}

int flash_verify_page(uint32_t offset, const uint8_t* data, uint32_t length) {
  uint32_t saved = read32(iop_regs() + kSpiCtrl);
  int status = verify_page(offset, data, length);
  write32(iop_regs() + kSpiCtrl, saved);
  return status;
}

int flash_is_busy() {
  if ((read8(iop_regs() + kSpiCmd) & kCmdBusy) != 0) {
    direct_console().print("spi_is_busy.\n");
    return 1;
  }
  unlock();
  write8(iop_regs() + kSpiCmd, kCmdRead);
  write8(iop_regs() + kSpiCount, 1);
  write32(iop_regs() + kSpiCtrl, read32(iop_regs() + kSpiCtrl) & kCtrlPollMask);
  write8(iop_regs() + kSpiOpcode, kOpReadStatus);
  write8(iop_regs() + kSpiCmd, kCmdGo);
  // The status byte of an unfinished command means nothing: tell the waiting caller to give up.
  if (spi_wait_ready() != 0) return -1;
  return read8(iop_regs() + kSpiData) & 1;
}
