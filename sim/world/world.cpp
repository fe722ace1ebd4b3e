// The simulated world's core: machine description, virtual clock, persistence, device namespace.
#include "sim/world/world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "sim/world/keys.h"

namespace sim {

uint64_t live_generation = 0;

namespace {

using json = nlohmann::json;

// A machine file is a page of settings: anything larger, or nested deeper, is not one.
constexpr size_t kMaxMachineBytes = 1 << 20;
constexpr int kMaxMachineDepth = 32;
// Room kept at the end for the last line: its time stamp and "transcript truncated".
constexpr long long kLastLineRoom = 64;

struct Event {
  uint64_t when;
  EventId id;
  std::function<void()> fn;
};

struct World {
  json machine = json::object();
  std::string state_dir;
  uint64_t clock_us = 0;
  EventId next_id = 1;
  std::multimap<uint64_t, Event> events;  // by due time, then insertion order
  std::map<std::string, Opener> devices;
  std::map<std::string, int> directories;
  FILE* transcript = nullptr;
  long long transcript_room = 0;  // bytes the transcript may still take before its last line
  std::vector<std::pair<const void*, std::unique_ptr<Part>>> parts;  // in the order made
};

// Never destroyed by the process's exit: what runs on the way out (the program's static
// destructors) may still reach the world; only stop() takes it down, its models newest first.
World* world = nullptr;
uint64_t generation = 1;
void (*install_models)() = nullptr;

void renew_generation() {
  ++generation;
  live_generation = world != nullptr ? generation : 0;
}

World& w() {
  build_world();
  return *world;
}

[[noreturn]] void refuse_machine(const std::string& what, const char* why) {
  std::fprintf(stderr, "flash_mpx3_sim: cannot read machine file %s: %s\n", what.c_str(), why);
  std::fflush(stderr);
  std::exit(125);
}

// The file's text: only a regular file of bounded size, opened without waiting on a FIFO.
std::string read_machine_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) refuse_machine(path, std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse_machine(path, "not a regular file");
  }
  if (st.st_size > static_cast<off_t>(kMaxMachineBytes)) {
    ::close(fd);
    refuse_machine(path, "larger than 1 MiB");
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      refuse_machine(path, std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (text.size() > kMaxMachineBytes) {
      ::close(fd);
      refuse_machine(path, "larger than 1 MiB");
    }
  }
  ::close(fd);
  return text;
}

// How deep the text's lists and objects nest, counted before the parser sees it.
int nesting(std::string_view text) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      deepest = std::max(deepest, ++depth);
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return deepest;
}

json parse_machine(const std::string& text, const std::string& what) {
  if (text.size() > kMaxMachineBytes) refuse_machine(what, "larger than 1 MiB");
  if (nesting(text) > kMaxMachineDepth) refuse_machine(what, "nested deeper than 32 levels");
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) refuse_machine(what, "not a JSON object");
  return parsed;
}

const json* find_key(std::string_view key) {
  if (find_key_row(key) == nullptr) {
    // A model asks for a key the machine table does not declare: a fault of the simulator.
    std::fprintf(stderr, "flash_mpx3_sim: machine key %.*s is not in the key table\n",
                 static_cast<int>(key.size()), key.data());
    std::abort();
  }
  const json* node = &w().machine;
  while (!key.empty()) {
    size_t dot = key.find('.');
    std::string part_name(key.substr(0, dot));
    if (!node->is_object()) return nullptr;
    auto it = node->find(part_name);
    if (it == node->end()) return nullptr;
    node = &*it;
    key = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  }
  return node;
}

void save_clock() {
  std::string path = state_file("clock");
  if (path.empty()) return;
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "%llu\n", static_cast<unsigned long long>(world->clock_us));
  std::fclose(f);
}

// At exit the world is not torn down: destructors of the program's statics may still reach it.
void finish_at_exit() {
  if (!world) return;
  save_clock();
  for (auto& [tag, p] : world->parts) p->at_exit();
  if (world->transcript != nullptr) std::fclose(world->transcript);
  world->transcript = nullptr;
}

void open_transcript(World& wd) {
  std::string tpath = state_file("transcript.log");
  if (tpath.empty()) return;
  wd.transcript = std::fopen(tpath.c_str(), "a");
  if (wd.transcript == nullptr) return;
  std::fseek(wd.transcript, 0, SEEK_END);
  long size = std::ftell(wd.transcript);
  long long cap = key_int(kTranscriptMaxBytes);
  wd.transcript_room = cap - (size < 0 ? 0 : size) - kLastLineRoom;
  // A transcript an earlier run filled stays as it ended.
  if (wd.transcript_room < 0) {
    std::fclose(wd.transcript);
    wd.transcript = nullptr;
  }
}

// `machine`: JSON text or a path; `is_path` says which.
void build(std::string_view machine, bool is_path, std::string_view state_folder) {
  if (install_models == nullptr) {
    // A program that links the world without the simulated machine's door: a fault of the build.
    std::fprintf(stderr, "flash_mpx3_sim: no device models to build the world with\n");
    std::abort();
  }
  static bool exit_hook = false;
  if (!exit_hook) {
    exit_hook = true;
    std::atexit(finish_at_exit);
  }
  world = new World;
  renew_generation();
  World& wd = *world;
  if (!machine.empty()) {
    std::string source(machine);
    wd.machine = is_path ? parse_machine(read_machine_file(source), source)
                         : parse_machine(source, "(text)");
  }
  check_machine(wd.machine);
  if (!state_folder.empty()) {
    wd.state_dir = state_folder;
    std::error_code ec;
    std::filesystem::create_directories(wd.state_dir, ec);
    if (!std::filesystem::is_directory(wd.state_dir)) {
      std::fprintf(stderr, "flash_mpx3_sim: cannot make state folder %s: %s\n", wd.state_dir.c_str(),
                   ec ? ec.message().c_str() : "not a folder");
      std::fflush(stderr);
      std::exit(125);
    }
  }
  // The clock goes on from where the last run in this state left it; a fresh world starts at
  // "clock.start" (seconds) or at the real time.
  uint64_t start_us = 0;
  std::string saved = state_file("clock");
  if (FILE* f = saved.empty() ? nullptr : std::fopen(saved.c_str(), "r")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1) start_us = v;
    std::fclose(f);
  }
  if (start_us == 0) {
    long long s = key_int(kClockStart, 0);
    start_us = s > 0 ? static_cast<uint64_t>(s) * 1000000u
                     : static_cast<uint64_t>(::time(nullptr)) * 1000000u;
  }
  wd.clock_us = start_us;
  open_transcript(wd);
  install_models();
}

}  // namespace

void build_world() {
  if (world) return;
  const char* path = std::getenv("MPX3_SIM");
  const char* dir = std::getenv("MPX3_SIM_STATE");
  build(path != nullptr ? path : "", true, dir != nullptr ? dir : "");
}

void set_models(void (*install)()) { install_models = install; }

void start(std::string_view machine, std::string_view state_folder) {
  stop();
  size_t first = machine.find_first_not_of(" \t\r\n");
  bool text = first != std::string_view::npos && machine[first] == '{';
  build(machine, !text, state_folder);
}

void stop() {
  if (!world) return;
  World& wd = *world;
  save_clock();
  // Scheduled events hold pointers into the models' state: they go first, then the models, the
  // newest first (descriptors before the drivers they belong to).
  wd.events.clear();
  while (!wd.parts.empty()) {
    std::unique_ptr<Part> gone = std::move(wd.parts.back().second);
    wd.parts.pop_back();
    renew_generation();
    gone.reset();
  }
  if (wd.transcript != nullptr) std::fclose(wd.transcript);
  delete world;
  world = nullptr;
  renew_generation();
}

uint64_t world_generation() {
  build_world();
  return generation;
}

Part* find_part(const void* tag) {
  for (auto& [t, p] : w().parts)
    if (t == tag) return p.get();
  return nullptr;
}

Part& add_part(const void* tag, std::unique_ptr<Part> part) {
  Part& made = *part;
  w().parts.emplace_back(tag, std::move(part));
  return made;
}

// ---- machine description ----
void refuse_key(std::string_view key, std::string_view expected) {
  std::fprintf(stderr, "flash_mpx3_sim: machine key %.*s: expected %.*s\n",
               static_cast<int>(key.size()), key.data(), static_cast<int>(expected.size()),
               expected.data());
  std::fflush(stderr);
  std::exit(125);
}

bool has_key(std::string_view key) { return find_key(key) != nullptr; }

bool key_bool(std::string_view key, bool fallback) {
  const json* v = find_key(key);
  if (v == nullptr) return fallback;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number_integer()) return v->get<long long>() != 0;
  return fallback;
}

long long key_int(std::string_view key, long long fallback) {
  const json* v = find_key(key);
  if (v == nullptr) return fallback;
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(s.c_str(), &end, 0);
    if (errno == 0 && end != s.c_str() && *end == '\0') return n;
  }
  return fallback;
}

std::string key_str(std::string_view key, const std::string& fallback) {
  const json* v = find_key(key);
  if (v == nullptr || !v->is_string()) return fallback;
  return v->get<std::string>();
}

std::string key_json(std::string_view key) {
  const json* v = find_key(key);
  return v == nullptr ? std::string() : v->dump();
}

// ---- clock ----
uint64_t now_us() { return w().clock_us; }

void advance_to(uint64_t when_us) {
  World& wd = w();
  for (;;) {
    auto it = wd.events.begin();
    if (it == wd.events.end() || it->first > when_us) break;
    Event ev = std::move(it->second);
    wd.events.erase(it);
    if (ev.when > wd.clock_us) wd.clock_us = ev.when;
    ev.fn();
  }
  if (when_us > wd.clock_us) wd.clock_us = when_us;
}

void advance_us(uint64_t us) { advance_to(now_us() + us); }

EventId schedule(uint64_t when_us, std::function<void()> fn) {
  World& wd = w();
  EventId id = wd.next_id++;
  wd.events.emplace(when_us, Event{when_us, id, std::move(fn)});
  return id;
}

void cancel(EventId id) {
  auto& events = w().events;
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (it->second.id == id) {
      events.erase(it);
      return;
    }
  }
}

uint64_t next_event_us() {
  auto& events = w().events;
  return events.empty() ? UINT64_MAX : events.begin()->first;
}

// ---- persistence ----
std::string state_file(std::string_view name) {
  const std::string& dir = w().state_dir;
  if (dir.empty()) return std::string();
  return dir + "/" + std::string(name);
}

void note(const char* fmt, ...) {
  World& wd = w();
  FILE* t = wd.transcript;
  if (t == nullptr) return;
  char stamp[48];
  int stamp_len = std::snprintf(stamp, sizeof stamp, "%llu.%06llu ",
                                static_cast<unsigned long long>(wd.clock_us / 1000000u),
                                static_cast<unsigned long long>(wd.clock_us % 1000000u));
  std::string text(256, '\0');
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = std::vsnprintf(text.data(), text.size(), fmt, ap);
  if (n >= 0 && static_cast<size_t>(n) >= text.size()) {
    text.resize(static_cast<size_t>(n) + 1);
    n = std::vsnprintf(text.data(), text.size(), fmt, again);
  }
  va_end(again);
  va_end(ap);
  if (n < 0) return;
  text.resize(static_cast<size_t>(n));
  long long line = stamp_len + n + 1;
  std::fwrite(stamp, 1, static_cast<size_t>(stamp_len), t);
  if (line > wd.transcript_room) {
    // A run that goes on and on (a processor polled for ever) ends its transcript here.
    std::fputs("transcript truncated\n", t);
    std::fclose(t);
    wd.transcript = nullptr;
    return;
  }
  wd.transcript_room -= line;
  std::fwrite(text.data(), 1, text.size(), t);
  std::fputc('\n', t);
  std::fflush(t);
}

// ---- device namespace ----
ssize_t Node::read(void*, size_t) { errno = EINVAL; return -1; }
ssize_t Node::write(const void*, size_t) { errno = EINVAL; return -1; }
int Node::ioctl(unsigned long, void*) { errno = ENOTTY; return -1; }
int Node::poll_ready(short) { return -1; }
void* Node::mmap(size_t, int, int, off_t) { errno = ENODEV; return reinterpret_cast<void*>(-1); }
int Node::munmap(void*, size_t) { errno = EINVAL; return -1; }

void add_device(const std::string& path, Opener opener) {
  World& wd = w();
  wd.devices[path] = std::move(opener);
  // A device's parent folders exist too.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    wd.directories[path.substr(0, slash)] = 1;
}

void add_directory(const std::string& path) {
  World& wd = w();
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    wd.directories[path.substr(0, slash)] = 1;
  wd.directories[path] = 1;
}

bool is_virtual_path(const char* path) {
  return std::strncmp(path, "/dev/", 5) == 0 || std::strcmp(path, "/dev") == 0 ||
         std::strncmp(path, "/vmfs/", 6) == 0;
}

int path_kind(const char* path) {
  World& wd = w();
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (wd.directories.count(p) != 0) return 1;
  if (wd.devices.count(p) != 0) return 2;
  return 0;
}

std::unique_ptr<Node> open_node(const char* path, int flags, int* err) {
  World& wd = w();
  auto it = wd.devices.find(path);
  if (it == wd.devices.end()) {
    *err = wd.directories.count(path) != 0 ? EISDIR : ENOENT;
    return nullptr;
  }
  *err = 0;
  return it->second(path, flags, err);
}

}  // namespace sim
