// The simulated processor firmware, driven directly through the interface its channel drivers
// use: packets in, replies out, time on the virtual clock. Each case on a fresh default machine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fw_packets.h"
#include "sim/models/fw_image.h"
#include "sim/models/models.h"
#include "sim/world/sim.h"
#include "sim_world.h"

namespace {

namespace img = sim::image;

using namespace fw_packets;

uint32_t errcode(const Bytes& reply) { return reply.size() >= 12 ? img::get_u32(reply.data() + 8) : ~0u; }

Bytes make_image(const char* version, size_t size) {
  Bytes b(size, 0);
  for (size_t i = img::kHeaderSize; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  std::memcpy(b.data(), img::kMagic, sizeof img::kMagic);
  uint16_t v = 0;
  img::parse_version(version, &v);
  img::put_u16(b.data() + img::kVersionAt, v);
  img::put_u16(b.data() + img::kHeaderSizeAt, img::kHeaderSize);
  img::put_u32(b.data() + img::kLengthAt, static_cast<uint32_t>(size));
  img::put_u32(b.data() + img::kCrcAt, img::crc_update(0, b.data() + img::kHeaderSize, size - img::kHeaderSize));
  std::memcpy(b.data() + img::kDateAt, "Oct 16 2015", 11);
  return b;
}

void upload(const Bytes& image, uint32_t chunk = 4048) {
  for (uint32_t at = 0; at < image.size(); at += chunk) {
    uint32_t n = std::min<uint32_t>(chunk, static_cast<uint32_t>(image.size()) - at);
    ASSERT_EQ(errcode(exchange(data(at, image.data() + at, n))), 0u) << "chunk at " << at;
  }
}

struct Progress {
  std::vector<int> stages;  // each stage once, in the order seen
  bool hundred_too_early = false;
};

// Polls once a second until stage 4 or 5, as the flasher does.
Progress follow() {
  Progress p;
  for (int i = 0; i < 600; ++i) {
    Bytes r = exchange(control(8));
    EXPECT_EQ(r.size(), 192u);
    if (r.size() < 189) break;
    int stage = r[187];
    if (p.stages.empty() || p.stages.back() != stage) p.stages.push_back(stage);
    if (stage < 4 && r[188] > 99) p.hundred_too_early = true;
    if (stage >= 4) break;
    sim::advance_us(1000000);
  }
  return p;
}

uint16_t running_version() {
  Bytes r = exchange(info());
  return r.size() >= 18 ? img::get_u16(r.data() + 16) : 0;
}

// The other tests of this program start and stop worlds of their own.
class SimFirmware : public SimWorld {
 protected:
  void SetUp() override { start(); }
};

TEST_F(SimFirmware, InfoCarriesVersionAndSerial) {
  Bytes r = exchange(info());
  ASSERT_EQ(r.size(), 64u);
  EXPECT_EQ(errcode(r), 0u);
  EXPECT_EQ(img::get_u16(r.data() + 16), 0x0114);  // "1.20"
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.data() + 34)), "SIM0000001");
}

TEST_F(SimFirmware, StartDescribesTheRunningFirmware) {
  Bytes r = exchange(control(5));
  ASSERT_EQ(r.size(), 96u);
  EXPECT_EQ(errcode(r), 0u);
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 56), "1.20");
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 16), "Oct 01 2015");
  EXPECT_STREQ(reinterpret_cast<const char*>(r.data() + 36), "12:00:00");
  EXPECT_EQ(errcode(exchange(control(6))), 0u);
}

TEST_F(SimFirmware, DataOutsideASessionIsRefused) {
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(errcode(exchange(data(0, b, 4))), 0x103u);
  EXPECT_EQ(errcode(exchange(control(7))), 0x103u);
}

// Each way an upload can leave a bad image is caught at validation, never programmed.
TEST_F(SimFirmware, ForeignOrDamagedImagesFailValidation) {
  struct Case {
    const char* name;
    void (*spoil)(Bytes&);
    bool skip_second_chunk;
  };
  const Case cases[] = {
      {"foreign file", [](Bytes& b) { b[0] = 'X'; }, false},
      {"damaged payload", [](Bytes& b) { b[5000] ^= 0x40; }, false},
      {"length field", [](Bytes& b) { img::put_u32(b.data() + img::kLengthAt, 9000); }, false},
      {"hole", [](Bytes&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = make_image("1.30", 10000);
    c.spoil(image);
    ASSERT_EQ(errcode(exchange(control(5))), 0u);
    for (uint32_t at = 0; at < image.size(); at += 4048) {
      if (c.skip_second_chunk && at == 4048) continue;
      uint32_t n = std::min<uint32_t>(4048, static_cast<uint32_t>(image.size()) - at);
      ASSERT_EQ(errcode(exchange(data(at, image.data() + at, n))), 0u);
    }
    ASSERT_EQ(errcode(exchange(control(7))), 0u);
    Progress p = follow();
    EXPECT_EQ(p.stages, (std::vector<int>{2, 5}));
    exchange(control(6));
    EXPECT_EQ(running_version(), 0x0114);
  }
}

// The story of a good flash: stages 2, 3, 4 without an early 100, the reset, the silence, and
// the new version. A chunk sent twice (as after a channel reset) does not spoil the image.
TEST_F(SimFirmware, FlashResetAndComeBackWithTheNewVersion) {
  Bytes image = make_image("1.22", 3 * 4048 + 100);
  ASSERT_EQ(errcode(exchange(control(5))), 0u);
  upload(image);
  ASSERT_EQ(errcode(exchange(data(4048, image.data() + 4048, 4048))), 0u);
  ASSERT_EQ(errcode(exchange(control(7))), 0u);
  Progress p = follow();
  EXPECT_EQ(p.stages, (std::vector<int>{2, 3, 4}));
  EXPECT_FALSE(p.hundred_too_early);
  EXPECT_EQ(errcode(exchange(control(6))), 0u);
  EXPECT_EQ(running_version(), 0x0114);  // programmed, not yet running

  ASSERT_EQ(errcode(exchange(control(3))), 0u);
  sim::advance_us(10000);
  EXPECT_FALSE(sim::fw_answering());
  EXPECT_TRUE(exchange(info()).empty());  // waited 10 s for nothing
  sim::advance_us(9 * 1000000u);
  EXPECT_FALSE(sim::fw_answering());
  sim::advance_us(2 * 1000000u);
  ASSERT_TRUE(sim::fw_answering());
  EXPECT_EQ(running_version(), 0x0116);
}

}  // namespace
