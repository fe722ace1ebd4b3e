// The channel record the shared channel device fills in, and the device requests: an interface
// format between this library and the driver (little-endian, 32-bit fields and addresses).
#pragma once

#include <cstddef>
#include <cstdint>

#include "riza/ci_fifo.h"

inline constexpr const char* kCiSharedDevice = "/dev/zetci";

// Requests of the shared channel device (type 'C', read/write) and of the ESX nodes.
constexpr unsigned long kCiRequestCreate = 0xC1644300;   // argument: the record
constexpr unsigned long kCiRequestOpen = 0xC1644301;     // argument: the record
constexpr unsigned long kCiRequestWait = 0xC0044302;     // argument: the wait in ms, by value
constexpr unsigned long kCiRequestReceive = 0x100;       // argument: the buffer; result: bytes

// The key is opaque except for the node index the device-node flavours keep in it.
constexpr size_t kCiKeyBytes = 128;
constexpr size_t kCiKeyNodeIndex = 0x38;

struct ci_channel {
  uint8_t reserved0[64];
  uint32_t priority;
  uint32_t send_packets;
  uint32_t send_packet_size;
  uint32_t recv_packets;
  uint32_t recv_packet_size;
  uint32_t keyed;
  uint8_t key[kCiKeyBytes];
  ci_queue send_queue;  // the receive view follows at 24 bytes: ci_queue_take's side 1
  ci_queue recv_queue;
  uint32_t doorbell;    // address of the send doorbell word
  uint8_t reserved1[76];
  uint32_t request_status;
  uint32_t wait_time;
  int32_t fd;
};

static_assert(sizeof(ci_channel) == 0x164);
static_assert(offsetof(ci_channel, priority) == 0x040);
static_assert(offsetof(ci_channel, send_packets) == 0x044);
static_assert(offsetof(ci_channel, send_packet_size) == 0x048);
static_assert(offsetof(ci_channel, recv_packets) == 0x04C);
static_assert(offsetof(ci_channel, recv_packet_size) == 0x050);
static_assert(offsetof(ci_channel, keyed) == 0x054);
static_assert(offsetof(ci_channel, key) == 0x058);
static_assert(offsetof(ci_channel, send_queue) == 0x0D8);
static_assert(offsetof(ci_channel, recv_queue) == 0x0F0);
static_assert(offsetof(ci_channel, doorbell) == 0x108);
static_assert(offsetof(ci_channel, request_status) == 0x158);
static_assert(offsetof(ci_channel, wait_time) == 0x15C);
static_assert(offsetof(ci_channel, fd) == 0x160);
// The request numbers carry the record's size.
static_assert(((kCiRequestCreate >> 16) & 0x3FFF) == sizeof(ci_channel));
