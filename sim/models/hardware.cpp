// The MPX 3's register blocks as the host sees them through "/dev/mem": the host interface at
// REGMBAR (IOP reset and hold, host access to the IOP registers, the IOP register window) and
// the IOP register window itself (TESTTRI and the SPI controller).
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "sim/models/hardware.h"
#include "sim/models/models.h"
#include "sim/world/keys.h"
#include "sim/world/sim.h"

namespace sim {
namespace {

constexpr uint32_t kHeld = 0x001;
constexpr uint32_t kResetReq = 0x008;
constexpr uint32_t kRegsEn = 0x100;

// SPI_CMD bits.
constexpr uint8_t kGo = 0x01;
constexpr uint8_t kBusy = 0x02;
constexpr uint8_t kContinue = 0x04;
constexpr uint8_t kWriteDir = 0x08;

struct Iop {
  bool held = false;
  bool requested = false;   // a reset request edge has been seen
  long long polls_to_hold;  // status reads after the first request before the IOP is held; <0 never
  bool regs_en = true;
  uint32_t window = 0;
};

Iop& iop();
void relock_controller();

void put_le(uint8_t* at, int width, uint32_t v) {
  for (int i = 0; i < width / 8; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le(const uint8_t* at, int width) {
  uint32_t v = 0;
  for (int i = width / 8 - 1; i >= 0; --i) v = v << 8 | at[i];
  return v;
}

// The host interface registers answer only while memory decoding is on (on any MPX 3 function:
// they all decode the one REGMBAR).
class HostInterface : public hw::Registers {
 public:
  uint32_t read(uint32_t offset, int width) override {
    if (!pci_mpx_decodes_memory()) return width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    if (offset == 0x40 && width == 32) {
      if (iop().requested && !iop().held && iop().polls_to_hold >= 0) {
        if (iop().polls_to_hold > 0) --iop().polls_to_hold;
        if (iop().polls_to_hold == 0) {
          iop().held = true;
          note("iop: held in reset");
        }
      }
      return (status_ & ~(kHeld | kRegsEn)) | (iop().held ? kHeld : 0) | (iop().regs_en ? kRegsEn : 0);
    }
    if (offset == 0x20 && width == 32) return iop().window;
    return get_le(bytes_ + offset, width);
  }

  void write(uint32_t offset, int width, uint32_t value) override {
    if (!pci_mpx_decodes_memory()) return;
    if (offset == 0x40 && width == 32) {
      if ((status_ & kResetReq) == 0 && (value & kResetReq) != 0) {
        note("iop: reset requested");
        iop().requested = true;
      }
      if ((value & kHeld) != 0 && iop().held) {
        note("iop: woken");
        iop().held = false;
        iop().requested = false;
        relock_controller();
      }
      status_ = value & ~kHeld;
      return;
    }
    put_le(bytes_ + offset, width, value);
  }

 private:
  uint32_t status_ = 0;
  uint8_t bytes_[0x1000] = {};
};

// TESTTRI and the SPI controller. A command goes out when SPI_CMD is written with go: a new
// transaction sends the opcode, the address bytes SPI_CTRL asks for and SPI_COUNT data bytes; a
// transaction left open (continue) takes only data on its next go, and a write of SPI_CMD
// without go or continue closes it. The controller stays busy while the bits are on the wire.
class IopWindow : public hw::Registers {
 public:
  IopWindow() {
    // TESTTRI is a number (its value before bring-up) or an object: that value, and the bits
    // that keep it whatever is written.
    if (key_is_object(kTesttri)) {
      // The machine's check passes the object whole: its members are checked here, in its words.
      constexpr const char* kExpected = "an object of \"initial\" and \"stuck\", each 0 to 0xFFFF";
      hw::refuse_unknown_members(kTesttri, {"initial", "stuck"}, kExpected);
      for (const Key& member : {kTesttriInitial, kTesttriStuck})
        if (!key_fits(member)) refuse_key(member, kExpected);
      put_le(bytes_ + 0xAC, 16, static_cast<uint32_t>(key_int(kTesttriInitial)));
      testtri_stuck_ = static_cast<uint16_t>(key_int(kTesttriStuck));
    } else {
      put_le(bytes_ + 0xAC, 16, static_cast<uint32_t>(key_int(kTesttri)));
    }
    put_le(bytes_ + 0x200, 32, static_cast<uint32_t>(key_int(kSpiCtrl)));
    std::string testreg = key_str(kSpiTestreg, "");
    testreg_ = testreg == "stuck0" || !key_bool(kSpiTestreg) ? 0 : testreg == "stuck1" ? 1 : -1;
    stuck_opcode_ = key_int(kFaultsControllerStuck, -1);
    // The row keeps out a clock of 0, which would divide by zero, and one above 8000 MHz, at
    // which a byte would take no time at all.
    ns_per_byte_ = static_cast<uint64_t>(8000 / key_int(kSpiClockMhz));
    busy_at_start_ = key_int(kSpiBusyAtStart);
    trace_ = key_bool(kTranscriptSpi);
  }

  uint32_t read(uint32_t offset, int width) override {
    if (offset == 0x204 && width == 8) {
      bool busy_now = busy();
      // Read again while idle with nothing written since: the start of a busy check.
      if (!busy_now && idle_read_ && busy_at_start_ > 0) {
        --busy_at_start_;
        idle_read_ = false;
        note("spi: busy bit up at the start of a busy check");
        return cmd_ | kBusy;
      }
      idle_read_ = !busy_now;
      return busy_now ? (cmd_ | kBusy) : cmd_;
    }
    if (offset == 0x20E && width == 16 && testreg_ >= 0)
      return (get_le(bytes_ + offset, 16) & ~1u) | static_cast<uint32_t>(testreg_);
    return get_le(bytes_ + offset, width);
  }

  void write(uint32_t offset, int width, uint32_t value) override {
    idle_read_ = false;
    if (offset == 0x205 && width == 8) {
      if (last_opcode_ == 0x55 && value == 0xAA) unlocked_ = true;
      last_opcode_ = static_cast<uint8_t>(value);
    }
    if (offset == 0x204 && width == 8) {
      command(static_cast<uint8_t>(value));
      return;
    }
    uint32_t testtri = get_le(bytes_ + 0xAC, 16);
    put_le(bytes_ + offset, width, value);
    if (testtri_stuck_ != 0 && offset < 0xAE && offset + static_cast<uint32_t>(width / 8) > 0xAC) {
      uint32_t now = get_le(bytes_ + 0xAC, 16);
      put_le(bytes_ + 0xAC, 16, (now & ~uint32_t{testtri_stuck_}) | (testtri & testtri_stuck_));
      if (((now ^ testtri) & testtri_stuck_) != 0)
        note("testtri: stuck bits %04x kept at %04x", testtri_stuck_, testtri & testtri_stuck_);
    }
  }

  void relock() { unlocked_ = false; }

 private:
  bool busy() const { return stuck_ || now_us() < busy_until_us_; }

  void command(uint8_t value) {
    cmd_ = static_cast<uint8_t>(value & ~(kGo | kBusy));
    if ((value & kGo) == 0) {
      if (open_ && (value & kContinue) == 0) close();
      return;
    }
    // A controller that has not seen the unlock pair since the IOP last ran ignores commands.
    if (!unlocked_) {
      note("spi: go ignored, controller locked");
      return;
    }
    // A stuck controller never gets the bits onto the wire: the command does not reach the part.
    if (!open_ && stuck_opcode_ == bytes_[0x205]) {
      note("spi: controller stuck on opcode %02x", bytes_[0x205]);
      stuck_ = true;
    }
    if (stuck_) return;
    size_t count = bytes_[0x206] <= 0x40 ? bytes_[0x206] : 0x40;
    size_t wire = count;
    if (!open_) {
      uint8_t head[4] = {bytes_[0x205], 0, 0, 0};
      int addr_bytes = static_cast<int>((get_le(bytes_ + 0x200, 32) >> 16) & 7);
      if (addr_bytes > 3) addr_bytes = 3;
      uint32_t addr = get_le(bytes_ + 0x208, 32);
      for (int i = 0; i < addr_bytes; ++i) head[1 + i] = static_cast<uint8_t>(addr >> (8 * (addr_bytes - 1 - i)));
      if (trace_) {
        if (addr_bytes > 0) note("spi: %02x %06x +%zu", head[0], addr & 0xFFFFFF, count);
        else note("spi: %02x +%zu", head[0], count);
      }
      hw::flash_begin();
      hw::flash_exchange(head, nullptr, static_cast<size_t>(1 + addr_bytes));
      wire += static_cast<size_t>(1 + addr_bytes);
      open_ = true;
    }
    if ((value & kWriteDir) != 0) hw::flash_exchange(bytes_ + 0x240, nullptr, count);
    else hw::flash_exchange(nullptr, bytes_ + 0x240, count);
    if ((value & kContinue) == 0) close();
    busy_until_us_ = now_us() + (wire * ns_per_byte_ + 999) / 1000;
  }

  void close() {
    open_ = false;
    hw::flash_end();
  }

  uint8_t bytes_[0x1000] = {};
  uint8_t cmd_ = 0;
  uint8_t last_opcode_ = 0;
  bool unlocked_ = false;
  bool open_ = false;
  bool stuck_ = false;
  uint16_t testtri_stuck_ = 0;  // TESTTRI bits that keep their value through writes
  int testreg_ = -1;  // -1: bit 0 follows writes; 0 or 1: stuck at that value
  long long stuck_opcode_ = -1;  // fault: the first command with this opcode never finishes
  uint64_t busy_until_us_ = 0;
  long long busy_at_start_ = 0;  // busy checks still to find the busy bit up at their start
  bool idle_read_ = false;       // SPI_CMD last read idle, and nothing written since
  uint64_t ns_per_byte_ = 242;
  bool trace_ = false;
};

struct Hardware : Part {
  Iop iop;
  std::unique_ptr<HostInterface> host;
  std::unique_ptr<IopWindow> window;
};

Hardware& hardware() { return part<Hardware>(); }

Iop& iop() { return hardware().iop; }

void relock_controller() {
  if (hardware().window) hardware().window->relock();
}

}  // namespace

void hw::refuse_unknown_members(const Key& key, std::initializer_list<std::string_view> members,
                                std::string_view expected) {
  if (!key_is_object(key)) return;
  nlohmann::json value = nlohmann::json::parse(key_json(key), nullptr, false);
  if (!value.is_object()) return;
  for (const auto& item : value.items()) {
    bool known = false;
    for (std::string_view m : members) known = known || item.key() == m;
    if (!known) refuse_key(key, expected);
  }
}

void install_hardware() {
  hw::install_devmem();
  hw::install_flash();
  hw::install_smbios();
  uint32_t regmbar = static_cast<uint32_t>(key_int(kRegmbar));
  iop().window = static_cast<uint32_t>(key_int(kIopWindow));
  iop().regs_en = key_bool(kIopregsEn);
  std::string reset = key_str(kIopReset, "");
  iop().polls_to_hold = reset == "never" ? -1 : key_int(kIopReset);
  if (iop().polls_to_hold == 0) iop().polls_to_hold = -1;
  Hardware& h = hardware();
  if (regmbar != 0) {
    h.host = std::make_unique<HostInterface>();
    hw::add_registers(regmbar, 0x1000, h.host.get());
  }
  h.window = std::make_unique<IopWindow>();
  hw::add_registers(iop().window, 0x1000, h.window.get());
}

}  // namespace sim
