// The channel interface over the shared channel device: the record the create request fills, the
// rings worked by the simulated adapter, the doorbell, the wait request and the reset flags.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "os/os.h"
#include "riza/zetci.h"
#include "riza/zetci_record.h"
#include "child.h"

namespace {

std::string machine(const std::string& extra = "") {
  std::string m = R"({"clock": {"start": 1700000000}, "channel": "shared")";
  if (!extra.empty()) m += ", " + extra;
  return m + "}";
}

std::vector<uint8_t> request(uint16_t command, uint32_t subcommand = 0, size_t size = 16) {
  std::vector<uint8_t> r(size, 0);
  r[0] = static_cast<uint8_t>(size);
  r[1] = static_cast<uint8_t>(size >> 8);
  r[4] = static_cast<uint8_t>(command);
  r[5] = static_cast<uint8_t>(command >> 8);
  std::memcpy(r.data() + 8, &subcommand, 4);
  return r;
}
const std::vector<uint8_t> kGetInfo = request(0x0002);
const std::vector<uint8_t> kReset = request(0x0050, 3);
const uint32_t kWait10s = 10000;

// Appends the parts to r. Results are built by appending only: at -O3 g++ 12 reports a false
// overlap (-Wrestrict) inside std::string for "text" + a temporary string, which inserts in front.
template <typename... Parts>
void add(std::string& r, const Parts&... parts) {
  (r.append(parts), ...);
}

uint64_t now_us() {
  struct timeval tv = {};
  os::gettimeofday(&tv);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

ZetCiHandle create(uint32_t* status, const uint32_t* wait = nullptr, void* key = nullptr,
                   uint32_t send_packets = 3, uint32_t size = 4096, uint32_t priority = 0) {
  ZetCiHandle h = reinterpret_cast<ZetCiHandle>(1);
  *status = ZetCiCreate(key, &h, send_packets, size, 3, 4096, priority, wait);
  return h;
}

std::string send(ZetCiHandle h, const std::vector<uint8_t>& packet, const uint32_t* wait = nullptr) {
  uint32_t error = 99;
  uint32_t n = ZetCiSend(h, packet.data(), static_cast<uint32_t>(packet.size()), &error, wait);
  std::string r = "send=";
  add(r, std::to_string(error));
  if (error <= 22 && error != 20 && error != 21) add(r, "/", std::to_string(n));
  return r;
}

std::string recv(ZetCiHandle h, const uint32_t* wait, uint32_t length = 1024) {
  std::vector<uint8_t> buf(length, 0);
  uint32_t error = 99;
  uint32_t n = ZetCiRecv(h, buf.data(), length, &error, wait);
  std::string r = "recv=";
  add(r, std::to_string(error));
  if (error == 0) add(r, "/", std::to_string(n));
  return r;
}

TEST(ZetCiShared, CreateFillsTheRecordBelow4GiB) {
  ChildRun run = in_child(machine(), {}, [] {
    std::string r = "init=";
    add(r, std::to_string(ZetCiInitialize(0)));
    uint32_t status = 0;
    const uint32_t wait = 777;
    ZetCiHandle h = create(&status, &wait);
    const auto* rec = static_cast<const ci_channel*>(h);
    char line[256];
    std::snprintf(line, sizeof line,
                  " create=%u prio=%u counts=%u/%u/%u/%u keyed=%u wait=%u status=%u fd=%s "
                  "shifts=%u/%u views=%s",
                  status, rec->priority, rec->send_packets, rec->send_packet_size,
                  rec->recv_packets, rec->recv_packet_size, rec->keyed, rec->wait_time,
                  rec->request_status, rec->fd >= 0 ? "ok" : "bad", rec->send_queue.shift,
                  rec->recv_queue.shift,
                  rec->send_queue.fifo != 0 && rec->recv_queue.fifo != 0 &&
                          rec->send_queue.buffers != 0 && rec->recv_queue.buffers != 0 &&
                          rec->doorbell != 0
                      ? "set"
                      : "zero");
    r += line;
    ZetCiClose(h);
    h = create(&status);
    add(r, " no-wait=", std::to_string(static_cast<const ci_channel*>(h)->wait_time));
    ZetCiClose(h);
    return r;
  });
  // No node folder: the initialisation fails, the shared device serves all the same.
  EXPECT_EQ(run.result,
            "init=2 create=0 prio=0 counts=3/4096/3/4096 keyed=0 wait=777 status=0 fd=ok "
            "shifts=12/12 views=set no-wait=0");
}

TEST(ZetCiShared, WinsOverTheNodes) {
  ChildRun run = in_child(machine(R"("shared": {"nodes": true})"), {}, [] {
    std::string r = "init=";
    add(r, std::to_string(ZetCiInitialize(0)));
    uint32_t status = 0;
    ZetCiHandle h = create(&status);
    add(r, " create=", std::to_string(status));
    add(r, " ", send(h, kGetInfo));
    add(r, " ", recv(h, &kWait10s));
    ZetCiClose(h);
    return r;
  });
  EXPECT_EQ(run.result, "init=0 create=0 send=0/16 recv=0/64");
  EXPECT_EQ(lines_with(run.transcript, "channel: open"), "");
  EXPECT_EQ(lines_with(run.transcript, "shared: channel 1 created"),
            "shared: channel 1 created, 3 send and 3 receive buffers\n");
}

TEST(ZetCiShared, CreateRefusals) {
  struct Case {
    const char* machine;
    uint32_t send_packets, size, priority, status;
  };
  const Case cases[] = {
      {"", 5000, 5000, 0, 5},
      {"", 3, 5000, 0, 6},
      {"", 0, 4096, 0, 5},
      {"", 3, 4096, 4, 11},
      {R"("channel_faults": {"map_high": true})", 3, 4096, 0, 15},
      {R"("channel_faults": {"open_errno": 6})", 3, 4096, 0, 1},
      {R"("shared": {"channels": 0})", 3, 4096, 0, 12},
  };
  for (const Case& c : cases) {
    ChildRun run = in_child(machine(c.machine), {}, [&c] {
      uint32_t status = 0;
      ZetCiHandle h = create(&status, nullptr, nullptr, c.send_packets, c.size, c.priority);
      return std::to_string(status) + (h == nullptr ? " null" : " set");
    });
    EXPECT_EQ(run.result, std::to_string(c.status) + " null") << c.machine << " " << c.send_packets;
  }
}

TEST(ZetCiShared, ExchangesReuseEveryBuffer) {
  ChildRun run = in_child(machine(), {}, [] {
    uint32_t status = 0;
    ZetCiHandle h = create(&status);
    std::string r;
    // Ten exchanges over three buffers each way, reading only 40 bytes of each 64-byte reply:
    // the whole buffer goes back to the adapter every time.
    for (int i = 0; i < 10; ++i) {
      r += send(h, kGetInfo) + " ";
      r += recv(h, &kWait10s, 40) + " ";
    }
    ZetCiClose(h);
    return r;
  });
  std::string want;
  for (int i = 0; i < 10; ++i) want += "send=0/16 recv=0/40 ";
  EXPECT_EQ(run.result, want);
}

TEST(ZetCiShared, SendLongerThanTheBufferIsCutAndStillSent) {
  ChildRun run = in_child(machine(), {}, [] {
    uint32_t status = 0;
    ZetCiHandle h = create(&status);
    std::string r = send(h, request(0x0777, 0, 5000));
    os::usleep(5000);
    const uint32_t zero = 0;
    add(r, " ", send(h, kGetInfo, &zero));
    return r;
  });
  EXPECT_EQ(run.result, "send=22/4096 send=33");
  // The adapter saw the doorbell and took the 4096 bytes that fit.
  EXPECT_EQ(lines_with(run.transcript, "fw: <- "), "fw: <- unknown command 0x0777, 4096 bytes\n");
}

TEST(ZetCiShared, ReceiveWaitsOnTheDevice) {
  struct Case {
    const char* machine;
    bool send_first;
    int wait;  // -1: none given
    const char* result;
    uint64_t elapsed_ms;
    const char* requests;  // the wait requests the device saw: at most one per call
  };
  const char* const kWaited = "shared: wait for receive, 10000 ms\n";
  const Case cases[] = {
      {"", true, 10000, "recv=0/64", 2, kWaited},
      {"", false, 10000, "recv=21", 10001, kWaited},
      {"", false, 0, "recv=21", 1, "shared: wait for receive, 0 ms\n"},
      {"", false, -1, "recv=21", 1, ""},
      {"", true, -1, "recv=21", 1, ""},  // the reply is not there yet and nothing waits for it
      {R"("channel_faults": {"wait_errno": 5})", true, 10000, "recv=38", 1,
       "shared: wait request fails (errno 5)\n"},
      {R"("channel_faults": {"reply_pad": 5000})", true, 10000, "recv=0/1024", 2, kWaited},
  };
  for (const Case& c : cases) {
    ChildRun run = in_child(machine(c.machine), {}, [&c] {
      uint32_t status = 0;
      ZetCiHandle h = create(&status);
      if (c.send_first) send(h, kGetInfo);
      uint32_t wait = c.wait < 0 ? 0 : static_cast<uint32_t>(c.wait);
      uint64_t before = now_us();
      std::string r = recv(h, c.wait < 0 ? nullptr : &wait);
      add(r, " ", std::to_string((now_us() - before) / 1000));
      return r;
    });
    std::string expected = c.result;
    add(expected, " ", std::to_string(c.elapsed_ms));
    EXPECT_EQ(run.result, expected)
        << c.machine << " wait " << c.wait;
    EXPECT_EQ(lines_with(run.transcript, "shared: wait"), c.requests)
        << c.machine << " wait " << c.wait;
  }
}

TEST(ZetCiShared, FullSendRingAndResetFlags) {
  struct Case {
    const char* machine;
    const char* script;  // s: send a request, r: receive with a 10-second wait
    const char* result;
    const char* err;
  };
  const Case cases[] = {
      // The adapter stops taking packets: three buffers fill, the fourth send finds none.
      {R"("channel_faults": {"stall_after": 0})", "ssss", "send=0/16 send=0/16 send=0/16 send=20 ",
       ""},
      {R"("channel_faults": {"reset_after": 1})", "srs", "send=0/16 recv=38 send=38 ",
       "***Channel Reset\n"},
      {R"("firmware": {"drop_send": 1})", "srs", "send=0/16 recv=38 send=38 ",
       "***Channel Reset\n"},
      {R"("firmware": {"drop_recv": 1})", "srs", "send=0/16 recv=38 send=38 ",
       "***Channel Reset\n"},
      // The firmware's full queue loses the request: no reply comes for it.
      {R"("firmware": {"fifo_full": 1})", "srsr", "send=0/16 recv=21 send=0/16 recv=0/64 ", ""},
  };
  for (const Case& c : cases) {
    ChildRun run = in_child(machine(c.machine), {}, [&c] {
      uint32_t status = 0;
      ZetCiHandle h = create(&status);
      std::string r;
      for (const char* op = c.script; *op != '\0'; ++op)
        r += (*op == 's' ? send(h, kGetInfo) : recv(h, &kWait10s)) + " ";
      return r;
    });
    EXPECT_EQ(run.result, c.result) << c.machine;
    EXPECT_EQ(run.err, c.err) << c.machine;
  }
}

TEST(ZetCiShared, ProcessorResetSetsTheFlags) {
  ChildRun run = in_child(machine(), {}, [] {
    uint32_t status = 0;
    ZetCiHandle h = create(&status);
    std::string r = send(h, kReset);
    add(r, " ", recv(h, &kWait10s));
    os::usleep(10000);
    add(r, " | ", send(h, kGetInfo));
    add(r, " ", recv(h, nullptr));
    ZetCiClose(h);
    h = create(&status);
    const uint32_t wait2s = 2000;
    add(r, " | create=", std::to_string(status));
    add(r, " ", send(h, kGetInfo));
    add(r, " ", recv(h, &wait2s));
    os::sleep(25);
    add(r, " | ", send(h, kGetInfo));
    add(r, " ", recv(h, &kWait10s));
    ZetCiClose(h);
    return r;
  });
  EXPECT_EQ(run.result,
            "send=0/16 recv=0/16 | send=38 recv=38 | create=0 send=0/16 recv=21 | send=0/16 "
            "recv=0/64");
  EXPECT_EQ(run.err, "***Channel Reset\n");
}

// The slot a take would take next, to play a device that reports more than its buffers hold.
uint64_t* head_slot(uint64_t* fifo) {
  uint32_t mask = 0;
  std::memcpy(&mask, reinterpret_cast<uint8_t*>(fifo) - 0x180 + 0x08, 4);
  const uint64_t g = fifo[-(0x180 - 0x80) / 8];
  return fifo + (static_cast<uint32_t>(g) & mask);
}

TEST(ZetCiShared, LengthsFromTheDeviceNeverReachPastABuffer) {
  ChildRun run = in_child(machine(), {}, [] {
    uint32_t status = 0;
    ZetCiHandle h = create(&status);
    const auto* rec = static_cast<const ci_channel*>(h);
    // A free send buffer announced with 1023 units (8184 bytes) for its 4096.
    *head_slot(ci_queue_fifo(rec->send_queue)) |= 0x3FF;
    std::string r = send(h, request(0x0002, 0, 5000));
    os::usleep(5000);  // the adapter takes the request and fills a receive buffer
    *head_slot(ci_queue_fifo(rec->recv_queue)) |= 0x3FF;
    add(r, " ", recv(h, nullptr, 8192));
    return r;
  });
  EXPECT_EQ(run.result, "send=22/4096 recv=0/4096");
}

// A buffer index from the device that names no buffer of the channel (the entry count, or the
// largest the entry can carry) is a channel gone wrong: status 38, and nothing is written past
// the last buffer nor read from there.
TEST(ZetCiShared, IndexesFromTheDevicePastTheLastBufferAreRefused) {
  for (uint64_t index : {uint64_t{3}, uint64_t{4095}}) {
    ChildRun run = in_child(machine(), {}, [index] {
      uint32_t status = 0;
      ZetCiHandle h = create(&status);
      const auto* rec = static_cast<const ci_channel*>(h);
      const uint64_t index_bits = uint64_t{0xFFF} << 10;
      // The bytes past the last of the three 4 KiB send buffers.
      auto* guard = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(rec->send_queue.buffers)) + 3 * 4096;
      std::vector<uint8_t> before(guard, guard + 64);
      uint64_t* slot = head_slot(ci_queue_fifo(rec->send_queue));
      *slot = (*slot & ~index_bits) | (index << 10);
      std::string r = send(h, request(0x0002, 0, 64));
      r += std::vector<uint8_t>(guard, guard + 64) == before ? " guard kept" : " guard overwritten";
      ZetCiClose(h);

      h = create(&status);
      rec = static_cast<const ci_channel*>(h);
      add(r, " ", send(h, kGetInfo));
      os::usleep(5000);  // the adapter takes the request and fills a receive buffer
      slot = head_slot(ci_queue_fifo(rec->recv_queue));
      *slot = (*slot & ~index_bits) | (index << 10);
      add(r, " ", recv(h, nullptr));
      ZetCiClose(h);
      return r;
    });
    EXPECT_EQ(run.result, "send=38 guard kept send=0/16 recv=38") << index;
  }
}

TEST(ZetCiShared, OpenJoinsTheChannelWithTheSameKey) {
  ChildRun run = in_child(machine(), {}, [] {
    uint8_t key[128];
    for (int i = 0; i < 128; ++i) key[i] = static_cast<uint8_t>(i * 7);
    uint32_t status = 0;
    ZetCiHandle a = create(&status, nullptr, key);
    std::string r = "create=";
    add(r, std::to_string(status), " keyed=",
        std::to_string(static_cast<const ci_channel*>(a)->keyed));
    // The node index goes into the key only on the nodes; the record keeps a copy of the key.
    r += key[56] == 56 * 7 % 256 ? " key-kept" : " key-changed";
    r += std::memcmp(static_cast<const ci_channel*>(a)->key, key, 128) == 0 ? " copied" : " lost";
    ZetCiHandle b = nullptr;
    add(r, " open=", std::to_string(ZetCiOpen(key, &b)));
    add(r, " ", send(a, kGetInfo));
    add(r, " ", recv(b, &kWait10s));
    uint8_t other[128] = {};
    ZetCiHandle c = reinterpret_cast<ZetCiHandle>(1);
    status = ZetCiOpen(other, &c);
    add(r, " other=", std::to_string(status) + (c == nullptr ? "/null" : ""));
    ZetCiClose(b);
    ZetCiClose(a);
    return r;
  });
  EXPECT_EQ(run.result, "create=0 keyed=1 key-kept copied open=0 send=0/16 recv=0/64 other=4/null");
}

}  // namespace
