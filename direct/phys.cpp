// Physical register access: one 4 KiB window of "/dev/mem", kept mapped until an access to
// another page needs it, and the six accessors every register access of the engine goes through.
#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>

#include "direct/engine.h"
#include "os/os.h"
#include "report/console.h"

namespace {

// The engine's reports go wherever its last user attached; one engine runs per process, like the
// window below.
Console own_console;
Console* attached_console = &own_console;

phys_stats_t phys_stats;

// -99 until the first access opens the device; -1 after a failed open, which is never retried.
int mem_fd = -99;

struct {
  int mapped;
  uint32_t base;
  volatile uint8_t* pointer;
} phys_window;

void forget_window() {
  phys_window.mapped = 0;
  phys_window.base = 0;
  phys_window.pointer = nullptr;
}

// munmap takes a plain pointer; the window is only ever touched through the volatile one.
void* plain(volatile uint8_t* p) { return const_cast<uint8_t*>(p); }

volatile uint8_t* map_for(uint32_t addr) {
  if (mem_fd == -99) {
    direct_console().debug("get_virtual_addr: opening \"/dev/mem\".\n");
    mem_fd = os::open_physical_memory(O_RDWR);
  }
  if (mem_fd == -1) {
    direct_console().debug("Can't open \"/dev/mem\".\n");
    return nullptr;
  }
  uint32_t page = addr & kWindowMask;
  if (phys_window.mapped != 0 && phys_window.base != page) {
    direct_console().debug("get_virtual_addr: unmapping...\n");
    os::munmap(plain(phys_window.pointer), kWindowSize);
    ++phys_stats.unmaps;
    forget_window();
  }
  if (phys_window.mapped == 0) {
    direct_console().debug("get_virtual_addr: mapping physical addr %08lx.\n", static_cast<unsigned long>(page));
    void* p = os::mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd,
                       static_cast<off_t>(page));
    ++phys_stats.maps;
    if (p == MAP_FAILED) {
      direct_console().debug("Can't mmap physical address %08lx.\n", static_cast<unsigned long>(addr));
      return nullptr;
    }
    phys_window.mapped = 1;
    phys_window.base = page;
    phys_window.pointer = static_cast<volatile uint8_t*>(p);
  }
  return phys_window.pointer + (addr & ~kWindowMask);
}

void release_window() {
  if (phys_window.pointer != nullptr) {
    ++phys_stats.unmaps;
    if (os::munmap(plain(phys_window.pointer), kWindowSize) != 0)
      direct_console().note("Warning: munmap failed\n");
  }
  forget_window();
}

}  // namespace

void direct_attach_console(Console& console) { attached_console = &console; }

Console& direct_console() { return *attached_console; }

const phys_stats_t& phys_counts() { return phys_stats; }

volatile uint8_t* get_virtual_addr(uint32_t addr, int op) {
  if (op == 1) return map_for(addr);
  release_window();
  return nullptr;
}

int write8(uint32_t addr, uint8_t value) {
  volatile uint8_t* p = get_virtual_addr(addr, 1);
  if (p == nullptr) {
    direct_console().print("write8: failed to map physical address %08lx to virtual address.\n",
                           static_cast<unsigned long>(addr));
    return -1;
  }
  ++phys_stats.accesses;
  os::mmio_write8(p, value);
  return 0;
}

int write16(uint32_t addr, uint16_t value) {
  volatile uint8_t* p = get_virtual_addr(addr, 1);
  if (p == nullptr) {
    direct_console().print("write16: failed to map physical address %08lx to virtual address.\n",
                           static_cast<unsigned long>(addr));
    return -1;
  }
  ++phys_stats.accesses;
  os::mmio_write16(p, value);
  return 0;
}

int write32(uint32_t addr, uint32_t value) {
  volatile uint8_t* p = get_virtual_addr(addr, 1);
  if (p == nullptr) {
    direct_console().print("write32: failed to map physical address %08lx to virtual address.\n",
                           static_cast<unsigned long>(addr));
    return -1;
  }
  ++phys_stats.accesses;
  os::mmio_write32(p, value);
  return 0;
}

uint8_t read8(uint32_t addr) {
  volatile uint8_t* p = get_virtual_addr(addr, 1);
  if (p == nullptr) {
    direct_console().debug("read8: failed to map physical address %08lx to virtual address.\n",
                           static_cast<unsigned long>(addr));
    return 0xFF;
  }
  ++phys_stats.accesses;
  return os::mmio_read8(p);
}

uint16_t read16(uint32_t addr) {
  volatile uint8_t* p = get_virtual_addr(addr, 1);
  if (p == nullptr) {
    direct_console().debug("read16: failed to map physical address %08lx to virtual address.\n",
                           static_cast<unsigned long>(addr));
    return 0xFFFF;
  }
  ++phys_stats.accesses;
  return os::mmio_read16(p);
}

uint32_t read32(uint32_t addr) {
  volatile uint8_t* p = get_virtual_addr(addr, 1);
  if (p == nullptr) {
    direct_console().debug("read32: failed to map physical address %08lx to virtual address.\n",
                           static_cast<unsigned long>(addr));
    return 0xFFFFFFFFu;
  }
  ++phys_stats.accesses;
  return os::mmio_read32(p);
}
