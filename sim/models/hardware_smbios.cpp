// The system firmware's SMBIOS tables in simulated physical memory: a 32-bit entry point in the
// BIOS area and a small structure table, with the OEM structure of type 224 whose byte at
// offset 4 tells whether a Trusted Platform Module is fitted (key "smbios").
//
// "smbios" is a number (that byte), "none" (no type 224 structure), "absent" (no tables), or an
// object whose "layout" places and shapes the tables: where the anchor and the table lie, the
// count the entry point states, the structures before type 224 and the type 224 structures.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/models/hardware.h"
#include "sim/world/keys.h"
#include "sim/world/sim.h"

namespace sim::hw {
namespace {

constexpr uint64_t kSearchBase = 0xF0000;
constexpr size_t kEntryLength = 0x1F;
constexpr size_t kMaxBefore = 32;
constexpr size_t kMaxStrings = 16;
constexpr size_t kMaxStringLength = 64;
constexpr const char* kZeroLength = "zero-length";

constexpr const char* kExpected =
    "an object {\"layout\": {\"anchor\": 0 to 0xFFFC, \"table\": address, \"count\": 0 to 65535, "
    "\"before\": [[strings], ...], \"type224\": [byte or \"zero-length\", ...]}} whose table does not "
    "overlap the entry point";

[[noreturn]] void refuse(std::string_view key = "smbios") { refuse_key(key, kExpected); }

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

// A structure of `type` whose formatted area holds one string number per string.
void add_with_strings(std::vector<uint8_t>* t, uint8_t type, uint16_t handle,
                      const std::vector<std::string>& strings) {
  t->push_back(type);
  t->push_back(static_cast<uint8_t>(4 + strings.size()));
  t->push_back(static_cast<uint8_t>(handle));
  t->push_back(static_cast<uint8_t>(handle >> 8));
  for (size_t i = 0; i < strings.size(); ++i) t->push_back(static_cast<uint8_t>(i + 1));
  for (const std::string& s : strings) t->insert(t->end(), s.c_str(), s.c_str() + s.size() + 1);
  t->push_back(0);
  if (strings.empty()) t->push_back(0);
}

struct Layout {
  uint64_t entry = kSearchBase + static_cast<uint64_t>(IntKey(kSmbiosLayoutAnchor).fallback());
  uint64_t table = static_cast<uint64_t>(IntKey(kSmbiosLayoutTable).fallback());
  long long count = -1;  // -1: the number of structures in the table
  bool default_before = true;
  std::vector<std::vector<std::string>> before;
  std::vector<int> type224;  // byte at offset 4; -1: a structure whose length byte is 0
};

long long integer(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(s.c_str(), &end, 0);
    if (errno == 0 && end != s.c_str() && *end == '\0') return n;
  }
  return -1;
}

Layout read_layout() {
  Layout l;
  nlohmann::json top = nlohmann::json::parse(key_json(kSmbios), nullptr, false);
  for (const auto& item : top.items())
    if (item.key() != "layout") refuse();
  if (!top.contains("layout")) return l;
  const nlohmann::json& layout = top["layout"];
  if (!layout.is_object()) refuse("smbios.layout");
  for (const auto& item : layout.items()) {
    const std::string& name = item.key();
    const nlohmann::json& v = item.value();
    if (name == "anchor") {
      // Its row keeps the anchor's four bytes inside the BIOS area.
      if (!key_fits(kSmbiosLayoutAnchor)) refuse(kSmbiosLayoutAnchor.name());
      l.entry = kSearchBase + static_cast<uint64_t>(key_int(kSmbiosLayoutAnchor));
    } else if (name == "table") {
      if (!key_fits(kSmbiosLayoutTable)) refuse(kSmbiosLayoutTable.name());
      l.table = static_cast<uint64_t>(key_int(kSmbiosLayoutTable));
    } else if (name == "count") {
      if (!key_fits(kSmbiosLayoutCount)) refuse(kSmbiosLayoutCount.name());
      l.count = key_int(kSmbiosLayoutCount, -1);
    } else if (name == "before") {
      if (!v.is_array() || v.size() > kMaxBefore) refuse("smbios.layout.before");
      l.default_before = false;
      for (const nlohmann::json& strings : v) {
        if (!strings.is_array() || strings.size() > kMaxStrings) refuse("smbios.layout.before");
        std::vector<std::string> texts;
        for (const nlohmann::json& s : strings) {
          if (!s.is_string()) refuse("smbios.layout.before");
          const std::string& text = s.get_ref<const std::string&>();
          if (text.empty() || text.size() > kMaxStringLength || text.find('\0') != std::string::npos)
            refuse("smbios.layout.before");
          texts.push_back(text);
        }
        l.before.push_back(texts);
      }
    } else if (name == "type224") {
      if (!v.is_array() || v.size() > kMaxBefore) refuse("smbios.layout.type224");
      for (const nlohmann::json& s : v) {
        if (s.is_string() && s.get_ref<const std::string&>() == kZeroLength) {
          l.type224.push_back(-1);
          continue;
        }
        long long byte = integer(s);
        if (byte < 0 || byte > 0xFF) refuse("smbios.layout.type224");
        l.type224.push_back(static_cast<int>(byte));
      }
    } else {
      refuse("smbios.layout");
    }
  }
  return l;
}

}  // namespace

void install_smbios() {
  Layout layout;
  if (key_is_object(kSmbios)) {
    layout = read_layout();
  } else {
    // A number (or one written as a text) reads as no text at all.
    std::string mode = key_str(kSmbios);
    if (mode == "absent") return;
    if (mode != "none") layout.type224.push_back(static_cast<uint8_t>(key_int(kSmbios, 0)));
  }

  std::vector<uint8_t> table;
  uint16_t count = 0;
  if (layout.default_before) {
    add(&table, {0x00, 0x12, 0x00, 0x00, 0x01, 0x02, 0x00, 0xF0, 0x03, 0x7F, 0, 0, 0, 0, 0, 0, 0, 0},
        "Simulated BIOS\0P66\0");
    add(&table, {0x01, 0x08, 0x01, 0x00, 0x01, 0x02, 0x00, 0x00}, "Simulated Server\0MPX 3 test bed\0");
    count = 2;
  } else {
    for (const std::vector<std::string>& strings : layout.before) {
      add_with_strings(&table, static_cast<uint8_t>(count), count, strings);
      ++count;
    }
  }
  for (int byte : layout.type224) {
    uint8_t length = byte < 0 ? 0x00 : 0x0A;
    uint8_t value = byte < 0 ? 0 : static_cast<uint8_t>(byte);
    add(&table, {0xE0, length, static_cast<uint8_t>(count), 0x00, value, 0x00, 0x00, 0x00, 0x00, 0x00}, nullptr);
    ++count;
  }
  add(&table, {0x7F, 0x04, static_cast<uint8_t>(count), 0x00}, nullptr);
  ++count;
  if (layout.count >= 0) count = static_cast<uint16_t>(layout.count);
  if (layout.table < layout.entry + kEntryLength && layout.entry < layout.table + table.size())
    refuse("smbios.layout.table");
  put_memory(layout.table, table.data(), table.size());

  uint8_t ep[kEntryLength] = {'_', 'S', 'M', '_', 0, 0x1F, 2, 7, 0x40, 0};
  std::memcpy(ep + 0x10, "_DMI_", 5);
  ep[0x16] = static_cast<uint8_t>(table.size());
  ep[0x17] = static_cast<uint8_t>(table.size() >> 8);
  for (int i = 0; i < 4; ++i) ep[0x18 + i] = static_cast<uint8_t>(layout.table >> (8 * i));
  ep[0x1C] = static_cast<uint8_t>(count);
  ep[0x1D] = static_cast<uint8_t>(count >> 8);
  ep[0x1E] = 0x27;
  uint8_t sum = 0;
  for (int i = 0x10; i < 0x1F; ++i) sum = static_cast<uint8_t>(sum + ep[i]);
  ep[0x15] = static_cast<uint8_t>(-sum);
  sum = 0;
  for (int i = 0; i < 0x1F; ++i) sum = static_cast<uint8_t>(sum + ep[i]);
  ep[0x04] = static_cast<uint8_t>(-sum);
  put_memory(layout.entry, ep, sizeof ep);
}

}  // namespace sim::hw
