// The channel interface: the host side of the packet channel to the management processor.
//
// Three kinds of kernel driver stand behind it. The per-channel nodes (Linux, and the same nodes
// under the VMware ESX 4.x device folder) move one packet per read or write. The shared channel
// device "/dev/zetci" fills a channel record with the addresses of two FIFO rings and their packet
// buffers in memory it shares with the adapter; packets then move without entering the kernel,
// through the lock-free ring operations of ci_fifo.
//
// The record is an interface format of 32-bit fields, 32-bit addresses included. This library
// only ever widens those addresses; a 64-bit process relies on the shared device to place the
// rings, buffers and doorbell below 4 GiB (the simulated device maps them with MAP_32BIT and
// refuses the channel when they do not fit), so that no address is ever cut short.
#include "riza/zetci.h"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/os.h"
#include "riza/ci_fifo.h"
#include "riza/zetci_record.h"

const char* const ci_status_short[41] = {
    "Success.",
    "No driver.",
    "No device.",
    "No memory.",
    "Bad connection.",
    "Bad descriptor count.",
    "Bad descriptor size.",
    "Error mapping registers.",
    "Error mapping doorbells.",
    "Error mapping device RAM.",
    "No device memory.",
    "Bad priority.",
    "No more channels.",
    "No more connections.",
    "No more channel memory.",
    "Unable to map host RAM.",
    "Unable to map send RAM.",
    "Unable to map recv RAM.",
    "Unable to map doorbell.",
    "Bad object type.",
    "FIFO full.",
    "FIFO empty.",
    "Partial transfer.",
    "Channel still in use.",
    "Access denied.",
    "Channel deleted.",
    "No key specified.",
    "Invalid adapter.",
    "No pending channels.",
    "Unable to create signal.",
    "Unable to obtain signal.",
    "Not implemented.",
    "No more waiters.",
    "Unable to wait.",
    "Timeout.",
    "Interface error.",
    "Channel not responding.",
    "Bad calling context.",
    "Channel disconnected.",
    "Bad parameter.",
    "Connection still in use.",
};

const char* const ci_status_long[41] = {
    "Successful.",
    "DIZUVIRE driver is not loaded.",
    "Unable to locate the device on this system.",
    "Memory allocation error.",
    "Bad name for the target connection object.",
    "The requested number of descriptors is not supported.",
    "The requested descriptor size is not supported.",
    "Unable to map device's base address register (BAR).",
    "Unable to map device's doorbell base address.",
    "Unable to map device's shared ram base address.",
    "The device is not reporting a shared memory region.",
    "The requested channel priority is not supported.",
    "All channels are currently in use for the requested priority.",
    "All connection objects are currently in use.",
    "Unable to allocate host memory for the target channel.",
    "Unable to map channel's host memory into caller's address space.",
    "Unable to map channel's send descriptor pool into caller's address space.",
    "Unable to map channel's recv descriptor pool into caller's address space.",
    "Unable to map channel's doorbell aperature into caller's address space.",
    "The driver is unable to process the specified object type.",
    "The send fifo is full.",
    "The receive fifo is empty.",
    "The requested message size is larger than the target descriptor size.",
    "The channel is still in use by 1 or more processes.",
    "Access to the requested channel is denied.",
    "The requested channel cannot be opened because it is marked for deletion.",
    "A valid key must be specified to open a channel.",
    "The device signature does not match this version of the DIZUVIRE driver.",
    "There are no channels pending service of the receive fifo.",
    "A signal event could not be created for a channel.",
    "A connection to the channel's event signal could not be obtained.",
    "The requested function is not implemented.",
    "The channel has no more pending waiters to alert.",
    "The requested function for the target channel only supports polling.",
    "The routine timedout without completing the request.",
    "The channel interface is not initialized.",
    "The adapter is not responding to a channel request.",
    "The caller's environment context is not valid for this function.",
    "The target channel has been disconnected due to an adapter reset.",
    "An invalid parameter was passed to this routine.",
    "Error code not supported.",
};

// ---- process-wide state (one thread, no locking) ----
namespace {

constexpr size_t kNodeTableSize = 16;
constexpr const char* kLinuxNodes[kNodeTableSize] = {
    "/dev/kvmpx/d0ccb0", "/dev/kvmpx/d0ccb1", "/dev/kvmpx/d0ccb2", "/dev/kvmpx/d0ccb3",
    "/dev/kvmpx/d0ccb4", "/dev/kvmpx/d0ccb5", "/dev/kvmpx/d0ccb6", "/dev/kvmpx/d0ccb7"};
constexpr const char* kEsxNodes[kNodeTableSize] = {
    "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb0", "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb1",
    "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb2", "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb3",
    "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb4", "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb5",
    "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb6", "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb7"};

constexpr uint32_t kDebugUnread = 0x80000000u;
constexpr uint32_t kPauseUs = 1000;
// Between two receive attempts on a node that cannot be polled: a reply is taken within a
// millisecond of its arrival (a processor that resets goes silent soon after its reply, and the
// reply must not be missed), and a wait costs a thousand calls a second, next to nothing.
constexpr uint32_t kRetryPaceUs = 1000;

const char* const* ci_node_table = nullptr;
uint32_t ci_node_count = 0;
int ci_shared_device = 0;
int ci_poll_capable = 0;
uint32_t ci_debug_word = kDebugUnread;

uint32_t debug_level() { return ci_debug_word & 0xFF; }

// ZETCITESTFLAG as a signed decimal number: leading blanks and a sign, up to the first non-digit;
// no digits give 0.
uint32_t read_debug_word() {
  const char* text = std::getenv("ZETCITESTFLAG");
  if (text == nullptr) return 0;
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  return static_cast<uint32_t>(static_cast<int32_t>(v));
}

// Handles and keys are shown as the 32-bit numbers the debug lines were made for.
unsigned shown(const void* p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }
int shown_wait(const uint32_t* wait) { return wait == nullptr ? 0 : static_cast<int>(*wait); }

ci_channel* record_of(ZetCiHandle handle) {
  // -1 is how callers mark "no channel" in the same variable; it is as unusable as NULL.
  if (handle == nullptr || handle == reinterpret_cast<ZetCiHandle>(-1)) return nullptr;
  return static_cast<ci_channel*>(handle);
}

void pause_after_call() { os::usleep(kPauseUs); }

int poll_timeout(uint32_t wait_ms) {
  return wait_ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(wait_ms);
}

int poll_input(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return os::poll(&p, 1, timeout_ms);
}

uint64_t monotonic_us() {
  struct timespec ts {};
  os::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// A node without poll support is asked again and again until a packet comes or the wait is
// over. Asking back to back would spend a wait of minutes in microseconds, so the attempts are
// paced and the wait is measured in the time they really took. `attempt` gives 0 with the count,
// 21 when nothing is there yet, or another status.
template <typename Attempt>
uint32_t attempt_for(uint32_t wait_ms, Attempt attempt) {
  const uint64_t start = monotonic_us();
  const uint64_t wait_us = uint64_t{wait_ms} * 1000u;
  for (;;) {
    uint32_t status = attempt();
    if (status != 21) return status;
    const uint64_t spent = monotonic_us() - start;
    if (spent >= wait_us) return 21;
    const uint64_t left = wait_us - spent;
    os::usleep(static_cast<useconds_t>(left < kRetryPaceUs ? left : kRetryPaceUs));
  }
}

bool shared_device_present() {
  if (os::path_kind(kCiSharedDevice) != 0) ci_shared_device = 1;
  return ci_shared_device != 0;
}

// A channel the shared device filled in; a record without rings (a node channel made before the
// shared device appeared) cannot be worked as one.
bool shared_rings_usable(const ci_channel& ch) {
  return ch.send_queue.fifo != 0 && ch.recv_queue.fifo != 0 && ch.send_queue.buffers != 0 &&
         ch.recv_queue.buffers != 0 && ch.doorbell != 0;
}

// An entry carries up to 1023 units (8184 bytes) whatever the buffer size; the bytes beyond the
// buffer belong to the next one, or to nothing.
uint32_t within_buffer(uint32_t length, const ci_queue& view) {
  const uint32_t size = 1u << (view.shift & 0xF);
  return length > size ? size : length;
}

bool channel_reset(const ci_channel& ch) {
  return ci_fifo_reset_flag(ci_queue_fifo(ch.send_queue)) != 0 ||
         ci_fifo_reset_flag(ci_queue_fifo(ch.recv_queue)) != 0;
}

}  // namespace

void ci_dump_buffer(const void* buffer, uint32_t length) {
  const uint32_t level = debug_level();
  if (level == 0) return;
  std::printf("Length: %d (%4.4x)\n", static_cast<int>(length), length);
  if (level < 2) return;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const uint32_t limit = (ci_debug_word >> 8) & 0xFF;
  const uint32_t n = limit != 0 && limit <= length ? limit : length;
  uint32_t k = (ci_debug_word >> 16) & 0xFF;
  if (k == 0) k = 16;
  const uint32_t middle = k / 2;
  for (uint32_t o = 0; o < n; o += k) {
    std::printf("%4.4x:\t", o);
    for (uint32_t i = 0; i < k; ++i) {
      if (i == middle) std::printf("  ");
      if (o + i < n) std::printf("%2.2x ", bytes[o + i]);
    }
    std::printf("\n");
    std::printf("%4.4x:\t", o);
    for (uint32_t i = 0; i < k; ++i) {
      if (i == middle) std::printf("  ");
      if (o + i < n) {
        uint8_t c = bytes[o + i];
        std::printf("%2c ", c >= 0x20 && c <= 0x7F ? c : '.');
      }
    }
    std::printf("\n");
  }
  std::printf("\n");
}

void ci_set_debug_word(uint32_t word) { ci_debug_word = word; }

namespace {

// Opens one of the nodes, starting at a random one so that processes spread over the channels.
// 0 and the descriptor and index, or status 1.
uint32_t open_free_node(bool exclusive, int* fd_out, uint32_t* index_out) {
  const int flags = exclusive ? (O_RDWR | O_EXCL) : O_RDWR;
  struct timeval tv = {};
  os::gettimeofday(&tv);
  std::srand(static_cast<unsigned>(tv.tv_usec));
  const int r = std::rand();
  uint32_t index = static_cast<uint32_t>(static_cast<double>(r) / 2147483648.0 * ci_node_count);
  for (uint32_t tried = 0; tried < ci_node_count; ++tried) {
    if (index >= ci_node_count) index = 0;
    int fd = os::open(ci_node_table[index], flags);
    if (fd >= 0) {
      *fd_out = fd;
      *index_out = index;
      return 0;
    }
    if (errno != EBUSY) return 1;
    ++index;
  }
  return 1;
}

void store_key_index(void* key, uint32_t index) {
  auto* k = static_cast<uint8_t*>(key) + kCiKeyNodeIndex;
  for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(index >> (8 * i));
}

uint32_t key_index(const void* key) {
  const auto* k = static_cast<const uint8_t*>(key) + kCiKeyNodeIndex;
  return static_cast<uint32_t>(k[0]) | static_cast<uint32_t>(k[1]) << 8 |
         static_cast<uint32_t>(k[2]) << 16 | static_cast<uint32_t>(k[3]) << 24;
}

ci_channel* new_record() { return static_cast<ci_channel*>(std::calloc(1, sizeof(ci_channel))); }

// The shared device answers through the record's status field, not through the request's result.
uint32_t device_request(int fd, unsigned long request, ci_channel* ch) {
  ch->request_status = 4;
  os::ioctl(fd, request, ch);
  return ch->request_status;
}

uint32_t create_channel(void* Key, ZetCiHandle* Handle, uint32_t SendPackets,
                        uint32_t SendPacketSize, uint32_t RecvPackets, uint32_t RecvPacketSize,
                        uint32_t Priority, const uint32_t* WaitTime) {
  int fd = -1;
  uint32_t node = 0;
  const bool shared = shared_device_present();
  if (shared) {
    fd = os::open(kCiSharedDevice, O_RDWR);
    if (fd < 0) return 1;
  } else {
    if (uint32_t status = open_free_node(Key == nullptr, &fd, &node); status != 0) return status;
    if (poll_input(fd, 0) == 0) ci_poll_capable = 1;
  }
  ci_channel* ch = new_record();
  if (ch == nullptr) {
    os::close(fd);
    return 3;
  }
  ch->priority = Priority;
  ch->send_packets = SendPackets;
  ch->send_packet_size = SendPacketSize;
  ch->recv_packets = RecvPackets;
  ch->recv_packet_size = RecvPacketSize;
  ch->keyed = Key != nullptr ? 1 : 0;
  ch->request_status = 0;
  ch->wait_time = WaitTime != nullptr ? *WaitTime : 0;
  if (shared) {
    uint32_t status = device_request(fd, kCiRequestCreate, ch);
    if (status != 0) {
      os::close(fd);
      std::free(ch);
      return status;
    }
  }
  // The key goes in after the create request: the device saw a zero key area.
  if (Key != nullptr) {
    std::memcpy(ch->key, Key, sizeof ch->key);
    if (!shared) store_key_index(Key, node);
  }
  ch->fd = fd;
  *Handle = ch;
  return 0;
}

uint32_t open_channel(void* Key, ZetCiHandle* Handle) {
  if (Key == nullptr) return 26;
  int fd = -1;
  const bool shared = shared_device_present();
  if (shared) {
    fd = os::open(kCiSharedDevice, O_RDWR);
  } else {
    // The key comes from another party: an index outside the table names no node.
    uint32_t index = key_index(Key);
    if (index < ci_node_count) fd = os::open(ci_node_table[index], O_RDWR);
  }
  if (fd < 0) return 1;
  ci_channel* ch = new_record();
  if (ch == nullptr) {
    os::close(fd);
    return 3;
  }
  std::memcpy(ch->key, Key, sizeof ch->key);
  ch->keyed = 1;
  ch->request_status = 0;
  if (shared) {
    uint32_t status = device_request(fd, kCiRequestOpen, ch);
    if (status != 0) {
      os::close(fd);
      std::free(ch);
      return status;
    }
  }
  ch->fd = fd;
  *Handle = ch;
  return 0;
}

uint32_t send_packet(ci_channel* ch, const void* buffer, uint32_t length, const uint32_t* WaitTime,
                     uint32_t* count) {
  *count = 0;
  if (ci_shared_device == 0) {
    ssize_t n = os::write(ch->fd, buffer, length);
    if (n >= 0) {
      *count = static_cast<uint32_t>(n);
      return 0;
    }
    return errno == EBUSY ? 20 : 38;
  }
  if (!shared_rings_usable(*ch) || channel_reset(*ch)) return 38;
  if (WaitTime != nullptr) return 33;
  uint32_t index = 0, room = 0;
  void* slot = nullptr;
  if (!ci_queue_take(&ch->send_queue, 0, &index, &room, &slot)) return 20;
  // The index comes from the device too: one that names no buffer of this channel marks a
  // channel gone wrong, not a place to write to.
  if (index >= ci_fifo_entry_count(ci_queue_fifo(ch->send_queue))) return 38;
  // The entry's length comes from the device; never write past the buffer it names.
  room = within_buffer(room, ch->send_queue);
  // A packet longer than the buffer is cut to the buffer and still sent.
  const uint32_t copied = length > room ? room : length;
  std::memcpy(slot, buffer, copied);
  ci_queue_post(&ch->send_queue, 0, index, copied);
  __atomic_store_n(reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(ch->doorbell)), 1u,
                   __ATOMIC_SEQ_CST);
  *count = copied;
  return length > room ? 22 : 0;
}

uint32_t recv_node(ci_channel* ch, void* buffer, uint32_t length, const uint32_t* WaitTime,
                   uint32_t* count) {
  auto read_once = [&]() -> uint32_t {
    ssize_t n = os::read(ch->fd, buffer, length);
    if (n >= 0) {
      *count = static_cast<uint32_t>(n);
      return 0;
    }
    return errno == EAGAIN ? 21 : 38;
  };
  if (WaitTime != nullptr && *WaitTime != 0) {
    if (!ci_poll_capable) return attempt_for(*WaitTime, read_once);
    if (poll_input(ch->fd, poll_timeout(*WaitTime)) == 0) return 21;
  }
  return read_once();
}

uint32_t recv_shared(ci_channel* ch, void* buffer, uint32_t length, const uint32_t* WaitTime,
                     uint32_t* count, bool* wait_spent) {
  if (!shared_rings_usable(*ch)) return 38;
  for (;;) {
    if (channel_reset(*ch)) {
      std::fputs("***Channel Reset\n", stderr);
      return 38;
    }
    uint32_t index = 0, filled = 0;
    void* slot = nullptr;
    if (ci_queue_take(&ch->send_queue, 1, &index, &filled, &slot)) {
      // As on the send side: an index past the ring's buffers names nothing to read.
      if (index >= ci_fifo_entry_count(ci_queue_fifo(ch->recv_queue))) return 38;
      filled = within_buffer(filled, ch->recv_queue);
      const uint32_t copied = filled > length ? length : filled;
      std::memcpy(buffer, slot, copied);
      // The whole buffer goes back to the adapter, whatever part of it was read.
      ci_queue_post(&ch->send_queue, 1, index, 1u << (ch->recv_queue.shift & 0xF));
      *count = copied;
      return 0;
    }
    if (WaitTime == nullptr || *wait_spent) return 21;
    const uintptr_t wait = *WaitTime;
    if (os::ioctl(ch->fd, kCiRequestWait, reinterpret_cast<void*>(wait)) != 0) return 38;
    *wait_spent = true;
  }
}

}  // namespace

uint32_t ZetCiInitialize(int) {
  if (os::path_kind("/dev/kvmpx") == 1) {
    ci_node_table = kLinuxNodes;
  } else if (os::path_kind("/vmfs/devices/char/vmkdriver") == 1) {
    ci_node_table = kEsxNodes;
  } else {
    if (debug_level() >= 1) {
      std::printf("ZetCi: Unable to find MPX device");
      std::printf("ZtCiIntialize: Unable to find device ");
    }
    return 2;
  }
  ci_node_count = 0;
  while (ci_node_count < kNodeTableSize && ci_node_table[ci_node_count] != nullptr) ++ci_node_count;
  return 0;
}

uint32_t ZetCiCreate(void* Key, ZetCiHandle* Handle, uint32_t SendPackets, uint32_t SendPacketSize,
                     uint32_t RecvPackets, uint32_t RecvPacketSize, uint32_t Priority,
                     const uint32_t* WaitTime) {
  if (ci_debug_word == kDebugUnread) ci_debug_word = read_debug_word();
  *Handle = nullptr;
  uint32_t status = create_channel(Key, Handle, SendPackets, SendPacketSize, RecvPackets,
                                   RecvPacketSize, Priority, WaitTime);
  pause_after_call();
  if (debug_level() >= 1)
    std::printf(
        "ZetCiCreate(Key=%x, Handle=%x, SendPackets=%d, SendPacketSize=%d, RecvPackets=%d, "
        "RecvPacketSize=%d, Priority=%d, WaitTime=%d) = %d\n",
        shown(Key), shown(*Handle), static_cast<int>(SendPackets), static_cast<int>(SendPacketSize),
        static_cast<int>(RecvPackets), static_cast<int>(RecvPacketSize), static_cast<int>(Priority),
        shown_wait(WaitTime), static_cast<int>(status));
  return status;
}

uint32_t ZetCiOpen(void* Key, ZetCiHandle* Handle) {
  *Handle = nullptr;
  uint32_t status = open_channel(Key, Handle);
  pause_after_call();
  if (debug_level() >= 1)
    std::printf("ZetCiOpen (Key=%x, Handle=%x) = %d\n", shown(Key), shown(*Handle),
                static_cast<int>(status));
  return status;
}

uint32_t ZetCiSend(ZetCiHandle Handle, const void* buffer, uint32_t length, uint32_t* Error,
                   const uint32_t* WaitTime) {
  uint32_t count = 0;
  ci_channel* ch = record_of(Handle);
  uint32_t status = ch == nullptr ? 4 : send_packet(ch, buffer, length, WaitTime, &count);
  pause_after_call();
  if (Error != nullptr) *Error = status;
  if (debug_level() >= 1) {
    std::printf("ZetCiSend( Handle=%x, Error=%d, WaitTime=%d) = %d\n", shown(Handle),
                static_cast<int>(status), shown_wait(WaitTime), static_cast<int>(status));
    ci_dump_buffer(buffer, length);
  }
  return count;
}

uint32_t ZetCiRecv(ZetCiHandle Handle, void* buffer, uint32_t length, uint32_t* Error,
                   const uint32_t* WaitTime) {
  uint32_t count = 0;
  bool wait_spent = false;
  ci_channel* ch = record_of(Handle);
  uint32_t status = 4;
  if (ch != nullptr)
    status = ci_shared_device ? recv_shared(ch, buffer, length, WaitTime, &count, &wait_spent)
                              : recv_node(ch, buffer, length, WaitTime, &count);
  pause_after_call();
  if (Error != nullptr) *Error = status;
  if (debug_level() >= 1) {
    std::printf("ZetCiRecv( Handle=%x, Error=%d, WaitTime=%d) = %d\n", shown(Handle),
                static_cast<int>(status), wait_spent ? 0 : shown_wait(WaitTime),
                static_cast<int>(status));
    ci_dump_buffer(buffer, length);
  }
  return count;
}

uint32_t ZetCiIoctlRecv(ZetCiHandle Handle, void* buffer, uint32_t, uint32_t* Error,
                        const uint32_t* WaitTime) {
  uint32_t count = 0;
  uint32_t status = 0;
  ci_channel* ch = record_of(Handle);
  auto request_once = [&]() -> uint32_t {
    int n = os::ioctl(ch->fd, kCiRequestReceive, buffer);
    if (n < 0) return errno == EAGAIN ? 21 : 38;
    count = static_cast<uint32_t>(n);
    return 0;
  };
  if (ch == nullptr) {
    status = 4;
  } else if (WaitTime == nullptr || *WaitTime == 0) {
    status = request_once();
  } else {
    int ready = poll_input(ch->fd, poll_timeout(*WaitTime));
    if (ready == 0) status = 21;
    // A node that cannot be polled is asked until the wait is over, as on the other flavour.
    else if (ready < 0) status = attempt_for(*WaitTime, request_once);
    else status = request_once();
  }
  if (Error != nullptr) *Error = status;
  return count;
}

uint32_t ZetCiClose(ZetCiHandle Handle) {
  if (ci_channel* ch = record_of(Handle); ch != nullptr) {
    os::close(ch->fd);
    std::free(ch);
    pause_after_call();
  }
  if (debug_level() >= 1) std::printf("ZetCiClose( Handle=%x) = %d\n", shown(Handle), 0);
  return 0;
}

const char* ZetCiStatusText(uint32_t status) {
  return ci_status_long[status < 40 ? status : 40];
}
