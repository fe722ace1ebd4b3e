// "/dev/mem" of the simulated machine: windows of physical memory, where register blocks answer
// each access as the hardware would and the rest is plain memory.
//
// A window is real process memory, so code that reads plain memory through it (the SMBIOS
// reader) just reads; register accesses come through the door's mmio procedures, which find
// the physical address behind the pointer and hand the access to the block that owns it.
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "sim/models/hardware.h"
#include "sim/models/models.h"
#include "sim/world/keys.h"
#include "sim/world/sim.h"

namespace sim {
namespace {

constexpr uint64_t kPage = 4096;

struct Block {
  uint64_t base;
  uint64_t end;
  hw::Registers* regs;
};

struct Window {
  uint8_t* host;
  size_t len;
  uint64_t phys;
};

struct Memory : Part {
  Memory() = default;
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;
  // Windows the program left mapped go with the machine.
  ~Memory() override {
    for (const Window& w : windows) ::munmap(w.host, w.len);
  }

  std::vector<Block> blocks;
  std::map<uint64_t, std::vector<uint8_t>> ram;  // by page
  std::vector<Window> windows;
  uint64_t unmappable = UINT64_MAX;  // page that no mapping may cover
  uint64_t pending_ns = 0;
  uint64_t read_ns = 1000, write_ns = 250;
  bool trace = false;
  bool munmap_fails = false;  // fault: every unmap reports failure (the mapping still goes)
  size_t last = 0;            // the window found last
};

Memory& mem() { return part<Memory>(); }

uint8_t* ram_page(uint64_t page) {
  auto& bytes = mem().ram[page];
  if (bytes.empty()) bytes.assign(kPage, 0);
  return bytes.data();
}

class DevMem : public Node {
 public:
  void* mmap(size_t len, int prot, int flags, off_t offset) override {
    (void)prot;
    (void)flags;
    Memory& m = mem();
    uint64_t phys = static_cast<uint64_t>(offset);
    if (len == 0 || phys % kPage != 0) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    if (m.unmappable != UINT64_MAX && m.unmappable >= phys && m.unmappable < phys + len) {
      note("devmem: cannot map %#llx", static_cast<unsigned long long>(phys));
      errno = EINVAL;
      return MAP_FAILED;
    }
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return p;
    uint8_t* host = static_cast<uint8_t*>(p);
    for (size_t at = 0; at < len; at += kPage) {
      auto it = m.ram.find(phys + at);
      if (it != m.ram.end()) std::memcpy(host + at, it->second.data(), kPage < len - at ? kPage : len - at);
    }
    m.windows.push_back(Window{host, len, phys});
    note("devmem: map %#llx +%#zx", static_cast<unsigned long long>(phys), len);
    return p;
  }

  int munmap(void* addr, size_t len) override {
    auto& w = mem().windows;
    for (auto it = w.begin(); it != w.end(); ++it) {
      if (it->host == addr) {
        note("devmem: unmap %#llx", static_cast<unsigned long long>(it->phys));
        w.erase(it);
        int rc = ::munmap(addr, len);
        if (mem().munmap_fails) {
          errno = EINVAL;
          return -1;
        }
        return rc;
      }
    }
    errno = EINVAL;
    return -1;
  }
};

// The window behind a pointer; the last one found is tried first, since the engine keeps one
// window for long runs of accesses.
const Window* window_of(Memory& m, const volatile void* p, uint64_t* phys) {
  auto* at = static_cast<const uint8_t*>(const_cast<const void*>(p));
  size_t& last = m.last;
  auto& w = m.windows;
  for (size_t k = 0; k < w.size(); ++k) {
    size_t i = (last + k) % w.size();
    if (at >= w[i].host && at < w[i].host + w[i].len) {
      last = i;
      *phys = w[i].phys + static_cast<uint64_t>(at - w[i].host);
      return &w[i];
    }
  }
  return nullptr;
}

hw::Registers* block_of(const Memory& m, uint64_t phys, uint32_t* offset) {
  for (const Block& b : m.blocks) {
    if (phys >= b.base && phys < b.end) {
      *offset = static_cast<uint32_t>(phys - b.base);
      return b.regs;
    }
  }
  return nullptr;
}

void charge(uint64_t ns) {
  Memory& m = mem();
  m.pending_ns += ns;
  if (m.pending_ns >= 1000) {
    uint64_t us = m.pending_ns / 1000;
    m.pending_ns %= 1000;
    advance_us(us);
  }
}

}  // namespace

namespace hw {

void add_registers(uint64_t base, uint32_t size, Registers* regs) {
  mem().blocks.push_back(Block{base, base + size, regs});
}

void put_memory(uint64_t phys, const void* bytes, size_t len) {
  const auto* src = static_cast<const uint8_t*>(bytes);
  for (size_t i = 0; i < len;) {
    uint64_t page = (phys + i) / kPage * kPage;
    size_t at = static_cast<size_t>(phys + i - page);
    size_t n = kPage - at < len - i ? kPage - at : len - i;
    std::memcpy(ram_page(page) + at, src + i, n);
    i += n;
  }
}

void spend_ns(uint64_t ns) { charge(ns); }

}  // namespace hw

uint32_t mmio_read(const volatile void* p, int width) {
  // Every register access comes here: the memory model is found once.
  Memory& m = mem();
  uint64_t phys = 0;
  uint32_t offset = 0;
  hw::Registers* regs = window_of(m, p, &phys) != nullptr ? block_of(m, phys, &offset) : nullptr;
  uint32_t value;
  if (regs != nullptr) {
    value = regs->read(offset, width);
  } else if (width == 8) {
    value = *static_cast<const volatile uint8_t*>(p);
  } else if (width == 16) {
    value = *static_cast<const volatile uint16_t*>(p);
  } else {
    value = *static_cast<const volatile uint32_t*>(p);
  }
  charge(m.read_ns);
  if (m.trace) note("mmio: r%d %08llx = %0*x", width, static_cast<unsigned long long>(phys), width / 4, value);
  return value;
}

void mmio_write(volatile void* p, int width, uint32_t value) {
  Memory& m = mem();
  uint64_t phys = 0;
  uint32_t offset = 0;
  const bool mapped = window_of(m, p, &phys) != nullptr;
  hw::Registers* regs = mapped ? block_of(m, phys, &offset) : nullptr;
  if (m.trace) note("mmio: w%d %08llx : %0*x", width, static_cast<unsigned long long>(phys), width / 4, value);
  if (regs != nullptr) {
    regs->write(offset, width, value);
  } else {
    if (width == 8) *static_cast<volatile uint8_t*>(p) = static_cast<uint8_t>(value);
    else if (width == 16) *static_cast<volatile uint16_t*>(p) = static_cast<uint16_t>(value);
    else *static_cast<volatile uint32_t*>(p) = value;
    if (mapped) {
      uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
      hw::put_memory(phys, bytes, static_cast<size_t>(width / 8));
    }
  }
  charge(m.write_ns);
}

void hw::install_devmem() {
  Memory& m = mem();
  m.trace = key_bool(kTranscriptMmio);
  m.munmap_fails = key_bool(kFaultsMunmap);
  m.read_ns = static_cast<uint64_t>(key_int(kCostsMmioReadNs));
  m.write_ns = static_cast<uint64_t>(key_int(kCostsMmioWriteNs));
  if (has_key(kFaultsUnmappable))
    m.unmappable = static_cast<uint64_t>(key_int(kFaultsUnmappable, 0)) / kPage * kPage;
  add_device("/dev/mem", [](const char* path, int flags, int* err) -> std::unique_ptr<Node> {
    (void)path;
    if (key_bool(kFaultsDevmemOpen)) {
      note("devmem: open refused");
      *err = EACCES;
      return nullptr;
    }
    note("devmem: open flags %#x", static_cast<unsigned>(flags));
    return std::make_unique<DevMem>();
  });
}

}  // namespace sim
