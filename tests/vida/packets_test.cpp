// The command layer in process, over the simulated channel: what goes into the request area and
// what the exchange does with the reply area.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "report/console.h"
#include "sim/world/sim.h"
#include "vida/channel.h"
#include "vida/commands.h"
#include "vida/upload.h"
#include "parts.h"

namespace {

// `n` bytes of the request area from `offset`, as they go to the processor (little-endian fields).
std::vector<uint8_t> request_bytes(const VidaChannel& channel, size_t offset, size_t n) {
  const uint8_t* area = vida_request_area(channel);
  return std::vector<uint8_t>(area + offset, area + offset + n);
}
using Bytes = std::vector<uint8_t>;

class Packets : public testing::Test {
 protected:
  void SetUp() override {
    parts.console.silent = true;
    parts.console.log = nullptr;
    ASSERT_EQ(vida_open_channel(channel), 0);
  }
  void TearDown() override { vida_close_channel(channel); }
  RunParts parts;
  VidaChannel& channel = parts.channel;
};

TEST_F(Packets, FullChunkFillsItsHeaderAndData) {
  uint8_t data[kFlashChunkSize];
  for (size_t i = 0; i < sizeof data; ++i) data[i] = static_cast<uint8_t>(i * 5);
  const uint8_t* view = vida_send_image_chunk(channel, data, 0x12345678, kFlashChunkSize);
  // Length 4064, command 0x0052 (flash data), the offset, 4048 data bytes.
  EXPECT_EQ(request_bytes(channel, 0, 16),
            (Bytes{0xE0, 0x0F, 0x00, 0x00, 0x52, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12, 0xD0, 0x0F, 0x00, 0x00}));
  EXPECT_EQ(std::memcmp(vida_request_area(channel) + 16, data, sizeof data), 0);
  // The processor answered (no flash session is open, so it refuses): the view starts at the
  // errcode, 8 bytes into the response.
  EXPECT_EQ(view, vida_response_area(channel) + 8);
  EXPECT_NE(vida_errcode(view), 0x55555555u);
}

TEST_F(Packets, ControlAndInfoPacketLengths) {
  uint16_t received = 0;
  vida_flash_control(channel, VIDA_MPX3_FLASH_END, 0, &received);
  // Length 12, command 0x0050 (flash control), subcommand 6 (end the flash session).
  EXPECT_EQ(request_bytes(channel, 0, 2), (Bytes{0x0C, 0x00}));
  EXPECT_EQ(request_bytes(channel, 4, 2), (Bytes{0x50, 0x00}));
  EXPECT_EQ(request_bytes(channel, 8, 4), (Bytes{0x06, 0x00, 0x00, 0x00}));
  EXPECT_GT(received, 8);
  EXPECT_EQ(vida_probe(channel), 0);
  // Length 8, command 0x0002 (get info).
  EXPECT_EQ(request_bytes(channel, 0, 2), (Bytes{0x08, 0x00}));
  EXPECT_EQ(request_bytes(channel, 4, 2), (Bytes{0x02, 0x00}));
}

TEST_F(Packets, EmptyRequestTouchesNothing) {
  uint8_t reply[16];
  std::memset(reply, 0xA5, sizeof reply);
  uint16_t len = sizeof reply;
  EXPECT_EQ(vida_transact(channel, vida_request_area(channel), 0, reply, &len, 0), 0);
  EXPECT_EQ(len, sizeof reply);
  for (uint8_t b : reply) EXPECT_EQ(b, 0xA5);
}

// Deadlines follow the kind of exchange and the caller's timeout, counted in granted wait time.
// Each request goes to a processor that has just reset, so that no reply ever comes.
TEST_F(Packets, DeadlinesWhenNoReplyComes) {
  struct Case {
    const char* name;
    uint16_t command;
    uint32_t subcommand;
    int32_t timeout_ms;
    uint64_t granted_s;  // 10 s, then 2-second polls up to the deadline
  };
  const Case cases[] = {
      {"ordinary, no timeout asked", VIDA_GET_INFO, 0, 0, 46},
      {"ordinary, 60 s asked", VIDA_GET_INFO, 0, 60000, 60},
      {"commit, no timeout asked", VIDA_FLASH_CONTROL, VIDA_MPX3_FLASH_COMMIT, 0, 126},
      {"reset, 60 s asked", VIDA_FLASH_CONTROL, VIDA_MPX3_RESET, 60000, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(vida_errcode(vida_flash_control(channel, VIDA_MPX3_RESET, 0, nullptr)), 0u);
    uint8_t request[12] = {};
    vida_put_u16(request, c.command == VIDA_GET_INFO ? 8 : 12);
    vida_put_u16(request + 4, c.command);
    vida_put_u32(request + 8, c.subcommand);
    uint16_t len = kVidaReplyOffered;
    uint8_t reply[kVidaPacketSize];
    uint64_t before = sim::now_us();
    // The reset broke the channel: the send is repeated on a new one, and then lost.
    int status = vida_transact(channel, request, c.command == VIDA_GET_INFO ? 8 : 12, reply, &len, c.timeout_ms);
    uint64_t waited_s = (sim::now_us() - before) / 1000000u;
    EXPECT_EQ(status, 21);
    EXPECT_EQ(vida_errcode(reply + 8), 0x55555555u);
    EXPECT_EQ(waited_s, c.granted_s);
    sim::advance_us(30 * 1000000u);  // the processor is back for the next case
  }
}

}  // namespace
