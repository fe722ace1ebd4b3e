// The direct flash engine's inner procedures: physical register access, bring-up and release of
// the device, and the SPI flash parts. direct_program (direct.h) is the only entry from outside;
// tests and benchmarks reach the steps through this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "direct/direct.h"

class Console;
struct PciLookup;
struct pci_dev;
struct Report;

// ---- the device's registers ----
constexpr uint32_t kWindowSize = 0x1000;
constexpr uint32_t kWindowMask = 0xFFFFF000u;

// PCI configuration space.
constexpr int kPciCommand = 0x04;
constexpr int kPciRegmbar = 0x14;
constexpr int kPciExrombar = 0x30;

// Host interface registers, REGMBAR + offset.
constexpr uint32_t kIopRegWindow = 0x20;
constexpr uint32_t kIopCmdStatus = 0x40;
constexpr uint32_t kIopHeld = 0x001;       // reads 1 while the IOP is held in reset; 1 wakes it
constexpr uint32_t kIopResetReq = 0x008;   // 0 then 1 starts a reset
constexpr uint32_t kIopRegsEn = 0x100;     // host access to the IOP registers
constexpr uint32_t kIopOpenMask = 0xFFFFF7F6u;  // bits 0, 3 and 11 cleared

// IOP registers, IOP register window + offset.
constexpr uint32_t kTestTri = 0xAC;
constexpr uint16_t kExtIopReg = 0x1000;
constexpr uint32_t kSpiCtrl = 0x200;
constexpr uint32_t kSpiCmd = 0x204;
constexpr uint32_t kSpiOpcode = 0x205;
constexpr uint32_t kSpiCount = 0x206;
constexpr uint32_t kSpiAddr = 0x208;
constexpr uint32_t kSpiTestReg = 0x20E;
constexpr uint32_t kSpiData = 0x240;
constexpr uint32_t kSpiDataSize = 0x40;
constexpr uint32_t kSpiCtrlSetup = 0x0003036C;

// ---- SPI flash parts ----

// Bytes of the JEDEC identification the engine reads.
constexpr int kJedecIdBytes = 5;

// One supported part. Every part is driven by the same procedures below; what sets a part apart
// is in its row.
struct flash_part {
  uint8_t id_len;                // leading ID bytes that identify the part; 0 ends the table
  uint8_t id[kJedecIdBytes];
  const char* name;
  bool needs_unprotect;          // each erase and each page program first unprotects its sector
  uint32_t size;
  uint32_t page_size;
  uint32_t sector_size;          // the smallest erase unit, which the engine does not use
  uint32_t block_size;           // what one block erase clears
};

extern const flash_part flash_parts[];

// ---- the engine ----

// Counters for the benchmarks: mappings made and register accesses done by one engine.
struct DirectStats {
  unsigned long maps = 0;
  unsigned long unmaps = 0;
  unsigned long accesses = 0;
};

// What bring-up found and changed on the device, for the flash work and for the release.
struct DirectDevice {
  struct pci_dev* handle = nullptr;
  uint32_t regmbar = 0;   // the host interface registers, as configuration register 0x14 holds it
  uint32_t iop_regs = 0;  // the IOP register window
  // TESTTRI as bring-up found it, and whether bring-up has since written TESTTRI, so that every
  // later release puts the value found back.
  uint16_t testtri_found = 0;
  bool testtri_to_restore = false;
};

// One direct run's engine: the console it reports on, where it finds the device, its window on
// physical memory, the device as bring-up left it, its polls' delay and clock, its counters and
// the buffers of a flash. direct_program makes one and hands it to every step.
//
// "/dev/mem" and the window last mapped are not given back when the engine ends: the run ends
// right after, and with it the process that holds them.
class DirectEngine {
 public:
  DirectEngine(Console& shown_on, PciLookup& bus) : console(shown_on), pci(bus) {}
  DirectEngine(const DirectEngine&) = delete;
  DirectEngine& operator=(const DirectEngine&) = delete;

  Console& console;
  PciLookup& pci;
  DirectDevice device;

  // One piece of the image, and what the erase pass found each block of the part already holding
  // (for the program pass); flash_image sizes them once the part is known.
  std::vector<uint8_t> piece;
  std::vector<bool> unchanged_blocks;

  // ---- registers by physical address, through one 4 KiB window of "/dev/mem" ----
  // The process address of `addr`: the window moves to its page when it holds another. nullptr
  // when "/dev/mem" cannot be opened (it is tried once) or the page cannot be mapped.
  volatile uint8_t* map(uint32_t addr);
  // Unmaps the window, so that the next access maps afresh; "/dev/mem" stays open.
  void release();
  // One access of exactly that width each. Writes that cannot map their address say so and
  // return -1; reads return all ones, which every caller takes as the register's content.
  int write8(uint32_t addr, uint8_t value);
  int write16(uint32_t addr, uint16_t value);
  int write32(uint32_t addr, uint32_t value);
  uint8_t read8(uint32_t addr);
  uint16_t read16(uint32_t addr);
  uint32_t read32(uint32_t addr);
  // The physical address of an IOP register, once bring-up has found the window.
  uint32_t iop(uint32_t offset) const { return device.iop_regs + offset; }
  const DirectStats& stats() const { return stats_; }

  // ---- time ----
  // Waits `ms` milliseconds by the method KVMPXFLASHDELAYTYPE names at the engine's first delay.
  void flash_delay(uint32_t ms);
  // The process tick counter's rate, as the system tells it at the first need; a rate below 2
  // counts as 100.
  long tick_rate();

 private:
  static constexpr int kUnopened = -99;
  static constexpr int kUnread = -1;

  volatile uint8_t* accessible(uint32_t addr);
  void busy_loop(uint32_t ms);

  int mem_fd_ = kUnopened;  // -1 after a failed open, which is never retried
  struct {
    bool mapped = false;
    uint32_t base = 0;
    volatile uint8_t* pointer = nullptr;
  } window_;
  DirectStats stats_;

  bool delay_method_read_ = false;  // the variable may hold any number, -1 included
  int delay_method_ = 0;
  long tick_rate_ = kUnread;
  bool tick_rate_assigned_ = false;  // the system's rate was below 2
  bool tick_rate_told_ = false;      // the busy loop's debug line about it was printed
};

// ---- device bring-up and release ----

// 1 when the IOP is held (or left alone under `no_reset`), its registers answer and the SPI
// controller passed its test; 0 otherwise (see the release rules in setup.cpp).
int flash_setup(DirectEngine& engine, bool no_reset);
void flash_cleanup(DirectEngine& engine);

// ---- the SPI flash procedures ----

// Erase and write status codes (flash_error_name gives their texts).
constexpr int kEraseTimeout = 5;
constexpr int kWriteDataMismatch = 15;
constexpr int kWriteTimeout = 16;

const flash_part* flash_identify(DirectEngine& engine);
int flash_erase_block(DirectEngine& engine, const flash_part& part, uint32_t offset);
int flash_program_page(DirectEngine& engine, const flash_part& part, uint32_t offset, const uint8_t* data,
                       uint32_t length);
// 0 once the part reports ready, -1 when it stayed busy for `ms` or the controller stopped
// answering the status command.
int flash_wait_ready(DirectEngine& engine, uint32_t ms);
// Reads `length` bytes at `offset` (whole 64-byte read commands) and compares them with
// `expected`, stopping at the first byte that differs: 0 when they match, 1 when they differ, -1
// when the controller did not finish a read. A part busy with a write answers reads with
// whatever floats on the line, which could pass for erased contents: wait for it first.
int flash_compare(DirectEngine& engine, uint32_t offset, const uint8_t* expected, uint32_t length);
// The read-back of a page program on its own, for a page that an erase alone leaves as it must
// be: 0, kWriteDataMismatch or kWriteTimeout.
int flash_verify_page(DirectEngine& engine, uint32_t offset, const uint8_t* data, uint32_t length);
// 1 while the controller or the part is busy, 0 when the part is ready, -1 when the controller
// never finished the status command.
int flash_is_busy(DirectEngine& engine);
const char* flash_error_name(unsigned code);

// How long the engine waits for the controller and the part before it gives up, in
// milliseconds; far above what any part of the table needs.
constexpr uint32_t kControllerWaitMs = 1000;
constexpr uint32_t kEraseWaitMs = 15000;
constexpr uint32_t kProgramWaitMs = 1000;

// ---- the sequence ----

// direct_program (direct.h) on an engine the caller made, which keeps its counters afterwards;
// `report` is on the engine's console.
int direct_program(DirectEngine& engine, Report& report, const DirectImage& image, const DirectRequest& request);
