// The simulated hardware on its own, without the flasher: the NOR part's physics as its bus sees
// them, and the SPI controller's and TESTTRI's rules as the host's register accesses see them.
// The flasher's whole runs rely on these models being right; a model that forgave a missing
// write enable or set bits on a program would let a broken engine pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdio>
#include <string>
#include <vector>

#include "os/os.h"
#include "sim/models/hardware.h"
#include "sim/world/sim.h"
#include "child.h"
#include "sim_world.h"
#include "harness.h"

namespace {

nlohmann::json machine(std::initializer_list<std::pair<const char*, nlohmann::json>> keys) {
  nlohmann::json m = harness::default_machine();
  for (const auto& [key, value] : keys) harness::set_key(m, key, value);
  return m;
}

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char text[4];
  for (uint8_t b : bytes) {
    std::snprintf(text, sizeof text, "%02x", b);
    out += text;
  }
  return out;
}

// ---- the part, straight on its bus: chip select low, bytes both ways, chip select high ----

std::vector<uint8_t> command(std::vector<uint8_t> out, size_t reply = 0) {
  sim::now_us();  // the world, and the part in it, is built on its first use
  size_t sent = out.size();
  out.resize(sent + reply, 0xFF);
  std::vector<uint8_t> in(out.size());
  sim::hw::flash_begin();
  sim::hw::flash_exchange(out.data(), in.data(), out.size());
  sim::hw::flash_end();
  return std::vector<uint8_t>(in.begin() + static_cast<long>(sent), in.end());
}

std::vector<uint8_t> with_address(uint8_t op, uint32_t addr) {
  return {op, static_cast<uint8_t>(addr >> 16), static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)};
}

uint8_t status() { return command({0x05}, 1)[0]; }
void write_enable() { command({0x06}); }
void erase(uint32_t addr) { command(with_address(0xD8, addr)); }
void unprotect(uint32_t addr) { command(with_address(0x39, addr)); }
void program(uint32_t addr, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out = with_address(0x02, addr);
  out.insert(out.end(), data.begin(), data.end());
  command(out);
}
std::vector<uint8_t> read(uint32_t addr, size_t n) { return command(with_address(0x03, addr), n); }
// Lets the virtual clock run until the part is ready (a minute at most).
void settle() {
  for (int i = 0; i < 600 && (status() & 1) != 0; ++i) sim::advance_us(100000);
}

TEST(NorPart, EraseAndProgramNeedTheWriteEnableLatch) {
  WorldRun r = in_world(machine({}), [] {
    std::string out;
    erase(0x10000);
    program(0x20100, {0x00, 0x00});
    unprotect(0x30000);
    out += hex(read(0x10000, 2)) + " " + hex(read(0x20100, 2)) + " " + std::to_string(status()) + "|";
    write_enable();
    out += std::to_string(status()) + " ";  // the latch is up
    command({0x04});
    out += std::to_string(status()) + " ";  // and down again
    erase(0x10000);
    out += hex(read(0x10000, 2)) + "|";
    write_enable();
    erase(0x10000);
    settle();
    out += hex(read(0x10000, 2)) + " " + std::to_string(status());  // the latch clears itself
    return out;
  });
  EXPECT_EQ(r.result, "5a5a 5a5a 0|2 0 5a5a|ffff 0");
  EXPECT_EQ(lines_with(r.transcript, "without write enable"),
            "flash: d8 010000 without write enable\n"
            "flash: 02 020100 without write enable\n"
            "flash: 39 030000 without write enable\n"
            "flash: d8 010000 without write enable\n");
}

// Program ANDs into the cells: only an erase brings a bit back to 1.
TEST(NorPart, ProgrammingOnlyClearsBits) {
  WorldRun r = in_world(machine({}), [] {
    struct Step {
      bool erase_first;
      uint8_t written;
    };
    const Step steps[] = {{false, 0xF0}, {false, 0xFF}, {true, 0xA5}, {false, 0x5A}, {true, 0xFF}, {false, 0x0F}};
    std::string out;
    for (const Step& s : steps) {
      if (s.erase_first) {
        write_enable();
        erase(0x40000);
        settle();
      }
      write_enable();
      program(0x40000, {s.written});
      settle();
      out += hex(read(0x40000, 1)) + " ";
    }
    return out;
  });
  EXPECT_EQ(r.result, "50 50 a5 00 ff 0f ");
}

// The part latches the page's bytes by their position in the page: a transfer that runs past
// the page's end starts over at its beginning, never in the next page.
TEST(NorPart, PageProgramWrapsWithinItsPage) {
  WorldRun r = in_world(machine({{"flash.initial", "erased"}}), [] {
    std::vector<uint8_t> data(260);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i < 256 ? i : 0xA0 + (i - 256));
    write_enable();
    program(0x200, data);
    settle();
    std::string out = hex(read(0x200, 5)) + " " + hex(read(0x2FE, 2)) + " " + hex(read(0x300, 1)) + "|";
    std::vector<uint8_t> tail = {0x11, 0x22, 0x33, 0x44};
    write_enable();
    program(0x5FE, tail);  // two bytes at the page's end, two at its start
    settle();
    out += hex(read(0x5FE, 2)) + " " + hex(read(0x500, 2)) + " " + hex(read(0x600, 2));
    return out;
  });
  EXPECT_EQ(r.result, "a0a1a2a304 feff ff|1122 3344 ffff");
}

// On the part that protects its sectors, an erase or program reaches a sector only after an
// unprotect of it, which itself needs the write enable latch; other sectors stay protected.
TEST(NorPart, ProtectedSectorsNeedTheirOwnUnprotect) {
  WorldRun r = in_world(machine({{"flash.part", "1f4800"}}), [] {
    std::string out;
    write_enable();
    program(0x10000, {0x00});
    write_enable();
    erase(0x10000);
    out += hex(read(0x10000, 1)) + " " + std::to_string(status()) + " ";
    unprotect(0x10000);  // without the latch: still protected
    write_enable();
    program(0x10000, {0x00});
    out += hex(read(0x10000, 1)) + " ";
    write_enable();
    unprotect(0x10080);  // any address in the sector
    write_enable();
    program(0x10000, {0x00});
    settle();
    out += hex(read(0x10000, 1)) + " ";
    write_enable();
    program(0x20000, {0x00});
    out += hex(read(0x20000, 1));
    return out;
  });
  EXPECT_EQ(r.result, "5a 0 5a 00 5a");
  EXPECT_EQ(lines_with(r.transcript, "protected sector"),
            "flash: 02 010000 on a protected sector\n"
            "flash: d8 010000 on a protected sector\n"
            "flash: 02 010000 on a protected sector\n"
            "flash: 02 020000 on a protected sector\n");
}

// While an erase runs the part answers status and ID, reads 0xFF and ignores everything else,
// the write enable included; the erase then ends on the virtual clock after its typical time.
TEST(NorPart, BusyPartIgnoresCommandsUntilItsTimeHasPassed) {
  WorldRun r = in_world(machine({{"flash.part", "c22016"}}), [] {
    std::string out;
    write_enable();
    uint64_t start = sim::now_us();
    erase(0x0);
    out += std::to_string(status()) + " " + hex(command({0x9F}, 3)) + " " + hex(read(0x0, 1)) + " ";
    write_enable();
    program(0x10000, {0x00});
    sim::advance_us(999000);
    out += std::to_string(status() & 1) + " ";
    while ((status() & 1) != 0) sim::advance_us(100);
    uint64_t took = sim::now_us() - start;
    out += std::to_string(status()) + " " + hex(read(0x0, 1)) + " " + hex(read(0x10000, 1)) + " ";
    out += took >= 1000000 && took < 1001000 ? "1s" : std::to_string(took);
    return out;
  });
  EXPECT_EQ(r.result, "1 c22016 ff 1 0 ff 5a 1s");
  EXPECT_EQ(lines_with(r.transcript, "ignored while busy"),
            "flash: 06 ignored while busy\n"
            "flash: 02 ignored while busy\n");
}

// ---- the IOP register window, through "/dev/mem" as the host reaches it ----

constexpr off_t kIopWindow = 0xF7F00000;
constexpr uint32_t kTestTri = 0xAC;
constexpr uint32_t kSpiCtrl = 0x200, kSpiCmd = 0x204, kSpiOpcode = 0x205, kSpiCount = 0x206;
constexpr uint32_t kSpiAddr = 0x208, kSpiData = 0x240;

class Window {
 public:
  explicit Window(off_t phys) {
    int fd = os::open_physical_memory(O_RDWR);
    void* p = os::mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, phys);
    base_ = p == MAP_FAILED ? nullptr : static_cast<volatile uint8_t*>(p);
  }
  bool ok() const { return base_ != nullptr; }
  uint8_t r8(uint32_t off) { return os::mmio_read8(base_ + off); }
  uint16_t r16(uint32_t off) { return os::mmio_read16(base_ + off); }
  uint32_t r32(uint32_t off) { return os::mmio_read32(base_ + off); }
  void w8(uint32_t off, uint8_t v) { os::mmio_write8(base_ + off, v); }
  void w16(uint32_t off, uint16_t v) { os::mmio_write16(base_ + off, v); }
  void w32(uint32_t off, uint32_t v) { os::mmio_write32(base_ + off, v); }
  void unlock() {
    w8(kSpiOpcode, 0x55);
    w8(kSpiOpcode, 0xAA);
  }
  // One command: direction (0x08 out, 0x00 in), data count, address (or none), opcode, go
  // with the extra SPI_CMD bits (continue).
  void go(uint8_t dir, uint8_t count, int64_t addr, uint8_t op, uint8_t extra = 0) {
    w8(kSpiCmd, dir);
    w8(kSpiCount, count);
    w32(kSpiCtrl, addr < 0 ? 0 : 0x00030000);
    if (addr >= 0) w32(kSpiAddr, static_cast<uint32_t>(addr));
    w8(kSpiOpcode, op);
    w8(kSpiCmd, static_cast<uint8_t>(dir | 0x01 | extra));
  }
  int wait_idle() {  // reads of SPI_CMD until the busy bit is clear; -1 after a million
    for (int n = 1; n <= 1000000; ++n)
      if ((r8(kSpiCmd) & 0x02) == 0) return n;
    return -1;
  }
  std::string data(int n) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < n; ++i) bytes.push_back(r8(kSpiData + static_cast<uint32_t>(i)));
    return hex(bytes);
  }

 private:
  volatile uint8_t* base_ = nullptr;
};

TEST(SpiController, IgnoresGoUntilUnlockedAndAgainOnceTheIopRuns) {
  WorldRun r = in_world(machine({{"pci.command", 0x0002}}), [] {
    Window iop(kIopWindow);
    Window host(0xF7EF0000);
    if (!iop.ok() || !host.ok()) return std::string("no window");
    std::string out;
    iop.go(0x00, 3, -1, 0x9F);
    iop.wait_idle();
    out += iop.data(3) + " ";
    iop.w8(kSpiOpcode, 0xAA);  // the pair in the wrong order
    iop.w8(kSpiOpcode, 0x55);
    iop.go(0x00, 3, -1, 0x9F);
    iop.wait_idle();
    out += iop.data(3) + " ";
    iop.unlock();
    iop.go(0x00, 3, -1, 0x9F);
    iop.wait_idle();
    out += iop.data(3) + " ";
    // Reset, hold and wake the IOP: the controller is locked again, so a status command leaves
    // the ID's first byte in the buffer.
    host.w32(0x40, 0x0);
    host.w32(0x40, 0x8);
    out += (host.r32(0x40) & 1) != 0 ? "held " : "running ";
    host.w32(0x40, 0x1);
    iop.go(0x00, 1, -1, 0x05);
    iop.wait_idle();
    out += iop.data(1);
    return out;
  });
  EXPECT_EQ(r.result, "000000 000000 c22017 held c2");
  EXPECT_EQ(lines_with(r.transcript, "spi: go ignored"), "spi: go ignored, controller locked\n"
                                                             "spi: go ignored, controller locked\n"
                                                             "spi: go ignored, controller locked\n");
  EXPECT_EQ(lines_with(r.transcript, "iop:"), "iop: reset requested\niop: held in reset\niop: woken\n");
}

// The busy bit stays up while the opcode, the address and the data bytes (at most 0x40) are on
// the wire at the machine's clock; reads cost a tenth of a microsecond here, so the wait is
// measured to the microsecond.
TEST(SpiController, StaysBusyWhileTheBitsAreOnTheWire) {
  struct Row {
    int count;
    int mhz;
    uint64_t busy_us;  // ceil(wire bytes * (8000 / mhz) ns)
  };
  const Row rows[] = {{0x40, 33, 17}, {0x40, 8, 68}, {0, 33, 1}, {0x80, 33, 17}, {0x10, 1, 160}};
  for (const Row& row : rows) {
    nlohmann::json m =
        machine({{"spi.clock_mhz", row.mhz}, {"costs.mmio_read_ns", 100}, {"costs.mmio_write_ns", 0}});
    WorldRun r = in_world(m, [&row] {
      Window iop(kIopWindow);
      iop.unlock();
      iop.go(0x00, static_cast<uint8_t>(row.count), 0x1000, 0x03);
      uint64_t start = sim::now_us();
      bool busy_at_once = (iop.r8(kSpiCmd) & 0x02) != 0;
      iop.wait_idle();
      uint64_t took = sim::now_us() - start;
      return std::string(busy_at_once ? "busy " : "idle ") + std::to_string(took);
    });
    // The read that finds it idle may tick the clock once more.
    std::string early = "busy " + std::to_string(row.busy_us);
    std::string late = "busy " + std::to_string(row.busy_us + 1);
    EXPECT_TRUE(r.result == early || r.result == late) << row.count << " at " << row.mhz << ": " << r.result;
  }
}

// A go with continue leaves chip select low: the next go only moves data, and the part acts on
// the command when a write of SPI_CMD without go or continue closes it. Such a write in the
// middle ends the command there; a later go then starts a new command, which without the write
// enable latch does nothing.
TEST(SpiController, ContinueHoldsTheCommandUntilAWriteWithoutGo) {
  nlohmann::json m = machine({{"flash.initial", "erased"}, {"transcript.flash", true}});
  WorldRun r = in_world(m, [] {
    Window iop(kIopWindow);
    iop.unlock();
    auto fill = [&iop](uint8_t first) {
      for (uint32_t i = 0; i < 0x40; ++i) iop.w8(kSpiData + i, static_cast<uint8_t>(first + i));
    };
    auto read64 = [&iop](uint32_t addr) {
      iop.go(0x00, 0x40, addr, 0x03);
      iop.wait_idle();
      return iop.data(0x40).substr(0, 4) + ".." + iop.data(0x40).substr(124);
    };
    std::string out;
    // Two chunks in one command.
    iop.go(0x08, 0, -1, 0x06);
    iop.wait_idle();
    fill(0x00);
    iop.go(0x08, 0x40, 0x100, 0x02, 0x04);
    iop.wait_idle();
    sim::note("-- first chunk sent");
    fill(0x40);
    iop.w32(kSpiCtrl, 0);
    iop.w8(kSpiCmd, 0x0D);
    iop.wait_idle();
    sim::note("-- second chunk sent");
    iop.w8(kSpiCmd, 0x08);
    iop.wait_idle();
    sim::advance_us(5000);  // the page program's time
    out += read64(0x100) + " " + read64(0x140) + "|";
    // Closed after the first chunk: the second go is a command of its own.
    iop.go(0x08, 0, -1, 0x06);
    iop.wait_idle();
    fill(0x80);
    iop.go(0x08, 0x40, 0x200, 0x02, 0x04);
    iop.wait_idle();
    iop.w8(kSpiCmd, 0x08);
    iop.wait_idle();
    sim::advance_us(5000);
    fill(0xC0);
    iop.w8(kSpiCmd, 0x0D);
    iop.wait_idle();
    iop.w8(kSpiCmd, 0x08);
    iop.wait_idle();
    sim::advance_us(5000);
    out += read64(0x200) + " " + read64(0x240);
    return out;
  });
  EXPECT_EQ(r.result, "0001..3e3f 4041..7e7f|8081..bebf ffff..ffff");
  EXPECT_EQ(lines_with(r.transcript, "--") + lines_with(r.transcript, "flash: program"),
            "-- first chunk sent\n-- second chunk sent\nflash: program 000100\nflash: program 000200\n");
  EXPECT_EQ(lines_with(r.transcript, "without write enable"), "flash: 02 000200 without write enable\n");
}

// The busy bit comes up at a read of SPI_CMD that follows an idle read with nothing written in
// between (where a busy check starts), for as many such reads as the machine says, and at no
// other read.
TEST(SpiController, BusyAtStartOnlyWhereABusyCheckStarts) {
  WorldRun r = in_world(machine({{"spi.busy_at_start", 3}}), [] {
    Window iop(kIopWindow);
    iop.unlock();
    auto look = [&iop] { return (iop.r8(kSpiCmd) & 0x02) != 0 ? 'B' : 'i'; };
    std::string out;
    iop.go(0x00, 1, -1, 0x05);
    out += look();                  // on the wire
    out += std::to_string(iop.wait_idle() > 0 ? 1 : 0);
    out += look();                  // read again at once: up
    out += look();                  // then idle
    iop.w8(kSpiCount, 1);
    out += look();                  // a write came between: idle
    iop.r8(kSpiData);
    out += look();                  // only a read between: up
    out += look();
    out += look();                  // the third
    out += look();
    out += look();
    out += look();                  // none left
    return out;
  });
  EXPECT_EQ(r.result, "B1BiiBiBiii");
  EXPECT_EQ(lines_with(r.transcript, "spi: busy bit"),
            "spi: busy bit up at the start of a busy check\n"
            "spi: busy bit up at the start of a busy check\n"
            "spi: busy bit up at the start of a busy check\n");
}

// ---- TESTTRI ----

TEST(Testtri, StuckBitsKeepTheirInitialValue) {
  struct Row {
    nlohmann::json testtri;
    int width;  // of the write
    uint32_t offset;
    uint16_t value;
    const char* seen;  // before the write, after it
  };
  const Row rows[] = {
      {R"({"initial": 64, "stuck": 4096})"_json, 16, kTestTri, 0x1000, "0040 0000"},
      {R"({"initial": "0x1040", "stuck": "0x1000"})"_json, 16, kTestTri, 0x0000, "1040 1000"},
      {R"({"initial": 64, "stuck": "0xff00"})"_json, 16, kTestTri, 0xFFFF, "0040 00ff"},
      {R"({"initial": 64, "stuck": 4096})"_json, 8, kTestTri + 1, 0xFF, "0040 ef40"},
      {R"({"initial": 64, "stuck": 4096})"_json, 8, kTestTri, 0x00, "0040 0000"},
      {R"({"stuck": 0})"_json, 16, kTestTri, 0x1234, "0040 1234"},
      {R"(291)"_json, 16, kTestTri, 0x1000, "0123 1000"},
  };
  for (const Row& row : rows) {
    WorldRun r = in_world(machine({{"testtri", row.testtri}}), [&row] {
      Window iop(kIopWindow);
      char text[16];
      uint16_t before = iop.r16(kTestTri);
      if (row.width == 8) iop.w8(row.offset, static_cast<uint8_t>(row.value));
      else iop.w16(row.offset, row.value);
      std::snprintf(text, sizeof text, "%04x %04x", before, iop.r16(kTestTri));
      return std::string(text);
    });
    EXPECT_EQ(r.result, row.seen) << row.testtri.dump();
  }
}

}  // namespace
