// The direct road on the simulated MX25L6405D: mapping calls per run, register accesses and CPU
// time per 256-byte page, the peak resident memory of whole runs for two image sizes, and how
// long the IOP stays held for a flash, a re-flash and an image with blank blocks, on the
// simulator's virtual clock.
//
// Each measured run happens in a child process: the simulated machine is built from the
// environment once per process, and a whole run's peak memory is only known once its process has
// ended.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "direct/direct.h"
#include "direct/engine.h"
#include "platform/pci.h"
#include "report/console.h"
#include "report/report.h"
#include "session/files.h"
#include "sim/world/sim.h"

namespace {

std::string scratch() {
  char tmpl[] = "/tmp/direct-bench.XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  return dir == nullptr ? std::string("/tmp") : std::string(dir);
}

// A folder left behind is only litter; /tmp itself, the fallback above, is never removed.
void remove_scratch(const std::string& dir) {
  std::error_code ignored;
  if (dir != "/tmp") std::filesystem::remove_all(dir, ignored);
}

void write_file(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

std::string image_of(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return bytes;
}

constexpr const char* kMachine = R"({"clock":{"start":1700000000},"flash":{"part":"c22017"}})";

// The image as a run checks it before it asks, for the engine.
struct CheckedImage {
  Sha256Digest pieces[kImagePieces];
  DirectImage image;
  CheckedImage(Report& report, FILE* file) {
    ImageCheck checked;
    // The bench writes the image itself: one that fails the check is a fault of the bench.
    if (check_image(report, "image.bin", file, checked, pieces, kImagePiece) != 0) std::abort();
    image = {file, checked.length, pieces};
  }
};

struct EngineFigures {
  double cpu_seconds;
  unsigned long maps, accesses, pages;
  int result;
};

// direct_program on an 8 MiB image, in a child on a fresh simulated machine.
EngineFigures run_engine(const std::string& dir, size_t image_size) {
  write_file(dir + "/machine.json", kMachine);
  write_file(dir + "/image.bin", image_of(image_size));
  int fds[2];
  EngineFigures figures{};
  if (::pipe(fds) != 0) return figures;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("MPX3_SIM", (dir + "/machine.json").c_str(), 1);
    ::setenv("MPX3_SIM_STATE", (dir + "/state").c_str(), 1);
    Console console;
    console.silent = true;
    Report report{console};
    PciLookup pci{report};
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    CheckedImage image(report, std::fopen((dir + "/image.bin").c_str(), "rb"));
    struct rusage before, after;
    ::getrusage(RUSAGE_SELF, &before);
    EngineFigures f{};
    DirectEngine engine(console, pci);
    f.result = direct_program(engine, report, image.image, DirectRequest{});
    ::getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const struct rusage& u) {
      return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    f.cpu_seconds = seconds(after) - seconds(before);
    f.maps = engine.stats().maps;
    f.accesses = engine.stats().accesses;
    f.pages = static_cast<unsigned long>((image_size + 0xFF) / 0x100);
    if (::write(fds[1], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  if (::read(fds[0], &figures, sizeof figures) != static_cast<ssize_t>(sizeof figures)) figures.result = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return figures;
}

void BM_DirectFlash8MiB(benchmark::State& state) {
  std::string dir = scratch();
  EngineFigures f{};
  for (auto _ : state) {
    f = run_engine(dir, 8u << 20);
    state.SetIterationTime(f.cpu_seconds);
  }
  if (f.result != 0) state.SkipWithError("the flash failed");
  state.counters["map_calls_per_run"] = static_cast<double>(f.maps);
  state.counters["accesses_per_page"] = static_cast<double>(f.accesses) / static_cast<double>(f.pages);
  state.counters["cpu_us_per_page"] = f.cpu_seconds * 1e6 / static_cast<double>(f.pages);
  remove_scratch(dir);
}
BENCHMARK(BM_DirectFlash8MiB)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// One page program alone (write enable, four chunks, the busy poll, the read-back), measured over
// the 256 pages of one erased block.
void BM_ProgramPage(benchmark::State& state) {
  std::string dir = scratch();
  write_file(dir + "/machine.json", kMachine);
  struct Figures {
    double cpu_seconds;
    unsigned long accesses;
    int status;
  } f{};
  for (auto _ : state) {
    int fds[2];
    if (::pipe(fds) != 0) break;
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      ::setenv("MPX3_SIM", (dir + "/machine.json").c_str(), 1);
      ::setenv("MPX3_SIM_STATE", (dir + "/state").c_str(), 1);
      Console console;
      console.silent = true;
      Report report{console};
      PciLookup pci{report};
      Figures g{};
      DirectEngine engine(console, pci);
      if (flash_setup(engine, false) == 1) {
        const flash_part* part = flash_identify(engine);
        static uint8_t page[256];
        for (int i = 0; i < 256; ++i) page[i] = static_cast<uint8_t>(i * 13);
        flash_erase_block(engine, *part, 0);
        struct rusage before, after;
        ::getrusage(RUSAGE_SELF, &before);
        unsigned long accesses = engine.stats().accesses;
        for (uint32_t offset = 0; offset < 0x10000 && g.status == 0; offset += 0x100)
          g.status = flash_program_page(engine, *part, offset, page, 256);
        ::getrusage(RUSAGE_SELF, &after);
        g.accesses = (engine.stats().accesses - accesses) / 256;
        g.cpu_seconds = (static_cast<double>(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                         static_cast<double>(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6) / 256;
      }
      if (::write(fds[1], &g, sizeof g) != static_cast<ssize_t>(sizeof g)) ::_exit(1);
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &f, sizeof f) != static_cast<ssize_t>(sizeof f)) f.status = -1;
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    state.SetIterationTime(f.cpu_seconds);
  }
  if (f.status != 0) state.SkipWithError("a page program failed");
  state.counters["accesses_per_page"] = static_cast<double>(f.accesses);
  state.counters["cpu_us_per_page"] = f.cpu_seconds * 1e6;
  remove_scratch(dir);
}
BENCHMARK(BM_ProgramPage)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// ---- virtual time of the erase and program passes ----

constexpr uint32_t kImageSize = 0x7F0000;  // up to the kept top: 127 blocks, 32,512 pages
constexpr uint32_t kBlock = 0x10000;
// The part's typical 64 KiB erase and page program times, as the simulator charges them.
constexpr double kEraseSeconds = 0.7;
constexpr double kProgramSeconds = 0.0014;

// Every other 64 KiB block all 0xFF, from the second one on.
std::string half_blank(std::string bytes) {
  for (size_t at = kBlock; at < bytes.size(); at += 2 * kBlock)
    bytes.replace(at, std::min<size_t>(kBlock, bytes.size() - at), std::min<size_t>(kBlock, bytes.size() - at), '\xFF');
  return bytes;
}

// direct_program on `image` in a child, on the part as `state` left it (a fresh part holds the
// machine's initial contents); the virtual seconds it took, or -1 when it failed.
double virtual_seconds(const std::string& dir, const std::string& machine, const std::string& state,
                       const std::string& image) {
  write_file(dir + "/machine.json", machine);
  write_file(dir + "/image.bin", image);
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("MPX3_SIM", (dir + "/machine.json").c_str(), 1);
    ::setenv("MPX3_SIM_STATE", (dir + "/" + state).c_str(), 1);
    Console console;
    console.silent = true;
    Report report{console};
    PciLookup pci{report};
    if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
    CheckedImage file(report, std::fopen((dir + "/image.bin").c_str(), "rb"));
    uint64_t start = sim::now_us();
    int result = direct_program(report, pci, file.image, DirectRequest{});
    double seconds = result == 0 ? static_cast<double>(sim::now_us() - start) / 1e6 : -1;
    if (::write(fds[1], &seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double seconds = -1;
  if (::read(fds[0], &seconds, sizeof seconds) != static_cast<ssize_t>(sizeof seconds)) seconds = -1;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return seconds;
}

// A flash onto other contents, the same image again (a repair re-flash), and an image whose every
// other block is blank, onto other contents and onto a blank part; each against the full flash
// and against the datasheet floor of the full flash (erase and program times alone).
void BM_DirectVirtualTime(benchmark::State& state) {
  std::string dir = scratch();
  const std::string other = kMachine;
  const std::string blank = R"({"clock":{"start":1700000000},"flash":{"part":"c22017","initial":"erased"}})";
  std::string image = image_of(kImageSize);
  std::string half = half_blank(image);
  double full = -1, identical = -1, half_other = -1, half_blank_part = -1;
  for (auto _ : state) {
    full = virtual_seconds(dir, other, "full", image);
    identical = virtual_seconds(dir, other, "full", image);
    half_other = virtual_seconds(dir, other, "half", half);
    half_blank_part = virtual_seconds(dir, blank, "half_blank", half);
    state.SetIterationTime(full);
  }
  if (full <= 0 || identical <= 0 || half_other <= 0 || half_blank_part <= 0) state.SkipWithError("a flash failed");
  double floor = kImageSize / kBlock * kEraseSeconds + kImageSize / 0x100 * kProgramSeconds;
  state.counters["floor_s"] = floor;
  state.counters["full_s"] = full;
  state.counters["identical_s"] = identical;
  state.counters["half_s"] = half_other;
  state.counters["half_onto_blank_s"] = half_blank_part;
  state.counters["full_over_floor"] = full / floor;
  state.counters["identical_over_full"] = identical / full;
  state.counters["identical_over_floor"] = identical / floor;
  state.counters["half_over_full"] = half_other / full;
  state.counters["half_over_floor"] = half_other / floor;
  state.counters["half_onto_blank_over_full"] = half_blank_part / full;
  remove_scratch(dir);
}
BENCHMARK(BM_DirectVirtualTime)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// A whole silent run of flash_mpx3_sim; the peak resident memory as the kernel counted it.
void BM_WholeRunPeakRss(benchmark::State& state) {
  size_t mib = static_cast<size_t>(state.range(0));
  std::string dir = scratch();
  write_file(dir + "/machine.json", kMachine);
  write_file(dir + "/mpx3_1.30.bin", image_of(mib << 20));
  write_file(dir + "/zt1.xml", "<?xml version=\"1.0\"?>\n<c>\n   <version value=\"1.30\" />\n</c>\n");
  long peak_kib = 0;
  int status = -1;
  for (auto _ : state) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      ::setenv("MPX3_SIM", (dir + "/machine.json").c_str(), 1);
      ::setenv("MPX3_SIM_STATE", (dir + "/state").c_str(), 1);
      if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
      ::execl(FLASH_MPX3_SIM_PATH, FLASH_MPX3_SIM_PATH, "-s", "-t", "--direct", "-l", "", nullptr);
      ::_exit(127);
    }
    struct rusage usage;
    ::wait4(pid, &status, 0, &usage);
    peak_kib = usage.ru_maxrss;
  }
  if (status != 0) state.SkipWithError("the run failed");
  state.counters["peak_rss_kib"] = static_cast<double>(peak_kib);
  remove_scratch(dir);
}
BENCHMARK(BM_WholeRunPeakRss)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
