// The shared channel device "/dev/zetci" of the simulated machine and the adapter behind it.
//
// A create request lays out one channel in memory the host process sees directly: a send ring and
// a receive ring (both with held puts, so that what the host posts waits for the adapter), the
// packet buffers of each direction, and a page with the send doorbell word. The adapter works the
// rings from its side with the same lock-free ring operations as the host, on a scheduled pass
// every "shared.service_us" of virtual time while a channel exists:
//   - send ring: it starts with every send buffer ready for the host. The host takes one, fills it,
//     posts it back (held) and rings the doorbell; once rung, the adapter hands each held packet
//     to the firmware model and releases the buffer to the host again, ready, at full size;
//   - receive ring: it starts with every receive buffer held (free for the adapter). For each
//     reply of the firmware model the adapter fills the oldest held buffer and releases it, ready,
//     with the reply's length; the host takes it, copies it out and posts it back (held).
// The channel record carries 32-bit addresses, so the channel memory is mapped below 4 GiB
// (MAP_32BIT); a mapping that does not fit fails the create with status 15 instead of handing the
// host a cut address.
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "riza/ci_fifo.h"
#include "riza/zetci_record.h"
#include "sim/models/channel_models.h"
#include "sim/models/models.h"
#include "sim/world/keys.h"
#include "sim/world/sim.h"

namespace sim {
namespace {

constexpr size_t kPage = 4096;

struct Channel {
  int id = 0;
  uint8_t* memory = nullptr;
  size_t bytes = 0;
  uint64_t* send_fifo = nullptr;
  uint64_t* recv_fifo = nullptr;
  uint8_t* send_buffers = nullptr;
  uint8_t* recv_buffers = nullptr;
  uint32_t send_shift = 0;
  uint32_t recv_shift = 0;
  uint32_t* doorbell = nullptr;
  const ci_channel* creator = nullptr;  // the creator's record: a keyed open matches its key
  bool keyed = false;
  bool saw_up = false;
  bool reset = false;

  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  ~Channel() {
    if (memory != nullptr) ::munmap(memory, bytes);
  }
};

struct Adapter : Part {
  std::map<int, std::shared_ptr<Channel>> channels;
  std::deque<int> awaiting;  // channels whose requests the firmware model has, oldest first
  int next_id = 1;
  uint64_t packets = 0;      // packets picked up from all send rings
  uint64_t creates = 0;      // create requests, counted from the start of the run
  uint64_t waits = 0;        // wait-for-receive requests, likewise
  bool pass_scheduled = false;
};

// The device's faults (shared.faults.*), read once when it is installed.
struct Faults : Part {
  uint32_t create_status = 0;  // a failing create writes this status (0: none fails)
  uint64_t create_skip = 0;    // creates that pass first
  long long create_count = -1; // creates that fail from then on; -1: all
  int wait_errno = 0;          // a failing wait request fails with this (0: none fails)
  uint64_t wait_after_us = 0;  // after waiting this long, or its whole wait if that is shorter
  uint64_t wait_skip = 0;      // wait requests that pass first
};

Faults& faults() { return part<Faults>(); }

void load_faults() {
  Faults& f = faults();
  f.create_status = static_cast<uint32_t>(key_int(kSharedFaultsCreateStatus, 0));
  f.create_skip = static_cast<uint64_t>(key_int(kSharedFaultsCreateSkip));
  f.create_count = key_int(kSharedFaultsCreateCount);
  // channel_faults.wait_errno is the older name of a wait request that fails at once.
  refuse_with(kSharedFaultsWaitErrno, kChannelFaultsWaitErrno);
  f.wait_errno = has_key(kSharedFaultsWaitErrno)
                     ? static_cast<int>(key_int(kSharedFaultsWaitErrno, 0))
                     : static_cast<int>(key_int(kChannelFaultsWaitErrno));
  f.wait_after_us = static_cast<uint64_t>(key_int(kSharedFaultsWaitAfterMs)) * 1000u;
  f.wait_skip = static_cast<uint64_t>(key_int(kSharedFaultsWaitSkip));
}

// Whether create request number `n` fails with the machine's status.
bool create_fails(uint64_t n) {
  const Faults& f = faults();
  if (f.create_status == 0 || n <= f.create_skip) return false;
  return f.create_count < 0 || n <= f.create_skip + static_cast<uint64_t>(f.create_count);
}

Adapter& adapter() { return part<Adapter>(); }

uint32_t units(size_t length) { return static_cast<uint32_t>((length + 7) / 8); }

void set_reset_flags(Channel& ch, const char* why) {
  if (ch.reset) return;
  ch.reset = true;
  for (uint64_t* fifo : {ch.send_fifo, ch.recv_fifo}) {
    auto* flag = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(fifo) - kCiFifoHeaderBytes +
                                             kCiFifoResetFlag);
    __atomic_store_n(flag, 1u, __ATOMIC_SEQ_CST);
  }
  note("shared: channel %d reset (%s)", ch.id, why);
}

// Hands the packets the host posted to the firmware model, once the doorbell has been rung.
void pick_up_packets(Channel& ch) {
  if (__atomic_exchange_n(ch.doorbell, 0u, __ATOMIC_SEQ_CST) == 0) return;
  Adapter& a = adapter();
  const long long stall_after = key_int(kChannelFaultsStallAfter);
  const long long reset_after = key_int(kChannelFaultsResetAfter);
  uint32_t value = 0;
  while (!ch.reset && ci_fifo_oldest_held(ch.send_fifo, &value)) {
    if (stall_after >= 0 && a.packets >= static_cast<uint64_t>(stall_after)) {
      note("shared: adapter stalled, channel %d send packets left waiting", ch.id);
      return;
    }
    const uint32_t index = (value >> 10) & kCiIndexMask;
    const size_t length = static_cast<size_t>(value & kCiUnitsMask) * 8;
    const uint8_t* buffer = ch.send_buffers + (static_cast<size_t>(index) << ch.send_shift);
    std::vector<uint8_t> packet(buffer, buffer + length);
    ci_fifo_release(ch.send_fifo, (index << 10) | units(size_t{1} << ch.send_shift), nullptr);
    const uint64_t n = ++a.packets;
    if (reset_after > 0 && n == static_cast<uint64_t>(reset_after)) {
      set_reset_flags(ch, "channel_faults.reset_after");
      return;
    }
    int err = fw_send_fault();
    if (err == EBUSY) {
      note("shared: channel %d packet %llu lost, the firmware's queue is full", ch.id,
           static_cast<unsigned long long>(n));
      continue;
    }
    if (err != 0) {
      set_reset_flags(ch, "dropped on send");
      return;
    }
    fw_receive(packet.data(), packet.size());
    a.awaiting.push_back(ch.id);
  }
}

// Fills the oldest free receive buffer of the channel that asked with the firmware's reply.
void deliver_replies() {
  Adapter& a = adapter();
  while (fw_reply_pending() > 0) {
    auto it = a.awaiting.empty() ? a.channels.end() : a.channels.find(a.awaiting.front());
    if (it == a.channels.end() || it->second->reset) {
      // Nobody is left to read it: the adapter drops it.
      std::vector<uint8_t> gone(fw_reply_pending());
      fw_take_reply(gone.data(), gone.size());
      if (!a.awaiting.empty()) a.awaiting.pop_front();
      continue;
    }
    Channel& ch = *it->second;
    uint32_t held = 0;
    if (!ci_fifo_oldest_held(ch.recv_fifo, &held)) return;  // the host holds every buffer
    const uint32_t index = (held >> 10) & kCiIndexMask;
    const size_t room = size_t{1} << ch.recv_shift;
    const size_t pad = static_cast<size_t>(key_int(kChannelFaultsReplyPad));
    std::vector<uint8_t> reply(fw_reply_pending() + pad, 0);
    size_t length = fw_take_reply(reply.data(), reply.size()) + pad;
    if (length > room) {
      note("shared: channel %d reply of %zu bytes cut to its buffer of %zu", ch.id, length, room);
      length = room;
    }
    std::memcpy(ch.recv_buffers + (static_cast<size_t>(index) << ch.recv_shift), reply.data(),
                length);
    ci_fifo_release(ch.recv_fifo, (index << 10) | units(length), nullptr);
    a.awaiting.pop_front();
  }
}

void service_pass() {
  Adapter& a = adapter();
  const bool up = fw_answering();
  for (auto& [id, ch] : a.channels) {
    if (up) {
      ch->saw_up = true;
    } else if (ch->saw_up) {
      // The processor's reset takes down the channels it served.
      set_reset_flags(*ch, "processor reset");
    }
    if (ch->reset) continue;
    pick_up_packets(*ch);
  }
  deliver_replies();
  // A request is out and its reply has not come: the firmware model may drop the channel now.
  if (!a.awaiting.empty() && fw_reply_pending() == 0) {
    auto it = a.channels.find(a.awaiting.front());
    if (it != a.channels.end() && !it->second->reset && fw_recv_fault() != 0) {
      set_reset_flags(*it->second, "dropped on receive");
      a.awaiting.pop_front();
    }
  }
}

uint64_t service_period_us() {
  long long us = key_int(kSharedServiceUs);
  return us < 1 ? 1 : static_cast<uint64_t>(us);
}

void schedule_pass() {
  Adapter& a = adapter();
  if (a.pass_scheduled || a.channels.empty()) return;
  a.pass_scheduled = true;
  schedule(now_us() + service_period_us(), [] {
    adapter().pass_scheduled = false;
    service_pass();
    schedule_pass();
  });
}

// 0, or the status the device writes into the record.
uint32_t lay_out(const ci_channel& req, Channel* ch) {
  uint8_t descriptor[64];
  if (uint32_t status = ci_build_create_descriptor(
          descriptor, 0, req.priority, 0, 0, req.send_packets, req.send_packet_size, 0, 0, 0,
          req.recv_packets, req.recv_packet_size, 1);
      status != 0)
    return status;
  if (req.send_packets == 0 || req.recv_packets == 0) return 5;
  if (req.priority > 3) return 11;
  auto shift_for = [](uint32_t size) {
    uint32_t shift = 7;
    while ((1u << shift) < size) ++shift;
    return shift;
  };
  ch->send_shift = shift_for(req.send_packet_size);
  ch->recv_shift = shift_for(req.recv_packet_size);
  const size_t send_ring = ci_fifo_size(req.send_packets, nullptr);
  const size_t recv_ring = ci_fifo_size(req.recv_packets, nullptr);
  const size_t send_bytes = static_cast<size_t>(req.send_packets) << ch->send_shift;
  const size_t recv_bytes = static_cast<size_t>(req.recv_packets) << ch->recv_shift;
  const size_t rings = (send_ring + recv_ring + kPage - 1) / kPage * kPage;
  ch->bytes = rings + send_bytes + recv_bytes + kPage;
  const bool high = key_bool(kChannelFaultsMapHigh);
  void* at = ::mmap(high ? reinterpret_cast<void*>(uintptr_t{0x7e0000000000}) : nullptr, ch->bytes,
                    PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | (high ? 0 : MAP_32BIT), -1,
                    0);
  if (at == MAP_FAILED) return 14;
  ch->memory = static_cast<uint8_t*>(at);
  if (reinterpret_cast<uintptr_t>(ch->memory) + ch->bytes - 1 > UINT32_MAX) {
    note("shared: channel memory at %p does not fit the record's 32-bit addresses", at);
    return 15;
  }
  ch->send_fifo = ci_fifo_init(ch->memory, req.send_packets, 0);
  ch->recv_fifo = ci_fifo_init(ch->memory + send_ring, req.recv_packets, 0);
  ch->send_buffers = ch->memory + rings;
  ch->recv_buffers = ch->send_buffers + send_bytes;
  ch->doorbell = reinterpret_cast<uint32_t*>(ch->recv_buffers + recv_bytes);
  // Every send buffer starts with the host, every receive buffer with the adapter.
  for (uint32_t i = 0; i < req.send_packets; ++i) {
    ci_fifo_put(ch->send_fifo, (i << 10) | units(size_t{1} << ch->send_shift));
    ci_fifo_release(ch->send_fifo, (i << 10) | units(size_t{1} << ch->send_shift), nullptr);
  }
  for (uint32_t i = 0; i < req.recv_packets; ++i)
    ci_fifo_put(ch->recv_fifo, (i << 10) | units(size_t{1} << ch->recv_shift));
  return 0;
}

uint32_t addr32(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void fill_record(const Channel& ch, ci_channel* rec) {
  rec->send_queue = ci_queue{addr32(ch.send_fifo), 0, addr32(ch.send_buffers), 0, ch.send_shift, 0};
  rec->recv_queue = ci_queue{addr32(ch.recv_fifo), 0, addr32(ch.recv_buffers), 0, ch.recv_shift, 0};
  rec->doorbell = addr32(ch.doorbell);
}

class SharedNode : public Node {
 public:
  SharedNode() = default;
  SharedNode(const SharedNode&) = delete;
  SharedNode& operator=(const SharedNode&) = delete;
  ~SharedNode() override {
    if (!channel_) return;
    // The creator's record goes away with its descriptor; later opens cannot match its key.
    if (creator_) channel_->creator = nullptr;
    const int id = channel_->id;
    channel_.reset();
    Adapter& a = adapter();
    auto it = a.channels.find(id);
    // The device keeps a channel as long as a descriptor of any party refers to it.
    if (it != a.channels.end() && it->second.use_count() == 1) {
      note("shared: channel %d closed", id);
      a.channels.erase(it);
    }
  }

  int ioctl(unsigned long request, void* arg) override {
    switch (request) {
      case kCiRequestCreate: return create(static_cast<ci_channel*>(arg));
      case kCiRequestOpen: return open(static_cast<ci_channel*>(arg));
      case kCiRequestWait: return wait(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg)));
      default:
        errno = ENOTTY;
        return -1;
    }
  }

 private:
  int create(ci_channel* rec) {
    Adapter& a = adapter();
    const uint64_t n = ++a.creates;
    if (fw_refuses_channels()) {
      // The adapter does not answer channel requests while the processor reboots.
      rec->request_status = 36;
      note("shared: create %llu refused, the processor reboots", static_cast<unsigned long long>(n));
      return 0;
    }
    if (create_fails(n)) {
      rec->request_status = faults().create_status;
      note("shared: create %llu fails with status %u", static_cast<unsigned long long>(n),
           rec->request_status);
      return 0;
    }
    if (channel_ || a.channels.size() >= static_cast<size_t>(key_int(kSharedChannels))) {
      rec->request_status = 12;
      return 0;
    }
    auto ch = std::make_shared<Channel>();
    uint32_t status = lay_out(*rec, ch.get());
    rec->request_status = status;
    if (status != 0) {
      note("shared: create fails with status %u", status);
      return 0;
    }
    ch->id = a.next_id++;
    ch->creator = rec;
    ch->keyed = rec->keyed != 0;
    ch->saw_up = fw_answering();
    fill_record(*ch, rec);
    note("shared: channel %d created, %u send and %u receive buffers", ch->id, rec->send_packets,
         rec->recv_packets);
    a.channels[ch->id] = ch;
    channel_ = ch;
    creator_ = true;
    schedule_pass();
    return 0;
  }

  // Joins the keyed channel whose creator holds the same key (the library writes the key into the
  // creator's record after its create request).
  int open(ci_channel* rec) {
    for (auto& [id, ch] : adapter().channels) {
      if (!ch->keyed || ch->reset || ch->creator == nullptr || channel_ ||
          std::memcmp(ch->creator->key, rec->key, kCiKeyBytes) != 0)
        continue;
      channel_ = ch;
      fill_record(*ch, rec);
      rec->request_status = 0;
      note("shared: channel %d opened by key", id);
      return 0;
    }
    rec->request_status = 4;
    return 0;
  }

  // Returns once a reply is ready for the host, the channel is reset or the time is up; a failing
  // request (shared.faults.wait_*) fails at once, or after its time unless a reply came first.
  int wait(uint32_t ms) {
    const Faults& f = faults();
    const uint64_t n = ++adapter().waits;
    const bool failing = f.wait_errno != 0 && n > f.wait_skip;
    if (failing && f.wait_after_us == 0) {
      note("shared: wait request fails (errno %d)", f.wait_errno);
      errno = f.wait_errno;
      return -1;
    }
    if (!channel_) {
      errno = EINVAL;
      return -1;
    }
    note("shared: wait for receive, %u ms", ms);
    const uint64_t start = now_us();
    const uint64_t deadline = start + static_cast<uint64_t>(ms) * 1000u;
    const uint64_t fail_at = failing ? std::min(deadline, start + f.wait_after_us) : UINT64_MAX;
    for (;;) {
      service_pass();
      if (channel_->reset || !ci_fifo_empty(channel_->recv_fifo)) return 0;
      const uint64_t now = now_us();
      if (now >= fail_at) {
        note("shared: wait request fails after %llu ms (errno %d)",
             static_cast<unsigned long long>((now - start) / 1000u), f.wait_errno);
        errno = f.wait_errno;
        return -1;
      }
      if (now >= deadline) return 0;
      const uint64_t next = next_event_us();
      const uint64_t until = std::min(deadline, fail_at);
      advance_to(next < until ? (next > now ? next : now) : until);
    }
  }

  std::shared_ptr<Channel> channel_;
  bool creator_ = false;
};

}  // namespace

void install_shared_channel() {
  adapter();
  load_faults();
  add_device(kCiSharedDevice, [](const char*, int, int* err) -> std::unique_ptr<Node> {
    long long bad = key_int(kChannelFaultsOpenErrno);
    if (bad != 0) {
      *err = static_cast<int>(bad);
      note("shared: open fails (errno %d)", *err);
      return nullptr;
    }
    return std::make_unique<SharedNode>();
  });
}

}  // namespace sim
