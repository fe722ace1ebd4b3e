// The rings as the adapter and the host see them: layout, capacity, markers, the packet views, the
// helping of a party that stopped half-way, and the channel-create descriptor.
#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <random>
#include <vector>

#include "riza/ci_fifo.h"

namespace {

// Ring memory and packet buffers below 4 GiB, because the queue views carry 32-bit addresses.
class LowMemory {
 public:
  // MAP_32BIT asks the kernel for an address in the low 2 GiB (on x86-64), so the 32-bit
  // truncation in addr32 keeps the whole pointer; on failure base_ stays null, which CiQueueTest's
  // SetUp asserts against.
  explicit LowMemory(size_t bytes) : bytes_(bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT,
                     -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  ~LowMemory() {
    // Only a mapping that succeeded is unmapped.
    if (base_ != nullptr) ::munmap(base_, bytes_);
  }
  LowMemory(const LowMemory&) = delete;
  LowMemory& operator=(const LowMemory&) = delete;
  uint8_t* get() const { return base_; }
  uint32_t addr32(const void* p) const {
    // Drops the upper half of the pointer, so it gives a usable address only for pointers inside
    // this low mapping.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  }

 private:
  size_t bytes_;
  uint8_t* base_;
};

// The header starts 0x180 bytes before the pointer ci_fifo_init returns; the get counter sits at
// header offset 0x80 (word index -32) and the put counter at 0x100 (word index -16).
uint64_t get_counter(const uint64_t* fifo) { return fifo[-(0x180 - 0x80) / 8]; }
uint64_t put_counter(const uint64_t* fifo) { return fifo[-(0x180 - 0x100) / 8]; }
uint32_t header32(const uint64_t* fifo, size_t offset) {
  uint32_t v;
  // memcpy reads a 4-byte header field at any offset without an aligned or type-punned load.
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(fifo) - 0x180 + offset, 4);
  return v;
}

// A ring in ordinary memory, 128-aligned storage with room to spare.
struct Ring {
  explicit Ring(uint32_t count, uint32_t kind = 1)
      : storage(ci_fifo_size(count, nullptr) / 8 + 1, 0), fifo(ci_fifo_init(storage.data(), count, kind)) {}
  std::vector<uint64_t> storage;
  uint64_t* fifo;
};

TEST(CiFifoSize, SlotsAndBytes) {
  struct Case {
    uint32_t count, slots;
    size_t bytes;
  };
  // Slots are the smallest power of two above count and bytes are 512 + 8*slots: count 3 gives 4
  // slots and 544, count 8 gives 16 and 640; count 0 and counts above kCiMaxFifoCount give 0 and
  // 0.
  const Case cases[] = {{0, 0, 0},    {1, 2, 528},         {2, 4, 544},          {3, 4, 544},
                        {4, 8, 576},  {7, 8, 576},         {8, 16, 640},         {4096, 8192, 8 * 8192 + 512},
                        {kCiMaxFifoCount + 1u, 0, 0}};
  for (const Case& c : cases) {
    // Preset to a value no case expects, so each case shows the slot count is written, also when
    // it is 0.
    uint32_t slots = 12345;
    EXPECT_EQ(ci_fifo_size(c.count, &slots), c.bytes) << "count " << c.count;
    EXPECT_EQ(slots, c.slots) << "count " << c.count;
  }
  EXPECT_EQ(ci_fifo_size(3, nullptr), 544u);
}

TEST(CiFifoInit, AlignsLaysOutAndLeavesReservedBytes) {
  alignas(128) uint8_t memory[1024];
  std::memset(memory, 0xAB, sizeof memory);
  // memory is 128-aligned, so starting 8 bytes in forces init up to memory+128; the 0xAB fill
  // shows which bytes init writes.
  uint64_t* fifo = ci_fifo_init(memory + 8, 3, 1);
  uint8_t* start = memory + 128;  // 120 bytes further on
  ASSERT_EQ(reinterpret_cast<uint8_t*>(fifo), start + 0x180);
  // The count is stored at header offsets 0x00 and 0x08, and kind 1 puts marker 0xC00000 at 0x10.
  EXPECT_EQ(header32(fifo, 0x00), 3u);
  EXPECT_EQ(header32(fifo, 0x08), 3u);
  EXPECT_EQ(header32(fifo, 0x10), 0xC00000u);
  EXPECT_EQ(header32(fifo, 0x18), 0u);
  EXPECT_EQ(get_counter(fifo), 0u);
  EXPECT_EQ(put_counter(fifo), 0u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(fifo[i], 0u);
  // Only the 4-byte fields, the two 8-byte counters and the slots are written; the bytes between
  // them keep the fill.
  for (size_t reserved : {0x04u, 0x0Cu, 0x14u, 0x1Cu, 0x7Fu, 0x88u, 0xFFu, 0x108u, 0x17Fu})
    EXPECT_EQ(start[reserved], 0xAB) << "reserved byte " << reserved;
  EXPECT_EQ(memory[8], 0xAB);
  EXPECT_EQ(start[0x180 + 32], 0xAB);  // past the last slot

  // Any kind other than 1 stores 0x800000, the marker a put then gives its entries.
  EXPECT_EQ(header32(ci_fifo_init(memory, 3, 0), 0x10), 0x800000u);
  EXPECT_EQ(header32(ci_fifo_init(memory, 3, 2), 0x10), 0x800000u);
  EXPECT_EQ(ci_fifo_init(memory, 0, 1), nullptr);
}

TEST(CiFifo, HoldsOneEntryLessThanItsSlots) {
  struct Case {
    uint32_t count, accepted;
  };
  // A ring holds slots - 1 entries: count 4 has 8 slots and takes 7, count 1 has 2 slots and takes
  // 1.
  for (const Case& c : {Case{1, 1}, Case{3, 3}, Case{4, 7}, Case{5, 7}, Case{8, 15}}) {
    Ring r(c.count);
    EXPECT_EQ(ci_fifo_empty(r.fifo), 1);
    for (uint32_t i = 0; i < c.accepted; ++i) {
      EXPECT_EQ(ci_fifo_full(r.fifo), 0) << "count " << c.count << " put " << i;
      ASSERT_EQ(ci_fifo_put(r.fifo, 100 + i), 1) << "count " << c.count << " put " << i;
    }
    EXPECT_EQ(ci_fifo_put(r.fifo, 999), 0) << "count " << c.count;
    EXPECT_EQ(ci_fifo_full(r.fifo), 1) << "count " << c.count;
    EXPECT_EQ(ci_fifo_empty(r.fifo), 0) << "count " << c.count;
    uint32_t v = 0;
    ASSERT_EQ(ci_fifo_get(r.fifo, &v), 1);
    EXPECT_EQ(v, 100u);
    // The freed slot is the one behind the oldest entry: room again.
    EXPECT_EQ(ci_fifo_put(r.fifo, 999), 1) << "count " << c.count;
  }
}

TEST(CiFifo, PutAndGetClearTheSlotAndCountBoth) {
  Ring r(3);
  ASSERT_EQ(ci_fifo_put(r.fifo, 0x155), 1);
  // A put writes the value in the low bits and the marker 0xC00000 (bits 22 and 23).
  EXPECT_EQ(r.fifo[0], 0xC00155u);
  uint32_t v = 0;
  ASSERT_EQ(ci_fifo_get(r.fifo, &v), 1);
  EXPECT_EQ(v, 0x155u);
  // A get clears value and marker and adds one to the clear count kept from bit 24 up.
  EXPECT_EQ(r.fifo[0], 0x1000000u);
  EXPECT_EQ(get_counter(r.fifo), 1u);
  EXPECT_EQ(put_counter(r.fifo), 1u);
  // An empty ring gives 0, and a null output pointer is accepted.
  EXPECT_EQ(ci_fifo_get(r.fifo, nullptr), 0);
}

TEST(CiFifo, MarkerDecidesWhetherAGetMayTake) {
  struct Case {
    uint32_t kind;
    int taken;
    uint64_t slot0;
  };
  // Kind 1 entries are ready and taken; kinds 0 and 7 put with marker 0x800000, so get leaves the
  // slot and v alone, returns 0, and empty reports 1 although an entry is held.
  for (const Case& c : {Case{1, 1, 0x1000000}, Case{0, 0, 0x800000 | 77}, Case{7, 0, 0x800000 | 77}}) {
    Ring r(3, c.kind);
    ASSERT_EQ(ci_fifo_put(r.fifo, 77), 1);
    uint32_t v = 5;
    EXPECT_EQ(ci_fifo_get(r.fifo, &v), c.taken) << "kind " << c.kind;
    EXPECT_EQ(v, c.taken ? 77u : 5u) << "kind " << c.kind;
    EXPECT_EQ(r.fifo[0], c.slot0) << "kind " << c.kind;
    EXPECT_EQ(ci_fifo_empty(r.fifo), 1) << "kind " << c.kind;
  }
}

TEST(CiFifo, KeepsOrderAndValueBitsOverManyLaps) {
  Ring r(3);
  uint32_t next_out = 0;
  for (uint32_t i = 0; i < 40; ++i) {
    ASSERT_EQ(ci_fifo_put(r.fifo, 0xFFC00000u | i * 0x1111), 1);  // bits above 21 are dropped
    // Draining after every third put keeps at most 3 entries, the capacity of 4 slots; the last
    // drain is at i = 38, so put 39 stays, hence 39 gets.
    if (i % 3 == 2) {
      uint32_t v;
      while (ci_fifo_get(r.fifo, &v) == 1) EXPECT_EQ(v, (next_out++ * 0x1111) & 0x3FFFFF);
    }
  }
  EXPECT_EQ(next_out, 39u);
  // 4 slots, 40 puts and 39 gets: each slot was cleared about ten times.
  EXPECT_EQ(r.fifo[0] >> 24, 10u);
  EXPECT_EQ(r.fifo[0] & 0xFFFFFF, 0u);
}

// The helping paths, set up by hand as a stalled party leaves the ring.
TEST(CiFifoHelping, PutAdvancesALaggingPutCounterFirst) {
  Ring r(3);
  r.fifo[0] = 0xC00000 | 7;  // a put filled slot 0 and stopped before its counter
  ASSERT_EQ(ci_fifo_put(r.fifo, 9), 1);
  // The put first moves the counter past the filled slot 0 to 1, then fills slot 1 and moves it to
  // 2.
  EXPECT_EQ(put_counter(r.fifo), 2u);
  EXPECT_EQ(r.fifo[1], 0xC00000u | 9);
  uint32_t a = 0, b = 0;
  ASSERT_EQ(ci_fifo_get(r.fifo, &a), 1);
  ASSERT_EQ(ci_fifo_get(r.fifo, &b), 1);
  EXPECT_EQ(a, 7u);
  EXPECT_EQ(b, 9u);
}

TEST(CiFifoHelping, GetAdvancesALaggingPutCounterAndTakes) {
  Ring r(3);
  r.fifo[0] = 0xC00000 | 7;
  // empty sees the filled slot at the put counter, moves the counter to 1 and reports an entry.
  EXPECT_EQ(ci_fifo_empty(r.fifo), 0);
  EXPECT_EQ(put_counter(r.fifo), 1u);
  r.fifo[1] = 0xC00000 | 8;
  uint32_t v = 0;
  // The second get finds slot 1 filled beyond the put counter, advances the counter and takes 8.
  ASSERT_EQ(ci_fifo_get(r.fifo, &v), 1);
  EXPECT_EQ(v, 7u);
  ASSERT_EQ(ci_fifo_get(r.fifo, &v), 1);
  EXPECT_EQ(v, 8u);
  EXPECT_EQ(put_counter(r.fifo), 2u);
  EXPECT_EQ(ci_fifo_full(r.fifo), 0);
}

TEST(CiFifoHelping, FullAdvancesALaggingPutCounter) {
  Ring r(3);
  ASSERT_EQ(ci_fifo_put(r.fifo, 1), 1);
  ASSERT_EQ(ci_fifo_put(r.fifo, 2), 1);
  r.fifo[2] = 0xC00000 | 3;
  // Slot 2 filled by hand makes three entries, the capacity of 4 slots; full first advances the
  // counter to 3.
  EXPECT_EQ(ci_fifo_full(r.fifo), 1);
  EXPECT_EQ(put_counter(r.fifo), 3u);
}

TEST(CiFifoHelping, GetAndEmptyClearTheSlotThePreviousGetLeftOccupied) {
  struct Case {
    const char* name;
    int (*op)(uint64_t*);
    int result;
  };
  const Case cases[] = {
      {"get", [](uint64_t* f) { return ci_fifo_get(f, nullptr); }, 1},
      {"empty", [](uint64_t* f) { return ci_fifo_empty(f); }, 0},
  };
  for (const Case& c : cases) {
    Ring r(3);
    for (uint32_t v : {1u, 2u, 3u}) ASSERT_EQ(ci_fifo_put(r.fifo, v), 1);
    // A get took entry 0 (its counter moved) and stopped before clearing the slot.
    r.fifo[-(0x180 - 0x80) / 8] = 1;
    // The get counter moved past slot 0, but the put is refused while slot 0 still holds entry 0's
    // word.
    EXPECT_EQ(ci_fifo_put(r.fifo, 4), 0) << c.name;  // slot 0 still looks taken
    // Both clear slot 0 first; get then takes entry 1 and returns 1, and empty returns 0 because
    // entries 1 and 2 remain.
    EXPECT_EQ(c.op(r.fifo), c.result) << c.name;
    EXPECT_EQ(r.fifo[0], 0x1000000u) << c.name;
    EXPECT_EQ(ci_fifo_put(r.fifo, 4), 1) << c.name;
  }
}

// The adapter's half: entries the host put back (held) become ready again, oldest first, with the
// value the adapter gives them.
TEST(CiFifoRelease, HandsHeldEntriesBackInOrder) {
  // Kind 0: each put is held until the adapter releases it.
  Ring r(4, 0);
  uint32_t v = 0;
  EXPECT_EQ(ci_fifo_release(r.fifo, 1, &v), 0);  // nothing held
  EXPECT_EQ(ci_fifo_oldest_held(r.fifo, &v), 0);
  for (uint32_t i : {10u, 11u, 12u}) ASSERT_EQ(ci_fifo_put(r.fifo, i), 1);
  EXPECT_EQ(ci_fifo_get(r.fifo, &v), 0);  // held entries are not for the taker
  ASSERT_EQ(ci_fifo_oldest_held(r.fifo, &v), 1);
  EXPECT_EQ(v, 10u);
  // release replaces the oldest held entry with the given value, makes it ready and hands back the
  // value it had.
  ASSERT_EQ(ci_fifo_release(r.fifo, 20, &v), 1);
  EXPECT_EQ(v, 10u);
  ASSERT_EQ(ci_fifo_release(r.fifo, 21, &v), 1);
  EXPECT_EQ(v, 11u);
  EXPECT_EQ(r.fifo[0], 0xC00000u | 20);
  ASSERT_EQ(ci_fifo_get(r.fifo, &v), 1);
  EXPECT_EQ(v, 20u);
  ASSERT_EQ(ci_fifo_put(r.fifo, 13), 1);  // held behind the ready 21 and the held 12
  ASSERT_EQ(ci_fifo_oldest_held(r.fifo, &v), 1);
  EXPECT_EQ(v, 12u);
  ASSERT_EQ(ci_fifo_release(r.fifo, 22, nullptr), 1);
  ASSERT_EQ(ci_fifo_release(r.fifo, 23, nullptr), 1);
  // 22 and 23 took the places of 12 and 13, so no held entry is left and 24 is refused.
  EXPECT_EQ(ci_fifo_release(r.fifo, 24, nullptr), 0);
  for (uint32_t want : {21u, 22u, 23u}) {
    ASSERT_EQ(ci_fifo_get(r.fifo, &v), 1);
    EXPECT_EQ(v, want);
  }
  EXPECT_EQ(ci_fifo_empty(r.fifo), 1);
}

TEST(CiCas64, AStaleSwapNeverMatchesAReusedSlot) {
  // Count 1 gives 2 slots and one entry, so the third put lands in slot 0 again.
  Ring r(1);
  ASSERT_EQ(ci_fifo_put(r.fifo, 42), 1);
  const uint64_t seen = r.fifo[0];
  ASSERT_EQ(ci_fifo_get(r.fifo, nullptr), 1);
  ASSERT_EQ(ci_fifo_get(r.fifo, nullptr), 0);
  ASSERT_EQ(ci_fifo_put(r.fifo, 42), 1);
  ASSERT_EQ(ci_fifo_get(r.fifo, nullptr), 1);
  ASSERT_EQ(ci_fifo_put(r.fifo, 42), 1);  // slot 0 again, the same value, one more clear
  // Value and marker match the word seen first; only the clear count in the upper bits differs.
  EXPECT_EQ(r.fifo[0] & 0xFFFFFF, seen & 0xFFFFFF);
  // ci_cas64 returns 0 when the word no longer equals the expected one and 1 when it swapped.
  EXPECT_EQ(ci_cas64(&r.fifo[0], seen, 0), 0);
  EXPECT_EQ(ci_cas64(&r.fifo[0], r.fifo[0], 0), 1);
  EXPECT_EQ(r.fifo[0], 0u);
}

// Long random runs of every operation against a plain model of the queue, over many laps of the
// slots: order, capacity, full and empty, and the adapter's release of held entries.
TEST(CiFifoModel, RandomOperationsMatchAPlainQueue) {
  struct Entry {
    uint32_t value;
    // A put of kind 1 is ready at once; under kind 0 it is held until a release.
    bool ready;
  };
  for (uint32_t kind : {1u, 0u}) {
    for (uint32_t count : {1u, 2u, 3u, 5u, 16u}) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " count " + std::to_string(count));
      Ring r(count, kind);
      uint32_t slots = 0;
      ci_fifo_size(count, &slots);
      std::deque<Entry> model;
      // A fixed seed per kind and count makes any failing step reproduce.
      std::mt19937 rng(count * 7919 + kind);
      for (int step = 0; step < 20000; ++step) {
        const uint32_t v = rng() & 0x3FFFFF;
        // Kind 1 draws only the four ring operations; kind 0 also draws release (the default
        // case).
        switch (rng() % (kind == 1 ? 4 : 5)) {
          case 0: {
            const bool room = model.size() < slots - 1;
            ASSERT_EQ(ci_fifo_put(r.fifo, v), room ? 1 : 0) << "step " << step;
            if (room) model.push_back({v, kind == 1});
            break;
          }
          case 1: {
            uint32_t got = 0xFFFFFFFF;
            // A get takes only when the oldest entry is ready; a held front blocks the entries
            // behind it.
            const bool takes = !model.empty() && model.front().ready;
            ASSERT_EQ(ci_fifo_get(r.fifo, &got), takes ? 1 : 0) << "step " << step;
            if (takes) {
              ASSERT_EQ(got, model.front().value) << "step " << step;
              model.pop_front();
            }
            break;
          }
          case 2:
            ASSERT_EQ(ci_fifo_full(r.fifo), model.size() == slots - 1 ? 1 : 0) << "step " << step;
            break;
          case 3:
            ASSERT_EQ(ci_fifo_empty(r.fifo), model.empty() || !model.front().ready ? 1 : 0)
                << "step " << step;
            break;
          default: {
            // release hits the first held entry in queue order, whatever ready entries follow it.
            auto held = model.begin();
            while (held != model.end() && held->ready) ++held;
            uint32_t old = 0xFFFFFFFF;
            ASSERT_EQ(ci_fifo_release(r.fifo, v, &old), held != model.end() ? 1 : 0)
                << "step " << step;
            if (held != model.end()) {
              ASSERT_EQ(old, held->value) << "step " << step;
              *held = {v, true};
            }
          }
        }
      }
    }
  }
}

// Packet views as the channel record holds them.
class CiQueueTest : public ::testing::Test {
 protected:
  // Buffers are 4096 bytes apart: the address of buffer i is buffers + (i << 12).
  static constexpr uint32_t kShift = 12;
  void SetUp() override {
    ASSERT_NE(mem.get(), nullptr);
    for (int side = 0; side < 2; ++side) {
      // Each side gets 256 KiB, ring at the start and buffers 64 KiB in; the 512 KiB mapping holds
      // both.
      uint8_t* base = mem.get() + side * 0x40000;
      uint64_t* fifo = ci_fifo_init(base, 8, 1);
      views[side].fifo = mem.addr32(fifo);
      views[side].buffers = mem.addr32(base + 0x10000);
      views[side].shift = 0xF0 | kShift;  // only the low 4 bits count
    }
  }
  // Turns the view's 32-bit ring address back into a pointer.
  uint64_t* fifo(int side) { return ci_queue_fifo(views[side]); }
  LowMemory mem{0x80000};
  ci_queue views[2] = {};
};

TEST_F(CiQueueTest, TakeGivesIndexLengthAndAddressOfAPost) {
  ASSERT_EQ(ci_queue_post(views, 0, 5, 13), 1);
  uint32_t index = 0, length = 0;
  void* address = nullptr;
  ASSERT_EQ(ci_queue_take(views, 0, &index, &length, &address), 1);
  EXPECT_EQ(index, 5u);
  // A post stores the length in 8-byte units, so 13 comes back as 2 units, 16 bytes.
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(address, ci_queue_buffers(views[0]) + 5 * 4096);
  // When nothing is posted, take zeroes length and address but leaves index as it was.
  ASSERT_EQ(ci_queue_take(views, 0, &index, &length, &address), 0);
  EXPECT_EQ(index, 5u);  // untouched
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(ci_queue_take(views, 0, nullptr, nullptr, nullptr), 0);
}

TEST_F(CiQueueTest, PostRoundsLengthUpToUnits) {
  struct Case {
    uint32_t index, length, value;
  };
  // The entry is index << 10 | units with units = ceil(length / 8): 9 gives 2, 4096 gives 512, and
  // index 4095 fills the 22 value bits.
  const Case cases[] = {{0, 0, 0}, {1, 1, (1 << 10) | 1}, {2, 8, (2 << 10) | 1},
                        {3, 9, (3 << 10) | 2}, {4095, 4096, (4095u << 10) | 512}};
  for (const Case& c : cases) {
    ASSERT_EQ(ci_queue_post(views, 1, c.index, c.length), 1);
    // Count 8 means 16 slots, so the last post sits at (put counter - 1) & 15.
    uint64_t entry = fifo(1)[(put_counter(fifo(1)) - 1) & 15];
    EXPECT_EQ(entry & 0x3FFFFF, c.value) << "length " << c.length;
    ASSERT_EQ(ci_queue_take(views, 1, nullptr, nullptr, nullptr), 1);
  }
}

TEST_F(CiQueueTest, OnlyTheLowBitOfSideCounts) {
  ASSERT_EQ(ci_queue_post(views, 3, 2, 100), 1);  // side 3 is the receive view
  EXPECT_EQ(ci_fifo_empty(fifo(0)), 1);
  uint32_t index = 0;
  EXPECT_EQ(ci_queue_take(views, 1, &index, nullptr, nullptr), 1);
  EXPECT_EQ(index, 2u);
}

// The ring operations never enter the kernel: a process that may make no system call but exit
// works the rings a hundred thousand times and leaves normally (any other call kills it).
TEST_F(CiQueueTest, RingOperationsMakeNoSystemCall) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer keeps a thread of its own in the child, which outlives its exit";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer keeps a thread of its own in the child, which outlives its exit";
#endif
#endif
  // Stdio is flushed so the child does not write the parent's buffered output a second time.
  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Strict mode allows only read, write, exit and sigreturn; the child leaves by raw SYS_exit,
    // since the library's exit paths make other calls. Status 2 means strict mode could not be
    // entered.
    if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) ::syscall(SYS_exit, 2);
    long bad = 0;
    for (uint32_t i = 0; i < 100000; ++i) {
      uint32_t index = 0, length = 0, value = 0;
      void* address = nullptr;
      bad += ci_queue_post(views, 0, i & 0xFFF, 24) != 1;
      bad += ci_fifo_full(fifo(0)) != 0;
      bad += ci_fifo_empty(fifo(0)) != 0;
      bad += ci_queue_take(views, 0, &index, &length, &address) != 1;
      bad += index != (i & 0xFFF) || length != 24;
      bad += ci_fifo_put(fifo(1), i & 0xFFF) != 1;
      bad += ci_fifo_get(fifo(1), &value) != 1;
    }
    ::syscall(SYS_exit, bad == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Strict mode kills a process making any other call with SIGKILL, so a signal here means a ring
  // operation entered the kernel.
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CiCreateDescriptor, FieldsAndLimits) {
  struct Case {
    uint32_t count1, size1, flag1, count2, size2, flag2;
    uint32_t status, word1, word2;
  };
  const Case cases[] = {
      {3, 4096, 0, 3, 100, 1, 0, (2 << 18) | (3 << 4) | 12, 0x80000000u | (2 << 18) | (3 << 4) | 7},
      {1, 129, 3, 0, 4096, 1, 0, (0 << 18) | (1 << 4) | 8 | 0x80000000u, 0},
      {4096, 128, 0, 4, 0, 0, 0, (4095u << 18) | (8191 << 4) | 7, (3 << 18) | (7 << 4) | 7},
      {5000, 5000, 0, 3, 100, 0, 5, 0, 0},
      {3, 100, 0, 4097, 100, 0, 5, 0, 0},
      {3, 5000, 0, 3, 5000, 0, 6, 0, 0},
      {3, 100, 0, 3, 4097, 0, 6, 0, 0},
  };
  for (const Case& c : cases) {
    uint64_t d[9];
    // The fill shows a rejected descriptor is left untouched and that d[8] is never written.
    std::memset(d, 0xEE, sizeof d);
    uint32_t status = ci_build_create_descriptor(d, 0x11111111, 0x22222222, 0xA1, 0xB1, c.count1,
                                                 c.size1, c.flag1, 0xA2, 0xB2, c.count2, c.size2,
                                                 c.flag2);
    EXPECT_EQ(status, c.status) << "counts " << c.count1 << "/" << c.count2;
    if (status != 0) {
      for (uint64_t field : d) EXPECT_EQ(field, 0xEEEEEEEEEEEEEEEEu);
      continue;
    }
    // Order: both arguments of the first queue, its word, the same for the second queue, then the
    // third constructor argument before the second.
    const uint64_t want[9] = {0xA1, 0xB1, c.word1, 0xA2, 0xB2, c.word2, 0x22222222, 0x11111111,
                              0xEEEEEEEEEEEEEEEEu};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(d[i], want[i]) << "field " << i;
  }
}

}  // namespace
