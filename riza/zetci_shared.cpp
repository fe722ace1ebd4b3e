// The shared channel device "/dev/zetci": it fills a channel record with the addresses of two
// FIFO rings and their packet buffers in memory it shares with the adapter; packets then move
// without entering the kernel, through the lock-free ring operations of ci_fifo.
//
// The record is an interface format of 32-bit fields, 32-bit addresses included. This library
// only ever widens those addresses; a 64-bit process relies on the shared device to place the
// rings, buffers and doorbell below 4 GiB (the simulated device maps them with MAP_32BIT and
// refuses the channel when they do not fit), so that no address is ever cut short.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "riza/ci_fifo.h"
#include "riza/zetci_internal.h"

namespace {

bool ci_shared_device = false;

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

namespace zetci {

bool shared_device_present() {
  if (os::path_kind(kCiSharedDevice) != 0) ci_shared_device = true;
  return ci_shared_device;
}

bool shared_device_in_use() { return ci_shared_device; }

uint32_t device_request(int fd, unsigned long request, ci_channel* ch) {
  ch->request_status = kCiStatusBadConnection;
  os::ioctl(fd, request, ch);
  return ch->request_status;
}

uint32_t send_shared(ci_channel* ch, const void* buffer, uint32_t length, const uint32_t* WaitTime,
                     uint32_t* count) {
  if (!shared_rings_usable(*ch) || channel_reset(*ch)) return kCiStatusDisconnected;
  if (WaitTime != nullptr) return kCiStatusUnableToWait;
  uint32_t index = 0, room = 0;
  void* slot = nullptr;
  if (!ci_queue_take(&ch->send_queue, 0, &index, &room, &slot)) return kCiStatusFifoFull;
  // The index comes from the device too: one that names no buffer of this channel marks a
  // channel gone wrong, not a place to write to.
  if (index >= ci_fifo_entry_count(ci_queue_fifo(ch->send_queue))) return kCiStatusDisconnected;
  // The entry's length comes from the device; never write past the buffer it names.
  room = within_buffer(room, ch->send_queue);
  // A packet longer than the buffer is cut to the buffer and still sent.
  const uint32_t copied = length > room ? room : length;
  std::memcpy(slot, buffer, copied);
  ci_queue_post(&ch->send_queue, 0, index, copied);
  __atomic_store_n(reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(ch->doorbell)), 1u,
                   __ATOMIC_SEQ_CST);
  *count = copied;
  return length > room ? kCiStatusPartialTransfer : kCiStatusSuccess;
}

uint32_t recv_shared(ci_channel* ch, void* buffer, uint32_t length, const uint32_t* WaitTime,
                     uint32_t* count, bool* wait_spent) {
  if (!shared_rings_usable(*ch)) return kCiStatusDisconnected;
  for (;;) {
    if (channel_reset(*ch)) {
      zetci::notice("***Channel Reset\n");
      return kCiStatusDisconnected;
    }
    uint32_t index = 0, filled = 0;
    void* slot = nullptr;
    if (ci_queue_take(&ch->send_queue, 1, &index, &filled, &slot)) {
      // As on the send side: an index past the ring's buffers names nothing to read.
      if (index >= ci_fifo_entry_count(ci_queue_fifo(ch->recv_queue))) return kCiStatusDisconnected;
      filled = within_buffer(filled, ch->recv_queue);
      const uint32_t copied = filled > length ? length : filled;
      std::memcpy(buffer, slot, copied);
      // The whole buffer goes back to the adapter, whatever part of it was read.
      ci_queue_post(&ch->send_queue, 1, index, 1u << (ch->recv_queue.shift & 0xF));
      *count = copied;
      return kCiStatusSuccess;
    }
    if (WaitTime == nullptr || *wait_spent) return kCiStatusFifoEmpty;
    const uintptr_t wait = *WaitTime;
    if (os::ioctl(ch->fd, kCiRequestWait, reinterpret_cast<void*>(wait)) != 0) return kCiStatusDisconnected;
    *wait_spent = true;
  }
}

}  // namespace zetci
