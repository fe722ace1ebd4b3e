// The SMBIOS reader against tables laid out in simulated physical memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/smbios.h"
#include "report/console.h"
#include "sim/models/hardware.h"
#include "harness.h"
#include "on_machine.h"

namespace {

// A copy read through the case's console, kept for the case as a run keeps its own.
struct Reader {
  explicit Reader(Console& shown_on) : console(shown_on) {}
  Console& console;
  SmbiosTable table;
  int load() { return smbios_load(table, console); }
  const uint8_t* find(int type) { return smbios_find_structure(table, console, type); }
};

nlohmann::json no_tables() {
  nlohmann::json m = harness::default_machine();
  harness::set_key(m, "smbios", "absent");
  return m;
}

// A 32-bit entry point at `anchor` for a table of `length` bytes at `table`.
void put_entry_point(uint64_t anchor, uint32_t table, uint16_t length, uint16_t count) {
  uint8_t ep[0x1F] = {'_', 'S', 'M', '_'};
  ep[0x16] = static_cast<uint8_t>(length);
  ep[0x17] = static_cast<uint8_t>(length >> 8);
  for (int i = 0; i < 4; ++i) ep[0x18 + i] = static_cast<uint8_t>(table >> (8 * i));
  ep[0x1C] = static_cast<uint8_t>(count);
  ep[0x1D] = static_cast<uint8_t>(count >> 8);
  sim::hw::put_memory(anchor, ep, sizeof ep);
}

// Where the structure of `type` lies in the table, or "null".
std::string find(Reader& smbios, int type, const std::vector<uint8_t>& table) {
  const uint8_t* s = smbios.find(type);
  if (s == nullptr) return "null";
  const uint8_t* base = smbios.find(table.empty() ? 0 : table[0]);
  return "at " + std::to_string(s - base) + " byte4 " + std::to_string(s[4]);
}

// A table of: type 1 with two strings, type 2 without strings, type 224 (byte 4 = 5), another
// type 224 (byte 4 = 9), type 127.
std::vector<uint8_t> sample_table() {
  std::vector<uint8_t> t = {1, 6, 0, 0, 1, 2};
  for (const char* s : {"one", "two"}) t.insert(t.end(), s, s + std::strlen(s) + 1);
  t.push_back(0);
  std::vector<uint8_t> rest = {2, 5, 1, 0, 7, 0, 0, 0xE0, 5, 2, 0, 5, 0, 0, 0xE0, 5, 3, 0, 9, 0, 0, 127, 4, 4, 0, 0, 0};
  t.insert(t.end(), rest.begin(), rest.end());
  return t;
}

TEST(Smbios, WalksStringsAndFindsTheFirstOfItsType) {
  OnMachine m(no_tables());
  std::vector<uint8_t> t = sample_table();
  sim::hw::put_memory(0x7000010, t.data(), t.size());
  put_entry_point(0xF0104, 0x7000010, static_cast<uint16_t>(t.size()), 5);  // 4 past a paragraph
  Reader smbios(m.parts.console);
  EXPECT_EQ(find(smbios, 0xE0, t) + "; " + find(smbios, 2, t) + "; " + find(smbios, 3, t),
            "at 22 byte4 5; at 15 byte4 7; null");
  EXPECT_EQ(m.said(), "");
}

TEST(Smbios, FailuresSayWhyAndAreRetried) {
  {
    OnMachine m(no_tables());
    sim::hw::put_memory(0xFFFFC, "_SM_", 4);  // the last four bytes are not searched
    Reader smbios(m.parts.console);
    EXPECT_EQ(smbios.load(), 3);
    EXPECT_EQ(smbios.find(0xE0), nullptr);
    EXPECT_EQ(m.said(), "Can't find SMBIOS entry point!\nCan't find SMBIOS entry point!\n");
  }
  struct {
    const char* key;
    nlohmann::json value;
    int step;
    const char* said;
  } cases[] = {
      {"faults.devmem_open", true, 1, "Error opening /dev/mem... you're probably not root.\n"},
      {"faults.unmappable", 0xE8000, 5, "Unable to map memory for struture table!\n"},  // the table's page
  };
  for (const auto& k : cases) {
    nlohmann::json machine = harness::default_machine();
    harness::set_key(machine, k.key, k.value);
    OnMachine m(machine);
    Reader smbios(m.parts.console);
    EXPECT_EQ(smbios.load(), k.step) << k.key;
    EXPECT_EQ(m.said(), k.said) << k.key;
  }
}

// The mapping covers the table's pages: one page more only when the rounded length falls short.
TEST(Smbios, MapsThePagesOfTheTable) {
  struct {
    uint32_t offset;
    uint16_t length;
    const char* map;
  } cases[] = {{16, 4080, "devmem: map 0x7000000 +0x1000\n"}, {3840, 512, "devmem: map 0x7000000 +0x2000\n"}};
  for (const auto& k : cases) {
    OnMachine m(no_tables());
    std::vector<uint8_t> t(k.length, 0);
    t[0] = 0xE0;
    t[1] = 5;
    t[4] = 0x05;
    sim::hw::put_memory(0x7000000 + k.offset, t.data(), t.size());
    put_entry_point(0xF0000, 0x7000000 + k.offset, k.length, 1);
    Reader smbios(m.parts.console);
    const uint8_t* s = smbios.find(0xE0);
    ASSERT_NE(s, nullptr) << k.offset;
    EXPECT_EQ(s[4], 5) << k.offset;
    EXPECT_EQ(m.transcript("devmem: map 0x7"), k.map) << k.offset;
  }
}

TEST(Smbios, EmptyOrZeroLengthStructuresGiveNothing) {
  {
    OnMachine m(no_tables());
    std::vector<uint8_t> t = {0xE0, 0, 0, 0, 5, 0, 0};
    sim::hw::put_memory(0x7000000, t.data(), t.size());
    put_entry_point(0xF0000, 0x7000000, static_cast<uint16_t>(t.size()), 1);
    Reader smbios(m.parts.console);
    EXPECT_EQ(smbios.find(0xE0), nullptr);
  }
  OnMachine m(no_tables());
  std::vector<uint8_t> t = sample_table();
  sim::hw::put_memory(0x7000000, t.data(), t.size());
  put_entry_point(0xF0000, 0x7000000, static_cast<uint16_t>(t.size()), 0);
  Reader smbios(m.parts.console);
  EXPECT_EQ(smbios.find(1), nullptr);
}

// Whatever the table says, nothing is read outside the copy: a table of almost 64 KiB starting
// late in its page, whose last structures run past its end (the sanitizer build would catch a
// stray read).
TEST(Smbios, StructuresRunningPastTheTableAreNotHandedOut) {
  OnMachine m(no_tables());
  const uint16_t length = 0xFFFF;
  std::vector<uint8_t> t(length, 'x');  // one huge string set after the first structure
  t[0] = 1;
  t[1] = 4;
  // The type 224 structure's formatted area would end 16 bytes past the table.
  t[length - 8] = 0;
  t[length - 7] = 0;
  t[length - 6] = 0xE0;
  t[length - 5] = 20;
  sim::hw::put_memory(0x7000F00, t.data(), t.size());
  put_entry_point(0xF0000, 0x7000F00, length, 50);
  Reader smbios(m.parts.console);
  EXPECT_EQ(smbios.find(0xE0), nullptr);
  EXPECT_EQ(smbios.find(0x7F), nullptr);  // the walk stops at the table end
  EXPECT_EQ(m.transcript("devmem: map 0x7"), "devmem: map 0x7000000 +0x11000\n");
}

// A copy is read once and kept by its owner; a new owner reads the table again.
TEST(Smbios, EachCopyReadsTheTableOnce) {
  OnMachine m(harness::default_machine());
  Reader first(m.parts.console);
  EXPECT_NE(first.find(1), nullptr);
  EXPECT_NE(first.find(1), nullptr);
  Reader second(m.parts.console);
  EXPECT_NE(second.find(1), nullptr);
  // The search area and the table's page, once for each copy.
  EXPECT_EQ(m.transcript("devmem: map"),
            "devmem: map 0xf0000 +0x10000\ndevmem: map 0xe8000 +0x1000\n"
            "devmem: map 0xf0000 +0x10000\ndevmem: map 0xe8000 +0x1000\n");
}

// The default machine's tables and the TPM byte as the machine key sets it.
TEST(Smbios, MachineKeyGivesTheTpmByte) {
  {
    nlohmann::json machine = harness::default_machine();
    harness::set_key(machine, "smbios", 0x05);
    OnMachine m(machine);
    Reader smbios(m.parts.console);
    const uint8_t* s = smbios.find(0xE0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s[4], 5);
  }
  OnMachine m(harness::default_machine());
  Reader smbios(m.parts.console);
  EXPECT_EQ(smbios.find(0xE0), nullptr);
  EXPECT_NE(smbios.find(1), nullptr);
}

}  // namespace
