// The channel interface over the per-channel nodes (Linux and ESX) and without any driver, each
// case on a fresh simulated machine with the firmware model answering.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os/os.h"
#include "riza/zetci.h"
#include "child.h"

namespace {

// Builds the simulated machine's JSON settings with a fixed clock start, splicing any extra
// members in at the top level; machine(R"("busy_nodes": 3)") gives {"clock": {"start":
// 1700000000}, "busy_nodes": 3}.
std::string machine(const std::string& extra = "") {
  std::string m = R"({"clock": {"start": 1700000000})";
  if (!extra.empty()) m += ", " + extra;
  return m + "}";
}

// A 16-byte packet with the length in byte 0, the command in bytes 4-5 low byte first, and the
// subcommand copied into bytes 8-11 in host byte order; request(0x0050, 3) sets r[4]=0x50,
// r[5]=0x00 and r[8..11] to 3.
std::vector<uint8_t> request(uint16_t command, uint32_t subcommand = 0) {
  std::vector<uint8_t> r(16, 0);
  r[0] = 16;
  r[4] = static_cast<uint8_t>(command);
  r[5] = static_cast<uint8_t>(command >> 8);
  std::memcpy(r.data() + 8, &subcommand, 4);
  return r;
}
// The request the firmware model logs as GET_INFO; the reset request below is the one the
// processor-reset test sends.
const std::vector<uint8_t> kGetInfo = request(0x0002);
const std::vector<uint8_t> kReset = request(0x0050, 3);

// The clock as one microsecond count, so differences give elapsed virtual time: 1700000000 s and
// 500 us give 1700000000000500.
uint64_t now_us() {
  struct timeval tv = {};
  os::gettimeofday(&tv);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

// The node a create would try first at this very moment.
int start_index() {
  // Seeds rand() from the current microsecond and scales its [0, 2^31) range onto 0..7 (this
  // assumes RAND_MAX is 2^31-1), so a rand() of 1073741824 picks node 4. The tests compare this
  // pick with the transcript, so it must run in the same microsecond as the create that follows.
  struct timeval tv = {};
  os::gettimeofday(&tv);
  std::srand(static_cast<unsigned>(tv.tv_usec));
  return static_cast<int>(static_cast<double>(std::rand()) / 2147483648.0 * 8);
}

// The handle is preset to 1 so that a null afterwards proves the call itself wrote it. Every
// create asks for 3 send and 3 receive packets of 4096 bytes at priority 0.
ZetCiHandle create(uint32_t* status, const uint32_t* wait = nullptr, void* key = nullptr) {
  ZetCiHandle h = reinterpret_cast<ZetCiHandle>(1);
  *status = ZetCiCreate(key, &h, 3, 4096, 3, 4096, 0, wait);
  return h;
}

// The error is preset to 99 so that an error the call never wrote shows up. The byte count is
// appended only on success, giving "send=0/16" or "send=38".
std::string send(ZetCiHandle h, const std::vector<uint8_t>& packet) {
  uint32_t error = 99;
  uint32_t n = ZetCiSend(h, packet.data(), static_cast<uint32_t>(packet.size()), &error, nullptr);
  return "send=" + std::to_string(error) + (error == 0 ? "/" + std::to_string(n) : "");
}

// Same shape as send: "recv=0/64" on success, just "recv=21" otherwise; the buffer holds length
// bytes, 1024 unless given.
std::string recv(ZetCiHandle h, const uint32_t* wait, uint32_t length = 1024) {
  std::vector<uint8_t> buf(length, 0);
  uint32_t error = 99;
  uint32_t n = ZetCiRecv(h, buf.data(), length, &error, wait);
  return "recv=" + std::to_string(error) + (error == 0 ? "/" + std::to_string(n) : "");
}

// The wait is counted in milliseconds: the receive cases below take 10001 ms with this value and
// nothing to read.
const uint32_t kWait10s = 10000;

TEST(ZetCiNodes, OnePacketEachWay) {
  ChildRun run = in_child(machine(), {}, [] {
    std::string r = "init=" + std::to_string(ZetCiInitialize(0));
    uint32_t status = 0;
    ZetCiHandle h = create(&status);
    r += " create=" + std::to_string(status) + (h != nullptr ? " handle" : " null");
    r += " " + send(h, kGetInfo);
    std::vector<uint8_t> reply(1024, 0);
    uint32_t error = 99;
    uint32_t n = ZetCiRecv(h, reply.data(), 1024, &error, &kWait10s);
    char tail[64];
    // The reply's command is printed high byte first, so 8002 is the GET_INFO command 0x0002 with
    // its top bit set.
    std::snprintf(tail, sizeof tail, " recv=%u/%u command=%02x%02x", error, n, reply[5], reply[4]);
    r += tail;
    r += " close=" + std::to_string(ZetCiClose(h));
    return r;
  });
  EXPECT_EQ(run.result, "init=0 create=0 handle send=0/16 recv=0/64 command=8002 close=0");
  EXPECT_EQ(lines_with(run.transcript, "fw: <- "), "fw: <- GET_INFO\n");
}

TEST(ZetCiNodes, CreateTriesEveryNodeOnceFromARandomStart) {
  // Nodes below the busy count fail to open with errno 16; 8 makes all eight busy, so the create
  // fails with status 1 and a null handle.
  for (int busy : {0, 3, 7, 8}) {
    ChildRun run = in_child(machine(R"("busy_nodes": )" + std::to_string(busy)), {}, [] {
      ZetCiInitialize(0);
      int start = start_index();
      uint32_t status = 0;
      ZetCiHandle h = create(&status);
      return std::to_string(start) + " " + std::to_string(status) + (h == nullptr ? " null" : "");
    });
    // The child's result starts with the start node it drew, which fixes the order the opens must
    // follow.
    int start = std::atoi(run.result.c_str());
    std::string want_opens;
    std::string want_result = " 1 null";
    // Walks the nodes from the start, wrapping modulo 8, as a create must. Busy nodes are passed
    // over and the first free one ends the search. With start 6 and busy 7, node 6 fails, node 7
    // opens, and the result becomes " 0".
    for (int tried = 0; tried < 8; ++tried) {
      int i = (start + tried) % 8;
      want_opens += "channel: open /dev/kvmpx/d0ccb" + std::to_string(i);
      if (i < busy) {
        want_opens += " fails (errno 16)\n";
        continue;
      }
      want_opens += "\n";
      want_result = " 0";
      break;
    }
    EXPECT_EQ(run.result, std::to_string(start) + want_result) << "busy " << busy;
    EXPECT_EQ(lines_with(run.transcript, "channel: open"), want_opens) << "busy " << busy;
  }
}

// An open error other than busy ends the search at once: node 2 fails with errno 13 and nodes 3 to
// 7 are never tried.
TEST(ZetCiNodes, AnotherOpenErrorAfterTwoBusyNodesEndsTheSearch) {
  ChildRun run = in_child(
      machine(R"("busy_nodes": 2, "channel_faults": {"open_errno": 13, "open_node": 2})"), {}, [] {
        ZetCiInitialize(0);
        while (start_index() != 0) os::usleep(1);  // let the clock pick node 0 first
        uint32_t status = 0;
        ZetCiHandle h = create(&status);
        return std::to_string(status) + (h == nullptr ? " null" : "");
      });
  EXPECT_EQ(run.result, "1 null");
  EXPECT_EQ(lines_with(run.transcript, "channel: open"),
            "channel: open /dev/kvmpx/d0ccb0 fails (errno 16)\n"
            "channel: open /dev/kvmpx/d0ccb1 fails (errno 16)\n"
            "channel: open /dev/kvmpx/d0ccb2 fails (errno 13)\n");
}

TEST(ZetCiNodes, ExclusiveChannelsAndKeys) {
  // Seven nodes held by another process: every create meets node 7 or nothing.
  ChildRun run = in_child(machine(R"("busy_nodes": 7)"), {}, [] {
    std::string r;
    // Appends "name=status ", or "name=status/null " when the handle came back null.
    auto note = [&r](const char* what, uint32_t status, ZetCiHandle h) {
      r += std::string(what) + "=" + std::to_string(status) + (h == nullptr ? "/null " : " ");
    };
    ZetCiInitialize(0);
    uint32_t status = 0;
    ZetCiHandle a = create(&status);
    note("a", status, a);
    ZetCiHandle b = create(&status);
    note("b", status, b);
    ZetCiClose(a);
    b = create(&status);
    note("b-again", status, b);
    ZetCiClose(b);

    // The four bytes from offset 56 are filled with 0xEE so the test can see that the keyed create
    // writes the node index there.
    uint8_t key[128] = {};
    std::memset(key + 56, 0xEE, 4);
    ZetCiHandle k = create(&status, nullptr, key);
    note("keyed", status, k);
    // The index is read back little-endian from bytes 56-59; it is 7, the only free node.
    r += "index=" + std::to_string(key[56] | key[57] << 8 | key[58] << 16 | key[59] << 24) + " ";
    ZetCiHandle joined = nullptr;
    status = ZetCiOpen(key, &joined);
    note("open", status, joined);
    // While the keyed channel holds node 7, no other node is free, so a plain create fails even
    // though a second handle joined by key is open.
    ZetCiHandle x = create(&status);
    note("exclusive", status, x);
    // A null key is refused with status 26, and an index of 8 in the key is past the last node and
    // gives status 1; both write a null handle.
    status = ZetCiOpen(nullptr, &x);
    note("open-no-key", status, x);
    key[56] = 8;
    status = ZetCiOpen(key, &x);
    note("open-bad-index", status, x);
    ZetCiClose(joined);
    ZetCiClose(k);
    return r;
  });
  EXPECT_EQ(run.result,
            "a=0 b=1/null b-again=0 keyed=0 index=7 open=0 exclusive=1/null open-no-key=26/null "
            "open-bad-index=1/null ");
}

TEST(ZetCiNodes, SendFaults) {
  struct Case {
    const char* machine;
    const char* sends;
  };
  // Each case runs three sends. A busy write (errno 16) gives status 20, and another errno gives
  // 38. write_skip/write_count fail only the second write. fifo_full 2 and drop_send 1 touch only
  // the second and the first send.
  const Case cases[] = {
      {R"("channel_faults": {"write_errno": 16})", "send=20 send=20 send=20"},
      {R"("channel_faults": {"write_errno": 5})", "send=38 send=38 send=38"},
      {R"("channel_faults": {"write_errno": 1, "write_skip": 1, "write_count": 1})",
       "send=0/16 send=38 send=0/16"},
      {R"("firmware": {"fifo_full": 2})", "send=0/16 send=20 send=0/16"},
      {R"("firmware": {"drop_send": 1})", "send=38 send=0/16 send=0/16"},
  };
  for (const Case& c : cases) {
    ChildRun run = in_child(machine(c.machine), {}, [] {
      ZetCiInitialize(0);
      uint32_t status = 0;
      ZetCiHandle h = create(&status);
      std::string r = send(h, kGetInfo);
      r += " " + send(h, kGetInfo);
      r += " " + send(h, kGetInfo);
      return r;
    });
    EXPECT_EQ(run.result, c.sends) << c.machine;
  }
}

TEST(ZetCiNodes, ReceiveWaitsAttemptsAndFaults) {
  struct Case {
    const char* machine;
    bool send_first;
    int wait;  // -1: no wait time given
    uint32_t length;
    const char* result;
    int reads_finding_nothing;
    uint64_t elapsed_ms;  // virtual time the receive took, pause included
  };
  // A wait without poll support is spent in one read per millisecond: 5000 ms takes 5001 reads,
  // and a reply arriving at 25 ms is found after 24 empty reads. Replies longer than the buffer
  // come back cut to its length.
  const Case cases[] = {
      {"", false, 10000, 1024, "recv=21", 0, 10001},
      {"", true, 10000, 1024, "recv=0/64", 0, 2},
      {"", false, 0, 1024, "recv=21", 1, 1},
      {"", false, -1, 1024, "recv=21", 1, 1},
      // Without poll support the wait is spent re-reading every millisecond: it lasts as long as
      // it says, and a reply is taken within a millisecond of its arrival.
      {R"("channel_faults": {"no_poll": true})", false, 5000, 1024, "recv=21", 5001, 5001},
      {R"("channel_faults": {"no_poll": true})", false, 1999, 1024, "recv=21", 2000, 2000},
      {R"("channel_faults": {"no_poll": true})", true, 5000, 1024, "recv=0/64", 1, 2},
      {R"("channel_faults": {"no_poll": true}, "firmware": {"info_ms": 25})", true, 5000, 1024,
       "recv=0/64", 24, 25},
      {R"("channel_faults": {"reply_pad": 2000})", true, 10000, 1024, "recv=0/1024", 0, 2},
      {"", true, 10000, 40, "recv=0/40", 0, 2},
      {R"("channel_faults": {"empty_reads": 1})", false, -1, 1024, "recv=0/0", 0, 1},
      {R"("firmware": {"drop_recv": 1})", true, 10000, 1024, "recv=38", 0, 1},
  };
  for (const Case& c : cases) {
    ChildRun run = in_child(machine(c.machine), {}, [&c] {
      ZetCiInitialize(0);
      uint32_t status = 0;
      ZetCiHandle h = create(&status);
      if (c.send_first) send(h, kGetInfo);
      // A negative wait means the call gets a null wait pointer; the local 0 is then never passed.
      uint32_t wait = c.wait < 0 ? 0 : static_cast<uint32_t>(c.wait);
      uint64_t before = now_us();
      std::string r = recv(h, c.wait < 0 ? nullptr : &wait, c.length);
      // Adding 500 before dividing rounds to the nearest millisecond: 10000800 us counts as 10001
      // ms.
      uint64_t ms = (now_us() - before + 500) / 1000;
      return r + " " + std::to_string(ms);
    });
    EXPECT_EQ(run.result, std::string(c.result) + " " + std::to_string(c.elapsed_ms))
        << c.machine << " wait " << c.wait;
    // Each empty read leaves one transcript line, so the newline count is the number of reads that
    // found nothing.
    std::string empty_reads = lines_with(run.transcript, "read finds no packet");
    EXPECT_EQ(std::count(empty_reads.begin(), empty_reads.end(), '\n'), c.reads_finding_nothing)
        << c.machine << " wait " << c.wait;
  }
}

// The processor's reset drops the channels open at the time; channels opened while it reboots
// lose their requests until it answers again.
TEST(ZetCiNodes, ProcessorResetDropsOpenChannels) {
  // After the reset reply, the old channel gives status 38 both ways. A channel created right
  // after it loses its request (21 after 2 s), and only after the os::sleep(25) pause does a
  // request get its 64-byte reply.
  ChildRun run = in_child(machine(), {}, [] {
    ZetCiInitialize(0);
    uint32_t status = 0;
    ZetCiHandle h = create(&status);
    std::string r = send(h, kReset);
    r += " " + recv(h, &kWait10s);
    os::usleep(10000);
    r += " | " + send(h, kGetInfo);
    r += " " + recv(h, nullptr);
    ZetCiClose(h);
    h = create(&status);
    const uint32_t wait2s = 2000;
    r += " | create=" + std::to_string(status);
    r += " " + send(h, kGetInfo);
    r += " " + recv(h, &wait2s);
    os::sleep(25);
    r += " | " + send(h, kGetInfo);
    r += " " + recv(h, &kWait10s);
    ZetCiClose(h);
    return r;
  });
  EXPECT_EQ(run.result,
            "send=0/16 recv=0/16 | send=38 recv=38 | create=0 send=0/16 recv=21 | send=0/16 "
            "recv=0/64")
      << run.transcript;
}

TEST(ZetCiEsx, NodesAndTheReceiveRequest) {
  ChildRun run = in_child(machine(R"("channel": "esx")"), {}, [] {
    std::string r = "init=" + std::to_string(ZetCiInitialize(0));
    uint32_t status = 0;
    ZetCiHandle h = create(&status);
    r += " create=" + std::to_string(status) + " " + send(h, kGetInfo);
    std::vector<uint8_t> reply(4096, 0);
    uint32_t error = 99;
    uint64_t before = now_us();
    // The receive request is given a length of 0 yet returns the 64-byte reply; the reply is taken
    // 1000 us after the call starts.
    uint32_t n = ZetCiIoctlRecv(h, reply.data(), 0, &error, &kWait10s);
    r += " ioctl=" + std::to_string(error) + "/" + std::to_string(n) + " " +
         std::to_string(now_us() - before);
    before = now_us();
    n = ZetCiIoctlRecv(h, reply.data(), 0, &error, nullptr);
    r += " ioctl=" + std::to_string(error) + " " + std::to_string(now_us() - before);
    before = now_us();
    n = ZetCiIoctlRecv(h, reply.data(), 0, &error, &kWait10s);
    // Only this last call is shown in milliseconds: a 10-second wait with nothing to read lasts
    // exactly 10000 ms.
    r += " ioctl=" + std::to_string(error) + " " + std::to_string((now_us() - before) / 1000);
    ZetCiClose(h);
    return r;
  });
  // The receive request neither pauses nor waits beyond the reply's own 2 ms.
  EXPECT_EQ(run.result, "init=0 create=0 send=0/16 ioctl=0/64 1000 ioctl=21 0 ioctl=21 10000");
  // rfind with position 0 tests only for a prefix: the transcript's first open line must name the
  // ESX node path.
  EXPECT_EQ(lines_with(run.transcript, "channel: open").rfind(
                "channel: open /vmfs/devices/char/vmkdriver/kvmpx-d0ccb", 0),
            0u);
}

// Without poll support the receive request is asked again until the wait is over: a reply still
// on its way is taken when it comes, and a wait without one lasts as long as it says.
TEST(ZetCiEsx, WithoutPollTheRequestIsRepeatedForTheWait) {
  // The first request finds the reply 1000 us in. The second has nothing coming and repeats for
  // the whole 10000 ms.
  auto body = [] {
    ZetCiInitialize(0);
    uint32_t status = 0;
    ZetCiHandle h = create(&status);
    send(h, kGetInfo);
    std::vector<uint8_t> reply(4096, 0);
    uint32_t error = 99;
    uint64_t before = now_us();
    ZetCiIoctlRecv(h, reply.data(), 0, &error, &kWait10s);
    std::string r = std::to_string(error) + " " + std::to_string(now_us() - before);
    before = now_us();
    ZetCiIoctlRecv(h, reply.data(), 0, &error, &kWait10s);
    return r + " " + std::to_string(error) + " " + std::to_string((now_us() - before) / 1000);
  };
  ChildRun run = in_child(machine(R"("channel": "esx", "channel_faults": {"no_poll": true})"), {},
                              body);
  EXPECT_EQ(run.result, "0 1000 21 10000");
}

TEST(ZetCiInitialize, APlainFileNamedLikeTheNodeFolderIsPassedOver) {
  struct Case {
    const char* machine;
    const char* result;
  };
  const Case cases[] = {
      {R"("channel": "esx", "channel_faults": {"kvmpx_file": true})",
       "init=0 create=0 esx-node"},
      {R"("channel": "none", "channel_faults": {"kvmpx_file": true})", "init=2 create=1 "},
  };
  for (const Case& c : cases) {
    ChildRun run = in_child(machine(c.machine), {}, [] {
      std::string r = "init=" + std::to_string(ZetCiInitialize(0));
      uint32_t status = 0;
      create(&status);
      return r + " create=" + std::to_string(status) + " ";
    });
    // The ESX node counts as found when any open line names its path; the expected results show
    // that the plain file in the node folder does not stop it, while with no driver the init still
    // fails.
    const bool esx_node =
        !lines_with(run.transcript, "channel: open /vmfs/devices/char/vmkdriver/kvmpx-d0ccb").empty();
    EXPECT_EQ(run.result + (esx_node ? "esx-node" : ""), c.result) << c.machine;
  }
}

// NULL and -1 both stand for "no channel" in the callers' variables.
TEST(ZetCiNodes, HandlesThatAreNoChannel) {
  ChildRun run = in_child(machine(), {}, [] {
    std::string r;
    uint8_t buf[16] = {};
    uint8_t key[128] = {};
    ZetCiHandle joined = nullptr;
    // Opening before the interface is initialised fails with status 1.
    r += "open-before-init=" + std::to_string(ZetCiOpen(key, &joined)) + " ";
    ZetCiInitialize(0);
    // Both null and the all-ones pointer value are tried as handles. Each data call reports error
    // 4 and close returns 0 without the 1000 us pause.
    for (ZetCiHandle h : {static_cast<ZetCiHandle>(nullptr), reinterpret_cast<ZetCiHandle>(-1)}) {
      uint32_t send_error = 0, recv_error = 0, ioctl_error = 0;
      ZetCiSend(h, buf, sizeof buf, &send_error, nullptr);
      ZetCiRecv(h, buf, sizeof buf, &recv_error, nullptr);
      ZetCiIoctlRecv(h, buf, sizeof buf, &ioctl_error, nullptr);
      uint64_t before = now_us();
      uint32_t closed = ZetCiClose(h);
      r += std::to_string(send_error) + "/" + std::to_string(recv_error) + "/" +
           std::to_string(ioctl_error) + " close=" + std::to_string(closed) + " " +
           std::to_string(now_us() - before) + " ";
    }
    return r;
  });
  EXPECT_EQ(run.result, "open-before-init=1 4/4/4 close=0 0 4/4/4 close=0 0 ");
}

TEST(ZetCiNone, NoDriverAtAll) {
  // The child runs with ZETCITESTFLAG=1 in its environment, which makes the create print its
  // arguments and status on standard output.
  ChildRun run = in_child(machine(R"("channel": "none")"), {{"ZETCITESTFLAG", "1"}}, [] {
    std::string r = "init=" + std::to_string(ZetCiInitialize(0));
    uint32_t status = 0;
    ZetCiHandle h = create(&status);
    r += " create=" + std::to_string(status) + (h == nullptr ? " null" : "");
    r += " init=" + std::to_string(ZetCiInitialize(0));
    return r;
  });
  EXPECT_EQ(run.result, "init=2 create=1 null init=2");
  // The first failure comes before any create has read the debug word: it prints nothing.
  EXPECT_EQ(run.out,
            "ZetCiCreate(Key=0, Handle=0, SendPackets=3, SendPacketSize=4096, RecvPackets=3, "
            "RecvPacketSize=4096, Priority=0, WaitTime=0) = 1\n"
            "ZetCi: Unable to find MPX deviceZtCiIntialize: Unable to find device ");
}

TEST(ZetCiNodes, EveryCallButTheReceiveRequestPausesOneMillisecond) {
  ChildRun run = in_child(machine(), {}, [] {
    std::string r;
    // Times one call on the virtual clock in microseconds. Most calls take exactly 1000 us, the
    // pause itself. The receive request, the status text and a close of a null handle take 0,
    // while a send on a null handle still pauses.
    auto timed = [&r](const char* name, auto&& call) {
      uint64_t before = now_us();
      call();
      r += std::string(name) + "=" + std::to_string(now_us() - before) + " ";
    };
    ZetCiHandle h = nullptr;
    uint32_t status = 0, error = 0;
    uint8_t buf[64] = {};
    uint8_t key[128] = {};
    timed("init", [] { ZetCiInitialize(0); });
    timed("create", [&] { h = create(&status, nullptr, key); });
    ZetCiHandle joined = nullptr;
    timed("open", [&] { ZetCiOpen(key, &joined); });
    timed("open-null", [&] { ZetCiOpen(nullptr, &joined); });
    timed("send", [&] { ZetCiSend(h, buf, 8, &error, nullptr); });
    timed("recv", [&] { ZetCiRecv(h, buf, sizeof buf, &error, nullptr); });
    timed("send-null", [&] { ZetCiSend(nullptr, buf, 8, &error, nullptr); });
    timed("ioctl", [&] { ZetCiIoctlRecv(h, buf, sizeof buf, &error, nullptr); });
    timed("text", [] { ZetCiStatusText(3); });
    timed("close", [&] { ZetCiClose(h); });
    timed("close-null", [] { ZetCiClose(nullptr); });
    return r;
  });
  EXPECT_EQ(run.result,
            "init=0 create=1000 open=1000 open-null=1000 send=1000 recv=1000 send-null=1000 "
            "ioctl=0 text=0 close=1000 close-null=0 ");
}

TEST(ZetCi, StatusTexts) {
  struct Case {
    uint32_t code;
    const char* text;
  };
  // Codes up to 39 have their own text; 40, 1000 and 0xFFFFFFFF all fall through to "Error code
  // not supported."
  const Case cases[] = {{0, "Successful."},
                        {1, "DIZUVIRE driver is not loaded."},
                        {18, "Unable to map channel's doorbell aperature into caller's address space."},
                        {38, "The target channel has been disconnected due to an adapter reset."},
                        {39, "An invalid parameter was passed to this routine."},
                        {40, "Error code not supported."},
                        {1000, "Error code not supported."},
                        {0xFFFFFFFF, "Error code not supported."}};
  for (const Case& c : cases) EXPECT_STREQ(ZetCiStatusText(c.code), c.text) << c.code;
  // The short texts are a separate table, indexed by code, and it does have an entry at 40.
  EXPECT_STREQ(ci_status_short[0], "Success.");
  EXPECT_STREQ(ci_status_short[21], "FIFO empty.");
  EXPECT_STREQ(ci_status_short[40], "Connection still in use.");
}

}  // namespace
