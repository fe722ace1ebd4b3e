// The per-channel nodes (Linux, and the same nodes under the VMware ESX 4.x device folder): one
// descriptor per channel, one packet per read or write.
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "riza/zetci_internal.h"

namespace {

// Sixteen slots with eight filled; the empty ones are null, so locate_nodes counts eight and stops
// there.
constexpr size_t kNodeTableSize = 16;
constexpr const char* kLinuxNodes[kNodeTableSize] = {
    "/dev/kvmpx/d0ccb0", "/dev/kvmpx/d0ccb1", "/dev/kvmpx/d0ccb2", "/dev/kvmpx/d0ccb3",
    "/dev/kvmpx/d0ccb4", "/dev/kvmpx/d0ccb5", "/dev/kvmpx/d0ccb6", "/dev/kvmpx/d0ccb7"};
constexpr const char* kEsxNodes[kNodeTableSize] = {
    "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb0", "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb1",
    "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb2", "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb3",
    "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb4", "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb5",
    "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb6", "/vmfs/devices/char/vmkdriver/kvmpx-d0ccb7"};

// Set by locate_nodes; until it runs, the count is 0, open_free_node finds no node and
// open_keyed_node returns -1.
const char* const* ci_node_table = nullptr;
uint32_t ci_node_count = 0;
bool ci_poll_capable = false;

// Reads the node index as four little-endian bytes at kCiKeyNodeIndex, the layout store_key_index
// writes; bytes 03 00 00 00 give 3.
uint32_t key_index(const void* key) {
  const auto* k = static_cast<const uint8_t*>(key) + kCiKeyNodeIndex;
  return static_cast<uint32_t>(k[0]) | static_cast<uint32_t>(k[1]) << 8 |
         static_cast<uint32_t>(k[2]) << 16 | static_cast<uint32_t>(k[3]) << 24;
}

}  // namespace

namespace zetci {

bool locate_nodes() {
  // The Linux folder is checked first, so it wins when both folders exist.
  if (os::path_kind("/dev/kvmpx") == 1) {
    ci_node_table = kLinuxNodes;
  } else if (os::path_kind("/vmfs/devices/char/vmkdriver") == 1) {
    ci_node_table = kEsxNodes;
  } else {
    return false;
  }
  ci_node_count = 0;
  while (ci_node_count < kNodeTableSize && ci_node_table[ci_node_count] != nullptr) ++ci_node_count;
  return true;
}

uint32_t open_free_node(bool exclusive, int* fd_out, uint32_t* index_out) {
  const int flags = exclusive ? (O_RDWR | O_EXCL) : O_RDWR;
  struct timeval tv = {};
  os::gettimeofday(&tv);
  std::srand(static_cast<unsigned>(tv.tv_usec));
  const int r = std::rand();
  // Scales rand() by 2^31 to a random starting node: with r = 1073741824 and eight nodes, 0.5 × 8
  // gives node 4.
  uint32_t index = static_cast<uint32_t>(static_cast<double>(r) / 2147483648.0 * ci_node_count);
  // Each node is tried once, wrapping to 0 after the last, so a start of 6 of 8 tries 6, 7, 0 … 5.
  for (uint32_t tried = 0; tried < ci_node_count; ++tried) {
    if (index >= ci_node_count) index = 0;
    int fd = os::open(ci_node_table[index], flags);
    if (fd >= 0) {
      *fd_out = fd;
      *index_out = index;
      return kCiStatusSuccess;
    }
    // EBUSY means another process holds this node, so the next one is tried; any other error ends
    // the search.
    if (errno != EBUSY) return kCiStatusNoDriver;
    ++index;
  }
  return kCiStatusNoDriver;
}

int open_keyed_node(const void* key) {
  // The key comes from another party: an index outside the table names no node.
  uint32_t index = key_index(key);
  return index < ci_node_count ? os::open(ci_node_table[index], O_RDWR) : -1;
}

void store_key_index(void* key, uint32_t index) {
  auto* k = static_cast<uint8_t*>(key) + kCiKeyNodeIndex;
  for (int i = 0; i < 4; ++i) k[i] = static_cast<uint8_t>(index >> (8 * i));
}

void note_poll_support(int fd) {
  // Once set, the flag stays set for every channel; recv_node reads a 0 from poll_input as nothing
  // to read.
  if (poll_input(fd, 0) == 0) ci_poll_capable = true;
}

uint32_t send_node(ci_channel* ch, const void* buffer, uint32_t length, uint32_t* count) {
  ssize_t n = os::write(ch->fd, buffer, length);
  if (n >= 0) {
    *count = static_cast<uint32_t>(n);
    return kCiStatusSuccess;
  }
  // A write refused with EBUSY means the FIFO is full, so the caller may retry; any other failure
  // drops the channel.
  return errno == EBUSY ? kCiStatusFifoFull : kCiStatusDisconnected;
}

uint32_t recv_node(ci_channel* ch, void* buffer, uint32_t length, const uint32_t* WaitTime,
                   uint32_t* count) {
  auto read_once = [&]() -> uint32_t {
    ssize_t n = os::read(ch->fd, buffer, length);
    if (n >= 0) {
      *count = static_cast<uint32_t>(n);
      return kCiStatusSuccess;
    }
    return errno == EAGAIN ? kCiStatusFifoEmpty : kCiStatusDisconnected;
  };
  // A null or zero wait reads once without waiting. Without poll support, attempt_for repeats the
  // read for the wait.
  if (WaitTime != nullptr && *WaitTime != 0) {
    if (!ci_poll_capable) return attempt_for(*WaitTime, read_once);
    if (poll_input(ch->fd, poll_timeout(*WaitTime)) == 0) return kCiStatusFifoEmpty;
  }
  return read_once();
}

uint32_t ioctl_recv_node(ci_channel* ch, void* buffer, const uint32_t* WaitTime, uint32_t* count) {
  auto request_once = [&]() -> uint32_t {
    int n = os::ioctl(ch->fd, kCiRequestReceive, buffer);
    if (n < 0) return errno == EAGAIN ? kCiStatusFifoEmpty : kCiStatusDisconnected;
    *count = static_cast<uint32_t>(n);
    return kCiStatusSuccess;
  };
  // This path polls even when ci_poll_capable is false, and judges poll support by this call's
  // result instead.
  if (WaitTime == nullptr || *WaitTime == 0) return request_once();
  int ready = poll_input(ch->fd, poll_timeout(*WaitTime));
  if (ready == 0) return kCiStatusFifoEmpty;
  // A node that cannot be polled is asked until the wait is over, as on the other flavour.
  if (ready < 0) return attempt_for(*WaitTime, request_once);
  return request_once();
}

}  // namespace zetci
