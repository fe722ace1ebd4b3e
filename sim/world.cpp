// The simulated world's core: machine description, virtual clock, persistence, device namespace.
#include "sim/world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

namespace sim {
namespace {

using json = nlohmann::json;

// `when` repeats the multimap key so advance_to can read the due time after erasing the node; `id`
// is what cancel matches.
struct Event {
  uint64_t when;
  EventId id;
  std::function<void()> fn;
};

// The one process-wide state; `built` makes build_world load and install only once.
struct World {
  json machine = json::object();
  std::string state_dir;
  uint64_t clock_us = 0;
  EventId next_id = 1;
  std::multimap<uint64_t, Event> events;  // by due time, then insertion order
  std::map<std::string, Opener> devices;
  std::map<std::string, int> directories;
  FILE* transcript = nullptr;
  bool built = false;
};

World& w() {
  static World world;
  return world;
}

// Follows a dotted key segment by segment: "testtri.initial" finds "testtri", then "initial"
// inside it. Null when a segment is missing or its parent is not an object; an empty key yields
// the whole machine.
const json* find_key(std::string_view key) {
  build_world();
  const json* node = &w().machine;
  while (!key.empty()) {
    size_t dot = key.find('.');
    std::string part(key.substr(0, dot));
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
    key = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  }
  return node;
}

// Registered with atexit; writes the clock in microseconds, or nothing when there is no state
// directory or the file will not open.
void save_clock() {
  std::string path = state_file("clock");
  if (path.empty()) return;
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::fprintf(f, "%llu\n", static_cast<unsigned long long>(w().clock_us));
  std::fclose(f);
}

// Without MPX3_SIM every read returns its fallback. A named file that cannot be read, is not JSON
// or is not an object ends the run with status 125.
void load_machine() {
  World& world = w();
  const char* path = std::getenv("MPX3_SIM");
  if (path != nullptr && *path != '\0') {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    json parsed = json::parse(text.str(), nullptr, false);
    if (!in || parsed.is_discarded() || !parsed.is_object()) {
      std::fprintf(stderr, "flash_mpx3_sim: cannot read machine file %s\n", path);
      std::exit(125);
    }
    world.machine = parsed;
  }
  const char* dir = std::getenv("MPX3_SIM_STATE");
  if (dir != nullptr && *dir != '\0') {
    world.state_dir = dir;
    ::mkdir(dir, 0755);
  }
  // The clock goes on from where the last run in this state left it; a fresh world starts at
  // "clock.start" (seconds) or at the real time.
  uint64_t start = 0;
  std::string saved = state_file("clock");
  if (FILE* f = saved.empty() ? nullptr : std::fopen(saved.c_str(), "r")) {
    unsigned long long v = 0;
    if (std::fscanf(f, "%llu", &v) == 1) start = v;
    std::fclose(f);
  }
  // A saved 0 counts as none. Otherwise clock.start 100 gives 100000000 µs, and 0 or absent takes
  // the real time in whole seconds.
  if (start == 0) {
    long long s = key_int("clock.start", 0);
    start = s > 0 ? static_cast<uint64_t>(s) * 1000000u
                  : static_cast<uint64_t>(::time(nullptr)) * 1000000u;
  }
  world.clock_us = start;
  std::string tpath = state_file("transcript.log");
  if (!tpath.empty()) world.transcript = std::fopen(tpath.c_str(), "a");
  std::atexit(save_clock);
}

}  // namespace

void build_world() {
  World& world = w();
  if (world.built) return;
  // Set before loading, so key reads made while loading (clock.start) return at once instead of
  // building again.
  world.built = true;
  load_machine();
  install_host();
  install_pci();
  install_channel();
  install_hardware();
  install_firmware();
}

// ---- machine description ----
void refuse_key(std::string_view key, std::string_view expected) {
  std::fprintf(stderr, "flash_mpx3_sim: machine key %.*s: expected %.*s\n",
               static_cast<int>(key.size()), key.data(), static_cast<int>(expected.size()),
               expected.data());
  std::fflush(stderr);
  std::exit(125);
}

bool has_key(std::string_view key) {
  build_world();
  return find_key(key) != nullptr;
}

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
  // Base 0: "0x40" reads as 64 and "010" as octal 8; trailing text, an empty text or overflow give
  // the fallback.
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
uint64_t now_us() {
  build_world();
  return w().clock_us;
}

// Runs every event due by when_us in due order, first moving the clock to its time. begin() is
// re-read each pass, so events a callback schedules within the bound run in this same call. The
// clock never goes back: an earlier when_us leaves it unchanged.
void advance_to(uint64_t when_us) {
  build_world();
  World& world = w();
  for (;;) {
    auto it = world.events.begin();
    if (it == world.events.end() || it->first > when_us) break;
    // Erased before the call so a callback may schedule or cancel without touching this node.
    Event ev = std::move(it->second);
    world.events.erase(it);
    if (ev.when > world.clock_us) world.clock_us = ev.when;
    ev.fn();
  }
  if (when_us > world.clock_us) world.clock_us = when_us;
}

void advance_us(uint64_t us) { advance_to(now_us() + us); }

// Equal times run in insertion order, since multimap places a new equal key after the existing
// ones; a time already past runs at the next advance.
EventId schedule(uint64_t when_us, std::function<void()> fn) {
  World& world = w();
  EventId id = world.next_id++;
  world.events.emplace(when_us, Event{when_us, id, std::move(fn)});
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
  // Empty when MPX3_SIM_STATE was unset; callers then persist nothing.
  if (dir.empty()) return std::string();
  return dir + "/" + std::string(name);
}

void note(const char* fmt, ...) {
  FILE* t = w().transcript;
  if (t == nullptr) return;
  // Virtual time as seconds and microseconds: 1500000 µs prints "1.500000 ".
  uint64_t us = w().clock_us;
  std::fprintf(t, "%llu.%06llu ", static_cast<unsigned long long>(us / 1000000u),
               static_cast<unsigned long long>(us % 1000000u));
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(t, fmt, ap);
  va_end(ap);
  std::fputc('\n', t);
  std::fflush(t);
}

// ---- device namespace ----
ssize_t Node::read(void*, size_t) { errno = EINVAL; return -1; }
// Node's defaults fail each call with errno set, so a device overrides only what it supports;
// mmap's -1 is the MAP_FAILED value.
ssize_t Node::write(const void*, size_t) { errno = EINVAL; return -1; }
int Node::ioctl(unsigned long, void*) { errno = ENOTTY; return -1; }
int Node::poll_ready(short) { return -1; }
void* Node::mmap(size_t, int, int, off_t) { errno = ENODEV; return reinterpret_cast<void*>(-1); }
int Node::munmap(void*, size_t) { errno = EINVAL; return -1; }

// Also records each parent: "/dev/a/b" adds "/dev" and "/dev/a"; starting the search at index 1
// keeps the leading slash from adding an empty entry.
void add_device(const std::string& path, Opener opener) {
  w().devices[path] = std::move(opener);
  // A device's parent folders exist too.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    w().directories[path.substr(0, slash)] = 1;
}

void add_directory(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    w().directories[path.substr(0, slash)] = 1;
  w().directories[path] = 1;
}

bool is_virtual_path(const char* path) {
  return std::strncmp(path, "/dev/", 5) == 0 || std::strcmp(path, "/dev") == 0 ||
         std::strncmp(path, "/vmfs/", 6) == 0;
}

// 1 for a directory, 2 for a device, 0 for neither; trailing slashes are trimmed first, so "/dev/"
// matches "/dev".
int path_kind(const char* path) {
  build_world();
  World& world = w();
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (world.directories.count(p) != 0) return 1;
  if (world.devices.count(p) != 0) return 2;
  return 0;
}

// Matches the path exactly, without path_kind's trimming. A miss gives EISDIR for a known
// directory, else ENOENT, and null; a hit clears err and passes it to the opener.
std::unique_ptr<Node> open_node(const char* path, int flags, int* err) {
  build_world();
  World& world = w();
  auto it = world.devices.find(path);
  if (it == world.devices.end()) {
    *err = world.directories.count(path) != 0 ? EISDIR : ENOENT;
    return nullptr;
  }
  *err = 0;
  return it->second(path, flags, err);
}

}  // namespace sim
