// Requests to the simulated processor's firmware, made as the channel drivers hand them over, and
// one exchange through the interface those drivers use, on the virtual clock.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/models/fw_image.h"
#include "sim/models/models.h"
#include "sim/world/sim.h"

namespace fw_packets {

using Bytes = std::vector<uint8_t>;

// A control request of subcommand `sub` (3 reset, 5 start, 7 commit, 8 status, ...).
inline Bytes control(uint32_t sub) {
  Bytes p(12, 0);
  sim::image::put_u16(p.data(), 12);
  sim::image::put_u16(p.data() + 4, 0x0050);
  sim::image::put_u32(p.data() + 8, sub);
  return p;
}

inline Bytes info() {
  Bytes p(8, 0);
  sim::image::put_u16(p.data(), 8);
  sim::image::put_u16(p.data() + 4, 0x0002);
  return p;
}

inline Bytes data(uint32_t offset, const uint8_t* bytes, uint32_t len) {
  Bytes p(16 + len, 0);
  sim::image::put_u16(p.data(), static_cast<uint16_t>(16 + len));
  sim::image::put_u16(p.data() + 4, 0x0052);
  sim::image::put_u32(p.data() + 8, offset);
  sim::image::put_u32(p.data() + 12, len);
  std::memcpy(p.data() + 16, bytes, len);
  return p;
}

// Sends one request and waits (virtually) up to 10 s for its reply; empty when none came.
inline Bytes exchange(const Bytes& request) {
  sim::fw_receive(request.data(), request.size());
  for (int i = 0; i < 10000 && sim::fw_reply_pending() == 0; ++i) sim::advance_us(1000);
  Bytes reply(4096, 0);
  reply.resize(sim::fw_take_reply(reply.data(), reply.size()));
  return reply;
}

}  // namespace fw_packets
