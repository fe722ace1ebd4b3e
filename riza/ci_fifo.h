// Lock-free FIFO rings of 64-bit entries in memory shared with the management processor's adapter,
// the per-direction queue views of a channel record, and the channel-create descriptor.
//
// A ring is addressed by the address of its entry array; its 384-byte header lies just below it.
// Every change of a counter or a slot is a 64-bit compare-and-swap, because the adapter (and any
// other host thread or process) works the same words at the same time; nothing here locks,
// allocates or enters the kernel.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- ring layout ----
constexpr size_t kCiFifoHeaderBytes = 0x180;
constexpr size_t kCiFifoAlign = 128;
// Header fields, in bytes from the start of the ring (the entry array is at start + 0x180).
constexpr size_t kCiFifoEntryCount = 0x000;
constexpr size_t kCiFifoIndexMask = 0x008;
constexpr size_t kCiFifoPutMarker = 0x010;
constexpr size_t kCiFifoResetFlag = 0x018;
constexpr size_t kCiFifoGetCounter = 0x080;
constexpr size_t kCiFifoPutCounter = 0x100;

// Slot bits.
constexpr uint64_t kCiValueMask = 0x3FFFFF;
constexpr uint64_t kCiReady = 0x400000;
constexpr uint64_t kCiOccupied = 0x800000;
constexpr uint64_t kCiFlagBits = 0xFFFFFF;  // value and both flags; the clear count lies above
constexpr uint32_t kCiMarkerReady = 0xC00000;
constexpr uint32_t kCiMarkerHeld = 0x800000;

// A ring never has more slots than this, so that slot arithmetic stays within 32 bits.
constexpr uint32_t kCiMaxFifoCount = 0x0FFFFFFF;

// ---- the per-direction queue view inside a channel record (24 bytes, 32-bit addresses) ----
struct ci_queue {
  uint32_t fifo;      // address of the ring's entry array
  uint32_t reserved0;
  uint32_t buffers;   // address of packet buffer 0
  uint32_t reserved1;
  uint32_t shift;     // low 4 bits: log2 of one packet buffer's size
  uint32_t reserved2;
};
static_assert(sizeof(ci_queue) == 24);

// Packet values: length in 8-byte units (bits 0-9) and buffer index (bits 10-21).
constexpr uint32_t kCiUnitsMask = 0x3FF;
constexpr uint32_t kCiIndexMask = 0xFFF;
constexpr uint32_t kCiMaxDescriptors = 4096;
constexpr uint32_t kCiMaxDescriptorSize = 4096;

// 1 when the 64-bit word at `addr` held `expected` and now holds `replacement`; full barrier.
int ci_cas64(uint64_t* addr, uint64_t expected, uint64_t replacement);

// Bytes a ring for `count` entries needs (alignment reserve included); the slot count goes to
// *slots when given. Count 0 (or above kCiMaxFifoCount) gives 0 and 0.
size_t ci_fifo_size(uint32_t count, uint32_t* slots);
// Lays a ring out in `memory` (at least ci_fifo_size(count) bytes); kind 1 makes every put ready
// at once. Returns the entry array, or nullptr for count 0.
uint64_t* ci_fifo_init(void* memory, uint32_t count, uint32_t kind);
int ci_fifo_full(uint64_t* fifo);
int ci_fifo_empty(uint64_t* fifo);
// 1 and the oldest ready entry's 22-bit value (value may be null), or 0 when none is ready.
int ci_fifo_get(uint64_t* fifo, uint32_t* value);
// 1 when appended, 0 when the ring is full.
int ci_fifo_put(uint64_t* fifo, uint32_t value);

// The other side's half of a ring laid out with held puts (any kind but 1): the oldest entry put
// and not yet handled becomes ready, with `value` (22 bits) in place of its own, in one
// compare-and-swap. 1 and the entry's former value (old_value may be null), or 0 when every entry
// is ready already. This is how the adapter hands a buffer the host posted back to it.
int ci_fifo_release(uint64_t* fifo, uint32_t value, uint32_t* old_value);
// The value of the entry ci_fifo_release would hand over next: 1 and its value, or 0.
int ci_fifo_oldest_held(uint64_t* fifo, uint32_t* value);

// The ring's entry count: one entry per packet buffer of its direction.
uint32_t ci_fifo_entry_count(const uint64_t* fifo);

// The ring's reset flag, set by the other side once the channel has been reset.
uint32_t ci_fifo_reset_flag(const uint64_t* fifo);

// Packet buffers through the queue views starting at `queues` (send view, then receive view);
// only bit 0 of `side` counts. Each output address may be null.
int ci_queue_take(const ci_queue* queues, uint32_t side, uint32_t* index, uint32_t* length,
                  void** address);
int ci_queue_post(const ci_queue* queues, uint32_t side, uint32_t index, uint32_t length);

// The ring and buffer 0 a view names. The record carries 32-bit addresses; they are widened here
// and never narrowed by this library (whoever fills a view keeps its memory below 4 GiB).
uint64_t* ci_queue_fifo(const ci_queue& view);
uint8_t* ci_queue_buffers(const ci_queue& view);

// Fills the 64-byte channel-create descriptor at `dest`; 0, or 5 (a count above 4096) or 6 (a
// size above 4096) with `dest` untouched.
uint32_t ci_build_create_descriptor(void* dest, uint32_t channel_value1, uint32_t channel_value2,
                                    uint32_t q1_value_a, uint32_t q1_value_b, uint32_t q1_count,
                                    uint32_t q1_size, uint32_t q1_flag, uint32_t q2_value_a,
                                    uint32_t q2_value_b, uint32_t q2_count, uint32_t q2_size,
                                    uint32_t q2_flag);
