// The engine's steps on the simulated hardware: the physical window, the SPI procedures as the
// part sees them, and the programming sequence's failure paths that a whole run cannot reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "direct/direct.h"
#include "direct/engine.h"
#include "os/os.h"
#include "report/console.h"
#include "report/report.h"
#include "session/options.h"
#include "sim/models/hardware.h"
#include "sim/world/sim.h"
#include "child.h"
#include "harness.h"
#include "on_machine.h"
#include "parts.h"

namespace {

nlohmann::json machine(std::initializer_list<std::pair<const char*, nlohmann::json>> keys) {
  nlohmann::json m = harness::default_machine();
  for (const auto& [key, value] : keys) harness::set_key(m, key, value);
  return m;
}

const std::map<std::string, std::string> kDebug = {{"ZIVURIVIVEZOZED", ""}};

// ---- the window ----

TEST(PhysWindow, MapsOnePageAndMovesOnlyWhenNeeded) {
  EngineOnMachine m(machine({}), kDebug);
  DirectEngine& e = m.engine;
  uint32_t word = 0xCAFEF00D;
  sim::hw::put_memory(0x12345678, &word, 4);
  EXPECT_EQ(e.read32(0x12345678), 0xCAFEF00Du);
  sim::note("-- same page");
  e.read8(0x12345FFF);
  sim::note("-- next page");
  m.parts.console.print("--\n");
  e.read16(0x12346000);
  m.parts.console.print("--\n");
  sim::note("-- released");
  e.release();
  e.read16(0x12346002);
  EXPECT_EQ(m.said(),
            "get_virtual_addr: opening \"/dev/mem\".\n"
            "get_virtual_addr: mapping physical addr 12345000.\n--\n"
            "get_virtual_addr: unmapping...\n"
            "get_virtual_addr: mapping physical addr 12346000.\n--\n"
            "get_virtual_addr: mapping physical addr 12346000.\n");
  // One map for both reads of the first page; the next page, and the same page after a release,
  // each take a map of their own.
  EXPECT_EQ(m.transcript(),
            "devmem: open flags 0x2\n"
            "devmem: map 0x12345000 +0x1000\n"
            "-- same page\n"
            "-- next page\n"
            "devmem: unmap 0x12345000\n"
            "devmem: map 0x12346000 +0x1000\n"
            "-- released\n"
            "devmem: unmap 0x12346000\n"
            "devmem: map 0x12346000 +0x1000\n");
  // What the benchmarks read: the maps made and the accesses that reached a register.
  EXPECT_EQ(e.stats().maps, 3u);
  EXPECT_EQ(e.stats().unmaps, 2u);
  EXPECT_EQ(e.stats().accesses, 4u);
}

TEST(PhysWindow, WithoutDevMemWritesComplainAndReadsAreAllOnes) {
  EngineOnMachine m(machine({{"faults.devmem_open", true}}));
  DirectEngine& e = m.engine;
  EXPECT_EQ(e.write32(0x1000, 1), -1);
  EXPECT_EQ(e.write32(0x1004, 2), -1);
  EXPECT_EQ(e.read16(0x1000), 0xFFFF);
  EXPECT_EQ(e.read8(0x1001), 0xFF);
  EXPECT_EQ(e.read32(0x2000), 0xFFFFFFFFu);
  EXPECT_EQ(m.said(),
            "write32: failed to map physical address 00001000 to virtual address.\n"
            "write32: failed to map physical address 00001004 to virtual address.\n");
  EXPECT_EQ(m.transcript("devmem: open"), "devmem: open refused\n");
  EXPECT_EQ(e.stats().accesses, 0u);
}

// A failing map names the full address, the mapping line the page; the next access tries again.
TEST(PhysWindow, FailedMapIsRetried) {
  EngineOnMachine m(machine({{"faults.unmappable", 0x12345000}}), kDebug);
  EXPECT_EQ(m.engine.read32(0x12345678), 0xFFFFFFFFu);
  m.engine.read8(0x12345001);
  EXPECT_EQ(m.said(),
            "get_virtual_addr: opening \"/dev/mem\".\n"
            "get_virtual_addr: mapping physical addr 12345000.\n"
            "Can't mmap physical address 12345678.\n"
            "read32: failed to map physical address 12345678 to virtual address.\n"
            "get_virtual_addr: mapping physical addr 12345000.\n"
            "Can't mmap physical address 12345001.\n"
            "read8: failed to map physical address 12345001 to virtual address.\n");
}

// A failing unmap on release is only a warning, and silent mode keeps it off the console.
TEST(PhysWindow, FailedUnmapOnReleaseWarnsUnlessSilent) {
  for (bool silent : {false, true}) {
    EngineOnMachine m(machine({{"faults.munmap", true}}));
    m.parts.console.silent = silent;
    m.engine.read8(0x12345000);
    m.engine.release();
    m.engine.read8(0x12345000);  // mapped afresh
    EXPECT_EQ(m.transcript("devmem: map"), "devmem: map 0x12345000 +0x1000\ndevmem: map 0x12345000 +0x1000\n");
    EXPECT_EQ(m.said(), silent ? "" : "Warning: munmap failed\n");
  }
}

// ---- the SPI procedures, as the part sees them ----

// An engine brought up on `part`, with every SPI command in the transcript from the work on.
struct OnPart : EngineOnMachine {
  explicit OnPart(const char* id, std::initializer_list<std::pair<const char*, nlohmann::json>> extra = {})
      : EngineOnMachine(part_machine(id, extra)) {
    if (flash_setup(engine, false) == 1) part = flash_identify(engine);
    sim::note("-- work");
  }

  static nlohmann::json part_machine(const char* id, std::initializer_list<std::pair<const char*, nlohmann::json>> extra) {
    nlohmann::json m = machine({{"flash.part", id}, {"transcript.spi", true}, {"flash.initial", "erased"}});
    for (const auto& [key, value] : extra) harness::set_key(m, key, value);
    return m;
  }

  // The SPI commands since the work began, without the status polls.
  std::string commands() const {
    std::string all = transcript();
    std::string out;
    size_t at = all.find("-- work\n");
    at = at == std::string::npos ? all.size() : at + 8;
    while (at < all.size()) {
      size_t end = all.find('\n', at);
      std::string line = all.substr(at, end - at);
      if (line.compare(0, 5, "spi: ") == 0 && line.compare(0, 7, "spi: 05") != 0) out += line.substr(5) + "\n";
      at = end + 1;
    }
    return out;
  }

  const flash_part* part = nullptr;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed);
  return v;
}

TEST(SpiParts, UnprotectComesBeforeEachEraseAndProgram) {
  OnPart m("1f4800");
  ASSERT_NE(m.part, nullptr);
  std::vector<uint8_t> page = pattern(256, 1);
  EXPECT_EQ(flash_erase_block(m.engine, *m.part, 0x10000), 0);
  EXPECT_EQ(flash_program_page(m.engine, *m.part, 0x10100, page.data(), 256), 0);
  EXPECT_EQ(m.commands(),
            "06 +0\n39 010000 +0\n06 +0\nd8 010000 +0\n"
            "06 +0\n39 010100 +0\n06 +0\n02 010100 +64\n"
            "03 010100 +64\n03 010140 +64\n03 010180 +64\n03 0101c0 +64\n");
}

TEST(SpiParts, PageProgramSendsWholeChunksInOneTransfer) {
  OnPart m("c22017");
  ASSERT_NE(m.part, nullptr);
  std::vector<uint8_t> page = pattern(256, 3);
  EXPECT_EQ(flash_program_page(m.engine, *m.part, 0x200, page.data(), 256), 0);
  EXPECT_EQ(flash_program_page(m.engine, *m.part, 0x300, page.data(), 100), 0);
  EXPECT_EQ(flash_program_page(m.engine, *m.part, 0x400, page.data(), 0), 0);
  // The first chunk opens the command with its address; the others only add data.
  EXPECT_EQ(m.commands(),
            "06 +0\n02 000200 +64\n03 000200 +64\n03 000240 +64\n03 000280 +64\n03 0002c0 +64\n"
            "06 +0\n02 000300 +64\n03 000300 +64\n"
            "06 +0\n");
}

// Erase sets 0xFF, a program can only clear bits, and a second program of the same page is
// caught by the read-back.
TEST(SpiParts, ProgramOnlyClearsBitsAndTheReadBackSeesIt) {
  OnPart m("c22016");
  ASSERT_NE(m.part, nullptr);
  std::vector<uint8_t> a(256, 0xF0), b(256, 0x3C);
  EXPECT_EQ(flash_erase_block(m.engine, *m.part, 0), 0);
  EXPECT_EQ(flash_program_page(m.engine, *m.part, 0, a.data(), 256), 0);
  EXPECT_EQ(flash_program_page(m.engine, *m.part, 0, b.data(), 256), kWriteDataMismatch);
}

// The part latches a page by position: a program that starts mid-page wraps round within it.
TEST(SpiParts, ProgramWrapsWithinItsPage) {
  OnPart m("c22016");
  ASSERT_NE(m.part, nullptr);
  DirectEngine& e = m.engine;
  std::vector<uint8_t> page = pattern(256, 5);
  EXPECT_EQ(flash_program_page(e, *m.part, 0x1080, page.data(), 256), kWriteDataMismatch);
  // Read the page back through the controller as it now stands.
  std::vector<uint8_t> back(256, 0);
  for (uint32_t chunk = 0; chunk < 4; ++chunk) {
    e.write8(e.iop(kSpiOpcode), 0x55);
    e.write8(e.iop(kSpiOpcode), 0xAA);
    e.write8(e.iop(kSpiCmd), 0x00);
    e.write8(e.iop(kSpiCount), 0x40);
    e.write32(e.iop(kSpiCtrl), 0x00030000);
    e.write32(e.iop(kSpiAddr), 0x1000 + chunk * 64);
    e.write8(e.iop(kSpiOpcode), 0x03);
    e.write8(e.iop(kSpiCmd), 0x01);
    while ((e.read8(e.iop(kSpiCmd)) & 2) != 0) {
    }
    for (uint32_t i = 0; i < 64; ++i) back[chunk * 64 + i] = e.read8(e.iop(kSpiData + i));
  }
  EXPECT_EQ(std::memcmp(back.data(), page.data() + 128, 128), 0);
  EXPECT_EQ(std::memcmp(back.data() + 128, page.data(), 128), 0);
}

// The comparison reads 64 bytes per command and stops at the command that showed a difference.
TEST(SpiParts, CompareStopsAtTheFirstDifference) {
  struct {
    int changed;  // byte of the page that differs, -1 for none
    int result;
    const char* reads;
  } cases[] = {{-1, 0, "03 000200 +64\n03 000240 +64\n03 000280 +64\n03 0002c0 +64\n"},
               {0, 1, "03 000200 +64\n"},
               {70, 1, "03 000200 +64\n03 000240 +64\n"},
               {255, 1, "03 000200 +64\n03 000240 +64\n03 000280 +64\n03 0002c0 +64\n"}};
  for (const auto& k : cases) {
    OnPart m("c22017");
    ASSERT_NE(m.part, nullptr);
    std::vector<uint8_t> page(256, 0xFF);
    if (k.changed >= 0) page[static_cast<size_t>(k.changed)] = 0x00;
    EXPECT_EQ(flash_compare(m.engine, 0x200, page.data(), 256), k.result) << k.changed;
    EXPECT_EQ(m.commands(), k.reads) << k.changed;
  }
}

TEST(SpiParts, StatusPollDoesNotStartACommandWhileTheControllerIsBusy) {
  OnPart m("c22017", {{"faults.controller_stuck", 0x05}});
  ASSERT_NE(m.part, nullptr);
  EXPECT_EQ(flash_is_busy(m.engine), -1);
  EXPECT_EQ(flash_is_busy(m.engine), 1);
  std::string said = m.said();
  EXPECT_EQ(said.substr(said.size() - 13), "spi_is_busy.\n");
  // One status command was started, and it never finished; the second poll started none.
  EXPECT_EQ(m.transcript("spi: controller stuck"), "spi: controller stuck on opcode 05\n");
}

TEST(SpiParts, IdentifyDecidesOnThreeBytes) {
  struct {
    const char* id;
    const char* name;
  } cases[] = {{"c22017abcd", "MACRONIX MX25L6405D"}, {"c22016", "MACRONIX MX25L3205D"},
               {"1f4800ffff", "ATMEL AT25DF641"},     {"c2261700", "MACRONIX MX25L6455E"}};
  for (const auto& k : cases) {
    EngineOnMachine m(machine({{"flash.part", k.id}}));
    ASSERT_EQ(flash_setup(m.engine, false), 1) << k.id;
    const flash_part* p = flash_identify(m.engine);
    EXPECT_STREQ(p == nullptr ? "none" : p->name, k.name) << k.id;
  }
}

TEST(SpiParts, StatusTexts) {
  struct {
    unsigned code;
    const char* text;
  } cases[] = {{0, "Unknown"},           {1, "ERASE POWER LEVEL LOW"}, {5, "ERASE TIMEOUT"},
               {6, "Unknown"},           {10, "Unknown"},              {12, "WRITE SECTOR LOCKED"},
               {13, "Unknown"},          {15, "WRITE DATA MISMATCH"},  {16, "WRITE TIMEOUT"},
               {17, "Unknown"},          {0xFFFFFFFF, "Unknown"}};
  for (const auto& k : cases) EXPECT_STREQ(flash_error_name(k.code), k.text) << k.code;
}

TEST(SpiParts, TableIsAsDocumented) {
  int n = 0;
  for (const flash_part* p = flash_parts; p->id_len != 0; ++p, ++n) {
    EXPECT_EQ(p->page_size, 0x100u);
    EXPECT_EQ(p->block_size, 0x10000u);
    EXPECT_EQ(p->needs_unprotect, p->id[0] == 0x1F);
  }
  EXPECT_EQ(n, 6);
}

// ---- the sequence's failure paths ----

// No device: error 4 without a single register access.
TEST(DirectProgram, NoDeviceTouchesNothing) {
  OnMachine m(machine({{"pci.present", false}}));
  EXPECT_EQ(direct_program(m.parts.report, m.parts.pci, DirectImage{}, DirectRequest{}), kErrorNoDevice);
  EXPECT_EQ(m.said(), "\nERROR: Can not find MPX 3 on the server. []\n");
  EXPECT_EQ(m.transcript("devmem"), "");
}

// An image stream made of callbacks: its position, and the length a seek to its end reports.
struct CookieImage {
  long pos = 0;
  long length = 0;
};

int cookie_seek(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<CookieImage*>(cookie);
  if (whence == SEEK_END) c->pos = c->length + *offset;
  else if (whence == SEEK_SET) c->pos = *offset;
  else c->pos += *offset;
  *offset = c->pos;
  return 0;
}

// Unbuffered, so that every read the engine makes reaches the callbacks.
FILE* open_cookie_image(CookieImage* state, cookie_read_function_t* read) {
  cookie_io_functions_t io = {read, nullptr, cookie_seek, nullptr};
  FILE* image = fopencookie(state, "r", io);
  std::setvbuf(image, nullptr, _IONBF, 0);
  return image;
}

// The digests a run's check takes of `bytes`, and the image the engine is handed with them.
struct Checked {
  Sha256Digest pieces[kImagePieces];
  DirectImage image;
  Checked(FILE* file, const std::string& bytes) {
    size_t n = 0;
    for (size_t at = 0; at < bytes.size(); at += kImagePiece) {
      Sha256 digest;
      digest.update(bytes.data() + at, std::min<size_t>(kImagePiece, bytes.size() - at));
      pieces[n++] = digest.finish();
    }
    image = {file, static_cast<long>(bytes.size()), std::span<const Sha256Digest>(pieces, n)};
  }
};

// An image stream that says it is 4 KiB long and then fails after 2 KiB.
struct Broken : CookieImage {
  Broken() { length = 0x1000; }
};

ssize_t broken_read(void* cookie, char* buf, size_t size) {
  auto* b = static_cast<Broken*>(cookie);
  if (b->pos >= 0x800) {
    errno = EIO;
    return -1;
  }
  size_t n = std::min<size_t>(size, static_cast<size_t>(0x800 - b->pos));
  std::memset(buf, 0x11, n);
  b->pos += static_cast<long>(n);
  return static_cast<ssize_t>(n);
}

// Every piece is read before the first erase: an image that cannot be read to its end leaves the
// part as it was.
TEST(DirectProgram, ReadErrorMidImageErasesNothing) {
  OnMachine m(machine({{"flash.part", "c22016"}, {"transcript.flash", true}}));
  Broken state;
  FILE* image = open_cookie_image(&state, broken_read);
  Checked checked(image, std::string(0x1000, '\x11'));
  EXPECT_EQ(direct_program(m.parts.report, m.parts.pci, checked.image, DirectRequest{}), kErrorFlash);
  EXPECT_STREQ(m.parts.report.detail.c_str(), "IMAGE READ ERROR");
  std::fclose(image);
  EXPECT_NE(m.said().find("Firmware image is 0x1000 bytes\n\nERROR: Encountered error during flash. "
                          "[IMAGE READ ERROR]\nWaking up MPX 3 IOP\n"),
            std::string::npos)
      << m.said();
  EXPECT_EQ(m.transcript("flash: erase"), "");
  EXPECT_EQ(m.transcript("flash: program"), "");
}

// Three pieces of one pattern until the image has been read to its end `reads` times, of
// another afterwards: a file rewritten while the part is being erased or programmed.
struct Rewritten : CookieImage {
  Rewritten() { length = 3 * kImagePiece; }
  int reads = 0;
  int to_end = 0;
};

char rewritten_byte(long at, bool changed) { return static_cast<char>((at * 131 + (changed ? 1 : 7)) & 0xFF); }

ssize_t rewritten_read(void* cookie, char* buf, size_t size) {
  auto* w = static_cast<Rewritten*>(cookie);
  size_t n = std::min<size_t>(size, static_cast<size_t>(std::max(0L, w->length - w->pos)));
  for (size_t i = 0; i < n; ++i) buf[i] = rewritten_byte(w->pos + static_cast<long>(i), w->to_end >= w->reads);
  w->pos += static_cast<long>(n);
  if (n > 0 && w->pos == w->length) ++w->to_end;
  return static_cast<ssize_t>(n);
}

// The engine reads each piece again as it erases and programs, and uses none that is not as it
// was checked: a rewrite met while erasing stops the run before the first erase, one met while
// programming before the first page; the new bytes never reach the part. On a blank part only the
// image's three blocks need erasing. Both cases get past the point where the terminating signals
// are ignored for the rest of the process, so each runs in a child.
TEST(DirectProgram, ImageRewrittenDuringTheFlashNeverReachesThePart) {
  struct RewriteCase {
    int reads;  // reads to the end that still see the checked bytes
    const char* erased;
  };
  const RewriteCase cases[] = {
      {1, ""},  // the proof before erasing, then the erase pass's comparison meets the rewrite
      {2, "flash: erase 000000\nflash: erase 010000\nflash: erase 020000\n"},
  };
  for (const RewriteCase& c : cases) {
    nlohmann::json blank = machine({{"flash.part", "c22016"}, {"flash.initial", "erased"}, {"transcript.flash", true}});
    ChildRun r = in_child(blank, {}, [&c] {
      static Rewritten state;
      state.reads = c.reads;
      std::string bytes(static_cast<size_t>(state.length), '\0');
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = rewritten_byte(static_cast<long>(i), false);
      FILE* image = open_cookie_image(&state, rewritten_read);
      Checked checked(image, bytes);
      RunParts parts;
      int result = direct_program(parts.report, parts.pci, checked.image, DirectRequest{});
      return std::to_string(result) + " " + parts.report.detail.c_str();
    });
    EXPECT_EQ(r.result, "25 IMAGE READ ERROR") << c.reads;
    EXPECT_EQ(transcript_lines(r.transcript, "flash: erase"), c.erased) << c.reads;
    EXPECT_EQ(transcript_lines(r.transcript, "flash: program"), "") << c.reads;
  }
}

}  // namespace
