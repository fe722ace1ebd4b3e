// What the channel library's sources share among themselves; callers use riza/zetci.h.
//
// The library keeps process-wide state (the node table found at initialisation, whether the
// shared device was ever seen, whether the nodes can be polled, the debug word); it is used from
// one thread, without locking, and each piece lives in the source that owns it.
#pragma once

#include <climits>
#include <cstdint>

#include "os/os.h"
#include "riza/zetci.h"
#include "riza/zetci_record.h"

namespace zetci {

// ---- the debug word (zetci_dump.cpp) ----
// The word's low byte: 0 silent, 1 one line per call, 2 and above the packet bytes as well.
uint32_t debug_level();
// Reads ZETCITESTFLAG the first time a channel is created, unless the word was set before.
void load_debug_word();
// The library's one sink for what it prints: its debug lines on standard output, and the shared
// channel's notices on standard error (flushed at once, as standard error is).
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void notice(const char* text);

// ---- common helpers (zetci.cpp) ----
// Handles and keys are shown as the 32-bit numbers the debug lines were made for.
inline unsigned shown(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}
inline int shown_wait(const uint32_t* wait) { return wait == nullptr ? 0 : static_cast<int>(*wait); }

inline int poll_timeout(uint32_t wait_ms) {
  return wait_ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(wait_ms);
}
int poll_input(int fd, int timeout_ms);

// A node without poll support is asked again and again until a packet comes or the wait is
// over. Asking back to back would spend a wait of minutes in microseconds, so the attempts are
// paced and the wait is measured in the time they really took. `attempt` gives success with the
// count, an empty FIFO when nothing is there yet, or another status.
uint64_t monotonic_us();
// Between two receive attempts on a node that cannot be polled: a reply is taken within a
// millisecond of its arrival (a processor that resets goes silent soon after its reply, and the
// reply must not be missed), and a wait costs a thousand calls a second, next to nothing.
constexpr uint32_t kRetryPaceUs = 1000;
template <typename Attempt>
uint32_t attempt_for(uint32_t wait_ms, Attempt attempt) {
  const uint64_t start = monotonic_us();
  const uint64_t wait_us = uint64_t{wait_ms} * 1000u;
  for (;;) {
    uint32_t status = attempt();
    if (status != kCiStatusFifoEmpty) return status;
    const uint64_t spent = monotonic_us() - start;
    if (spent >= wait_us) return kCiStatusFifoEmpty;
    const uint64_t left = wait_us - spent;
    os::usleep(static_cast<useconds_t>(left < kRetryPaceUs ? left : kRetryPaceUs));
  }
}

// ---- the per-channel nodes (zetci_nodes.cpp) ----
// Finds the node folder (Linux first, then ESX); false when there is none.
bool locate_nodes();
// Opens one of the nodes, starting at a random one so that processes spread over the channels.
// Success and the descriptor and index, or no driver.
uint32_t open_free_node(bool exclusive, int* fd_out, uint32_t* index_out);
// Opens the node a key names; -1 when the key names none or the node will not open.
int open_keyed_node(const void* key);
void store_key_index(void* key, uint32_t index);
// Notes whether the node just opened answers poll; without it receives are paced attempts.
void note_poll_support(int fd);
uint32_t send_node(ci_channel* ch, const void* buffer, uint32_t length, uint32_t* count);
uint32_t recv_node(ci_channel* ch, void* buffer, uint32_t length, const uint32_t* WaitTime,
                   uint32_t* count);
uint32_t ioctl_recv_node(ci_channel* ch, void* buffer, const uint32_t* WaitTime, uint32_t* count);

// ---- the shared channel device (zetci_shared.cpp) ----
// Looks for the device; once seen, every later call uses it.
bool shared_device_present();
// Whether the device was seen (without looking again).
bool shared_device_in_use();
// The shared device answers through the record's status field, not through the request's result.
uint32_t device_request(int fd, unsigned long request, ci_channel* ch);
uint32_t send_shared(ci_channel* ch, const void* buffer, uint32_t length, const uint32_t* WaitTime,
                     uint32_t* count);
uint32_t recv_shared(ci_channel* ch, void* buffer, uint32_t length, const uint32_t* WaitTime,
                     uint32_t* count, bool* wait_spent);

}  // namespace zetci
