// Whole direct runs on the simulated MPX 3: what the console, the log, the XML output and the
// flash part hold afterwards.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "tests/direct/direct_run.h"

using namespace direct_run;

namespace {

constexpr unsigned long kKeptTop = 0x10000;
constexpr char kOldByte = 0x5A;  // what the simulated part holds before its first erase

std::string args_of(const Case& c) { return harness::expand(kArgs, c.dir.path()); }

// The MPX 3's configuration space as the run left it (little-endian, `offset` 4-aligned).
uint32_t config_word(const Case& c, unsigned offset) {
  std::string config = c.dir.read("state/pci/devices/0000:01:00.2/config");
  if (config.size() < offset + 4) return 0xFFFFFFFFu;
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(config[offset + static_cast<unsigned>(i)]);
  return v;
}

// The flash as a correct run leaves it: the image (cut to the part), its last page padded with
// 0xFF, the rest of the erase range 0xFF, and the top 64 KiB untouched unless the image reaches
// into them. `before` is what the part held ("": a fresh part).
std::string expected_flash(const std::string& image, unsigned long size, const std::string& before = "") {
  unsigned long len = std::min<unsigned long>(image.size(), size);
  unsigned long erase_limit = len <= size - kKeptTop ? size - kKeptTop : size;
  std::string flash = before.empty() ? std::string(size, kOldByte) : before;
  std::fill(flash.begin(), flash.begin() + static_cast<long>(erase_limit), '\xFF');
  std::copy(image.begin(), image.begin() + static_cast<long>(len), flash.begin());
  return flash;
}

struct SizeCase {
  const char* what;
  unsigned long length;
  const char* part = "c22016";
  const char* name = "MACRONIX MX25L3205D";
  unsigned long size = 0x400000;
};

class ImageSizes : public testing::TestWithParam<SizeCase> {};

// Mostly on the 4 MiB part, which keeps these runs short; the boundaries are size - 64 KiB and
// size.
TEST_P(ImageSizes, ErasesProgramsAndKeepsTheTop) {
  const SizeCase& sc = GetParam();
  const unsigned long size = sc.size;
  Case c(sc.length, sc.part);
  harness::Result r = c.go();
  unsigned long len = std::min(sc.length, size);
  unsigned long blocks = len <= size - kKeptTop ? (size - kKeptTop) / 0x10000 : size / 0x10000;
  unsigned long pages = (len + 0xFF) / 0x100;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, console_head() + reset_lines() +
                       engine_lines(sc.name, sc.length, blocks, pages) + kWake);
  EXPECT_EQ(r.log, log_of(args_of(c), flash_log("Installation was completed successfully.\n")));
  EXPECT_TRUE(r.xml_exists);
  EXPECT_EQ(r.xml, "");
  EXPECT_TRUE(c.flash() == expected_flash(c.image, size)) << sc.what;
}

INSTANTIATE_TEST_SUITE_P(
    DirectRun, ImageSizes,
    testing::Values(SizeCase{"below the kept top", 0x3F0000 - 1},
                    SizeCase{"up to the kept top", 0x3F0000}, SizeCase{"one byte into the top", 0x3F0001},
                    SizeCase{"the whole part", 0x400000}, SizeCase{"one byte over the part", 0x400001},
                    SizeCase{"far longer than the part", 0x500000},
                    SizeCase{"8 MiB part, up to the kept top", 0x7F0000, "c22017", "MACRONIX MX25L6405D", 0x800000},
                    SizeCase{"8 MiB part, one byte into the top", 0x7F0001, "c22017", "MACRONIX MX25L6405D", 0x800000},
                    SizeCase{"8 MiB part, 9 MiB image", 0x900000, "c22017", "MACRONIX MX25L6405D", 0x800000}),
    [](const testing::TestParamInfo<SizeCase>& p) {
      return std::string(p.param.part) + "_len_" + std::to_string(p.param.length);
    });

// An image the run cannot use ends it with error 15 before the device is touched: no reset of the
// IOP, no erase. A FIFO or a device would hold the run or never end; the short harness wait turns
// such a hang into a failure here.
struct UnusableCase {
  const char* what;
  void (*make)(const harness::Scratch& dir, const std::string& path);
  const char* detail;
  const char* needs = nullptr;  // a system file the case is made from
};

constexpr const char* kShortFile = "/sys/kernel/uevent_seqnum";

class UnusableImage : public testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableImage, EndsWithError15AndTouchesNothing) {
  const UnusableCase& uc = GetParam();
  if (uc.needs != nullptr && ::access(uc.needs, R_OK) != 0) GTEST_SKIP() << uc.needs << " is missing";
  Case c(0x200, "c22016");
  c.dir.remove(kImage);
  uc.make(c.dir, c.dir.file(kImage));
  c.run.timeout_seconds = 5;
  harness::Result r = c.go();
  const std::string detail = std::string(kImage) + uc.detail;
  const std::string report = error_text("Unable to open firmware image file.", detail);
  EXPECT_EQ(r.status, 15) << uc.what << r.err;
  EXPECT_NE(r.out.find(report), std::string::npos) << uc.what << r.out;
  EXPECT_EQ(r.out.find("Trying to reset"), std::string::npos) << uc.what;
  EXPECT_EQ(r.log, log_of(args_of(c), report)) << uc.what;
  EXPECT_EQ(r.xml, error_xml("Unable to open firmware image file.", detail)) << uc.what;
  std::string transcript = c.dir.read("state/transcript.log");
  EXPECT_EQ(transcript.find("iop:"), std::string::npos) << uc.what << transcript;
  EXPECT_EQ(transcript.find("spi:"), std::string::npos) << uc.what << transcript;
}

INSTANTIATE_TEST_SUITE_P(
    DirectRun, UnusableImage,
    testing::Values(
        UnusableCase{"empty", [](const harness::Scratch& d, const std::string&) { d.write(kImage, ""); },
                     " is empty."},
        UnusableCase{"folder", [](const harness::Scratch& d, const std::string&) { d.mkdir(kImage); },
                     " is not a regular file."},
        UnusableCase{"fifo", [](const harness::Scratch&, const std::string& p) { ::mkfifo(p.c_str(), 0644); },
                     " is not a regular file."},
        UnusableCase{"endless device",
                     [](const harness::Scratch&, const std::string& p) { EXPECT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
                     " is not a regular file."},
        // Of no length to measure, yet with bytes to read: the engine would erase and program
        // nothing.
        UnusableCase{"no length", [](const harness::Scratch&, const std::string& p) { EXPECT_EQ(::symlink("/proc/self/status", p.c_str()), 0); },
                     " is empty."},
        // Measured at a page, yet only a few bytes come.
        UnusableCase{"shorter than measured",
                     [](const harness::Scratch&, const std::string& p) { EXPECT_EQ(::symlink(kShortFile, p.c_str()), 0); },
                     " cannot be read to its end.", kShortFile}),
    [](const testing::TestParamInfo<UnusableCase>& p) {
      std::string name = p.param.what;
      for (char& ch : name)
        if (ch == ' ') ch = '_';
      return name;
    });

// ---- the image changed while the run waits at its prompt ----

// What someone does to the image at the prompt, from the shell.
void cut_to(const std::string& path, off_t length) { ASSERT_EQ(::truncate(path.c_str(), length), 0); }
void write_at(const std::string& path, off_t at, const std::string& bytes, int flags = 0) {
  int fd = ::open(path.c_str(), O_WRONLY | flags);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

struct ReplaceCase {
  const char* what;
  void (*replace)(const Case& c);
  bool refused;  // else the run flashes the image it checked
};

void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.what; }

class ImageReplacedAtThePrompt : public testing::TestWithParam<ReplaceCase> {};

// The run flashes the bytes it checked before it asked, or nothing: an image changed in place is
// refused before the device is touched, and one renamed over it leaves the run with the file it
// opened and checked, whose bytes it flashes.
TEST_P(ImageReplacedAtThePrompt, FlashesWhatWasCheckedOrNothing) {
  const ReplaceCase& rc = GetParam();
  Case c(0x23456, "c22016");
  const std::string checked = c.image;
  c.run.input_after = "Continue (y/N)? ";
  c.run.at_input = [&c, &rc] { rc.replace(c); };
  harness::Result r = c.go();
  std::string transcript = c.dir.read("state/transcript.log");
  if (rc.refused) {
    const std::string detail = std::string(kImage) + " changed after it was checked.";
    const std::string report = error_text("Unable to open firmware image file.", detail);
    EXPECT_EQ(r.status, 15);
    EXPECT_EQ(r.out, console_head() + report);
    EXPECT_EQ(r.log, log_of(args_of(c), report));
    EXPECT_EQ(r.xml, error_xml("Unable to open firmware image file.", detail));
    EXPECT_EQ(transcript.find("iop:"), std::string::npos) << transcript;
    EXPECT_EQ(transcript.find("spi:"), std::string::npos) << transcript;
  } else {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, console_head() + reset_lines() +
                         engine_lines("MACRONIX MX25L3205D", checked.size(), 63, (checked.size() + 0xFF) / 0x100) +
                         kWake);
    EXPECT_TRUE(c.flash() == expected_flash(checked, 0x400000));
  }
}

INSTANTIATE_TEST_SUITE_P(
    DirectRun, ImageReplacedAtThePrompt,
    testing::Values(
        ReplaceCase{"emptied", [](const Case& c) { cut_to(c.dir.file(kImage), 0); }, true},
        ReplaceCase{"cut_to_half", [](const Case& c) { cut_to(c.dir.file(kImage), 0x23456 / 2); }, true},
        ReplaceCase{"made_longer",
                    [](const Case& c) { write_at(c.dir.file(kImage), 0, std::string(0x100, '\x42'), O_APPEND); }, true},
        // One byte of the last piece the part takes, the length unchanged.
        ReplaceCase{"one_byte_rewritten",
                    [](const Case& c) { write_at(c.dir.file(kImage), 0x23450, std::string(1, '\x42')); }, true},
        ReplaceCase{"renamed_over",
                    [](const Case& c) {
                      c.dir.write("new.bin.tmp", harness::filler_image(0x12345) + "other");
                      ASSERT_EQ(::rename(c.dir.file("new.bin.tmp").c_str(), c.dir.file(kImage).c_str()), 0);
                    },
                    false}),
    [](const testing::TestParamInfo<ReplaceCase>& p) { return std::string(p.param.what); });

struct PartCase {
  const char* id;
  const char* name;
  unsigned long size;
};

class Parts : public testing::TestWithParam<PartCase> {};

// The part that powers up protected is only written when each erase and program unprotects its
// sector first.
TEST_P(Parts, EachPartOfTheTableIsFlashed) {
  const PartCase& pc = GetParam();
  Case c(0x1234 + 0x10000, pc.id);
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, console_head() + reset_lines() +
                       engine_lines(pc.name, c.image.size(), (pc.size - kKeptTop) / 0x10000,
                                    (c.image.size() + 0xFF) / 0x100) +
                       kWake);
  EXPECT_TRUE(c.flash() == expected_flash(c.image, pc.size));
}

INSTANTIATE_TEST_SUITE_P(DirectRun, Parts,
                         testing::Values(PartCase{"c22016", "MACRONIX MX25L3205D", 0x400000},
                                         PartCase{"1f4800", "ATMEL AT25DF641", 0x800000},
                                         PartCase{"c22017", "MACRONIX MX25L6405D", 0x800000},
                                         PartCase{"010216", "SPANSION S25FL064A", 0x800000},
                                         PartCase{"c22617", "MACRONIX MX25L6455E", 0x800000},
                                         PartCase{"207117", "NUMONYX M25PX64", 0x800000}),
                         [](const testing::TestParamInfo<PartCase>& p) { return std::string(p.param.id); });

// ---- only the blocks that differ are erased, only pages that are not blank programmed ----

// The erases and programs the part saw, from its transcript: "e 010000" and "p 010100" lines.
std::string flash_work(const Case& c) {
  std::string transcript = c.dir.read("state/transcript.log");
  std::string out;
  for (size_t at = 0; at < transcript.size();) {
    size_t end = transcript.find('\n', at);
    std::string line = transcript.substr(at, end - at);
    for (const char* kind : {"flash: erase ", "flash: program "}) {
      size_t hit = line.find(kind);
      if (hit != std::string::npos) out += std::string(1, kind[7]) + " " + line.substr(hit + std::strlen(kind)) + "\n";
    }
    at = end + 1;
  }
  return out;
}

// On the 4 MiB part: three blocks of image, the second all 0xFF and the page at 0x100 too.
std::string image_with_blanks() {
  std::string image = harness::filler_image(0x30000);
  std::fill(image.begin() + 0x100, image.begin() + 0x200, '\xFF');
  std::fill(image.begin() + 0x10000, image.begin() + 0x20000, '\xFF');
  return image;
}

// The work expected: each block erased, then every page of the image in the programmed blocks
// that is not blank.
std::string work_of(const std::string& image, std::initializer_list<unsigned long> erased,
                    std::initializer_list<unsigned long> programmed) {
  std::string out;
  for (unsigned long block : erased) out += format("e %06lx\n", block * 0x10000);
  for (unsigned long block : programmed)
    for (unsigned long page = block * 0x10000; page < (block + 1) * 0x10000 && page < image.size(); page += 0x100)
      if (image.find_first_not_of('\xFF', page) < page + 0x100) out += format("p %06lx\n", page);
  return out;
}

struct SkipCase {
  const char* what;
  std::string before;  // the part's contents before the run
  std::string work;    // erases and programs
};

class OnlyWhatDiffers : public testing::TestWithParam<SkipCase> {};

// Whatever the part held, the console is the full flash's byte for byte and the part ends up the
// same; only the work done differs.
TEST_P(OnlyWhatDiffers, ConsoleAndEndStateAsAFullFlash) {
  const SkipCase& sc = GetParam();
  Case c(0);
  c.image = image_with_blanks();
  c.dir.write(kImage, c.image);
  c.dir.mkdir("state");
  c.dir.write("state/flash.bin", sc.before);
  harness::set_key(c.run.machine, "flash.part", "c22016");
  harness::set_key(c.run.machine, "transcript.flash", true);
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 0) << sc.what;
  EXPECT_EQ(r.out, console_head() + reset_lines() + engine_lines("MACRONIX MX25L3205D", 0x30000, 63, 0x300) + kWake)
      << sc.what;
  EXPECT_EQ(r.log, log_of(args_of(c), flash_log("Installation was completed successfully.\n"))) << sc.what;
  EXPECT_TRUE(c.flash() == expected_flash(c.image, 0x400000, sc.before)) << sc.what;
  EXPECT_EQ(flash_work(c), sc.work) << sc.what;
}

// The part as a flash of the image leaves it, with another kept top than a fresh part's, and
// with one byte changed when `at` is given.
std::string holding_image(unsigned long at = ~0ul, char byte = 0) {
  std::string flash = expected_flash(image_with_blanks(), 0x400000, std::string(0x400000, '\x33'));
  if (at < flash.size()) flash[at] = byte;
  return flash;
}

std::string every_block() {
  std::string out;
  for (unsigned long block = 0; block < 63; ++block) out += format("e %06lx\n", block * 0x10000);
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    DirectRun, OnlyWhatDiffers,
    testing::Values(
        SkipCase{"other_contents", std::string(0x400000, kOldByte), every_block() + work_of(image_with_blanks(), {}, {0, 2})},
        SkipCase{"blank_part", std::string(0x400000, '\xFF'), work_of(image_with_blanks(), {0, 2}, {0, 2})},
        SkipCase{"the_image_already", holding_image(), ""},
        SkipCase{"the_image_but_its_last_byte", holding_image(0x2FFFF, '\x01'), work_of(image_with_blanks(), {2}, {2})},
        SkipCase{"the_image_with_a_blank_page_written", holding_image(0x1FF, '\x00'), work_of(image_with_blanks(), {0}, {0})},
        SkipCase{"the_image_with_a_blank_block_written", holding_image(0x18000, '\x7F'), work_of(image_with_blanks(), {1}, {})},
        SkipCase{"the_image_and_a_stray_byte_past_it", holding_image(0x3EFFFF, '\x00'), work_of(image_with_blanks(), {62}, {})}),
    [](const testing::TestParamInfo<SkipCase>& p) { return std::string(p.param.what); });

// A repair re-flash prints what the first flash printed, reads instead of writing, and leaves the
// part as it was.
TEST(DirectRun, ReflashOfTheSameImage) {
  Case c(0x23456, "c22016");
  harness::set_key(c.run.machine, "transcript.flash", true);
  harness::Result first = c.go();
  std::string flashed = c.flash();
  c.dir.remove("state/transcript.log");
  c.dir.remove("run.log");
  harness::Result again = c.go();
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(first.out, console_head() + reset_lines() + engine_lines("MACRONIX MX25L3205D", 0x23456, 63, 0x235) + kWake);
  EXPECT_EQ(again.out, first.out);
  EXPECT_EQ(again.xml, first.xml);
  EXPECT_NE(again.log.find(flash_log("Installation was completed successfully.\n")), std::string::npos);
  EXPECT_TRUE(flashed == expected_flash(c.image, 0x400000));
  EXPECT_TRUE(c.flash() == flashed);
  EXPECT_EQ(flash_work(c), "");
  // Every byte of the erase range was read once, in whole commands.
  std::string transcript = c.dir.read("state/transcript.log");
  size_t reads = 0;
  for (size_t at = transcript.find("flash: read "); at != std::string::npos; at = transcript.find("flash: read ", at + 1))
    ++reads;
  EXPECT_EQ(reads, 0x3F0000u / 64);
}

TEST(DirectRun, NoResetLeavesTheIopRunning) {
  Case c(0x200, "c22016");
  c.run.args.push_back("--noreset");
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, console_head() + engine_lines("MACRONIX MX25L3205D", 0x200, 63, 2) + kWake);
  std::string transcript = c.dir.read("state/transcript.log");
  EXPECT_EQ(transcript.find("iop: reset requested"), std::string::npos);
}

TEST(DirectRun, ResetOnlyBringsUpAndReleases) {
  Case c(0x200, "c22016");
  c.run.args = {"--resetonly", "-l", "{dir}/run.log", "-o", "{dir}/out.xml"};
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, console_head(true) + reset_lines() + kWake);
  EXPECT_EQ(r.log, log_of(harness::expand("--resetonly -l {dir}/run.log -o {dir}/out.xml", c.dir.path()),
                          "\nStarts reseting MPX 3 firmware.\nMPX 3 reset was completed successfully.\n"));
  EXPECT_EQ(r.xml, "");
  std::string transcript = c.dir.read("state/transcript.log");
  EXPECT_NE(transcript.find("iop: held in reset"), std::string::npos);
  EXPECT_NE(transcript.find("iop: woken"), std::string::npos);
  EXPECT_EQ(transcript.find("spi:"), std::string::npos);
  EXPECT_EQ(config_word(c, 0x04) & 0xFFFF, 0x0003u);  // decoding stays on after a bring-up
  EXPECT_EQ(config_word(c, 0x30), 0u);
}

TEST(DirectRun, SilentPrintsOnlyTheEraseNewline) {
  Case c(0x200, "c22016");
  c.run.args.insert(c.run.args.begin(), {"-s", "-t"});
  c.run.input.reset();
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(r.log, log_of(harness::expand("-s -t --direct -l {dir}/run.log -o {dir}/out.xml", c.dir.path()),
                          flash_log("Installation was completed successfully.\n")));
  EXPECT_TRUE(c.flash() == expected_flash(c.image, 0x400000));
}

// ---- bring-up failures: each ends with error 4, and only the late ones release the device ----

struct BringUpCase {
  const char* what;
  const char* key;
  nlohmann::json value;
  std::string console;  // between the prompt and the error report
  std::string log;      // before the error record
  bool woken;
};

class BringUp : public testing::TestWithParam<BringUpCase> {};

TEST_P(BringUp, FailsWithError4) {
  const BringUpCase& bc = GetParam();
  Case c(0x200);
  harness::set_key(c.run.machine, bc.key, bc.value);
  harness::set_key(c.run.machine, "pci.exrombar", 0xFEB00001);
  harness::Result r = c.go();
  std::string report = error_text("Can not find MPX 3 on the server.", "");
  EXPECT_EQ(r.status, 4) << bc.what;
  EXPECT_EQ(r.out, console_head() + bc.console + report) << bc.what;
  EXPECT_EQ(r.log, log_of(args_of(c), flash_log(bc.log + report + "Installation failed.\n"))) << bc.what;
  EXPECT_EQ(r.xml, error_xml("Can not find MPX 3 on the server.", "")) << bc.what;
  std::string transcript = c.dir.read("state/transcript.log");
  EXPECT_EQ(transcript.find("iop: woken") != std::string::npos, bc.woken) << bc.what;
  EXPECT_EQ(transcript.find("spi:"), std::string::npos) << bc.what;
  // The command word is back as it was; only a release clears the expansion ROM base.
  EXPECT_EQ(config_word(c, 0x04) & 0xFFFF, 0x0000u) << bc.what;
  EXPECT_EQ(config_word(c, 0x30), bc.woken ? 0u : 0xFEB00001u) << bc.what;
}

std::string never_held() {
  std::string out;
  for (int attempt = 0; attempt < 5; ++attempt) {
    out += "Trying to reset MPX 3 IOP\n";
    for (int n = 100; n > 0; --n) out += std::string(1, "|\\-/"[n % 4]) + "\r";
  }
  return out + "MPX 3 IOP isn't in reset!\n";
}

INSTANTIATE_TEST_SUITE_P(
    DirectRun, BringUp,
    testing::Values(
        BringUpCase{"regmbar", "regmbar", 0, "REGMBAR is zero!\n", "", false},
        BringUpCase{"iop_reset", "iop_reset", "never", never_held(), "ERROR: MPX 3 IOP isn't in reset!\n\n", false},
        BringUpCase{"iopregs_en", "iopregs_en", false,
                    reset_lines() + "IOPREGS_EN (bit #8) of Host Interface Command/Status register is OFF!\n" + kWake,
                    "", true},
        BringUpCase{"spi_testreg", "spi_testreg", "stuck0", reset_lines() + kWake, "", true}),
    [](const testing::TestParamInfo<BringUpCase>& p) { return std::string(p.param.what); });

// The held bit may take a second attempt to come up: 100 polls of the first, then the two reads
// of the second request and its first poll.
TEST(DirectRun, ResetHeldAfterSeveralPolls) {
  Case c(0x200, "c22016");
  harness::set_key(c.run.machine, "iop_reset", 103);
  harness::Result r = c.go();
  std::string second = "Trying to reset MPX 3 IOP\n";
  for (int n = 100; n > 0; --n) second += std::string(1, "|\\-/"[n % 4]) + "\r";
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, console_head() + second + reset_lines(1) +
                       engine_lines("MACRONIX MX25L3205D", 0x200, 63, 2) + kWake);
}

// Without "/dev/mem" every read is all ones: the reset seems held at once, IOPREGS_EN seems on,
// and the controller test fails on its way down; every write says it could not map. Something at
// "/dev/mem" that is not the memory device counts as no "/dev/mem".
TEST(DirectRun, NoDevMemEndsInTheControllerTest) {
  for (const char* key : {"faults.devmem_open", "faults.devmem_not_device"}) {
    Case c(0x200);
    harness::set_key(c.run.machine, key, true);
    harness::Result r = c.go();
    auto w = [](int width, const char* addr) {
      return "write" + std::to_string(width) + ": failed to map physical address " + addr + " to virtual address.\n";
    };
    std::string report = error_text("Can not find MPX 3 on the server.", "");
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "Error opening /dev/mem... you're probably not root.\n" + console_head() +
                         "Trying to reset MPX 3 IOP\n" + w(32, "f7ef0040") + w(32, "f7ef0040") + "|\r" +
                         "MPX 3 IOP IS in reset!\n" + w(32, "f7ef0040") + w(16, "000000ab") + w(32, "000001ff") +
                         w(16, "0000020d") + w(16, "0000020d") + w(16, "000000ab") + kWake + w(32, "f7ef0040") + report)
        << key;
    EXPECT_EQ(r.xml, error_xml("Can not find MPX 3 on the server.", "")) << key;
  }
}

TEST(DirectRun, UnmappableWindowEndsInTheControllerTest) {
  Case c(0x200);
  harness::set_key(c.run.machine, "faults.unmappable", 0xF7F00000);
  harness::Result r = c.go();
  auto w = [](int width, const char* addr) {
    return "write" + std::to_string(width) + ": failed to map physical address " + addr + " to virtual address.\n";
  };
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, console_head() + reset_lines() + w(16, "f7f000ac") + w(32, "f7f00200") + w(16, "f7f0020e") +
                       w(16, "f7f0020e") + w(16, "f7f000ac") + kWake +
                       error_text("Can not find MPX 3 on the server.", ""));
}

// ---- identification ----

TEST(DirectRun, UnknownPartsEndWithError24) {
  // A controller that never finishes the ID command leaves the empty buffer: no part either.
  struct {
    const char* id;
    bool stuck;
    const char* bytes;
  } cases[] = {{"ef4017", false, " ef 40 17 00 00"}, {"ffffffffff", false, " ff ff ff ff ff"},
               {"c22017", true, " 00 00 00 00 00"}};
  for (const auto& k : cases) {
    Case c(0x200, k.id);
    if (k.stuck) harness::set_key(c.run.machine, "faults.controller_stuck", 0x9F);
    harness::Result r = c.go();
    std::string report = error_text("Can't identify flash part.", "");
    EXPECT_EQ(r.status, 24) << k.id;
    EXPECT_EQ(r.out, console_head() + reset_lines() + "flash_identify: device ids are:" + k.bytes + "\n" + report +
                         kWake)
        << k.id;
    EXPECT_EQ(r.log, log_of(args_of(c), flash_log(report + "Installation failed.\n"))) << k.id;
    EXPECT_EQ(r.xml, error_xml("Can't identify flash part.", "")) << k.id;
  }
  // The ID line is printed in silent mode too; nothing else is.
  Case c(0x200, "ef4017");
  c.run.args.insert(c.run.args.begin(), {"-s", "-t"});
  c.run.input.reset();
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 24);
  EXPECT_EQ(r.out, "flash_identify: device ids are: ef 40 17 00 00\n");
}

// ---- flash faults: each is an error the run reports, and the device is still released ----

struct FaultCase {
  const char* what;
  const char* key;
  nlohmann::json value;
  std::string console;  // from the end of the banner lines to the error report
  const char* detail;
  void (*prepare)(Case& c) = nullptr;  // the image or the part's contents, when not the usual
};

class FlashFaults : public testing::TestWithParam<FaultCase> {};

TEST_P(FlashFaults, EndWithError25AndRelease) {
  const FaultCase& fc = GetParam();
  Case c(0x20000, "c22016");
  if (fc.prepare != nullptr) fc.prepare(c);
  harness::set_key(c.run.machine, fc.key, fc.value);
  harness::Result r = c.go();
  std::string report = error_text("Encountered error during flash.", fc.detail);
  std::string head = "Flash part is 'MACRONIX MX25L3205D'\nFirmware image is 0x20000 bytes\n"
                     "Start programming flash part...\n******** DO NOT INTERRUPT! ********\n";
  EXPECT_EQ(r.status, 25) << fc.what;
  EXPECT_EQ(r.out, console_head() + reset_lines() + head + fc.console + report + "\n" + kWake) << fc.what;
  EXPECT_EQ(r.log, log_of(args_of(c), flash_log(report + "Installation failed.\n"))) << fc.what;
  EXPECT_EQ(r.xml, error_xml("Encountered error during flash.", fc.detail)) << fc.what;
  EXPECT_NE(c.dir.read("state/transcript.log").find("iop: woken"), std::string::npos) << fc.what;
}

std::string erased_then(unsigned long blocks, const std::string& programmed) {
  std::string out;
  for (unsigned long i = 0; i < blocks; ++i) out += format("Erasing block at 0x%08lx\r", i * 0x10000);
  return out + "\n" + programmed;
}

std::string pages_ok(unsigned long from, unsigned long to) {
  std::string out;
  for (unsigned long p = from; p < to; p += 0x100) out += format("Programming offset %08lx...ok (0)\r", p);
  return out;
}

// The second block of the image all 0xFF: its pages are only read back after the erase.
void blank_second_block(Case& c) {
  std::fill(c.image.begin() + 0x10000, c.image.end(), '\xFF');
  c.dir.write(kImage, c.image);
}

// The part already holds the image, all but the second block.
void holding_all_but_second_block(Case& c) {
  std::string flash = expected_flash(c.image, 0x400000);
  flash[0x10000] = '\x00';
  c.dir.mkdir("state");
  c.dir.write("state/flash.bin", flash);
}

INSTANTIATE_TEST_SUITE_P(
    DirectRun, FlashFaults,
    testing::Values(
        FaultCase{"bits_that_will_not_program", "faults.unprogrammable", 0x1234,
                  erased_then(63, pages_ok(0, 0x1200) + "Programming offset 00001200...failed (15)\n"),
                  "WRITE DATA MISMATCH"},
        // The read-back covers the whole page, its last bytes too.
        FaultCase{"bits_that_will_not_program_at_page_offset_c0", "faults.unprogrammable", 0x12C0,
                  erased_then(63, pages_ok(0, 0x1200) + "Programming offset 00001200...failed (15)\n"),
                  "WRITE DATA MISMATCH"},
        FaultCase{"bits_that_will_not_program_at_page_offset_fe", "faults.unprogrammable", 0x12FE,
                  erased_then(63, pages_ok(0, 0x1200) + "Programming offset 00001200...failed (15)\n"),
                  "WRITE DATA MISMATCH"},
        FaultCase{"block_that_will_not_erase", "faults.unerasable", 0x10000,
                  erased_then(63, pages_ok(0, 0x10000) + "Programming offset 00010000...failed (15)\n"),
                  "WRITE DATA MISMATCH"},
        FaultCase{"part_stuck_busy", "faults.part_stuck_busy", true, erased_then(1, ""), "ERASE TIMEOUT"},
        FaultCase{"controller_stuck_in_erase", "faults.controller_stuck", 0xD8, erased_then(1, ""), "ERASE TIMEOUT"},
        FaultCase{"controller_stuck_in_program", "faults.controller_stuck", 0x02,
                  erased_then(63, "Programming offset 00000000...failed (16)\n"), "WRITE TIMEOUT"},
        // The part is read before each erase; a read that does not finish stops the erasing.
        FaultCase{"controller_stuck_in_read", "faults.controller_stuck", 0x03, erased_then(1, ""), "ERASE TIMEOUT"},
        FaultCase{"blank_block_that_will_not_erase", "faults.unerasable", 0x10000,
                  erased_then(63, pages_ok(0, 0x10000) + "Programming offset 00010000...failed (15)\n"),
                  "WRITE DATA MISMATCH", blank_second_block},
        FaultCase{"part_stuck_busy_after_an_unchanged_block", "faults.part_stuck_busy", true, erased_then(2, ""),
                  "ERASE TIMEOUT", holding_all_but_second_block},
        FaultCase{"controller_stuck_in_program_after_an_unchanged_block", "faults.controller_stuck", 0x02,
                  erased_then(63, pages_ok(0, 0x10000) + "Programming offset 00010000...failed (16)\n"),
                  "WRITE TIMEOUT", holding_all_but_second_block}),
    [](const testing::TestParamInfo<FaultCase>& p) { return std::string(p.param.what); });

// ---- the guards before the direct road ----

struct DriverCase {
  int state;
  std::vector<std::string> modules, scripts, vmk;
  int code;
};

class HostDrivers : public testing::TestWithParam<DriverCase> {};

// A loaded driver stops the run after the prompt, and in silent mode without one; nothing is
// touched on the device.
TEST_P(HostDrivers, AdviseAndRefuse) {
  const DriverCase& dc = GetParam();
  static const std::vector<std::vector<std::string>> advice = {
      {},
      {"         1. kv Starkeep Driver \"zetci\" must be unloaded (it can\n",
       "            be unloaded with command \"/etc/init.d/kvrsm stop\".)\n"},
      {"         1. kv Starkeep Driver \"kv_mpx\" must be unloaded (it can\n",
       "            be unloaded with command \"/etc/init.d/kvasm stop\".)\n"},
      {"         1. kv Starkeep Driver \"kv_mpx\" must be unloaded (it can\n",
       "            be unloaded with commands \"/etc/init.d/kv-snmp-agents stop\"\n",
       "            and \"/etc/init.d/kv-mpx stop\".)\n"},
      {"         1. kv Starkeep Driver \"kvmpx\" must be unloaded (it can\n",
       "            be unloaded with commands \"/etc/init.d/kv-snmp-agents stop\",\n",
       "            \"/etc/init.d/kv-health stop\" and \"/etc/init.d/kv-mpx stop\".)\n"},
      {"         1. kv Starkeep Driver \"kvmpx\" must be unloaded (it can\n",
       "            be unloaded with commands \"/etc/init.d/kv-snmp-agents stop\",\n",
       "            \"/etc/init.d/kv-health stop\" and \"rmmod kvmpx\".)\n"},
      {"         1. kv Starkeep Driver \"kvmpx\" must be unloaded (it can\n",
       "            be unloaded with commands \"/etc/init.d/kv-health stop\"\n",
       "            and \"vmkload_mod -u kvmpx\".)\n"},
  };
  static const char* const texts[] = {
      "",
      "kv Starkeep driver \"zetci\" is loaded.\n       Run command \"/etc/init.d/kvrsm stop\" to unload it and retry.",
      "kv Starkeep driver \"kv_mpx\" is loaded.\n       Run command \"/etc/init.d/kvasm stop\" to unload it and retry.",
      "kv Starkeep driver \"kv_mpx\" is loaded.\n       Run commands \"/etc/init.d/kv-snmp-agents stop\" and\n"
      "       \"/etc/init.d/kv-mpx stop\" to unload it and retry.",
      "kv Starkeep driver \"kvmpx\" is loaded.\n       Run commands \"/etc/init.d/kv-snmp-agents stop\",\n"
      "       \"/etc/init.d/kv-health stop\" and\n       \"/etc/init.d/kv-mpx stop\" to unload it and retry.",
      "kv Starkeep driver \"kvmpx\" is loaded.\n       Run commands \"/etc/init.d/kv-snmp-agents stop\",\n"
      "       \"/etc/init.d/kv-health stop\" and\n       \"rmmod kvmpx\" to unload it and retry.",
      "kv Starkeep driver \"kvmpx\" is loaded.\n       Run commands \"/etc/init.d/kv-health stop\" and\n"
      "       \"vmkload_mod -u kvmpx\" to unload it and retry.",
  };
  for (bool silent : {false, true}) {
    Case c(0x200);
    harness::set_key(c.run.machine, "modules", dc.modules);
    harness::set_key(c.run.machine, "init_scripts", dc.scripts);
    if (!dc.vmk.empty()) harness::set_key(c.run.machine, "vmkload_modules", dc.vmk);
    if (silent) c.run.args.insert(c.run.args.begin(), {"-s", "-t"});
    harness::Result r = c.go();
    std::string report = error_text(texts[dc.state], "");
    std::string head = console_head();
    head.insert(head.size() - std::string("Continue (y/N)? ").size(),
                "         This operation requires following condition(s) be met:\n");
    std::string lines;
    for (const std::string& l : advice[static_cast<size_t>(dc.state)]) lines += l;
    head.insert(head.size() - std::string("Continue (y/N)? ").size(), lines);
    EXPECT_EQ(r.status, dc.code) << dc.state;
    EXPECT_EQ(r.out, silent ? "" : head + report) << dc.state;
    EXPECT_EQ(r.xml, error_xml(texts[dc.state], "")) << dc.state;
    std::string args = std::string(silent ? "-s -t " : "") + kArgs;
    EXPECT_EQ(r.log, log_of(harness::expand(args, c.dir.path()), report)) << dc.state;
    EXPECT_EQ(c.dir.read("state/transcript.log").find("iop:"), std::string::npos) << dc.state;
  }
}

INSTANTIATE_TEST_SUITE_P(
    DirectRun, HostDrivers,
    testing::Values(DriverCase{1, {"zetci"}, {}, {}, 27},
                    DriverCase{2, {"kv_mpx", "kvmpx"}, {"/etc/init.d/kvasm"}, {}, 28},
                    DriverCase{3, {"kv_mpx"}, {}, {}, 29},
                    DriverCase{4, {"kvmpx_ext"}, {"/etc/init.d/kv-mpx"}, {}, 30},
                    DriverCase{5, {"kvmpx", "zetci"}, {}, {}, 31},
                    DriverCase{6, {"zetci"}, {}, {"kvmpx"}, 35}),
    [](const testing::TestParamInfo<DriverCase>& p) { return "state_" + std::to_string(p.param.state); });

// A driver check that could not run refuses the flash at once: no note, no prompt, nothing
// touched on the device, and a status of its own.
TEST(DirectRun, DriverCheckThatCannotRunRefusesTheFlash) {
  for (bool silent : {false, true}) {
    Case c(0x200);
    harness::set_key(c.run.machine, "host_faults.lsmod_status", 127);
    if (silent) c.run.args.insert(c.run.args.begin(), {"-s", "-t"});
    harness::Result r = c.go();
    std::string report = error_text("Unable to check for loaded kv Starkeep drivers.",
                                    "lsmod could not be run (status 127)");
    std::string head = std::string(kBanner) + "Firmware image: " + kImage + "\n" +
                       harness::component_lines(kVersion, "zt123.xml");
    EXPECT_EQ(r.status, 41);
    EXPECT_EQ(r.out, silent ? "" : head + report);
    EXPECT_EQ(r.xml, error_xml("Unable to check for loaded kv Starkeep drivers.", "lsmod could not be run (status 127)"));
    std::string args = std::string(silent ? "-s -t " : "") + kArgs;
    EXPECT_EQ(r.log, log_of(harness::expand(args, c.dir.path()), report));
    EXPECT_EQ(c.dir.read("state/transcript.log").find("iop:"), std::string::npos);
  }
}

constexpr const char* kCaution =
    "\nCAUTION: A Trusted Platform Module (TPM) has been detected in this system.\nFailure to perform proper OS "
    "encryption procedures will result in loss of\naccess to your data if recovery key is not available. "
    "Recommended procedure\nfor Microsoft Windows(R) BitLocker(TM) is to \"suspend\" BitLocker prior to\nSystem "
    "ROM or Option ROM firmware flash. If you do not have your recovery key\nor have not suspended BitLocker, exit "
    "this flash: Failure to follow these\ninstructions will result in loss of access to your data.\n";

TEST(DirectRun, TpmCautionAndPrompt) {
  Case c(0x200);
  harness::set_key(c.run.machine, "smbios", 0x05);
  c.run.input = "n\n";
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, std::string(kCaution) + "Continue (y/N)?");
  EXPECT_FALSE(r.log_exists);

  c.run.input = "y\ny\n";
  r = c.go();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.substr(0, std::string(kCaution).size() + 15), std::string(kCaution) + "Continue (y/N)?");
}

TEST(DirectRun, SilentWithoutTpmBypassIsRejectedOnATpmSystem) {
  Case c(0x200);
  harness::set_key(c.run.machine, "smbios", 0x0F);
  c.run.args.insert(c.run.args.begin(), "-s");
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 21);
  EXPECT_EQ(r.out, error_text("Conflicting command line options",
                              "--silent requires --tpmbypass option (Trusted Platform Module is present on this "
                              "system)"));
  EXPECT_FALSE(r.log_exists);
}

// Only bits 0 and 2 together mean a TPM; a system without SMBIOS tables says so and goes on.
TEST(DirectRun, NoTpmWithoutBothBitsOrWithoutTables) {
  for (nlohmann::json value : {nlohmann::json(0x01), nlohmann::json(0x04), nlohmann::json("none")}) {
    Case c(0x200);
    harness::set_key(c.run.machine, "smbios", value);
    c.run.args.insert(c.run.args.begin(), "-s");
    EXPECT_EQ(c.go().status, 0) << value;
  }
  Case c(0x200);
  harness::set_key(c.run.machine, "smbios", "absent");
  c.run.args.insert(c.run.args.begin(), "-s");
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Can't find SMBIOS entry point!\n\n");
}

}  // namespace

namespace {

// The engine's debug lines, with the libpci lines of both set-ups around them. The device
// handle's value is an address, so only its form is checked.
TEST(DirectRun, DebugLines) {
  Case c(0x100, "c22016");
  c.run.env = {{"ZIVURIVIVEZOZED", ""}};
  harness::Result r = c.go();
  const std::string pci_init = harness::pci_init_debug();
  std::string head = console_head();
  head.insert(std::string(kBanner).size(), pci_init + harness::pci_subsystem_debug() + "Found MPX3!\n");
  std::string engine = engine_lines("MACRONIX MX25L3205D", 0x100, 63, 1);
  std::string expected =
      head + pci_init + "Found MPX 3 at pci=@\nPCI command register is 0000\n"
      "pcibios_write_word PCI_COMMAND returns 1\nPCI command register after update is 0003\n"
      "REGMBAR is f7ef0000\nTrying to reset MPX 3 IOP\nget_virtual_addr: opening \"/dev/mem\".\n"
      "get_virtual_addr: mapping physical addr f7ef0000.\n|\r"
      "Flash delay type = 0 (1: usleep; 2: nanosleep; 3: busy loop)\n"
      "Obtained Clock ticks per second = 100\nMPX 3 IOP IS in reset!\nget_virtual_addr: unmapping...\n"
      "get_virtual_addr: mapping physical addr f7f00000.\n" + engine +
      "flash_cleanup: pcibios_write_dword EXROMBAR returns 1\n" + kWake +
      "get_virtual_addr: mapping physical addr f7ef0000.\n"
      "flash_cleanup: pcibios_write_dword IOP_CMD_STATUS returns 0\n";
  std::string out = r.out;
  size_t at = out.find("Found MPX 3 at pci=");
  ASSERT_NE(at, std::string::npos);
  at += std::string("Found MPX 3 at pci=").size();
  size_t end = out.find('\n', at);
  EXPECT_EQ(end - at, 8u);
  out.replace(at, end - at, "@");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(out, expected);
}

}  // namespace

namespace {

// Every register access of a reset-only run, in order: the reset request as two read-modify-write
// cycles, the poll, host access opened, the window located, TESTTRI saved and set, the controller
// configured and tested; then the release: TESTTRI back, the wake-up write.
TEST(DirectRun, ResetOnlyRegisterSequence) {
  Case c(0);
  c.run.args = {"--resetonly", "-s", "-t", "-l", ""};
  c.run.input.reset();
  harness::set_key(c.run.machine, "transcript.mmio", true);
  harness::Result r = c.go();
  EXPECT_EQ(r.status, 0);
  std::string transcript = c.dir.read("state/transcript.log");
  std::string got;
  for (size_t at = 0; at < transcript.size();) {
    size_t end = transcript.find('\n', at);
    size_t text = transcript.find(' ', at) + 1;
    std::string line = transcript.substr(text, end - text);
    if (line.compare(0, 5, "mmio:") == 0 || line.compare(0, 4, "iop:") == 0) got += line + "\n";
    at = end + 1;
  }
  EXPECT_EQ(got,
            "mmio: r32 f7ef0040 = 00000100\n"
            "mmio: w32 f7ef0040 : 00000100\n"
            "mmio: r32 f7ef0040 = 00000100\n"
            "mmio: w32 f7ef0040 : 00000108\n"
            "iop: reset requested\n"
            "iop: held in reset\n"
            "mmio: r32 f7ef0040 = 00000109\n"
            "mmio: r32 f7ef0040 = 00000109\n"
            "mmio: w32 f7ef0040 : 00000100\n"
            "mmio: r32 f7ef0040 = 00000101\n"
            "mmio: r32 f7ef0020 = f7f00000\n"
            "mmio: r16 f7f000ac = 0040\n"
            "mmio: w16 f7f000ac : 1000\n"
            "mmio: r16 f7f000ac = 1000\n"
            "mmio: r32 f7f00200 = 00000810\n"
            "mmio: w32 f7f00200 : 00030b7c\n"
            "mmio: r16 f7f0020e = 0000\n"
            "mmio: w16 f7f0020e : 0001\n"
            "mmio: r16 f7f0020e = 0001\n"
            "mmio: w16 f7f0020e : 0000\n"
            "mmio: r16 f7f0020e = 0000\n"
            "mmio: w16 f7f000ac : 0040\n"
            "mmio: r32 f7ef0040 = 00000101\n"
            "mmio: w32 f7ef0040 : 00000101\n"
            "iop: woken\n");
}

}  // namespace
