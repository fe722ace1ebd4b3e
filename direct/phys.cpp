// Physical register access: one 4 KiB window of "/dev/mem", kept mapped until an access to
// another page needs it, and the six accessors every register access of the engine goes through.
#include <fcntl.h>
#include <sys/mman.h>

#include "direct/engine.h"
#include "os/os.h"
#include "report/console.h"

namespace {

// munmap takes a plain pointer; the window is only ever touched through the volatile one.
void* plain(volatile uint8_t* p) { return const_cast<uint8_t*>(p); }

}  // namespace

volatile uint8_t* DirectEngine::map(uint32_t addr) {
  if (mem_fd_ == kUnopened) {
    console.debug("get_virtual_addr: opening \"/dev/mem\".\n");
    mem_fd_ = os::open_physical_memory(O_RDWR);
  }
  if (mem_fd_ == -1) {
    console.debug("Can't open \"/dev/mem\".\n");
    return nullptr;
  }
  uint32_t page = addr & kWindowMask;
  if (window_.mapped && window_.base != page) {
    console.debug("get_virtual_addr: unmapping...\n");
    os::munmap(plain(window_.pointer), kWindowSize);
    ++stats_.unmaps;
    window_ = {};
  }
  if (!window_.mapped) {
    console.debug("get_virtual_addr: mapping physical addr %08lx.\n", static_cast<unsigned long>(page));
    void* p = os::mmap(nullptr, kWindowSize, PROT_READ | PROT_WRITE, MAP_SHARED, mem_fd_,
                       static_cast<off_t>(page));
    ++stats_.maps;
    if (p == MAP_FAILED) {
      console.debug("Can't mmap physical address %08lx.\n", static_cast<unsigned long>(addr));
      return nullptr;
    }
    window_.mapped = true;
    window_.base = page;
    window_.pointer = static_cast<volatile uint8_t*>(p);
  }
  return window_.pointer + (addr & ~kWindowMask);
}

void DirectEngine::release() {
  if (window_.pointer != nullptr) {
    ++stats_.unmaps;
    if (os::munmap(plain(window_.pointer), kWindowSize) != 0) console.note("Warning: munmap failed\n");
  }
  window_ = {};
}

// The address of one access, counted; nullptr when it cannot be mapped.
volatile uint8_t* DirectEngine::accessible(uint32_t addr) {
  volatile uint8_t* p = map(addr);
  if (p != nullptr) ++stats_.accesses;
  return p;
}

// A write that cannot reach its register is a fault of the machine, shown whatever --silent says;
// a read's all-ones answer speaks for itself, so its line is a debug line.
int DirectEngine::write8(uint32_t addr, uint8_t value) {
  volatile uint8_t* p = accessible(addr);
  if (p == nullptr) {
    console.print("write8: failed to map physical address %08lx to virtual address.\n",
                  static_cast<unsigned long>(addr));
    return -1;
  }
  os::mmio_write8(p, value);
  return 0;
}

int DirectEngine::write16(uint32_t addr, uint16_t value) {
  volatile uint8_t* p = accessible(addr);
  if (p == nullptr) {
    console.print("write16: failed to map physical address %08lx to virtual address.\n",
                  static_cast<unsigned long>(addr));
    return -1;
  }
  os::mmio_write16(p, value);
  return 0;
}

int DirectEngine::write32(uint32_t addr, uint32_t value) {
  volatile uint8_t* p = accessible(addr);
  if (p == nullptr) {
    console.print("write32: failed to map physical address %08lx to virtual address.\n",
                  static_cast<unsigned long>(addr));
    return -1;
  }
  os::mmio_write32(p, value);
  return 0;
}

uint8_t DirectEngine::read8(uint32_t addr) {
  volatile uint8_t* p = accessible(addr);
  if (p == nullptr) {
    console.debug("read8: failed to map physical address %08lx to virtual address.\n",
                  static_cast<unsigned long>(addr));
    return 0xFF;
  }
  return os::mmio_read8(p);
}

uint16_t DirectEngine::read16(uint32_t addr) {
  volatile uint8_t* p = accessible(addr);
  if (p == nullptr) {
    console.debug("read16: failed to map physical address %08lx to virtual address.\n",
                  static_cast<unsigned long>(addr));
    return 0xFFFF;
  }
  return os::mmio_read16(p);
}

uint32_t DirectEngine::read32(uint32_t addr) {
  volatile uint8_t* p = accessible(addr);
  if (p == nullptr) {
    console.debug("read32: failed to map physical address %08lx to virtual address.\n",
                  static_cast<unsigned long>(addr));
    return 0xFFFFFFFFu;
  }
  return os::mmio_read32(p);
}
