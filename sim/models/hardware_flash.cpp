// The SPI NOR flash part on the MPX 3's SPI controller, chosen by its JEDEC ID ("flash.part").
//
// It behaves as the parts' datasheets describe for the commands the flasher uses: a command takes
// effect when chip select goes high; erase and program need the write-enable latch and clear it;
// a program can only clear bits and wraps within its 256-byte page; the part is busy for a typical
// erase or program time on the virtual clock and ignores commands meanwhile; the part that needs
// it powers up with every sector protected. The contents live in the state directory as a file the
// size of the part ("flash.bin"), so a test can read what a run left in the flash.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "sim/models/hardware.h"
#include "sim/world/keys.h"
#include "sim/world/sim.h"

namespace sim::hw {
namespace {

struct PartModel {
  uint8_t id[3];
  uint32_t size;
  bool protects;        // sectors power up protected; 0x39 unprotects one
  uint64_t erase_us;    // 64 KiB block erase, typical
  uint64_t program_us;  // page program, typical
};

// Typical times from the parts' datasheets.
constexpr PartModel kParts[] = {
    {{0xC2, 0x20, 0x16}, 0x400000, false, 1000000, 1400},  // MX25L3205D
    {{0x1F, 0x48, 0x00}, 0x800000, true, 400000, 1000},    // AT25DF641
    {{0xC2, 0x20, 0x17}, 0x800000, false, 700000, 1400},   // MX25L6405D
    {{0x01, 0x02, 0x16}, 0x800000, false, 500000, 1500},   // S25FL064A
    {{0xC2, 0x26, 0x17}, 0x800000, false, 700000, 1400},   // MX25L6455E
    {{0x20, 0x71, 0x17}, 0x800000, false, 700000, 800},    // M25PX64
};
// A part the flasher does not know still answers its ID and holds 8 MiB.
constexpr PartModel kUnknownPart = {{0, 0, 0}, 0x800000, false, 700000, 1400};

constexpr uint32_t kSector = 0x10000;

// What the part does at an address the machine names in "flash.status_faults", by the status the
// flasher reports for it.
constexpr long long kEraseTimeout = 5;        // the block's erase never ends: the part stays busy
constexpr long long kWriteDataMismatch = 15;  // the page's program ends without changing a bit
constexpr long long kWriteTimeout = 16;       // the page's program never ends: the part stays busy

struct StatusFault {
  long long status;
  uint32_t at;
};

struct Flash : Part {
  Flash() = default;
  Flash(const Flash&) = delete;
  Flash& operator=(const Flash&) = delete;
  ~Flash() override {
    if (mapped) ::munmap(contents, model.size);
  }

  bool present = false;
  uint8_t id[5] = {};
  PartModel model = kUnknownPart;
  uint8_t* contents = nullptr;
  bool mapped = false;        // contents are the state file, mapped shared
  std::vector<uint8_t> heap;  // the contents when nothing persists
  bool wel = false;
  uint64_t busy_until = 0;
  bool stick_busy = false;  // fault: once busy, never ready again
  std::vector<bool> protected_sector;
  long long unprogrammable = -1;  // fault: a byte whose bits stay 1
  long long unerasable = -1;      // fault: a block that erase leaves as it was
  std::vector<StatusFault> status_faults;
  bool trace = false;

  // The transaction in progress.
  uint8_t opcode = 0;
  size_t pos = 0;
  uint32_t addr = 0;
  uint32_t read_from = 0;  // first address of a read
  uint8_t page[256];
  bool touched[256];
};

Flash& flash() { return part<Flash>(); }

bool busy() { return flash().stick_busy ? flash().busy_until != 0 : now_us() < flash().busy_until; }

void set_busy(uint64_t us) { flash().busy_until = flash().stick_busy ? UINT64_MAX : now_us() + us; }

uint8_t status_byte() { return static_cast<uint8_t>((busy() ? 1 : 0) | (flash().wel ? 2 : 0)); }

uint8_t exchange_byte(uint8_t out) {
  // Every byte on the wire comes here: the part is found once.
  Flash& f = flash();
  if (!f.present) return 0xFF;  // nothing drives the data line: it floats high
  size_t pos = f.pos++;
  if (pos == 0) {
    f.opcode = out;
    f.addr = 0;
    std::memset(f.touched, 0, sizeof f.touched);
    return 0xFF;
  }
  switch (f.opcode) {
    case 0x9F:
      return pos <= 5 ? f.id[pos - 1] : 0x00;
    case 0x05:
      return status_byte();
    case 0x03:
    case 0x02:
    case 0xD8:
    case 0x39:
      if (pos <= 3) {
        f.addr = (f.addr << 8 | out) & 0xFFFFFF;
        f.read_from = f.addr;
        return 0xFF;
      }
      if (f.opcode == 0x03) {
        if (busy()) return 0xFF;
        uint8_t b = f.contents[f.addr % f.model.size];
        f.addr = (f.addr + 1) & 0xFFFFFF;
        return b;
      }
      if (f.opcode == 0x02) {
        // The part latches the page's bytes by their position in the page; an overlong
        // transfer wraps round and overwrites the start.
        uint32_t at = (f.addr + static_cast<uint32_t>(pos - 4)) & 0xFF;
        f.page[at] = out;
        f.touched[at] = true;
      }
      return 0xFF;
    default:
      return 0xFF;
  }
}

// The fault of `status` that the machine puts in the `unit`-sized piece holding `addr`.
bool faulted(long long status, uint32_t addr, uint32_t unit) {
  uint32_t piece = addr % flash().model.size / unit;
  for (const StatusFault& f : flash().status_faults)
    if (f.status == status && f.at / unit == piece) return true;
  return false;
}

void erase_block(uint32_t addr) {
  uint32_t base = addr % flash().model.size / kSector * kSector;
  if (flash().unerasable >= 0 && static_cast<uint32_t>(flash().unerasable) / kSector * kSector == base) {
    note("flash: block %06x does not erase", base);
    return;
  }
  std::memset(flash().contents + base, 0xFF, kSector);
}

void program_page(uint32_t addr) {
  uint32_t page = addr % flash().model.size & ~0xFFu;
  for (uint32_t j = 0; j < 256; ++j) {
    if (!flash().touched[j]) continue;
    uint32_t at = page + j;
    if (static_cast<long long>(at) == flash().unprogrammable) continue;
    flash().contents[at] &= flash().page[j];
  }
}

bool sector_protected(uint32_t addr) {
  return flash().model.protects && flash().protected_sector[addr % flash().model.size / kSector];
}

void execute() {
  uint8_t op = flash().opcode;
  bool has_addr = flash().pos >= 4;
  if (op == 0x03 && has_addr && flash().trace) note("flash: read %06x +%zu", flash().read_from, flash().pos - 4);
  if (op == 0x9F || op == 0x05 || op == 0x03) return;
  if (busy()) {
    note("flash: %02x ignored while busy", op);
    return;
  }
  switch (op) {
    case 0x06:
      flash().wel = true;
      return;
    case 0x04:
      flash().wel = false;
      return;
    case 0xD8:
    case 0x02:
    case 0x39:
      break;
    default:
      return;
  }
  if (!has_addr) return;
  if (!flash().wel) {
    note("flash: %02x %06x without write enable", op, flash().addr);
    return;
  }
  flash().wel = false;
  if (op == 0x39) {
    if (flash().model.protects) flash().protected_sector[flash().addr % flash().model.size / kSector] = false;
    return;
  }
  if (sector_protected(flash().addr)) {
    note("flash: %02x %06x on a protected sector", op, flash().addr);
    return;
  }
  if (op == 0xD8) {
    if (flash().trace) note("flash: erase %06x", flash().addr);
    if (faulted(kEraseTimeout, flash().addr, kSector)) {
      note("flash: erase %06x never ends", flash().addr);
      flash().busy_until = UINT64_MAX;
      return;
    }
    erase_block(flash().addr);
    set_busy(flash().model.erase_us);
  } else {
    if (flash().trace) note("flash: program %06x", flash().addr);
    if (faulted(kWriteTimeout, flash().addr, 0x100)) {
      note("flash: program %06x never ends", flash().addr);
      flash().busy_until = UINT64_MAX;
      return;
    }
    if (faulted(kWriteDataMismatch, flash().addr, 0x100)) note("flash: program %06x changes nothing", flash().addr);
    else program_page(flash().addr);
    set_busy(flash().model.program_us);
  }
}

// Maps the state file (created, or re-created when its size is not the part's, filled with the
// part's previous contents) or falls back to process memory.
void open_contents(uint8_t fill) {
  uint32_t size = flash().model.size;
  std::string path = state_file("flash.bin");
  if (!path.empty()) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      bool fresh = st.st_size != static_cast<off_t>(size);
      if (fresh && ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, size) != 0) fresh = false;
      void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      ::close(fd);
      if (p != MAP_FAILED) {
        flash().contents = static_cast<uint8_t*>(p);
        flash().mapped = true;
        if (fresh) std::memset(flash().contents, fill, size);
        return;
      }
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  flash().heap.assign(size, fill);
  flash().contents = flash().heap.data();
}

// "flash.status_faults": a list of {"at": flash address, "status": 5, 15 or 16}. Those are the
// statuses a part can bring about through what the flasher sees of it (a busy bit that stays up,
// bits that do not change); the others name conditions the part has no way to report.
void read_status_faults() {
  constexpr const Key& kKey = kFlashStatusFaults;
  constexpr const char* kExpected =
      "a list of {\"at\": flash address within the part, \"status\": 5, 15 or 16}";
  flash().status_faults.clear();
  if (!has_key(kKey)) return;
  nlohmann::json list = nlohmann::json::parse(key_json(kKey), nullptr, false);
  if (!list.is_array()) refuse_key(kKey, kExpected);
  for (const nlohmann::json& entry : list) {
    if (!entry.is_object() || entry.size() != 2 || !entry.contains("at") || !entry.contains("status"))
      refuse_key(kKey, kExpected);
    long long at = -1, status = -1;
    const nlohmann::json& a = entry["at"];
    if (a.is_number_integer()) at = a.get<long long>();
    if (a.is_string()) {
      const std::string& text = a.get_ref<const std::string&>();
      char* end = nullptr;
      errno = 0;
      long long v = std::strtoll(text.c_str(), &end, 0);
      if (errno == 0 && end != text.c_str() && *end == '\0') at = v;
    }
    const nlohmann::json& st = entry["status"];
    if (st.is_number_integer()) status = st.get<long long>();
    if (at < 0 || at >= static_cast<long long>(flash().model.size)) refuse_key(kKey, kExpected);
    if (status != kEraseTimeout && status != kWriteDataMismatch && status != kWriteTimeout)
      refuse_key(kKey, kExpected);
    flash().status_faults.push_back(StatusFault{status, static_cast<uint32_t>(at)});
  }
}

}  // namespace

std::string flash_part_key() { return key_str(kFlashPart); }

void install_flash() {
  std::string text = flash_part_key();
  // An ID the part could not answer would quietly stand for no part at all.
  bool hex = text.size() >= 2 && text.size() <= 10 && text.size() % 2 == 0;
  for (char c : text) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
  if (!hex) refuse_key(kFlashPart, "2 to 10 hexadecimal digits, two per byte (\"c22017\")");
  uint8_t id[5] = {0, 0, 0, 0, 0};
  size_t n = 0;
  for (size_t i = 0; i + 2 <= text.size() && n < 5; i += 2) {
    unsigned v = 0;
    if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) break;
    id[n++] = static_cast<uint8_t>(v);
  }
  bool floating = n > 0;
  for (size_t i = 0; i < n; ++i) floating = floating && id[i] == 0xFF;
  flash().present = n > 0 && !floating;
  std::memcpy(flash().id, id, sizeof id);
  flash().model = kUnknownPart;
  for (const PartModel& m : kParts)
    if (std::memcmp(m.id, id, 3) == 0) flash().model = m;
  flash().model.erase_us = static_cast<uint64_t>(key_int(kFlashEraseUs, static_cast<long long>(flash().model.erase_us)));
  flash().model.program_us =
      static_cast<uint64_t>(key_int(kFlashProgramUs, static_cast<long long>(flash().model.program_us)));
  flash().protected_sector.assign(flash().model.size / kSector, true);
  flash().stick_busy = key_bool(kFaultsPartStuckBusy);
  flash().unprogrammable = key_int(kFaultsUnprogrammable, -1);
  flash().unerasable = key_int(kFaultsUnerasable, -1);
  read_status_faults();
  flash().trace = key_bool(kTranscriptFlash) || key_bool(kTranscriptSpi);
  std::string initial = key_str(kFlashInitial, "");
  uint8_t fill = initial == "erased" ? 0xFF : static_cast<uint8_t>(key_int(kFlashInitial));
  if (flash().present) open_contents(fill);
}

void flash_begin() { flash().pos = 0; }

void flash_exchange(const uint8_t* out, uint8_t* in, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    uint8_t b = exchange_byte(out != nullptr ? out[i] : 0xFF);
    if (in != nullptr) in[i] = b;
  }
}

void flash_end() {
  if (flash().present && flash().pos > 0) execute();
  flash().pos = 0;
}

}  // namespace sim::hw
