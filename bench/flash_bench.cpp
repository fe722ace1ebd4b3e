// A whole default-road flash on the simulator, for a 1 MiB and a 64 MiB image: the CPU the
// program spends against the pauses it must make anyway (two 1 ms pauses per chunk, one second
// per progress poll), and its peak resident memory, which must not grow with the image.
//
// Counters: chunks, polls, cpu_s (user + system of the flasher process), pause_s (prescribed),
// cpu_pct (cpu_s / pause_s, the budget is 2), chunks_per_cpu_s, maxrss_kib, and on the 64 MiB
// case rss_growth_kib over the 1 MiB case (the budget is 256).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/models/fw_image.h"

namespace {

namespace img = sim::image;

constexpr int kValidateSeconds = 3;
constexpr int kProgramSeconds = 12;

std::string scratch_dir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/flash_bench.XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return std::string();
  return templ;
}

// Writes a valid image of `size` bytes piece by piece.
bool write_image(const std::string& path, size_t size) {
  auto payload_byte = [](size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); };
  uint8_t buf[65536];
  uint32_t crc = 0;
  for (size_t at = img::kHeaderSize; at < size;) {
    size_t n = std::min(sizeof buf, size - at);
    for (size_t i = 0; i < n; ++i) buf[i] = payload_byte(at + i);
    crc = img::crc_update(crc, buf, n);
    at += n;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  uint8_t header[img::kHeaderSize] = {};
  std::memcpy(header, img::kMagic, sizeof img::kMagic);
  img::put_u16(header + img::kVersionAt, 0x0116);
  img::put_u16(header + img::kHeaderSizeAt, img::kHeaderSize);
  img::put_u32(header + img::kLengthAt, static_cast<uint32_t>(size));
  img::put_u32(header + img::kCrcAt, crc);
  std::fwrite(header, 1, sizeof header, f);
  for (size_t at = img::kHeaderSize; at < size;) {
    size_t n = std::min(sizeof buf, size - at);
    for (size_t i = 0; i < n; ++i) buf[i] = payload_byte(at + i);
    std::fwrite(buf, 1, n, f);
    at += n;
  }
  return std::fclose(f) == 0;
}

struct Outcome {
  int status = -1;
  double cpu_s = 0;
  long maxrss_kib = 0;
};

// Runs flash_mpx3_sim in `dir`, answering the prompt, console to dir/console.
Outcome flash(const std::string& dir) {
  std::string machine = dir + "/machine.json";
  if (FILE* f = std::fopen(machine.c_str(), "w")) {
    std::fprintf(f,
                 "{\"clock\": {\"start\": 1700000000}, \"channel\": \"nodes\", \"firmware\": "
                 "{\"validate_seconds\": %d, \"program_seconds\": %d}}\n",
                 kValidateSeconds, kProgramSeconds);
    std::fclose(f);
  }
  std::string env_machine = "MPX3_SIM=" + machine;
  std::string env_tmp = "TMPDIR=" + dir;
  int in[2];
  Outcome o;
  if (::pipe(in) != 0) return o;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    int console = ::open((dir + "/console").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(console, 1);
    ::dup2(console, 2);
    ::close(in[1]);
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    const char* argv[] = {FLASH_MPX3_SIM_PATH, "-l", "", nullptr};
    const char* envp[] = {env_machine.c_str(), env_tmp.c_str(), "TZ=UTC", nullptr};
    ::execve(FLASH_MPX3_SIM_PATH, const_cast<char* const*>(argv), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(in[0]);
  if (::write(in[1], "y\n", 2) != 2) o.status = -2;
  ::close(in[1]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.cpu_s = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  o.maxrss_kib = ru.ru_maxrss;
  return o;
}

// Progress polls the run made: one progress line each.
double count_polls(const std::string& dir) {
  FILE* f = std::fopen((dir + "/console").c_str(), "rb");
  if (f == nullptr) return 0;
  std::string text;
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  std::fclose(f);
  double polls = 0;
  for (const char* line : {"percent completed.", "percent programmed.", "Flashing completed."})
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++polls;
  return polls;
}

long small_image_rss_kib = 0;

void BM_FlashOverChannel(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) << 20;
  std::string dir = scratch_dir();
  if (dir.empty() || !write_image(dir + "/fw.bin", size)) {
    state.SkipWithError("cannot write the image");
    return;
  }
  if (FILE* f = std::fopen((dir + "/zt1.xml").c_str(), "w")) {
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<zet_rom_component version=\"1.0.0.0\">\n"
               "   <version value=\"1.22\" />\n</zet_rom_component>\n",
               f);
    std::fclose(f);
  }
  Outcome o;
  for (auto _ : state) {
    o = flash(dir);
    state.SetIterationTime(o.cpu_s);
    if (o.status != 0) state.SkipWithError("the flash failed");
  }
  const double chunks = static_cast<double>((size + 4047) / 4048);
  // A second's sleep follows every poll but the last, and precedes the reset.
  const double polls = count_polls(dir);
  const double pause_s = chunks * 0.002 + polls * 1.0;
  state.counters["chunks"] = chunks;
  state.counters["polls"] = polls;
  state.counters["cpu_s"] = o.cpu_s;
  state.counters["pause_s"] = pause_s;
  state.counters["cpu_pct"] = 100.0 * o.cpu_s / pause_s;
  state.counters["chunks_per_cpu_s"] = o.cpu_s > 0 ? chunks / o.cpu_s : 0;
  state.counters["maxrss_kib"] = static_cast<double>(o.maxrss_kib);
  if (state.range(0) == 1) small_image_rss_kib = o.maxrss_kib;
  else if (small_image_rss_kib > 0)
    state.counters["rss_growth_kib"] = static_cast<double>(o.maxrss_kib - small_image_rss_kib);
  std::string cleanup = "rm -rf '" + dir + "'";
  if (std::system(cleanup.c_str()) != 0) state.SkipWithError("cannot remove the scratch folder");
}

BENCHMARK(BM_FlashOverChannel)->Arg(1)->Arg(64)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
