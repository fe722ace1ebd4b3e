// The simulated PCI bus: a sysfs-like tree, a proc-like tree and a dump file that the real libpci
// reads, whichever access method it is told to use.
//
// The trees are written once per world, before libpci first looks at them; libpci keeps each
// function's configuration file open and writes configuration changes into it, so the file is the
// bus's truth for the rest of the run and is only ever edited in place. The proc tree's
// configuration files are hard links to the sysfs ones, so both methods see one bus.
//
// They live in the state folder, or, when nothing persists, in a private folder
// "mpx3sim-pci.<pid>.XXXXXX" of the temporary folder that goes when the world stops, when the
// process ends or when a termination signal kills it; a run killed outright leaves its folder to
// the next run, which removes the folders of processes that are gone.
#include "platform/libpci.h"
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <vector>

#include "sim/models/cleanup.h"
#include "sim/models/models.h"
#include "sim/world/keys.h"
#include "sim/world/sim.h"

namespace sim {
namespace {

constexpr char kPrivatePrefix[] = "mpx3sim-pci.";

struct Bus final : Part {
  std::string root;             // folder holding devices/ and the dump file
  std::string mpx_config_path;  // config file of the (first) MPX 3 function
  std::vector<std::string> mpx_config_paths;  // config files of every MPX 3 function
  bool private_tree = false;    // removed when the world stops
  long long setups = 0;         // looks at the bus so far

  Bus() = default;
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  ~Bus() override { at_exit(); }
  void at_exit() override {
    if (!private_tree) return;
    private_tree = false;
    forget_private_tree();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Bus& bus_state() { return part<Bus>(); }

void put16(uint8_t* c, unsigned off, uint16_t v) {
  c[off] = static_cast<uint8_t>(v);
  c[off + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* c, unsigned off, uint32_t v) {
  put16(c, off, static_cast<uint16_t>(v));
  put16(c, off + 2, static_cast<uint16_t>(v >> 16));
}

bool write_text(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fwrite(text.data(), 1, text.size(), f);
  return std::fclose(f) == 0;
}

std::string temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
}

// Private trees of processes that are gone (killed outright, or crashed).
void remove_orphan_trees(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (std::strncmp(name, kPrivatePrefix, sizeof kPrivatePrefix - 1) != 0) continue;
    char* end = nullptr;
    long pid = std::strtol(name + sizeof kPrivatePrefix - 1, &end, 10);
    if (pid <= 0 || end == nullptr || *end != '.') continue;
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ec;
    std::filesystem::remove_all(folder + "/" + name, ec);
  }
  ::closedir(d);
}

void write_function(const std::string& devices, const char* slot, const uint8_t* config,
                    uint32_t bar1, uint32_t bar1_size) {
  std::string dir = devices + "/" + slot;
  ::mkdir(dir.c_str(), 0755);
  char text[128];
  std::snprintf(text, sizeof text, "0x%04x\n", config[0] | config[1] << 8);
  write_text(dir + "/vendor", text);
  std::snprintf(text, sizeof text, "0x%04x\n", config[2] | config[3] << 8);
  write_text(dir + "/device", text);
  std::snprintf(text, sizeof text, "0x%02x%02x%02x\n", config[11], config[10], config[9]);
  write_text(dir + "/class", text);
  write_text(dir + "/irq", "11\n");
  std::string resource;
  for (int i = 0; i < 7; ++i) {
    unsigned long long start = 0, end = 0, flags = 0;
    if (i == 1 && bar1 != 0) {
      start = bar1;
      end = static_cast<unsigned long long>(bar1) + bar1_size - 1;
      flags = 0x40200;
    }
    std::snprintf(text, sizeof text, "0x%016llx 0x%016llx 0x%016llx\n", start, end, flags);
    resource += text;
  }
  write_text(dir + "/resource", resource);
  FILE* f = std::fopen((dir + "/config").c_str(), "wb");
  if (f != nullptr) {
    std::fwrite(config, 1, 256, f);
    std::fclose(f);
  }
}

// The proc method's view: one line per function in "devices" (bus and devfn, IDs, irq, the seven
// base addresses, the seven sizes) and a configuration file per function, shared with sysfs.
void add_proc_function(const std::string& proc, std::string* devices, const char* slot,
                       const uint8_t* config, uint32_t bar1, uint32_t bar1_size) {
  unsigned domain = 0, bus = 0, dev = 0, fn = 0;
  if (std::sscanf(slot, "%x:%x:%x.%x", &domain, &bus, &dev, &fn) != 4) return;
  char text[512];
  int n = std::snprintf(text, sizeof text, "%02x%02x\t%04x%04x\t%x", bus, (dev << 3) | fn,
                        config[0] | config[1] << 8, config[2] | config[3] << 8, 11u);
  for (int i = 0; i < 7; ++i)
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "\t%08x", i == 1 ? bar1 : 0u);
  for (int i = 0; i < 7; ++i)
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "\t%08x", i == 1 && bar1 != 0 ? bar1_size : 0u);
  *devices += std::string(text) + "\n";
  // The folder's path is as long as the state folder's: built as a string, never cut.
  char name[16];
  std::snprintf(name, sizeof name, "/%02x", bus);
  std::string dir = proc + name;
  ::mkdir(dir.c_str(), 0755);
  std::snprintf(name, sizeof name, "/%02x.%x", dev, fn);
  std::string file = dir + name;
  std::string sysfs_config = bus_state().root + "/devices/" + slot + "/config";
  // Without the link the proc method finds no such function, and the run says so.
  if (::link(sysfs_config.c_str(), file.c_str()) != 0) return;
}

void append_dump(std::string* dump, const char* slot, const uint8_t* config) {
  // Dump lines name the function without its domain, as lspci -x prints them.
  *dump += std::string(slot + 5) + " Simulated function\n";
  char text[8];
  for (int row = 0; row < 256; row += 16) {
    std::snprintf(text, sizeof text, "%02x:", row);
    *dump += text;
    for (int i = 0; i < 16; ++i) {
      std::snprintf(text, sizeof text, " %02x", config[row + i]);
      *dump += text;
    }
    *dump += "\n";
  }
  *dump += "\n";
}

struct Subsystem {
  unsigned vendor, device;
};

// Exactly "vvvv:dddd", four hexadecimal digits each.
bool parse_subsystem(const std::string& text, Subsystem* out) {
  if (text.size() != 9 || text[4] != ':') return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (i != 4 && std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  *out = Subsystem{static_cast<unsigned>(std::stoul(text.substr(0, 4), nullptr, 16)),
                   static_cast<unsigned>(std::stoul(text.substr(5), nullptr, 16))};
  return true;
}

// The MPX 3 functions on the bus, by their subsystem IDs: "pci.functions" is how many there are
// (each with "pci.subsystem"), or a list of "vvvv:dddd" subsystem IDs, one per function.
std::vector<Subsystem> function_subsystems() {
  constexpr const Key& kKey = kPciFunctions;
  constexpr long long kMaxFunctions = 4;  // slots 01:00.2 to 01:00.5
  constexpr const char* kExpected = "a count 0 to 4, or a list of 1 to 4 \"vvvv:dddd\" subsystem IDs";
  Subsystem shared{};
  std::string subsystem = key_str(kPciSubsystem);
  char tail = 0;
  if (std::sscanf(subsystem.c_str(), "%4x:%4x%c", &shared.vendor, &shared.device, &tail) != 2)
    refuse_key(kPciSubsystem, "\"vvvv:dddd\", two hexadecimal numbers of up to four digits");
  if (!key_bool(kPciPresent)) return {};
  std::string raw = key_json(kKey);
  if (raw.empty()) return {shared};
  std::vector<Subsystem> out;
  if (raw.front() == '[') {
    nlohmann::json list = nlohmann::json::parse(raw, nullptr, false);
    if (!list.is_array() || list.empty() || list.size() > kMaxFunctions) refuse_key(kKey, kExpected);
    for (const nlohmann::json& item : list) {
      Subsystem sub{};
      if (!item.is_string() || !parse_subsystem(item.get<std::string>(), &sub)) refuse_key(kKey, kExpected);
      out.push_back(sub);
    }
    return out;
  }
  long long count = raw == "true" || raw == "false" ? -1 : key_int(kKey);
  if (count < 0 || count > kMaxFunctions) refuse_key(kKey, kExpected);
  out.assign(static_cast<size_t>(count), shared);
  return out;
}

}  // namespace

void install_pci() {
  Bus& b = bus_state();
  std::string state = state_file("pci");
  if (!state.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(state, ec);
    if (::mkdir(state.c_str(), 0755) != 0) return;
    b.root = state;
  } else {
    std::string folder = temporary_folder();
    remove_orphan_trees(folder);
    std::string tmpl = folder + "/" + kPrivatePrefix + std::to_string(::getpid()) + ".XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    b.root = tmpl;
    b.private_tree = true;
    keep_private_tree(b.root);
  }
  const std::string& root = b.root;
  std::string devices = root + "/devices";
  ::mkdir(devices.c_str(), 0755);
  std::string dump;
  std::string proc = root + "/proc";
  ::mkdir(proc.c_str(), 0755);
  std::string proc_devices;

  // A host bridge stands before the MPX 3 on every simulated bus.
  uint8_t bridge[256] = {};
  put16(bridge, 0x00, 0x8086);
  put16(bridge, 0x02, 0x29c0);
  bridge[0x0B] = 0x06;
  write_function(devices, "0000:00:00.0", bridge, 0, 0);
  append_dump(&dump, "0000:00:00.0", bridge);
  add_proc_function(proc, &proc_devices, "0000:00:00.0", bridge, 0, 0);

  std::vector<Subsystem> subsystems = function_subsystems();
  uint32_t regmbar = static_cast<uint32_t>(key_int(kRegmbar));
  for (size_t i = 0; i < subsystems.size(); ++i) {
    unsigned sub_vendor = subsystems[i].vendor, sub_device = subsystems[i].device;
    uint8_t config[256] = {};
    put16(config, 0x00, 0x103c);
    put16(config, 0x02, 0x3307);
    put16(config, 0x04, static_cast<uint16_t>(key_int(kPciCommand)));
    put16(config, 0x06, 0x0010);
    config[0x08] = 0x01;
    config[0x0A] = 0x80;  // system peripheral, other
    config[0x0B] = 0x08;
    put32(config, 0x14, regmbar);
    put16(config, 0x2C, static_cast<uint16_t>(sub_vendor));
    put16(config, 0x2E, static_cast<uint16_t>(sub_device));
    put32(config, 0x30, static_cast<uint32_t>(key_int(kPciExrombar)));
    config[0x3D] = 0x01;
    char slot[32];
    std::snprintf(slot, sizeof slot, "0000:01:00.%u", static_cast<unsigned>(2 + i));
    write_function(devices, slot, config, regmbar, 0x1000);
    append_dump(&dump, slot, config);
    add_proc_function(proc, &proc_devices, slot, config, regmbar, 0x1000);
    if (i == 0) b.mpx_config_path = devices + "/" + slot + "/config";
    b.mpx_config_paths.push_back(devices + "/" + slot + "/config");
  }
  write_text(root + "/dump.txt", dump);
  write_text(proc + "/devices", proc_devices);
}

void pci_setup(struct pci_access* access) {
  Bus& b = bus_state();
  const std::string& root = b.root;
  if (root.empty()) return;
  // Something in the devices folder that names no function, as a broken sysfs might show, from
  // the machine's Nth look at the bus on.
  long long stray = key_int(kPciStrayEntry);
  if (stray > 0 && ++b.setups == stray) {
    ::mkdir((root + "/devices/stray").c_str(), 0755);
    // The proc method's list of functions gets a line of the same kind.
    if (FILE* f = std::fopen((root + "/proc/devices").c_str(), "a")) {
      std::fputs("stray\n", f);
      std::fclose(f);
    }
    note("pci: stray entry in the devices folder");
  }
  std::string sysfs = root;
  std::string dumpfile = root + "/dump.txt";
  std::string procdir = root + "/proc";
  pci_set_param(access, const_cast<char*>("sysfs.path"), sysfs.data());
  pci_set_param(access, const_cast<char*>("dump.name"), dumpfile.data());
  pci_set_param(access, const_cast<char*>("proc.path"), procdir.data());
}

bool pci_mpx_decodes_memory() {
  for (const std::string& path : bus_state().mpx_config_paths) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) continue;
    uint8_t command = 0;
    bool ok = std::fseek(f, 0x04, SEEK_SET) == 0 && std::fread(&command, 1, 1, f) == 1;
    std::fclose(f);
    if (ok && (command & 0x2) != 0) return true;
  }
  return false;
}

uint32_t pci_config_read(unsigned offset, int width) {
  uint32_t all_ones = width == 8 ? 0xFFu : width == 16 ? 0xFFFFu : 0xFFFFFFFFu;
  const std::string& mpx_config_path = bus_state().mpx_config_path;
  if (mpx_config_path.empty() || offset + static_cast<unsigned>(width / 8) > 256) return all_ones;
  FILE* f = std::fopen(mpx_config_path.c_str(), "rb");
  if (f == nullptr) return all_ones;
  uint8_t bytes[4] = {0, 0, 0, 0};
  bool ok = std::fseek(f, static_cast<long>(offset), SEEK_SET) == 0 &&
            std::fread(bytes, 1, static_cast<size_t>(width / 8), f) == static_cast<size_t>(width / 8);
  std::fclose(f);
  if (!ok) return all_ones;
  return static_cast<uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24) & all_ones;
}

}  // namespace sim
