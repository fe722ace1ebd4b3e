// The SPI flash parts behind the IOP's SPI controller: the parts table, the one command
// primitive every flash command is built from, identification, block erase, page program with
// read-back, reading and comparing, and the busy poll.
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
  Deadline(DirectEngine& engine, uint32_t ms) {
    const long long ticks = engine.tick_rate();
    end_ = static_cast<long long>(os::times(nullptr)) + static_cast<long long>(ms) * ticks / 1000 + 1;
  }
  bool passed() const { return static_cast<long long>(os::times(nullptr)) >= end_; }

 private:
  long long end_;
};

bool controller_idle(uint8_t cmd) { return cmd == 0 || (cmd & kCmdBusy) == 0; }

// A 64-byte transfer stays on the wire for a few dozen register reads; a clock read between
// two of them would hold up the next command for longer than the transfer itself.
constexpr int kControllerPollsPerClockRead = 64;

bool controller_idle_within_polls(DirectEngine& e) {
  for (int i = 0; i < kControllerPollsPerClockRead; ++i)
    if (controller_idle(e.read8(e.iop(kSpiCmd)))) return true;
  return false;
}

// 0 once the controller is idle; -1 when its busy bit stayed set for the whole bound (a dead
// controller, or a window that reads all ones).
int spi_wait_ready(DirectEngine& e) {
  if (controller_idle_within_polls(e)) return 0;
  Deadline deadline(e, kControllerWaitMs);
  for (;;) {
    if (controller_idle_within_polls(e)) return 0;
    if (deadline.passed()) return -1;
  }
}

void unlock(DirectEngine& e) {
  e.write8(e.iop(kSpiOpcode), 0x55);
  e.write8(e.iop(kSpiOpcode), 0xAA);
}

constexpr uint32_t kNoAddress = 0xFFFFFFFFu;

// The command primitive; `base` is SPI_CTRL as read at the start of the calling procedure.
int spi_command(DirectEngine& e, uint32_t base, uint8_t direction, uint8_t count, uint32_t address,
                uint8_t opcode) {
  e.write8(e.iop(kSpiCmd), direction);
  e.write8(e.iop(kSpiCount), count);
  uint32_t ctrl = base & kCtrlCommandMask;
  if (address != kNoAddress) ctrl |= kCtrlAddr3;
  e.write32(e.iop(kSpiCtrl), ctrl);
  if (address != kNoAddress) e.write32(e.iop(kSpiAddr), address);
  e.write8(e.iop(kSpiOpcode), opcode);
  e.write8(e.iop(kSpiCmd), static_cast<uint8_t>(direction | kCmdGo));
  return spi_wait_ready(e);
}

// Parts that keep their sectors protected have the sector at `offset` unprotected before each
// erase and each page program.
int unprotect_sector(DirectEngine& e, uint32_t base, uint32_t offset, uint32_t wait_ms) {
  unlock(e);
  if (spi_command(e, base, kCmdWrite, 0, kNoAddress, kOpWriteEnable) != 0) return -1;
  if (spi_command(e, base, kCmdWrite, 0, offset, kOpUnprotect) != 0) return -1;
  return flash_wait_ready(e, wait_ms);
}

// Reads the part at `offset` in 64-byte commands and compares it with `data`, whole commands
// only, and stops at the first byte that differs: 0 when all match, 1 at a difference, -1 when
// the controller did not finish a read. SPI_CTRL is left as the read commands set it.
int read_compare(DirectEngine& e, uint32_t offset, const uint8_t* data, uint32_t length) {
  uint32_t base = e.read32(e.iop(kSpiCtrl));
  unlock(e);
  for (uint32_t done = 0; done + kSpiDataSize <= length; done += kSpiDataSize) {
    if (spi_command(e, base, kCmdRead, kSpiDataSize, offset + done, kOpRead) != 0) return -1;
    for (uint32_t i = 0; i < kSpiDataSize; ++i)
      if (e.read8(e.iop(kSpiData + i)) != data[done + i]) return 1;
  }
  return 0;
}

// Programming can only clear bits, so the read-back also catches a block that did not erase.
int verify_page(DirectEngine& e, uint32_t offset, const uint8_t* data, uint32_t length) {
  int differs = read_compare(e, offset, data, length);
  if (differs < 0) return kWriteTimeout;
  return differs != 0 ? kWriteDataMismatch : 0;
}

}  // namespace

const flash_part flash_parts[] = {
    {.id_len = 3, .id = {0xC2, 0x20, 0x16}, .name = "MACRONIX MX25L3205D", .needs_unprotect = false,
     .size = 0x400000, .page_size = 0x100, .sector_size = 0x1000, .block_size = 0x10000},
    {.id_len = 3, .id = {0x1F, 0x48, 0x00}, .name = "ATMEL AT25DF641", .needs_unprotect = true,
     .size = 0x800000, .page_size = 0x100, .sector_size = 0x10000, .block_size = 0x10000},
    {.id_len = 3, .id = {0xC2, 0x20, 0x17}, .name = "MACRONIX MX25L6405D", .needs_unprotect = false,
     .size = 0x800000, .page_size = 0x100, .sector_size = 0x1000, .block_size = 0x10000},
    {.id_len = 3, .id = {0x01, 0x02, 0x16}, .name = "SPANSION S25FL064A", .needs_unprotect = false,
     .size = 0x800000, .page_size = 0x100, .sector_size = 0x10000, .block_size = 0x10000},
    {.id_len = 3, .id = {0xC2, 0x26, 0x17}, .name = "MACRONIX MX25L6455E", .needs_unprotect = false,
     .size = 0x800000, .page_size = 0x100, .sector_size = 0x10000, .block_size = 0x10000},
    {.id_len = 3, .id = {0x20, 0x71, 0x17}, .name = "NUMONYX M25PX64", .needs_unprotect = false,
     .size = 0x800000, .page_size = 0x100, .sector_size = 0x10000, .block_size = 0x10000},
    {},  // the end
};

const char* flash_error_name(unsigned code) {
  if (code >= sizeof kStatusTexts / sizeof kStatusTexts[0]) return "Unknown";
  return kStatusTexts[code];
}

const flash_part* flash_identify(DirectEngine& e) {
  uint32_t base = e.read32(e.iop(kSpiCtrl));
  e.read8(e.iop(kSpiCmd));
  unlock(e);
  e.write8(e.iop(kSpiCmd), kCmdRead);
  e.read8(e.iop(kSpiCmd));
  e.write8(e.iop(kSpiCount), kJedecIdBytes);
  e.read8(e.iop(kSpiCount));
  e.write32(e.iop(kSpiCtrl), base & kCtrlCommandMask);
  e.read32(e.iop(kSpiCtrl));
  e.write8(e.iop(kSpiOpcode), kOpReadId);
  e.write8(e.iop(kSpiCmd), kCmdGo);
  // A controller that never finishes leaves stale bytes in the buffer; they match no part, so
  // the run still ends with the identification error and the bytes on the console.
  spi_wait_ready(e);

  uint8_t id[kJedecIdBytes];
  for (int len = 1; len <= kJedecIdBytes; ++len) {
    id[len - 1] = e.read8(e.iop(kSpiData + static_cast<uint32_t>(len - 1)));
    for (const flash_part* p = flash_parts; p->id_len != 0; ++p)
      if (p->id_len == len && std::memcmp(p->id, id, static_cast<size_t>(len)) == 0) return p;
  }
  e.console.print("flash_identify: device ids are:");
  for (int i = 0; i < kJedecIdBytes; ++i) e.console.print(" %02x", id[i]);
  e.console.print("\n");
  return nullptr;
}

int flash_erase_block(DirectEngine& e, const flash_part& part, uint32_t offset) {
  uint32_t base = e.read32(e.iop(kSpiCtrl));
  if (part.needs_unprotect && unprotect_sector(e, base, offset, kEraseWaitMs) != 0) return kEraseTimeout;
  unlock(e);
  if (spi_command(e, base, kCmdWrite, 0, kNoAddress, kOpWriteEnable) != 0) return kEraseTimeout;
  if (spi_command(e, base, kCmdWrite, 0, offset, kOpBlockErase) != 0) return kEraseTimeout;
  if (flash_wait_ready(e, kEraseWaitMs) != 0) return kEraseTimeout;
  return 0;
}

int flash_program_page(DirectEngine& e, const flash_part& part, uint32_t offset, const uint8_t* data,
                       uint32_t length) {
  uint32_t saved = e.read32(e.iop(kSpiCtrl));
  uint32_t base = saved & kCtrlCommandMask;
  int status = 0;
  if (part.needs_unprotect && unprotect_sector(e, saved, offset, kProgramWaitMs) != 0) status = kWriteTimeout;
  if (status == 0) {
    unlock(e);
    if (spi_command(e, saved, kCmdWrite, 0, kNoAddress, kOpWriteEnable) != 0) status = kWriteTimeout;
  }
  // One page-program command: opcode and address go out with the first chunk only, and the
  // transfer stays open (continue bit) until the closing write below.
  for (uint32_t chunk = 0; status == 0 && chunk < length / kSpiDataSize; ++chunk) {
    const uint8_t* bytes = data + chunk * kSpiDataSize;
    for (uint32_t i = 0; i < kSpiDataSize; ++i) e.write8(e.iop(kSpiData + i), bytes[i]);
    if (chunk == 0) {
      e.write32(e.iop(kSpiAddr), offset);
      e.write32(e.iop(kSpiCtrl), base | kCtrlAddr3);
    } else if (chunk == 1) {
      e.write32(e.iop(kSpiCtrl), base);
    }
    e.write8(e.iop(kSpiCount), static_cast<uint8_t>(kSpiDataSize));
    e.write8(e.iop(kSpiOpcode), kOpPageProgram);
    e.write8(e.iop(kSpiCmd), kCmdWrite | kCmdContinue | kCmdGo);
    if (spi_wait_ready(e) != 0) status = kWriteTimeout;
  }
  if (status == 0) {
    e.write8(e.iop(kSpiCmd), kCmdWrite);
    if (spi_wait_ready(e) != 0) status = kWriteTimeout;
  }
  if (status == 0 && flash_wait_ready(e, kProgramWaitMs) != 0) status = kWriteTimeout;
  e.write32(e.iop(kSpiCtrl), saved);
  if (status == 0) {
    status = verify_page(e, offset, data, length);
    e.write32(e.iop(kSpiCtrl), saved);
  }
  return status;
}

// Without a bound, a failed register read (all ones, which reads as busy) would keep the run
// here for ever.
int flash_wait_ready(DirectEngine& e, uint32_t ms) {
  int busy = flash_is_busy(e);
  if (busy == 0) return 0;
  if (busy < 0) return -1;
  Deadline deadline(e, ms);
  for (;;) {
    busy = flash_is_busy(e);
    if (busy == 0) return 0;
    if (busy < 0 || deadline.passed()) return -1;
  }
}

int flash_compare(DirectEngine& e, uint32_t offset, const uint8_t* expected, uint32_t length) {
  uint32_t saved = e.read32(e.iop(kSpiCtrl));
  int differs = read_compare(e, offset, expected, length);
  e.write32(e.iop(kSpiCtrl), saved);
  return differs;
}

int flash_verify_page(DirectEngine& e, uint32_t offset, const uint8_t* data, uint32_t length) {
  uint32_t saved = e.read32(e.iop(kSpiCtrl));
  int status = verify_page(e, offset, data, length);
  e.write32(e.iop(kSpiCtrl), saved);
  return status;
}

int flash_is_busy(DirectEngine& e) {
  if ((e.read8(e.iop(kSpiCmd)) & kCmdBusy) != 0) {
    e.console.print("spi_is_busy.\n");
    return 1;
  }
  unlock(e);
  e.write8(e.iop(kSpiCmd), kCmdRead);
  e.write8(e.iop(kSpiCount), 1);
  e.write32(e.iop(kSpiCtrl), e.read32(e.iop(kSpiCtrl)) & kCtrlPollMask);
  e.write8(e.iop(kSpiOpcode), kOpReadStatus);
  e.write8(e.iop(kSpiCmd), kCmdGo);
  // The status byte of an unfinished command means nothing: tell the waiting caller to give up.
  if (spi_wait_ready(e) != 0) return -1;
  return e.read8(e.iop(kSpiData)) & 1;
}
