// The table of machine keys, and the check every machine file passes before a model reads it.
#include "sim/world/keys.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "sim/world/sim.h"

namespace sim {
namespace {

constexpr long long kU32 = 0xFFFFFFFFll;
constexpr long long kMany = 1000000000000ll;     // counts and times nobody reaches
constexpr long long kErrcodeMin = -2147483648ll;  // errcodes may be written as signed 32 bits

constexpr const char* kSim = "simulator.md";
constexpr const char* kChannel = "sim-channel.md";
constexpr const char* kFirmware = "sim-firmware.md";
constexpr const char* kHardware = "sim-hardware.md";

// One row per key. Ranges keep out what no model can run with (a page or a clock of zero).
constexpr KeyRow kKeys[] = {
    // name, kinds, default, min, max, choices, documented in[, what a refusal says]
    {"clock.start", kInt, "real time", 0, 32503680000ll, "", kSim},
    {"clock.ticks", kInt, "100", 0, 1000000, "", kSim},
    {"clock.times_call_us", kInt, "50", 1, 60000000, "", kSim},
    {"uid", kInt, "0", 0, kU32, "", kSim},
    {"page_size", kInt, "4096", 1, 1ll << 30, "", kSim},
    {"locks.wait_s", kInt, "the flasher's own (900)", 0, 86400, "", kSim},
    {"transcript.max_bytes", kInt, "8388608", 256, 8388608, "", kSim},
    {"pci.present", kBool, "true", 0, 0, "", kSim},
    {"pci.subsystem", kText, "\"103c:3309\"", 0, 0, "", kSim},
    {"pci.functions", kInt | kList, "1", 0, 4, "", kSim},
    {"esx.modules_output", kText, "absent", 0, 0, "", kSim, "a text"},
    {"pci.command", kInt, "0", 0, 0xFFFF, "", kSim},
    {"pci.exrombar", kInt, "0", 0, kU32, "", kSim},
    {"regmbar", kInt, "0xF7EF0000", 0, kU32, "", kSim},
    {"pci.stray_entry", kInt, "0", 0, kMany, "", kSim},
    {"modules", kList, "[]", 0, 0, "", kSim},
    {"init_scripts", kList, "[]", 0, 0, "", kSim},
    {"vmkload_modules", kList, "absent", 0, 0, "", kSim},
    {"health_monitor", kBool, "false", 0, 0, "", kSim},
    {"faults.popen", kBool, "false", 0, 0, "", kSim},
    {"host_faults.lsmod_status", kInt, "0", 0, 255, "", kSim},
    {"host_faults.vmkload_mod_status", kInt, "0", 0, 255, "", kSim},
    {"channel", kText, "\"nodes\"", 0, 0, "nodes|esx|shared|none", kChannel},
    {"busy_nodes", kInt, "0", 0, 8, "", kChannel},
    {"channel_faults.open_errno", kInt, "0", 0, 4095, "", kChannel},
    {"channel_faults.open_node", kInt, "-1", -1, 7, "", kChannel},
    {"channel_faults.open_skip", kInt, "0", 0, kMany, "", kChannel},
    {"channel_faults.write_errno", kInt, "0", 0, 4095, "", kChannel},
    {"channel_faults.write_skip", kInt, "0", 0, kMany, "", kChannel},
    {"channel_faults.write_count", kInt, "-1", -1, kMany, "", kChannel},
    {"channel_faults.kvmpx_file", kBool, "false", 0, 0, "", kChannel},
    {"channel_faults.no_poll", kBool, "false", 0, 0, "", kChannel},
    {"channel_faults.empty_reads", kInt, "0", 0, kMany, "", kChannel},
    {"channel_faults.reply_pad", kInt, "0", 0, 65536, "", kChannel},
    {"channel_faults.map_high", kBool, "false", 0, 0, "", kChannel},
    {"channel_faults.wait_errno", kInt, "0", 0, 4095, "", kChannel},
    {"channel_faults.reset_after", kInt, "0", 0, kMany, "", kChannel},
    {"channel_faults.stall_after", kInt, "-1", -1, kMany, "", kChannel},
    {"shared.service_us", kInt, "250", 0, 60000000, "", kChannel},
    {"shared.channels", kInt, "8", 0, 4096, "", kChannel},
    {"shared.nodes", kBool, "false", 0, 0, "", kChannel},
    {"shared.faults.create_status", kInt, "absent", 1, kU32, "", kChannel,
     "a channel status from 1 to 4294967295"},
    {"shared.faults.create_skip", kInt, "0", 0, 1000000000, "", kChannel,
     "a count from 0 to 1000000000"},
    {"shared.faults.create_count", kInt, "-1", -1, 1000000000, "", kChannel,
     "-1 (every create from then on) or a count up to 1000000000"},
    {"shared.faults.wait_errno", kInt, "absent", 1, 4095, "", kChannel,
     "an errno value from 1 to 4095"},
    {"shared.faults.wait_after_ms", kInt, "0", 0, 3600000, "", kChannel,
     "a whole number of milliseconds from 0 to 3600000"},
    {"shared.faults.wait_skip", kInt, "0", 0, 1000000000, "", kChannel,
     "a count from 0 to 1000000000"},
    {"firmware.version", kText, "\"1.20\"", 0, 0, "", kFirmware},
    {"firmware.serial", kText, "\"SIM0000001\"", 0, 0, "", kFirmware},
    {"firmware.build_date", kText, "\"Oct 01 2015\"", 0, 0, "", kFirmware},
    {"firmware.build_time", kText, "\"12:00:00\"", 0, 0, "", kFirmware},
    {"firmware.reboot_seconds", kInt, "20", 0, 10000000, "", kFirmware},
    {"firmware.reboot_answers_after", kInt, "absent", 0, 3600, "", kFirmware,
     "a whole number of seconds from 0 to 3600"},
    {"firmware.reset_reply_ms", kInt, "100", 0, 3600000, "", kFirmware,
     "a whole number of milliseconds from 0 to 3600000"},
    {"firmware.progress", kList, "absent", 0, 0, "", kFirmware,
     "a non-empty list whose items are [stage, percent] (each 0 to 255) or \"bad\""},
    {"firmware.info_replies", kList, "absent", 0, 0, "", kFirmware,
     "a non-empty list of reply lengths, each 1 to 4096"},
    {"firmware.info_ms", kInt, "2", 0, 1000000000, "", kFirmware},
    {"firmware.commit_ms", kInt, "1500", 0, 1000000000, "", kFirmware},
    {"firmware.validate_seconds", kInt, "3", 0, 10000000, "", kFirmware},
    {"firmware.program_seconds", kInt, "12", 0, 10000000, "", kFirmware},
    {"firmware.stall_stage", kInt, "absent", 2, 3, "", kFirmware},
    {"firmware.stall_percent", kInt, "0", 0, 99, "", kFirmware},
    {"firmware.stall_seconds", kInt, "0", 0, 10000000, "", kFirmware},
    {"firmware.refuse_start", kInt, "0", kErrcodeMin, kU32, "", kFirmware},
    {"firmware.refuse_chunk", kInt, "0", 0, kMany, "", kFirmware},
    {"firmware.refuse_chunk_errcode", kInt, "7", kErrcodeMin, kU32, "", kFirmware},
    {"firmware.refuse_commit", kInt, "0", kErrcodeMin, kU32, "", kFirmware},
    {"firmware.flash_fails", kBool, "false", 0, 0, "", kFirmware},
    {"firmware.bad_status", kInt, "0", 0, kMany, "", kFirmware},
    {"firmware.bad_status_errcode", kInt, "0", kErrcodeMin, kU32, "", kFirmware},
    {"firmware.short_info", kInt, "0", 0, kMany, "", kFirmware},
    {"firmware.truncate_file", kText, "absent", 0, 0, "", kFirmware},
    {"firmware.truncate_after_chunk", kInt, "0", 0, kMany, "", kFirmware},
    {"firmware.refuse_reset", kInt, "0", kErrcodeMin, kU32, "", kFirmware},
    {"firmware.silent_command", kText, "absent", 0, 0, "get_info|start|data|commit|status|end|reset",
     kFirmware},
    {"firmware.drop_send", kInt, "0", 0, kMany, "", kFirmware},
    {"firmware.drop_send_count", kInt, "1", 0, kMany, "", kFirmware},
    {"firmware.drop_recv", kInt, "0", 0, kMany, "", kFirmware},
    {"firmware.fifo_full", kInt, "0", 0, kMany, "", kFirmware},
    {"firmware.no_reboot", kBool, "false", 0, 0, "", kFirmware},
    {"faults.devmem_open", kBool, "false", 0, 0, "", kHardware},
    {"faults.devmem_not_device", kBool, "false", 0, 0, "", kHardware},
    {"faults.unmappable", kInt, "absent", 0, 0xFFFFFFFFFFFFll, "", kHardware},
    {"faults.munmap", kBool, "false", 0, 0, "", kHardware},
    {"costs.mmio_read_ns", kInt, "1000", 0, 1000000000, "", kHardware},
    {"costs.mmio_write_ns", kInt, "250", 0, 1000000000, "", kHardware},
    {"transcript.mmio", kBool, "false", 0, 0, "", kHardware},
    {"iop_reset", kInt | kBool | kText, "1", 0, kMany, "never", kHardware},
    {"iopregs_en", kBool, "true", 0, 0, "", kHardware},
    {"iop_window", kInt, "0xF7F00000", 0, kU32, "", kHardware},
    {"testtri", kInt | kObject, "0x0040", 0, 0xFFFF, "", kHardware},
    {"testtri.initial", kInt, "0x0040", 0, 0xFFFF, "", kHardware},
    {"testtri.stuck", kInt, "0", 0, 0xFFFF, "", kHardware},
    {"spi.busy_at_start", kInt, "0", 0, 1000000, "", kHardware},
    {"flash.status_faults", kList, "[]", 0, 0, "", kHardware},
    {"spi.ctrl", kInt, "0x00000810", 0, kU32, "", kHardware},
    {"spi_testreg", kBool | kText, "true", 0, 0, "stuck0|stuck1", kHardware},
    {"spi.clock_mhz", kInt, "33", 1, 8000, "", kHardware},
    {"faults.controller_stuck", kInt, "absent", 0, 255, "", kHardware},
    {"transcript.spi", kBool, "false", 0, 0, "", kHardware},
    {"flash.part", kText, "\"c22017\"", 0, 0, "", kHardware},
    {"flash.initial", kInt | kText, "0x5A", 0, 255, "erased", kHardware},
    {"flash.erase_us", kInt, "per part", 0, 1000000000, "", kHardware},
    {"flash.program_us", kInt, "per part", 0, 1000000000, "", kHardware},
    {"faults.unprogrammable", kInt, "absent", 0, kU32, "", kHardware},
    {"faults.unerasable", kInt, "absent", 0, kU32, "", kHardware},
    {"faults.part_stuck_busy", kBool, "false", 0, 0, "", kHardware},
    {"transcript.flash", kBool, "false", 0, 0, "", kHardware},
    {"smbios", kInt | kText | kObject, "\"none\"", 0, 255, "none|absent", kHardware},
    {"smbios.layout.anchor", kInt, "0x9C60", 0, 0xFFFC, "", kHardware},
    {"smbios.layout.table", kInt, "0xE8010", 0, 0xFFFF0000ll, "", kHardware},
    {"smbios.layout.count", kInt, "the table's", 0, 0xFFFF, "", kHardware},
    {"smbios.layout.before", kList, "BIOS and system structures", 0, 0, "", kHardware},
    {"smbios.layout.type224", kList, "[]", 0, 0, "", kHardware},
};

// An integer as the machine may write it: a JSON integer, or a text in decimal or 0x form.
bool integer_value(const nlohmann::json& v, long long* out) {
  if (v.is_number_unsigned()) {
    if (v.get<unsigned long long>() > static_cast<unsigned long long>(INT64_MAX)) return false;
    *out = static_cast<long long>(v.get<unsigned long long>());
    return true;
  }
  if (v.is_number_integer()) {
    *out = v.get<long long>();
    return true;
  }
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  *out = n;
  return true;
}

bool is_choice(std::string_view choices, std::string_view text) {
  while (!choices.empty()) {
    size_t bar = choices.find('|');
    if (choices.substr(0, bar) == text) return true;
    if (bar == std::string_view::npos) break;
    choices.remove_prefix(bar + 1);
  }
  return false;
}

// Whether some key of the table lies under `prefix` ("firmware"): then the machine's value
// there is a group of keys.
bool is_group(std::string_view prefix) {
  for (const KeyRow& k : kKeys)
    if (k.name.size() > prefix.size() && k.name.substr(0, prefix.size()) == prefix &&
        k.name[prefix.size()] == '.')
      return true;
  return false;
}

void check_object(const nlohmann::json& object, const std::string& prefix) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    std::string name = prefix.empty() ? it.key() : prefix + "." + it.key();
    const KeyRow* row = find_key_row(name);
    if (row != nullptr && (!it.value().is_object() || (row->kinds & kObject) != 0)) {
      if (!key_value_fits(*row, it.value())) refuse_key(name, key_expectation(*row));
      continue;
    }
    if (!is_group(name)) refuse_key(name, "a key this simulator knows (see docs/simulator.md)");
    if (!it.value().is_object()) refuse_key(name, "an object of keys");
    check_object(it.value(), name);
  }
}

}  // namespace

std::span<const KeyRow> machine_keys() { return kKeys; }

const KeyRow* find_key_row(std::string_view name) {
  // Never destroyed: the world's teardown at exit may still look keys up.
  static const auto& index = *new std::unordered_map<std::string_view, const KeyRow*>([] {
    std::unordered_map<std::string_view, const KeyRow*> map;
    for (const KeyRow& k : kKeys) map.emplace(k.name, &k);
    return map;
  }());
  auto it = index.find(name);
  return it == index.end() ? nullptr : it->second;
}

std::string key_expectation(const KeyRow& row) {
  if (!row.expected.empty()) return std::string(row.expected);
  std::string out;
  auto add = [&out](const std::string& what) {
    if (!out.empty()) out += " or ";
    out += what;
  };
  if ((row.kinds & kBool) != 0) add("true or false");
  if ((row.kinds & kInt) != 0) {
    std::string range = "an integer from ";
    range += std::to_string(row.min);
    range += " to ";
    range += std::to_string(row.max);
    add(range);
  }
  if ((row.kinds & kText) != 0) {
    if (row.choices.empty()) {
      add("a text");
    } else {
      std::string_view rest = row.choices;
      while (!rest.empty()) {
        size_t bar = rest.find('|');
        std::string choice = "\"";
        choice += rest.substr(0, bar);
        choice += "\"";
        add(choice);
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
      }
    }
  }
  if ((row.kinds & kList) != 0) add("a list");
  if ((row.kinds & kObject) != 0) add("an object");
  return out;
}

bool key_value_fits(const KeyRow& row, const nlohmann::json& value) {
  if ((row.kinds & kBool) != 0 && value.is_boolean()) return true;
  if ((row.kinds & kList) != 0 && value.is_array()) return true;
  if ((row.kinds & kObject) != 0 && value.is_object()) return true;
  long long n = 0;
  if ((row.kinds & kInt) != 0 && integer_value(value, &n)) return n >= row.min && n <= row.max;
  if ((row.kinds & kText) != 0 && value.is_string())
    return row.choices.empty() || is_choice(row.choices, value.get_ref<const std::string&>());
  return false;
}

void check_machine(const nlohmann::json& machine) { check_object(machine, ""); }

}  // namespace sim
