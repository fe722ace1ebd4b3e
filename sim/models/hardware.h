// The simulated MPX 3 hardware behind "/dev/mem": physical memory, the register blocks that
// answer in it, and the SPI flash part. Shared by the sim/hardware*.cpp models and sim/devmem.cpp;
// tests include it to lay out physical memory of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "sim/world/keys.h"

namespace sim::hw {

// Refuses an object key that holds a member not in `members` (a misspelt knob would otherwise
// leave the machine at its defaults without a word); an absent key or one that is not an object
// passes.
void refuse_unknown_members(const Key& key, std::initializer_list<std::string_view> members,
                            std::string_view expected);

// A block of device registers at a physical address. Each access reaches the block once, with
// its width (8, 16 or 32) and its offset from the block's base.
class Registers {
 public:
  virtual ~Registers() = default;
  virtual uint32_t read(uint32_t offset, int width) = 0;
  virtual void write(uint32_t offset, int width, uint32_t value) = 0;
};

// Registers `regs` at [base, base + size); the block lives as long as the world.
void add_registers(uint64_t base, uint32_t size, Registers* regs);

// Plain physical memory (what the system firmware leaves in RAM, e.g. the SMBIOS tables).
// Unwritten memory reads as 0.
void put_memory(uint64_t phys, const void* bytes, size_t len);

// Costs each register access and SPI transfer on the virtual clock, in nanoseconds.
void spend_ns(uint64_t ns);

// The SPI flash part on the controller's bus (hardware_flash.cpp). A transaction is chip select
// low (begin), bytes both ways, chip select high (end), which is when a command takes effect.
void flash_begin();
void flash_exchange(const uint8_t* out, uint8_t* in, size_t len);  // out or in may be null
void flash_end();
void install_devmem();
void install_flash();
void install_smbios();

// The machine key's part ID bytes, e.g. "c22017"; "" when no part answers.
std::string flash_part_key();

}  // namespace sim::hw
