// The machine keys the simulator knows: one row per key, so that a machine file is checked
// against the same table the device models read and the documentation is written from.
//
// A model reads a key through its handle below (key_int(kFirmwareCommitMs)): the default, the
// range and what a refusal says are the row's, written once. A handle finds its row when the model
// is compiled, and so does each read: a key the table lacks, or read as a kind its row does not
// take, or with a default its row does not state, does not compile.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sim {

// Kinds of value a key takes; a key may take several (an integer or the text "never").
enum KeyKind : unsigned {
  kBool = 1,
  kInt = 2,
  kText = 4,
  kList = 8,
  kObject = 16,
};

struct KeyRow {
  std::string_view name;      // dotted: "pci.present"
  unsigned kinds;             // KeyKind bits
  std::string_view fallback;  // the default as the documentation states it
  long long min, max;         // integers: the range the models can run with
  std::string_view choices;   // texts: the values allowed, '|' between them; "" any text
  std::string_view doc;       // the documentation file (docs/) whose key table describes it
  std::string_view expected = {};  // what a refusal says, where kinds and range say too little
};

namespace key_table {

inline constexpr long long kU32 = 0xFFFFFFFFll;
inline constexpr long long kMany = 1000000000000ll;     // counts and times nobody reaches
inline constexpr long long kErrcodeMin = -2147483648ll;  // errcodes may be written as signed 32 bits

inline constexpr const char* kSim = "simulator.md";
inline constexpr const char* kChannel = "sim-channel.md";
inline constexpr const char* kFirmware = "sim-firmware.md";
inline constexpr const char* kHardware = "sim-hardware.md";

// One row per key. Ranges keep out what no model can run with (a page or a clock of zero).
inline constexpr KeyRow kRows[] = {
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
     "a non-empty list whose items are [stage, percent] (each 0 to 255), \"bad\" or \"silent\""},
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

// Not defined: reached only while a model is compiled, by a handle or a read its row does not
// allow, which then is no constant expression.
void handle_does_not_match_its_row();

consteval const KeyRow& row(std::string_view name) {
  for (const KeyRow& k : kRows)
    if (k.name == name) return k;
  handle_does_not_match_its_row();
  return kRows[0];
}

}  // namespace key_table

// The default a row states, as a value of one kind: "1500" and "0x0040" are integers, "true" and
// "false" flags, "\"nodes\"" a text. "absent", "per part", "real time" and the like are none: the
// model says what such a key's absence means.
constexpr std::optional<long long> int_default(const KeyRow& row) {
  std::string_view text = row.fallback;
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  long long base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    long long digit = c >= '0' && c <= '9' ? c - '0'
                      : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                            : -1;
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
  }
  return negative ? -value : value;
}

constexpr std::optional<bool> bool_default(const KeyRow& row) {
  if (row.fallback == "true") return true;
  if (row.fallback == "false") return false;
  return std::nullopt;
}

constexpr std::optional<std::string_view> text_default(const KeyRow& row) {
  std::string_view text = row.fallback;
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  return text.substr(1, text.size() - 2);
}

// A machine key as the models name it: its row of the table.
class Key {
 public:
  consteval explicit Key(std::string_view name) : row_(&key_table::row(name)) {}
  constexpr const KeyRow& row() const { return *row_; }
  constexpr std::string_view name() const { return row_->name; }

 private:
  const KeyRow* row_;
};

// A key read as one kind of value: with the default its row states (IntKey, BoolKey, TextKey), or
// where the row states none of that kind, with what the reading model makes of its absence
// (OptionalIntKey, OptionalTextKey). A handle becomes one of these where it is read.
template <class T, unsigned Kind, std::optional<T> (*Default)(const KeyRow&)>
class RowDefault {
 public:
  // NOLINTNEXTLINE: implicit, so that a handle converts where it is read
  consteval RowDefault(const Key& key) : key_(key), fallback_(required(key.row())) {}
  constexpr const Key& key() const { return key_; }
  constexpr T fallback() const { return fallback_; }

 private:
  static consteval T required(const KeyRow& row) {
    const std::optional<T> value = Default(row);
    if ((row.kinds & Kind) == 0 || !value) key_table::handle_does_not_match_its_row();
    return value ? *value : T{};
  }
  Key key_;
  T fallback_;
};

template <class T, unsigned Kind, std::optional<T> (*Default)(const KeyRow&)>
class NoRowDefault {
 public:
  // NOLINTNEXTLINE: implicit, so that a handle converts where it is read
  consteval NoRowDefault(const Key& key) : key_(key) {
    if ((key.row().kinds & Kind) == 0 || Default(key.row()))
      key_table::handle_does_not_match_its_row();
  }
  constexpr const Key& key() const { return key_; }

 private:
  Key key_;
};

using IntKey = RowDefault<long long, kInt, int_default>;
using BoolKey = RowDefault<bool, kBool, bool_default>;
using TextKey = RowDefault<std::string_view, kText, text_default>;
using OptionalIntKey = NoRowDefault<long long, kInt, int_default>;
using OptionalTextKey = NoRowDefault<std::string_view, kText, text_default>;

// ---- reading the machine (the models', once the world has checked it) ----
bool has_key(const Key& key);
// The value, or the row's default when the key is absent. Where the row lets the key take other
// kinds as well, a value of another kind reads as the row's default; but key_int reads true and
// false as 1 and 0, and key_str reads anything but a text as "".
long long key_int(IntKey key);
bool key_bool(BoolKey key);
std::string key_str(TextKey key);
// The value, or `otherwise` when the key is absent or holds another kind.
long long key_int(OptionalIntKey key, long long otherwise);
std::string key_str(OptionalTextKey key, const std::string& otherwise);
// The raw JSON text of the value ("" when absent), for lists and objects.
std::string key_json(const Key& key);
// True when the key holds a JSON object.
bool key_is_object(const Key& key);
// Whether the value (if any) is one the row takes: for the members of an object the machine
// check passes whole.
bool key_fits(const Key& key);
// Ends the run (status 125) naming the key and what its value should have been.
[[noreturn]] void refuse_key(const Key& key, std::string_view expected);
// Refuses `key` when `other` is given as well: the two describe the same thing differently.
void refuse_with(const Key& key, const Key& other);

// ---- the table and the machine's check ----
std::span<const KeyRow> machine_keys();
// The row of `name`, or null.
const KeyRow* find_key_row(std::string_view name);
// What a value of the key should be, in words ("true or false", "an integer from 0 to 8").
std::string key_expectation(const KeyRow& row);
// Whether `value` is one the key takes.
bool key_value_fits(const KeyRow& row, const nlohmann::json& value);
// Walks a machine description and refuses (status 125, naming the key) the first key the table
// does not know or whose value it cannot take.
void check_machine(const nlohmann::json& machine);

// ---- the handles, one for each key a model reads by name ----
// simulator.md: the clock, the process, the PCI bus, the host
inline constexpr Key kClockStart{"clock.start"};
inline constexpr Key kClockTicks{"clock.ticks"};
inline constexpr Key kClockTimesCallUs{"clock.times_call_us"};
inline constexpr Key kUid{"uid"};
inline constexpr Key kPageSize{"page_size"};
inline constexpr Key kLocksWaitS{"locks.wait_s"};
inline constexpr Key kTranscriptMaxBytes{"transcript.max_bytes"};
inline constexpr Key kPciPresent{"pci.present"};
inline constexpr Key kPciSubsystem{"pci.subsystem"};
inline constexpr Key kPciFunctions{"pci.functions"};
inline constexpr Key kEsxModulesOutput{"esx.modules_output"};
inline constexpr Key kPciCommand{"pci.command"};
inline constexpr Key kPciExrombar{"pci.exrombar"};
inline constexpr Key kRegmbar{"regmbar"};
inline constexpr Key kPciStrayEntry{"pci.stray_entry"};
inline constexpr Key kModules{"modules"};
inline constexpr Key kInitScripts{"init_scripts"};
inline constexpr Key kVmkloadModules{"vmkload_modules"};
inline constexpr Key kHealthMonitor{"health_monitor"};
inline constexpr Key kFaultsPopen{"faults.popen"};
inline constexpr Key kHostFaultsLsmodStatus{"host_faults.lsmod_status"};
inline constexpr Key kHostFaultsVmkloadModStatus{"host_faults.vmkload_mod_status"};

// sim-channel.md: the channel drivers
inline constexpr Key kChannel{"channel"};
inline constexpr Key kBusyNodes{"busy_nodes"};
inline constexpr Key kChannelFaultsOpenErrno{"channel_faults.open_errno"};
inline constexpr Key kChannelFaultsOpenNode{"channel_faults.open_node"};
inline constexpr Key kChannelFaultsOpenSkip{"channel_faults.open_skip"};
inline constexpr Key kChannelFaultsWriteErrno{"channel_faults.write_errno"};
inline constexpr Key kChannelFaultsWriteSkip{"channel_faults.write_skip"};
inline constexpr Key kChannelFaultsWriteCount{"channel_faults.write_count"};
inline constexpr Key kChannelFaultsKvmpxFile{"channel_faults.kvmpx_file"};
inline constexpr Key kChannelFaultsNoPoll{"channel_faults.no_poll"};
inline constexpr Key kChannelFaultsEmptyReads{"channel_faults.empty_reads"};
inline constexpr Key kChannelFaultsReplyPad{"channel_faults.reply_pad"};
inline constexpr Key kChannelFaultsMapHigh{"channel_faults.map_high"};
inline constexpr Key kChannelFaultsWaitErrno{"channel_faults.wait_errno"};
inline constexpr Key kChannelFaultsResetAfter{"channel_faults.reset_after"};
inline constexpr Key kChannelFaultsStallAfter{"channel_faults.stall_after"};
inline constexpr Key kSharedServiceUs{"shared.service_us"};
inline constexpr Key kSharedChannels{"shared.channels"};
inline constexpr Key kSharedNodes{"shared.nodes"};
inline constexpr Key kSharedFaultsCreateStatus{"shared.faults.create_status"};
inline constexpr Key kSharedFaultsCreateSkip{"shared.faults.create_skip"};
inline constexpr Key kSharedFaultsCreateCount{"shared.faults.create_count"};
inline constexpr Key kSharedFaultsWaitErrno{"shared.faults.wait_errno"};
inline constexpr Key kSharedFaultsWaitAfterMs{"shared.faults.wait_after_ms"};
inline constexpr Key kSharedFaultsWaitSkip{"shared.faults.wait_skip"};

// sim-firmware.md: the processor's firmware
inline constexpr Key kFirmwareVersion{"firmware.version"};
inline constexpr Key kFirmwareSerial{"firmware.serial"};
inline constexpr Key kFirmwareBuildDate{"firmware.build_date"};
inline constexpr Key kFirmwareBuildTime{"firmware.build_time"};
inline constexpr Key kFirmwareRebootSeconds{"firmware.reboot_seconds"};
inline constexpr Key kFirmwareRebootAnswersAfter{"firmware.reboot_answers_after"};
inline constexpr Key kFirmwareResetReplyMs{"firmware.reset_reply_ms"};
inline constexpr Key kFirmwareProgress{"firmware.progress"};
inline constexpr Key kFirmwareInfoReplies{"firmware.info_replies"};
inline constexpr Key kFirmwareInfoMs{"firmware.info_ms"};
inline constexpr Key kFirmwareCommitMs{"firmware.commit_ms"};
inline constexpr Key kFirmwareValidateSeconds{"firmware.validate_seconds"};
inline constexpr Key kFirmwareProgramSeconds{"firmware.program_seconds"};
inline constexpr Key kFirmwareStallStage{"firmware.stall_stage"};
inline constexpr Key kFirmwareStallPercent{"firmware.stall_percent"};
inline constexpr Key kFirmwareStallSeconds{"firmware.stall_seconds"};
inline constexpr Key kFirmwareRefuseStart{"firmware.refuse_start"};
inline constexpr Key kFirmwareRefuseChunk{"firmware.refuse_chunk"};
inline constexpr Key kFirmwareRefuseChunkErrcode{"firmware.refuse_chunk_errcode"};
inline constexpr Key kFirmwareRefuseCommit{"firmware.refuse_commit"};
inline constexpr Key kFirmwareFlashFails{"firmware.flash_fails"};
inline constexpr Key kFirmwareBadStatus{"firmware.bad_status"};
inline constexpr Key kFirmwareBadStatusErrcode{"firmware.bad_status_errcode"};
inline constexpr Key kFirmwareShortInfo{"firmware.short_info"};
inline constexpr Key kFirmwareTruncateFile{"firmware.truncate_file"};
inline constexpr Key kFirmwareTruncateAfterChunk{"firmware.truncate_after_chunk"};
inline constexpr Key kFirmwareRefuseReset{"firmware.refuse_reset"};
inline constexpr Key kFirmwareSilentCommand{"firmware.silent_command"};
inline constexpr Key kFirmwareDropSend{"firmware.drop_send"};
inline constexpr Key kFirmwareDropSendCount{"firmware.drop_send_count"};
inline constexpr Key kFirmwareDropRecv{"firmware.drop_recv"};
inline constexpr Key kFirmwareFifoFull{"firmware.fifo_full"};
inline constexpr Key kFirmwareNoReboot{"firmware.no_reboot"};

// sim-hardware.md: the direct road's hardware
inline constexpr Key kFaultsDevmemOpen{"faults.devmem_open"};
inline constexpr Key kFaultsDevmemNotDevice{"faults.devmem_not_device"};
inline constexpr Key kFaultsUnmappable{"faults.unmappable"};
inline constexpr Key kFaultsMunmap{"faults.munmap"};
inline constexpr Key kCostsMmioReadNs{"costs.mmio_read_ns"};
inline constexpr Key kCostsMmioWriteNs{"costs.mmio_write_ns"};
inline constexpr Key kTranscriptMmio{"transcript.mmio"};
inline constexpr Key kIopReset{"iop_reset"};
inline constexpr Key kIopregsEn{"iopregs_en"};
inline constexpr Key kIopWindow{"iop_window"};
inline constexpr Key kTesttri{"testtri"};
inline constexpr Key kTesttriInitial{"testtri.initial"};
inline constexpr Key kTesttriStuck{"testtri.stuck"};
inline constexpr Key kSpiBusyAtStart{"spi.busy_at_start"};
inline constexpr Key kFlashStatusFaults{"flash.status_faults"};
inline constexpr Key kSpiCtrl{"spi.ctrl"};
inline constexpr Key kSpiTestreg{"spi_testreg"};
inline constexpr Key kSpiClockMhz{"spi.clock_mhz"};
inline constexpr Key kFaultsControllerStuck{"faults.controller_stuck"};
inline constexpr Key kTranscriptSpi{"transcript.spi"};
inline constexpr Key kFlashPart{"flash.part"};
inline constexpr Key kFlashInitial{"flash.initial"};
inline constexpr Key kFlashEraseUs{"flash.erase_us"};
inline constexpr Key kFlashProgramUs{"flash.program_us"};
inline constexpr Key kFaultsUnprogrammable{"faults.unprogrammable"};
inline constexpr Key kFaultsUnerasable{"faults.unerasable"};
inline constexpr Key kFaultsPartStuckBusy{"faults.part_stuck_busy"};
inline constexpr Key kTranscriptFlash{"transcript.flash"};
inline constexpr Key kSmbios{"smbios"};
inline constexpr Key kSmbiosLayoutAnchor{"smbios.layout.anchor"};
inline constexpr Key kSmbiosLayoutTable{"smbios.layout.table"};
inline constexpr Key kSmbiosLayoutCount{"smbios.layout.count"};

}  // namespace sim
