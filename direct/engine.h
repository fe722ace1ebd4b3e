// The direct flash engine's inner procedures: physical register access, bring-up and release of
// the device, and the SPI flash parts. direct_program (direct.h) is the only entry from outside;
// tests and benchmarks reach the steps through this header.
#pragma once

#include <cstddef>
#include <cstdint>

class Console;
struct PciLookup;

// ---- the console the engine's steps report through ----
// The engine drives one device through one physical window per process, and its register
// accessors sit under every step and behind the parts table's function pointers. Rather than
// carry a console through each access, the engine reports through the one attached last:
// direct_program and flash_setup attach the run's; before that, a console of the engine's own on
// the process's standard streams.
void direct_attach_console(Console& console);
Console& direct_console();

// ---- physical register access through the one "/dev/mem" window ----
constexpr uint32_t kWindowSize = 0x1000;
constexpr uint32_t kWindowMask = 0xFFFFF000u;

// op 1: the process address of `addr`, or nullptr when it cannot be mapped. Any other op
// releases the window (the result is then meaningless).
volatile uint8_t* get_virtual_addr(uint32_t addr, int op);
int write8(uint32_t addr, uint8_t value);
int write16(uint32_t addr, uint16_t value);
int write32(uint32_t addr, uint32_t value);
uint8_t read8(uint32_t addr);
uint16_t read16(uint32_t addr);
uint32_t read32(uint32_t addr);

// Counters for the benchmarks: mappings made and register accesses done since process start.
struct phys_stats_t {
  unsigned long maps;
  unsigned long unmaps;
  unsigned long accesses;
};
const phys_stats_t& phys_counts();

// ---- device bring-up and release ----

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

// IOP registers, iop_regs + offset.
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

// The IOP register window's base, found by flash_setup.
uint32_t iop_regs();

// 1 when the IOP is held (or left alone under --noreset), its registers answer and the SPI
// controller passed its test; 0 otherwise (see the release rules in setup.cpp).
int flash_setup(PciLookup& pci, bool no_reset);
void flash_cleanup();

// ---- SPI flash parts ----
struct flash_part;
using erase_fn = int (*)(const flash_part* part, uint32_t offset);
using program_fn = int (*)(const flash_part* part, uint32_t offset, const uint8_t* data,
                           uint32_t length);
using busy_fn = int (*)();

struct flash_part {
  uint8_t id_len;  // 0 ends the table
  const uint8_t* id;
  const char* name;
  bool needs_unprotect;
  uint32_t size;
  uint32_t page_size;
  uint32_t sector_size;
  uint32_t block_size;
  erase_fn erase;
  program_fn program;
  busy_fn is_busy;
};

extern const flash_part flash_parts[];

// Erase and write status codes (flash_error_name gives their texts).
constexpr int kEraseTimeout = 5;
constexpr int kWriteDataMismatch = 15;
constexpr int kWriteTimeout = 16;

const flash_part* flash_identify();
int flash_erase_block(const flash_part* part, uint32_t offset);
int flash_program_page(const flash_part* part, uint32_t offset, const uint8_t* data,
                       uint32_t length);
// 0 once the part reports ready, -1 when it stayed busy for `ms` or the controller stopped
// answering the status command.
int flash_wait_ready(const flash_part* part, uint32_t ms);
// Reads `length` bytes at `offset` (whole 64-byte read commands) and compares them with
// `expected`, stopping at the first byte that differs: 0 when they match, 1 when they differ, -1
// when the controller did not finish a read. A part busy with a write answers reads with
// whatever floats on the line, which could pass for erased contents: wait for it first.
int flash_compare(uint32_t offset, const uint8_t* expected, uint32_t length);
// The read-back of a page program on its own, for a page that an erase alone leaves as it must
// be: 0, kWriteDataMismatch or kWriteTimeout.
int flash_verify_page(uint32_t offset, const uint8_t* data, uint32_t length);
// 1 while the controller or the part is busy, 0 when the part is ready, -1 when the controller
// never finished the status command.
int flash_is_busy();
const char* flash_error_name(unsigned code);

// How long the engine waits for the controller and the part before it gives up, in
// milliseconds; far above what any part of the table needs.
constexpr uint32_t kControllerWaitMs = 1000;
constexpr uint32_t kEraseWaitMs = 15000;
constexpr uint32_t kProgramWaitMs = 1000;
