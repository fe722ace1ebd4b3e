// The system firmware's SMBIOS tables in simulated physical memory: a 32-bit entry point in the
// BIOS area and a small structure table, with the OEM structure of type 224 whose byte at
// offset 4 tells whether a Trusted Platform Module is fitted (key "smbios").
#include <cstring>
#include <string>
#include <vector>

#include "sim/hardware.h"
#include "sim/sim.h"

namespace sim::hw {
namespace {

constexpr uint64_t kEntryPoint = 0xF9C60;
constexpr uint32_t kTable = 0xE8010;

void add(std::vector<uint8_t>* t, std::initializer_list<uint8_t> formatted, const char* strings) {
  t->insert(t->end(), formatted);
  if (strings == nullptr) {
    t->push_back(0);
    t->push_back(0);
    return;
  }
  // Each string with its NUL, then the closing NUL.
  for (const char* s = strings; *s != '\0'; s += std::strlen(s) + 1) t->insert(t->end(), s, s + std::strlen(s) + 1);
  t->push_back(0);
}

}  // namespace

void install_smbios() {
  std::string mode = key_str("smbios", has_key("smbios") ? "" : "none");
  if (mode == "absent") return;
  std::vector<uint8_t> table;
  uint16_t count = 0;
  add(&table, {0x00, 0x12, 0x00, 0x00, 0x01, 0x02, 0x00, 0xF0, 0x03, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0},
      "Simulated BIOS\0P66\0");
  ++count;
  add(&table, {0x01, 0x08, 0x01, 0x00, 0x01, 0x02, 0x00, 0x00}, "Simulated Server\0MPX 3 test bed\0");
  ++count;
  if (mode != "none") {
    uint8_t tpm = static_cast<uint8_t>(key_int("smbios", 0));
    add(&table, {0xE0, 0x0A, 0x02, 0x00, tpm, 0x00, 0x00, 0x00, 0x00, 0x00}, nullptr);
    ++count;
  }
  add(&table, {0x7F, 0x04, 0x03, 0x00}, nullptr);
  ++count;
  put_memory(kTable, table.data(), table.size());

  uint8_t ep[0x1F] = {'_', 'S', 'M', '_', 0, 0x1F, 2, 7, 0x40, 0};
  std::memcpy(ep + 0x10, "_DMI_", 5);
  ep[0x16] = static_cast<uint8_t>(table.size());
  ep[0x17] = static_cast<uint8_t>(table.size() >> 8);
  for (int i = 0; i < 4; ++i) ep[0x18 + i] = static_cast<uint8_t>(kTable >> (8 * i));
  ep[0x1C] = static_cast<uint8_t>(count);
  ep[0x1D] = static_cast<uint8_t>(count >> 8);
  ep[0x1E] = 0x27;
  uint8_t sum = 0;
  for (int i = 0x10; i < 0x1F; ++i) sum = static_cast<uint8_t>(sum + ep[i]);
  ep[0x15] = static_cast<uint8_t>(-sum);
  sum = 0;
  for (int i = 0; i < 0x1F; ++i) sum = static_cast<uint8_t>(sum + ep[i]);
  ep[0x04] = static_cast<uint8_t>(-sum);
  put_memory(kEntryPoint, ep, sizeof ep);
}

}  // namespace sim::hw
