// The SMBIOS entry point and structure walk over any memory content. /dev/mem is replaced by a
// device that serves the input: the search area holds 32 input bytes at an input-chosen offset
// (anywhere, the very end included), and any other mapping holds the rest of the input. Every
// mapping is a heap block of exactly the mapped length, so that a read past it is caught.
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "os/os.h"
#include "platform/smbios.h"
#include "report/console.h"
#include "sim/world/sim.h"

namespace {

constexpr off_t kSearchBase = 0xF0000;
constexpr size_t kSearchSize = 0x10000;

std::vector<uint8_t> area(kSearchSize);
std::vector<uint8_t> table_bytes;

class FuzzMem : public sim::Node {
 public:
  void* mmap(size_t len, int, int, off_t offset) override {
    if (len == 0) {
      errno = EINVAL;
      return MAP_FAILED;
    }
    uint8_t* p = static_cast<uint8_t*>(std::malloc(len));
    if (offset == kSearchBase && len == kSearchSize) {
      std::memcpy(p, area.data(), len);
    } else {
      std::memset(p, 0, len);
      // An input with no table bytes has no buffer to copy from.
      if (!table_bytes.empty())
        std::memcpy(p, table_bytes.data(), table_bytes.size() < len ? table_bytes.size() : len);
    }
    return p;
  }
  int munmap(void* addr, size_t) override {
    std::free(addr);
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  os::path_kind("/dev");  // builds the simulated world, whose own /dev/mem this replaces
  sim::add_device("/dev/mem", [](const char*, int, int*) -> std::unique_ptr<sim::Node> {
    return std::make_unique<FuzzMem>();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t at = static_cast<size_t>(data[0] | data[1] << 8);
  int type = data[2];
  data += 3;
  size -= 3;
  std::memset(area.data(), 0, area.size());
  size_t entry = size < 32 ? size : 32;
  std::memcpy(area.data() + at, data, entry < kSearchSize - at ? entry : kSearchSize - at);
  table_bytes.assign(data + entry, data + size);

  // A fresh copy for each input: the table is read again from this input's memory.
  auto table = std::make_unique<SmbiosTable>();
  Console console;
  for (int t : {type, 0, 224, 127}) {
    const uint8_t* s = smbios_find_structure(*table, console, t);
    // What a caller may read of a structure handed out: its formatted area.
    if (s != nullptr) {
      volatile uint8_t sum = 0;
      for (size_t i = 0; i < s[1]; ++i) sum = static_cast<uint8_t>(sum + s[i]);
      if (s[0] != t) std::abort();
    }
  }
  return 0;
}
