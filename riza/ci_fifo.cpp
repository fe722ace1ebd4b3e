// The FIFO rings shared with the adapter. Their words change under our feet at any moment: every
// decision is taken on a validated snapshot and every change is one 64-bit compare-and-swap.
#include "riza/ci_fifo.h"

#include <cstring>

#include "riza/zetci.h"

namespace {

// Each 64-bit word is read whole: on the 64-bit build an aligned 8-byte load is single-copy
// atomic, which is what reading the low half and then the high half approximates on a 32-bit
// build. The second reading of every word (see the callers) still validates the snapshot across
// words. Acquire, so that a packet buffer written before its entry was published is seen whole.
inline uint64_t load_word(const uint64_t* word) { return __atomic_load_n(word, __ATOMIC_ACQUIRE); }

inline uint32_t load_header32(const uint64_t* fifo, size_t offset) {
  const uint8_t* start = reinterpret_cast<const uint8_t*>(fifo) - kCiFifoHeaderBytes;
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(start + offset), __ATOMIC_ACQUIRE);
}

inline uint64_t* header64(uint64_t* fifo, size_t offset) {
  return fifo - (kCiFifoHeaderBytes - offset) / sizeof(uint64_t);
}

inline uint64_t* get_counter(uint64_t* fifo) { return header64(fifo, kCiFifoGetCounter); }
inline uint64_t* put_counter(uint64_t* fifo) { return header64(fifo, kCiFifoPutCounter); }

// The slot of counter value c: only the low 32 bits of the counter count.
inline uint64_t* slot(uint64_t* fifo, uint32_t mask, uint64_t c) {
  return fifo + (static_cast<uint32_t>(c) & mask);
}

inline bool occupied(uint64_t s) { return (s & kCiOccupied) != 0; }
inline bool ready(uint64_t s) { return (s & kCiReady) != 0; }
// Low 24 bits to 0 and the clear count one up, so a stale compare-and-swap never matches the slot
// once it is re-used.
inline uint64_t cleared(uint64_t s) { return (s | kCiFlagBits) + 1; }

inline bool unchanged(const uint64_t* word, uint64_t seen) { return load_word(word) == seen; }

// The put side's view: p, the slot at p and the slot at p + 1, validated.
struct PutView {
  uint64_t p;
  uint64_t* at;
  uint64_t* next;
  uint64_t s_at;
  uint64_t s_next;
};

inline __attribute__((always_inline)) PutView read_put_view(uint64_t* fifo, uint32_t mask) {
  uint64_t* pc = put_counter(fifo);
  for (;;) {
    PutView v;
    v.p = load_word(pc);
    v.at = slot(fifo, mask, v.p);
    v.next = slot(fifo, mask, v.p + 1);
    v.s_at = load_word(v.at);
    v.s_next = load_word(v.next);
    if (unchanged(pc, v.p) && unchanged(v.at, v.s_at) && unchanged(v.next, v.s_next)) return v;
  }
}

// The get side's view: g, p, the slot at g - 1 and the slot at g, validated.
struct GetView {
  uint64_t g;
  uint64_t p;
  uint64_t* prev;
  uint64_t* at;
  uint64_t s_prev;
  uint64_t s_at;
};

inline __attribute__((always_inline)) GetView read_get_view(uint64_t* fifo, uint32_t mask) {
  uint64_t* gc = get_counter(fifo);
  uint64_t* pc = put_counter(fifo);
  for (;;) {
    GetView v;
    v.g = load_word(gc);
    v.p = load_word(pc);
    v.prev = slot(fifo, mask, v.g - 1);
    v.at = slot(fifo, mask, v.g);
    v.s_prev = load_word(v.prev);
    v.s_at = load_word(v.at);
    if (unchanged(gc, v.g) && unchanged(pc, v.p) && unchanged(v.prev, v.s_prev) &&
        unchanged(v.at, v.s_at))
      return v;
  }
}

// The get that took the previous entry may not have cleared its slot yet; until someone does, a
// put sees the ring full one entry early, however long that taker stays stalled.
inline void help_clear_previous(const GetView& v) {
  if (occupied(v.s_prev)) ci_cas64(v.prev, v.s_prev, cleared(v.s_prev));
}

uint32_t units_for(uint32_t length) { return length / 8 + ((length % 8) != 0 ? 1 : 0); }

}  // namespace

int ci_cas64(uint64_t* addr, uint64_t expected, uint64_t replacement) {
  return __atomic_compare_exchange_n(addr, &expected, replacement, false, __ATOMIC_SEQ_CST,
                                     __ATOMIC_SEQ_CST)
             ? 1
             : 0;
}

size_t ci_fifo_size(uint32_t count, uint32_t* slots) {
  uint32_t n = 0;
  if (count != 0 && count <= kCiMaxFifoCount) {
    n = 2;
    while (n < count + 1) n <<= 1;
  }
  if (slots != nullptr) *slots = n;
  return n == 0 ? 0 : 8 * static_cast<size_t>(n) + kCiFifoHeaderBytes + kCiFifoAlign;
}

uint64_t* ci_fifo_init(void* memory, uint32_t count, uint32_t kind) {
  uint32_t slots = 0;
  if (ci_fifo_size(count, &slots) == 0) return nullptr;
  uintptr_t at = reinterpret_cast<uintptr_t>(memory);
  at = (at + kCiFifoAlign - 1) & ~static_cast<uintptr_t>(kCiFifoAlign - 1);
  uint8_t* start = reinterpret_cast<uint8_t*>(at);
  uint64_t* fifo = reinterpret_cast<uint64_t*>(start + kCiFifoHeaderBytes);
  // Only the configuration words are written: the reserved header bytes stay as they were. The
  // slots and counters go first and the configuration last, each store a release, so a party
  // that reads the configuration finds the rest laid out.
  for (uint32_t i = 0; i < slots; ++i) __atomic_store_n(fifo + i, uint64_t{0}, __ATOMIC_RELEASE);
  __atomic_store_n(get_counter(fifo), uint64_t{0}, __ATOMIC_RELEASE);
  __atomic_store_n(put_counter(fifo), uint64_t{0}, __ATOMIC_RELEASE);
  auto put32 = [start](size_t offset, uint32_t v) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(start + offset), v, __ATOMIC_RELEASE);
  };
  put32(kCiFifoResetFlag, 0);
  put32(kCiFifoEntryCount, count);
  put32(kCiFifoPutMarker, kind == 1 ? kCiMarkerReady : kCiMarkerHeld);
  put32(kCiFifoIndexMask, slots - 1);
  return fifo;
}

int ci_fifo_put(uint64_t* fifo, uint32_t value) {
  const uint32_t mask = load_header32(fifo, kCiFifoIndexMask);
  const uint64_t v = (value & kCiValueMask) | load_header32(fifo, kCiFifoPutMarker);
  uint64_t* pc = put_counter(fifo);
  for (;;) {
    PutView s = read_put_view(fifo, mask);
    if (occupied(s.s_at)) {
      // Another put filled this slot and has not advanced the counter yet.
      ci_cas64(pc, s.p, s.p + 1);
      continue;
    }
    // One free slot always separates the newest entry from the oldest.
    if (occupied(s.s_next)) return 0;
    if (!ci_cas64(s.at, s.s_at, s.s_at | v)) continue;
    ci_cas64(pc, s.p, s.p + 1);
    return 1;
  }
}

int ci_fifo_get(uint64_t* fifo, uint32_t* value) {
  const uint32_t mask = load_header32(fifo, kCiFifoIndexMask);
  uint64_t* gc = get_counter(fifo);
  uint64_t* pc = put_counter(fifo);
  for (;;) {
    GetView s = read_get_view(fifo, mask);
    help_clear_previous(s);
    if (!ready(s.s_at)) return 0;
    if (s.g == s.p) {
      // The put that filled this slot has not advanced its counter yet.
      ci_cas64(pc, s.p, s.p + 1);
      continue;
    }
    if (!ci_cas64(gc, s.g, s.g + 1)) continue;
    // The entry is ours now; if the next get cleared the slot first, so much the better.
    ci_cas64(s.at, s.s_at, cleared(s.s_at));
    if (value != nullptr) *value = static_cast<uint32_t>(s.s_at & kCiValueMask);
    return 1;
  }
}

int ci_fifo_full(uint64_t* fifo) {
  const uint32_t mask = load_header32(fifo, kCiFifoIndexMask);
  uint64_t* pc = put_counter(fifo);
  for (;;) {
    PutView s = read_put_view(fifo, mask);
    if (occupied(s.s_at)) {
      ci_cas64(pc, s.p, s.p + 1);
      continue;
    }
    return occupied(s.s_next) ? 1 : 0;
  }
}

int ci_fifo_empty(uint64_t* fifo) {
  const uint32_t mask = load_header32(fifo, kCiFifoIndexMask);
  uint64_t* pc = put_counter(fifo);
  for (;;) {
    GetView s = read_get_view(fifo, mask);
    help_clear_previous(s);
    if (!ready(s.s_at)) return 1;
    if (s.g != s.p) return 0;
    ci_cas64(pc, s.p, s.p + 1);
  }
}

namespace {

// The oldest entry that is occupied but not ready: its slot and validated value, or false.
bool find_oldest_held(uint64_t* fifo, uint64_t** at_out, uint64_t* seen_out) {
  const uint32_t mask = load_header32(fifo, kCiFifoIndexMask);
  uint64_t* gc = get_counter(fifo);
  for (;;) {
    const uint64_t g = load_word(gc);
    bool restart = false;
    // Ready entries come first (they were released in order); the first held one is the oldest.
    for (uint64_t i = 0; i <= mask && !restart; ++i) {
      uint64_t* at = slot(fifo, mask, g + i);
      const uint64_t s = load_word(at);
      if (!unchanged(gc, g) || !unchanged(at, s)) {
        restart = true;
      } else if (!occupied(s)) {
        return false;
      } else if (!ready(s)) {
        *at_out = at;
        *seen_out = s;
        return true;
      }
    }
    if (!restart) return false;
  }
}

}  // namespace

int ci_fifo_oldest_held(uint64_t* fifo, uint32_t* value) {
  uint64_t* at = nullptr;
  uint64_t s = 0;
  if (!find_oldest_held(fifo, &at, &s)) return 0;
  if (value != nullptr) *value = static_cast<uint32_t>(s & kCiValueMask);
  return 1;
}

int ci_fifo_release(uint64_t* fifo, uint32_t value, uint32_t* old_value) {
  for (;;) {
    uint64_t* at = nullptr;
    uint64_t s = 0;
    if (!find_oldest_held(fifo, &at, &s)) return 0;
    const uint64_t r = (s & ~kCiFlagBits) | kCiMarkerReady | (value & kCiValueMask);
    if (!ci_cas64(at, s, r)) continue;
    if (old_value != nullptr) *old_value = static_cast<uint32_t>(s & kCiValueMask);
    return 1;
  }
}

uint32_t ci_fifo_reset_flag(const uint64_t* fifo) { return load_header32(fifo, kCiFifoResetFlag); }

uint64_t* ci_queue_fifo(const ci_queue& view) {
  return reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(view.fifo));
}

uint8_t* ci_queue_buffers(const ci_queue& view) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(view.buffers));
}

int ci_queue_take(const ci_queue* queues, uint32_t side, uint32_t* index, uint32_t* length,
                  void** address) {
  const ci_queue& view = queues[side & 1];
  uint32_t value = 0;
  if (!ci_fifo_get(ci_queue_fifo(view), &value)) {
    if (length != nullptr) *length = 0;
    if (address != nullptr) *address = nullptr;
    return 0;
  }
  uint32_t i = (value >> 10) & kCiIndexMask;
  if (index != nullptr) *index = i;
  if (length != nullptr) *length = (value & kCiUnitsMask) * 8;
  if (address != nullptr)
    *address = ci_queue_buffers(view) + (static_cast<size_t>(i) << (view.shift & 0xF));
  return 1;
}

int ci_queue_post(const ci_queue* queues, uint32_t side, uint32_t index, uint32_t length) {
  const ci_queue& view = queues[side & 1];
  // The put keeps only the low 22 bits: an index above 4095 or more than 1023 units spills
  // over, as the entry format allows no more.
  uint32_t value = (index << 10) | units_for(length);
  return ci_fifo_put(ci_queue_fifo(view), value);
}

uint32_t ci_build_create_descriptor(void* dest, uint32_t channel_value1, uint32_t channel_value2,
                                    uint32_t q1_value_a, uint32_t q1_value_b, uint32_t q1_count,
                                    uint32_t q1_size, uint32_t q1_flag, uint32_t q2_value_a,
                                    uint32_t q2_value_b, uint32_t q2_count, uint32_t q2_size,
                                    uint32_t q2_flag) {
  if (q1_count > kCiMaxDescriptors || q2_count > kCiMaxDescriptors) return kCiStatusBadDescriptorCount;
  if (q1_size > kCiMaxDescriptorSize || q2_size > kCiMaxDescriptorSize) return kCiStatusBadDescriptorSize;
  auto config_word = [](uint32_t count, uint32_t size, uint32_t flag) -> uint32_t {
    if (count == 0) return 0;
    if (size < 128) size = 128;
    uint32_t shift = 7;
    while ((1u << shift) < size) ++shift;
    uint32_t slots = 0;
    ci_fifo_size(count, &slots);
    return ((count - 1) << 18) | ((slots - 1) << 4) | ((flag & 1) << 31) | shift;
  };
  const uint64_t fields[8] = {q1_value_a,
                              q1_value_b,
                              config_word(q1_count, q1_size, q1_flag),
                              q2_value_a,
                              q2_value_b,
                              config_word(q2_count, q2_size, q2_flag),
                              channel_value2,
                              channel_value1};
  // The descriptor is little-endian, as is every host this library runs on.
  std::memcpy(dest, fields, sizeof fields);
  return kCiStatusSuccess;
}

uint32_t ci_fifo_entry_count(const uint64_t* fifo) { return load_header32(fifo, kCiFifoEntryCount); }
