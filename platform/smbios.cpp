// The system firmware's SMBIOS structure table, copied once out of physical memory, and the
// lookup of a structure by type in that copy.
#include "platform/smbios.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

#include "os/os.h"
#include "report/console.h"

namespace {

constexpr off_t kSearchBase = 0xF0000;
constexpr size_t kSearchSize = 0x10000;
constexpr size_t kAnchorLimit = 0xFFFC;  // the anchor is looked for at offsets 0 to 0xFFFB

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int smbios_load(SmbiosTable& smbios, Console& console) {
  if (smbios.loaded) return 0;
  int fd = os::open_physical_memory(O_RDONLY);
  if (fd < 0) {
    console.print("Error opening /dev/mem... you're probably not root.\n");
    return 1;
  }
  size_t page = static_cast<size_t>(os::getpagesize());
  void* window = os::mmap(nullptr, kSearchSize, PROT_READ, MAP_SHARED, fd, kSearchBase);
  if (window == MAP_FAILED) {
    console.print("Unable to map memory!\n");
    os::close(fd);
    return 2;
  }
  const uint8_t* bytes = static_cast<const uint8_t*>(window);
  const uint8_t* entry = nullptr;
  for (size_t i = 0; i < kAnchorLimit; ++i) {
    if (std::memcmp(bytes + i, "_SM_", 4) == 0) {
      entry = bytes + i;
      break;
    }
  }
  if (entry == nullptr) {
    console.print("Can't find SMBIOS entry point!\n");
    os::munmap(window, kSearchSize);
    os::close(fd);
    return 3;
  }
  // The fields lie at most 0x1E bytes past the anchor; past the end of the window they read
  // as absent rather than from beyond the mapping.
  uint8_t fields[0x1E] = {};
  size_t at = static_cast<size_t>(entry - bytes);
  std::memcpy(fields, entry, kSearchSize - at < sizeof fields ? kSearchSize - at : sizeof fields);
  uint16_t count = get16(fields + 0x1C);
  size_t length = get16(fields + 0x16);
  uint32_t address = get32(fields + 0x18);
  os::munmap(window, kSearchSize);

  uint64_t start = address / page * page;
  size_t size = (length + page - 1) / page * page;
  if (start + size < static_cast<uint64_t>(address) + length) size += page;
  void* table = size == 0 ? MAP_FAILED
                          : os::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (table == MAP_FAILED) {
    console.print("Unable to map memory for struture table!\n");
    os::close(fd);
    return 5;
  }
  std::memset(smbios.copy, 0, sizeof smbios.copy);
  std::memcpy(smbios.copy, static_cast<const uint8_t*>(table) + (address - start), length);
  smbios.length = length;
  smbios.structure_count = count;
  smbios.loaded = true;
  os::munmap(table, size);
  os::close(fd);
  return 0;
}

const uint8_t* smbios_find_structure(SmbiosTable& smbios, Console& console, int type) {
  if (!smbios.loaded && smbios_load(smbios, console) != 0) return nullptr;
  const uint8_t* table_copy = smbios.copy;
  const size_t table_length = smbios.length;
  const unsigned structure_count = smbios.structure_count;
  size_t pos = 0;
  for (unsigned n = 0; n < structure_count && pos + 4 <= table_length; ++n) {
    const uint8_t* s = table_copy + pos;
    size_t len = s[1];
    if (s[0] == type) {
      // A structure whose formatted area runs past the table is not handed out.
      if (len == 0 || pos + len > table_length) return nullptr;
      return s;
    }
    pos += len;
    int strings = 0;
    while (pos < table_length && table_copy[pos] != 0) {
      while (pos < table_length && table_copy[pos] != 0) ++pos;
      ++pos;
      ++strings;
    }
    pos += strings == 0 ? 2 : 1;
  }
  return nullptr;
}
