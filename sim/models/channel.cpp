// The channel drivers of the simulated machine, chosen by the machine key "channel":
//   "nodes"  (default) the eight per-channel nodes /dev/kvmpx/d0ccb0..7 of the Linux driver;
//   "esx"    the same nodes under /vmfs/devices/char/vmkdriver, with the receive request 0x100;
//   "shared" the shared channel device /dev/zetci (channel_shared.cpp);
//   "none"   no driver loaded: no node, no folder.
// Every packet the host writes goes to the firmware model, every reply it reads comes from it.
// docs/sim-channel.md lists the machine keys and the faults they inject.
#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "sim/models/channel_models.h"
#include "sim/models/models.h"
#include "sim/world/keys.h"
#include "sim/world/sim.h"

namespace sim {
namespace {

constexpr int kNodes = 8;
// The largest packet a channel carries: the ESX receive request has no length, so the driver
// copies whatever the reply is, up to this.
constexpr size_t kEsxMaxPacket = 4096;

// Who holds each channel node: holders in this process, and whether one holds it exclusively.
// Nodes below "busy_nodes" are held exclusively by another process for the whole run.
struct NodeUse {
  int holders = 0;
  bool exclusive = false;
};

struct Drivers : Part {
  NodeUse use[kNodes];
  int busy = 0;
  bool esx = false;
  uint64_t writes = 0;
  long long empty_reads = 0;
  uint64_t opens = 0;
};

Drivers& drivers() { return part<Drivers>(); }

// A per-channel node as the driver gives it to one open(). The driver drops a channel when the
// processor behind it resets: a channel opened while the firmware ran is broken (EIO) from the
// moment the firmware stops answering until it is closed. A channel opened while the processor
// reboots works: its requests are lost (the firmware model drops them) and reads find nothing,
// as no reply comes for them.
class ChannelNode : public Node {
 public:
  ChannelNode(int index, bool exclusive) : index_(index), exclusive_(exclusive) {
    NodeUse& u = drivers().use[index];
    ++u.holders;
    u.exclusive = u.exclusive || exclusive;
    saw_up_ = fw_answering();
  }
  ~ChannelNode() override {
    NodeUse& u = drivers().use[index_];
    --u.holders;
    if (exclusive_) u.exclusive = false;
  }
  ChannelNode(const ChannelNode&) = delete;
  ChannelNode& operator=(const ChannelNode&) = delete;

  ssize_t write(const void* buf, size_t len) override {
    if (broken()) return fail(EIO);
    uint64_t n = ++drivers().writes;
    if (int err = scripted_write_fault(n); err != 0) {
      note("channel: d0ccb%d write %llu fails (errno %d)", index_, static_cast<unsigned long long>(n),
           err);
      return fail(err);
    }
    if (int err = fw_send_fault(); err != 0) return fail(err);
    fw_receive(static_cast<const uint8_t*>(buf), len);
    return static_cast<ssize_t>(len);
  }

  ssize_t read(void* buf, size_t len) override {
    if (int err = take_fault(); err != 0) return fail(err);
    if (drivers().empty_reads < key_int(kChannelFaultsEmptyReads)) {
      ++drivers().empty_reads;
      note("channel: d0ccb%d read gives an empty packet", index_);
      return 0;
    }
    if (fw_reply_pending() == 0) {
      note("channel: d0ccb%d read finds no packet", index_);
      return fail(EAGAIN);
    }
    return static_cast<ssize_t>(deliver(buf, len));
  }

  int ioctl(unsigned long request, void* arg) override {
    // Only the ESX driver knows the receive request; it copies the whole packet, as the caller's
    // buffer is meant to hold the largest one.
    if (!drivers().esx || request != 0x100) {
      errno = ENOTTY;
      return -1;
    }
    if (int err = take_fault(); err != 0) return fail(err);
    if (fw_reply_pending() == 0) return fail(EAGAIN);
    return static_cast<int>(deliver(arg, kEsxMaxPacket));
  }

  int poll_ready(short events) override {
    if (key_bool(kChannelFaultsNoPoll)) return -1;
    if ((events & POLLIN) == 0) return 0;
    if (broken()) return POLLIN | POLLERR;
    if (fault_ == 0 && fw_reply_pending() == 0) fault_ = fw_recv_fault();
    if (fault_ != 0) return POLLIN | POLLERR;
    return fw_reply_pending() > 0 ? POLLIN : 0;
  }

 private:
  bool broken() {
    if (fw_answering()) {
      saw_up_ = true;
    } else if (saw_up_ && !broken_) {
      broken_ = true;
      note("channel: d0ccb%d dropped by the processor's reset", index_);
    }
    return broken_;
  }

  // A receive fault the firmware model decided, kept until the read that reports it.
  int take_fault() {
    if (broken()) return EIO;
    int err = fault_ != 0 ? fault_ : fw_recv_fault();
    fault_ = 0;
    return err;
  }

  // One packet per read: what does not fit the caller's buffer is lost with the packet.
  size_t deliver(void* buf, size_t cap) {
    size_t pad = static_cast<size_t>(key_int(kChannelFaultsReplyPad));
    if (pad == 0) {
      size_t len = fw_take_reply(static_cast<uint8_t*>(buf), cap);
      if (len > cap) note("channel: d0ccb%d reply of %zu bytes cut to %zu", index_, len, cap);
      return len < cap ? len : cap;
    }
    std::vector<uint8_t> packet(fw_reply_pending() + pad, 0);
    size_t len = fw_take_reply(packet.data(), packet.size()) + pad;
    size_t n = len < cap ? len : cap;
    std::memcpy(buf, packet.data(), n);
    if (len > cap) note("channel: d0ccb%d reply of %zu bytes cut to %zu", index_, len, cap);
    return n;
  }

  static int scripted_write_fault(uint64_t n) {
    int err = static_cast<int>(key_int(kChannelFaultsWriteErrno));
    if (err == 0) return 0;
    long long skip = key_int(kChannelFaultsWriteSkip);
    long long count = key_int(kChannelFaultsWriteCount);
    long long i = static_cast<long long>(n) - 1;
    if (i < skip) return 0;
    if (count >= 0 && i >= skip + count) return 0;
    return err;
  }

  static ssize_t fail(int err) {
    errno = err;
    return -1;
  }

  int index_;
  bool exclusive_;
  bool saw_up_ = false;
  bool broken_ = false;
  int fault_ = 0;
};

std::unique_ptr<Node> open_channel_node(int index, const char* path, int flags, int* err) {
  Drivers& d = drivers();
  NodeUse& u = d.use[index];
  const bool exclusive = (flags & O_EXCL) != 0;
  long long bad = key_int(kChannelFaultsOpenErrno);
  long long bad_node = key_int(kChannelFaultsOpenNode);
  // Opens counted over all nodes; the first open_skip of them are spared.
  bool spared = d.opens++ < static_cast<uint64_t>(key_int(kChannelFaultsOpenSkip));
  if (fw_refuses_channels()) {
    // A processor in the middle of its reboot has no channel to give.
    *err = ENODEV;
  } else if (bad != 0 && !spared && (bad_node < 0 || bad_node == index)) {
    *err = static_cast<int>(bad);
  } else if (index < d.busy || u.exclusive || (exclusive && u.holders > 0)) {
    *err = EBUSY;
  } else {
    note("channel: open %s", path);
    return std::make_unique<ChannelNode>(index, exclusive);
  }
  note("channel: open %s fails (errno %d)", path, *err);
  return nullptr;
}

void install_nodes(const std::string& folder, const std::string& prefix) {
  Drivers& d = drivers();
  long long busy = key_int(kBusyNodes);
  d.busy = busy < 0 ? 0 : busy > kNodes ? kNodes : static_cast<int>(busy);
  add_directory(folder);
  for (int i = 0; i < kNodes; ++i) {
    std::string path = folder + "/" + prefix + std::to_string(i);
    add_device(path, [i](const char* p, int flags, int* err) { return open_channel_node(i, p, flags, err); });
  }
}

}  // namespace

void install_channel() {
  const std::string kind = key_str(kChannel);
  // Something else holds the name of the Linux node folder: the library must look further.
  const bool kvmpx_file = key_bool(kChannelFaultsKvmpxFile) && kind != "nodes";
  if (kvmpx_file)
    add_device("/dev/kvmpx", [](const char*, int, int* err) -> std::unique_ptr<Node> {
      *err = EACCES;
      return nullptr;
    });
  if (kind == "none") return;
  if (kind == "shared") {
    install_shared_channel();
    // Both drivers loaded: the shared device wins, the nodes stay unused.
    if (key_bool(kSharedNodes)) install_nodes("/dev/kvmpx", "d0ccb");
    return;
  }
  if (kind == "esx") {
    drivers().esx = true;
    install_nodes("/vmfs/devices/char/vmkdriver", "kvmpx-d0ccb");
    return;
  }
  install_nodes("/dev/kvmpx", "d0ccb");
}

}  // namespace sim
