// The simulated world the device models live in: the machine description, the virtual clock and
// its events, the state folder and the transcript, the device namespace, and one part per model.
//
// The machine is described by the JSON file named in MPX3_SIM (unset: the default machine) and
// keeps what must outlast one run in the directory named in MPX3_SIM_STATE (unset: nothing
// persists). Time is virtual: sleeps, polls and waits advance the clock and run whatever the
// device models scheduled, so minutes of prescribed waiting cost no real time.
//
// The program builds the world at first use from MPX3_SIM and MPX3_SIM_STATE; a test builds a
// fresh one per case with sim::start and tears it down with sim::stop. The world knows no model:
// it is built with the models the simulated machine names (set_models), which install themselves
// (called once per world) and use only what this header offers. No model throws; a machine value
// a model cannot run with ends the process with status 125 before anything runs on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace sim {

// ---- the world ----
// Builds a fresh world, stopping the one that runs. `machine` is a machine description's JSON
// text, or the path of a file holding one ("": the default machine); `state_folder` keeps what
// outlasts the world ("": nothing persists).
void start(std::string_view machine, std::string_view state_folder);
// Saves the clock, closes the transcript, removes a private PCI tree and destroys the state of
// every model; the next call into the simulator builds the world again from the environment.
void stop();
// The device models every world is built with: `install` puts each of them into a world being
// built. The simulated machine names them once, before its first world; a world that would be
// built with none ends the process, as a machine without its devices would answer every call
// wrongly.
void set_models(void (*install)());

// The state of a device model lives in one Part of the world: made on first use, destroyed when
// the world stops.
class Part {
 public:
  virtual ~Part() = default;
  // The process ends: the world stays, for whatever still runs on the way out, but what must not
  // outlast the process goes now.
  virtual void at_exit() {}
};
Part* find_part(const void* tag);
Part& add_part(const void* tag, std::unique_ptr<Part> part);
// Changes whenever a world starts and whenever one of its parts goes (builds the world first).
uint64_t world_generation();
// The generation of the world that runs; 0 while none does.
extern uint64_t live_generation;
template <class T>
T& part() {
  // Models reach their state on every register access and byte: the last answer is kept while
  // the world stays as it was.
  static const char tag = 0;
  static T* cached = nullptr;
  static uint64_t cached_generation = 0;
  if (cached != nullptr && live_generation != 0 && cached_generation == live_generation)
    return *cached;
  const uint64_t generation = world_generation();
  Part* p = find_part(&tag);
  cached = static_cast<T*>(p != nullptr ? p : &add_part(&tag, std::make_unique<T>()));
  cached_generation = generation;
  return *cached;
}

// ---- the machine description ----
// Dotted keys ("firmware.version", "pci.present"), each a row of the key table and read through
// its handle (sim/world/keys.h). The machine file was checked against the table when the world
// started.
// Ends the process with status 125 and a line on standard error naming `key` and what its value
// should have been: a machine the simulator cannot model exactly is never run on a guess. `key`
// may name a part of a key's value ("smbios.layout").
[[noreturn]] void refuse_key(std::string_view key, std::string_view expected);

// ---- the virtual clock ----
uint64_t now_us();                       // virtual microseconds since the Unix epoch
void advance_us(uint64_t us);            // runs every event that falls due on the way
void advance_to(uint64_t when_us);
using EventId = uint64_t;
EventId schedule(uint64_t when_us, std::function<void()> fn);
void cancel(EventId id);
uint64_t next_event_us();                // UINT64_MAX when nothing is scheduled

// ---- persistence and transcript ----
// Path of a file in the state directory, or "" when nothing persists.
std::string state_file(std::string_view name);
// One line in the transcript (state directory, "transcript.log"); a no-op when nothing persists.
// The file stops at "transcript.max_bytes" with one line "transcript truncated".
void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- the device namespace (/dev, /vmfs) ----
class Node {
 public:
  virtual ~Node() = default;
  virtual ssize_t read(void* buf, size_t len);
  virtual ssize_t write(const void* buf, size_t len);
  virtual int ioctl(unsigned long request, void* arg);
  // Events ready now among `events`; -1 when the node does not support readiness polls.
  virtual int poll_ready(short events);
  virtual void* mmap(size_t len, int prot, int flags, off_t offset);
  virtual int munmap(void* addr, size_t len);
};
// Opens a node; on failure returns null and stores an errno value in *err.
using Opener = std::function<std::unique_ptr<Node>(const char* path, int flags, int* err)>;
void add_device(const std::string& path, Opener opener);
void add_directory(const std::string& path);
bool is_virtual_path(const char* path);  // paths the simulator owns ("/dev/...", "/vmfs/...")

}  // namespace sim
