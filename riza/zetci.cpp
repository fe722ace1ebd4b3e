// The channel interface: the host side of the packet channel to the management processor.
//
// Three kinds of kernel driver stand behind it: the per-channel nodes (zetci_nodes.cpp), the
// same nodes under the VMware ESX 4.x device folder, and the shared channel device
// (zetci_shared.cpp). This file holds the calls themselves: each picks the driver, pauses after
// its work as the drivers expect, and writes its debug line (zetci_dump.cpp has the word and the
// packet dump; zetci_status.cpp the status texts).
#include "riza/zetci.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "riza/zetci_internal.h"

namespace zetci {

// Waits for readable input on one descriptor and passes on os::poll's result unchanged; callers
// get their timeout from poll_timeout, which clamps to INT_MAX.
int poll_input(int fd, int timeout_ms) {
  struct pollfd p = {fd, POLLIN, 0};
  return os::poll(&p, 1, timeout_ms);
}

// Microseconds on the monotonic clock, so a wall-clock change neither shortens nor stretches a
// paced wait; for example 2 s and 1500000 ns give 2001500.
uint64_t monotonic_us() {
  struct timespec ts {};
  os::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace zetci

using namespace zetci;

namespace {

// Every channel call sleeps this long after its work, whether it succeeded or not.
constexpr uint32_t kPauseUs = 1000;

ci_channel* record_of(ZetCiHandle handle) {
  // -1 is how callers mark "no channel" in the same variable; it is as unusable as NULL.
  if (handle == nullptr || handle == reinterpret_cast<ZetCiHandle>(-1)) return nullptr;
  return static_cast<ci_channel*>(handle);
}

void pause_after_call() { os::usleep(kPauseUs); }

// The record comes back zeroed, so its key area and any field not set below start at 0; null when
// allocation fails.
ci_channel* new_record() { return static_cast<ci_channel*>(std::calloc(1, sizeof(ci_channel))); }

// On the shared device the record is filled first and then sent with a create request; on nodes a
// free node is opened, exclusively when there is no key. Every failure after the open closes the
// descriptor and frees the record, and *Handle is set only on success.
uint32_t create_channel(void* Key, ZetCiHandle* Handle, uint32_t SendPackets,
                        uint32_t SendPacketSize, uint32_t RecvPackets, uint32_t RecvPacketSize,
                        uint32_t Priority, const uint32_t* WaitTime) {
  int fd = -1;
  uint32_t node = 0;
  const bool shared = shared_device_present();
  if (shared) {
    fd = os::open(kCiSharedDevice, O_RDWR);
    if (fd < 0) return kCiStatusNoDriver;
  } else {
    if (uint32_t status = open_free_node(Key == nullptr, &fd, &node); status != kCiStatusSuccess)
      return status;
    note_poll_support(fd);
  }
  ci_channel* ch = new_record();
  if (ch == nullptr) {
    os::close(fd);
    return kCiStatusNoMemory;
  }
  ch->priority = Priority;
  ch->send_packets = SendPackets;
  ch->send_packet_size = SendPacketSize;
  ch->recv_packets = RecvPackets;
  ch->recv_packet_size = RecvPacketSize;
  ch->keyed = Key != nullptr ? 1 : 0;
  ch->request_status = kCiStatusSuccess;
  // A null WaitTime is stored as 0.
  ch->wait_time = WaitTime != nullptr ? *WaitTime : 0;
  if (shared) {
    uint32_t status = device_request(fd, kCiRequestCreate, ch);
    if (status != kCiStatusSuccess) {
      os::close(fd);
      std::free(ch);
      return status;
    }
  }
  // The key goes in after the create request: the device saw a zero key area.
  if (Key != nullptr) {
    // Copies exactly sizeof ch->key bytes, so a caller's key must be at least that long.
    std::memcpy(ch->key, Key, sizeof ch->key);
    // Nodes only: the node index goes into the caller's key, which open_keyed_node later uses to
    // find the node.
    if (!shared) store_key_index(Key, node);
  }
  ch->fd = fd;
  *Handle = ch;
  return kCiStatusSuccess;
}

// A key is required; the shared device gets an open request for it, while on nodes the key alone
// picks the node.
uint32_t open_channel(void* Key, ZetCiHandle* Handle) {
  if (Key == nullptr) return kCiStatusNoKey;
  const bool shared = shared_device_present();
  const int fd = shared ? os::open(kCiSharedDevice, O_RDWR) : open_keyed_node(Key);
  // A key that names no node and a node that will not open both end here as no driver.
  if (fd < 0) return kCiStatusNoDriver;
  ci_channel* ch = new_record();
  if (ch == nullptr) {
    os::close(fd);
    return kCiStatusNoMemory;
  }
  std::memcpy(ch->key, Key, sizeof ch->key);
  ch->keyed = 1;
  ch->request_status = kCiStatusSuccess;
  if (shared) {
    uint32_t status = device_request(fd, kCiRequestOpen, ch);
    if (status != kCiStatusSuccess) {
      os::close(fd);
      std::free(ch);
      return status;
    }
  }
  ch->fd = fd;
  *Handle = ch;
  return kCiStatusSuccess;
}

}  // namespace

// The flags are ignored, and only the node folder is looked for; when it is missing, NoDevice is
// returned even if the shared device exists.
uint32_t ZetCiInitialize(int) {
  if (locate_nodes()) return kCiStatusSuccess;
  if (debug_level() >= 1) {
    zetci::say("ZetCi: Unable to find MPX device");
    zetci::say("ZtCiIntialize: Unable to find device ");
  }
  return kCiStatusNoDevice;
}

uint32_t ZetCiCreate(void* Key, ZetCiHandle* Handle, uint32_t SendPackets, uint32_t SendPacketSize,
                     uint32_t RecvPackets, uint32_t RecvPacketSize, uint32_t Priority,
                     const uint32_t* WaitTime) {
  // Only this call reads ZETCITESTFLAG; until then the word's low byte is 0, so a process that
  // only opens channels prints nothing unless the word was set directly.
  load_debug_word();
  *Handle = nullptr;
  uint32_t status = create_channel(Key, Handle, SendPackets, SendPacketSize, RecvPackets,
                                   RecvPacketSize, Priority, WaitTime);
  pause_after_call();
  if (debug_level() >= 1)
    zetci::say(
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
    zetci::say("ZetCiOpen (Key=%x, Handle=%x) = %d\n", shown(Key), shown(*Handle),
                static_cast<int>(status));
  return status;
}

uint32_t ZetCiSend(ZetCiHandle Handle, const void* buffer, uint32_t length, uint32_t* Error,
                   const uint32_t* WaitTime) {
  uint32_t count = 0;
  ci_channel* ch = record_of(Handle);
  uint32_t status = kCiStatusBadConnection;
  if (ch != nullptr)
    status = shared_device_in_use() ? send_shared(ch, buffer, length, WaitTime, &count)
                                    : send_node(ch, buffer, length, &count);
  pause_after_call();
  if (Error != nullptr) *Error = status;
  if (debug_level() >= 1) {
    zetci::say("ZetCiSend( Handle=%x, Error=%d, WaitTime=%d) = %d\n", shown(Handle),
                static_cast<int>(status), shown_wait(WaitTime), static_cast<int>(status));
    ci_dump_buffer(buffer, length);
  }
  return count;
}

uint32_t ZetCiRecv(ZetCiHandle Handle, void* buffer, uint32_t length, uint32_t* Error,
                   const uint32_t* WaitTime) {
  uint32_t count = 0;
  // Set by the shared path when the wait was used up; the debug line then shows 0 as the wait.
  bool wait_spent = false;
  ci_channel* ch = record_of(Handle);
  uint32_t status = kCiStatusBadConnection;
  if (ch != nullptr)
    status = shared_device_in_use()
                 ? recv_shared(ch, buffer, length, WaitTime, &count, &wait_spent)
                 : recv_node(ch, buffer, length, WaitTime, &count);
  pause_after_call();
  if (Error != nullptr) *Error = status;
  if (debug_level() >= 1) {
    zetci::say("ZetCiRecv( Handle=%x, Error=%d, WaitTime=%d) = %d\n", shown(Handle),
                static_cast<int>(status), wait_spent ? 0 : shown_wait(WaitTime),
                static_cast<int>(status));
    ci_dump_buffer(buffer, length);
  }
  return count;
}

// The length is ignored and the node path is always taken, even when the shared device is in use;
// unlike the other calls, there is no pause and no debug line.
uint32_t ZetCiIoctlRecv(ZetCiHandle Handle, void* buffer, uint32_t, uint32_t* Error,
                        const uint32_t* WaitTime) {
  uint32_t count = 0;
  ci_channel* ch = record_of(Handle);
  const uint32_t status =
      ch == nullptr ? kCiStatusBadConnection : ioctl_recv_node(ch, buffer, WaitTime, &count);
  if (Error != nullptr) *Error = status;
  return count;
}

// A null or -1 handle skips the close and the pause but still gets its debug line; the result is
// always success, and the record is freed, so the handle must not be used again.
uint32_t ZetCiClose(ZetCiHandle Handle) {
  if (ci_channel* ch = record_of(Handle); ch != nullptr) {
    os::close(ch->fd);
    std::free(ch);
    pause_after_call();
  }
  if (debug_level() >= 1) zetci::say("ZetCiClose( Handle=%x) = %d\n", shown(Handle), 0);
  return kCiStatusSuccess;
}
