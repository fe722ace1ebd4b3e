// The channel record the shared channel device fills: the buffer shift of each direction and the
// ring entries (buffer index and length) the device hands over, all from the input, then sends
// and receives of input-chosen lengths. The device below keeps its rings and buffers below 4 GiB
// as the record requires, each direction's buffers fenced by poisoned memory, so that a packet
// copied to or from outside the buffers the record describes is caught.
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "os/os.h"
#include "riza/ci_fifo.h"
#include "riza/zetci.h"
#include "riza/zetci_record.h"
#include "sim/world/sim.h"

namespace {

constexpr uint32_t kPackets = 3;
constexpr uint32_t kPacketSize = 4096;
constexpr size_t kPage = 4096;
constexpr size_t kFence = 4096;

const uint8_t* input;
size_t input_left;

uint8_t take8() {
  if (input_left == 0) return 0;
  --input_left;
  return *input++;
}
uint32_t take32() {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(take8()) << (8 * i);
  return v;
}

uint8_t* region;
size_t region_size;

uint32_t addr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// Lays out one channel the way the record describes it: ring, fence, send buffers, fence,
// ring, fence, receive buffers, fence, doorbell.
void fill_record(ci_channel* rec) {
  const uint32_t send_shift = take8() & 0xF;
  const uint32_t recv_shift = take8() & 0xF;
  const size_t ring = ci_fifo_size(kPackets, nullptr);
  const size_t send_bytes = size_t{kPackets} << send_shift;
  const size_t recv_bytes = size_t{kPackets} << recv_shift;
  region_size = (2 * ring + send_bytes + recv_bytes + 4 * kFence + 8 + kPage - 1) / kPage * kPage;
  void* p = ::mmap(nullptr, region_size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) std::abort();
  region = static_cast<uint8_t*>(p);
  uint8_t* at = region;
  uint64_t* send_fifo = ci_fifo_init(at, kPackets, 1);  // kind 1: every entry put is ready
  at += ring;
  ASAN_POISON_MEMORY_REGION(at, kFence);
  at += kFence;
  uint8_t* send_buffers = at;
  at += (send_bytes + 7) / 8 * 8;
  ASAN_POISON_MEMORY_REGION(at, kFence);
  at += kFence;
  uint64_t* recv_fifo = ci_fifo_init(at, kPackets, 1);
  at += ring;
  ASAN_POISON_MEMORY_REGION(at, kFence);
  at += kFence;
  uint8_t* recv_buffers = at;
  at += (recv_bytes + 7) / 8 * 8;
  ASAN_POISON_MEMORY_REGION(at, kFence);
  at += kFence;
  uint32_t* doorbell = reinterpret_cast<uint32_t*>(at);

  // The entries the device hands over: the buffers free for sending, the packets received.
  for (uint32_t n = take8() % 5; n > 0; --n) ci_fifo_put(send_fifo, take32() & kCiValueMask);
  for (uint32_t n = take8() % 5; n > 0; --n) ci_fifo_put(recv_fifo, take32() & kCiValueMask);

  rec->send_queue = ci_queue{addr32(send_fifo), 0, addr32(send_buffers), 0, send_shift, 0};
  rec->recv_queue = ci_queue{addr32(recv_fifo), 0, addr32(recv_buffers), 0, recv_shift, 0};
  rec->doorbell = addr32(doorbell);
  rec->request_status = 0;
}

class FuzzDevice : public sim::Node {
 public:
  int ioctl(unsigned long request, void* arg) override {
    if (request == kCiRequestCreate) {
      fill_record(static_cast<ci_channel*>(arg));
      return 0;
    }
    if (request == kCiRequestWait) return 0;
    errno = ENOTTY;
    return -1;
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  os::path_kind("/dev");  // builds the simulated world; the shared device below is this fuzzer's
  sim::add_device(kCiSharedDevice, [](const char*, int, int*) -> std::unique_ptr<sim::Node> {
    return std::make_unique<FuzzDevice>();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  input = data;
  input_left = size;
  region = nullptr;
  ZetCiHandle h = nullptr;
  if (ZetCiCreate(nullptr, &h, kPackets, kPacketSize, kPackets, kPacketSize, 0, nullptr) == 0) {
    static uint8_t packet[2 * kPacketSize];
    for (int op = 0; op < 8 && input_left > 0; ++op) {
      uint8_t what = take8();
      uint32_t length = take32() % (sizeof packet + 1);
      uint32_t error = 0;
      if (what & 1) {
        ZetCiSend(h, packet, length, &error, nullptr);
      } else {
        const uint32_t wait = what & 2 ? 10 : 0;
        uint32_t count = ZetCiRecv(h, packet, length, &error, what & 4 ? &wait : nullptr);
        if (count > length) std::abort();
      }
    }
    ZetCiClose(h);
  }
  if (region != nullptr) {
    ASAN_UNPOISON_MEMORY_REGION(region, region_size);
    ::munmap(region, region_size);
  }
  return 0;
}
