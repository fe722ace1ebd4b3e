// The ring under real contention: several producer and consumer threads (and two processes over
// shared memory) move millions of entries; none may be lost, taken twice or seen out of order
// from its producer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "riza/ci_fifo.h"

// The test program's watchdog thread is running when a case forks, and the child of the
// two-process case starts producer threads of its own; ThreadSanitizer ends such a child at once
// unless told to carry on. Only that build reads this.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr uint32_t kScale = 16;  // ThreadSanitizer runs each access many times slower
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr uint32_t kScale = 16;
#else
constexpr uint32_t kScale = 1;
#endif
#else
constexpr uint32_t kScale = 1;
#endif

// A ring that lost an entry leaves its takers waiting for ever: every wait here gives up after a
// minute, and the counts then tell what went missing.
struct Deadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  bool passed() const { return std::chrono::steady_clock::now() > at; }
};

// Entry values: the producer's number in the top bits, its sequence number below.
struct Encoding {
  uint32_t id_bits;
  uint32_t encode(uint32_t producer, uint32_t seq) const { return producer << (22 - id_bits) | seq; }
  uint32_t producer(uint32_t v) const { return v >> (22 - id_bits); }
  uint32_t seq(uint32_t v) const { return v & ((1u << (22 - id_bits)) - 1); }
};

Encoding encoding_for(uint32_t producers) {
  uint32_t bits = 0;
  while ((1u << bits) < producers) ++bits;
  return Encoding{bits};
}

// What one consumer saw: entries per producer, and whether each came after the previous one.
struct Seen {
  std::vector<int64_t> last;
  uint64_t taken = 0;
  uint64_t out_of_order = 0;
};

void produce(uint64_t* fifo, const Encoding& e, uint32_t producer, uint32_t per_producer,
             const Deadline* deadline) {
  for (uint32_t seq = 0; seq < per_producer; ++seq) {
    while (ci_fifo_put(fifo, e.encode(producer, seq)) == 0) {
      if (deadline->passed()) return;
      std::this_thread::yield();
    }
  }
}

// Takes entries until `total` have been taken by all consumers together; marks each in `marks`.
void consume(uint64_t* fifo, const Encoding& e, std::atomic<uint64_t>* taken_total, uint64_t total,
             std::atomic<uint8_t>* marks, uint32_t per_producer, Seen* seen,
             const Deadline* deadline) {
  uint32_t value = 0;
  while (taken_total->load(std::memory_order_relaxed) < total) {
    if (ci_fifo_get(fifo, &value) == 0) {
      if (deadline->passed()) return;
      std::this_thread::yield();
      continue;
    }
    taken_total->fetch_add(1, std::memory_order_relaxed);
    const uint32_t p = e.producer(value);
    const uint32_t s = e.seq(value);
    if (static_cast<int64_t>(s) <= seen->last[p]) ++seen->out_of_order;
    seen->last[p] = s;
    ++seen->taken;
    marks[static_cast<uint64_t>(p) * per_producer + s].fetch_add(1, std::memory_order_relaxed);
  }
}

struct Tally {
  uint64_t lost = 0;
  uint64_t duplicated = 0;
};

Tally tally(const std::atomic<uint8_t>* marks, uint64_t n) {
  Tally t;
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t m = marks[i].load(std::memory_order_relaxed);
    if (m == 0) ++t.lost;
    if (m > 1) ++t.duplicated;
  }
  return t;
}

TEST(CiFifoStress, ThreadsMoveMillionsWithoutLossDuplicatesOrReordering) {
  struct Case {
    uint32_t producers, consumers, count, per_producer;
  };
  const Case cases[] = {
      {4, 4, 64, (1u << 20) / kScale},  // many parties, roomy ring
      {2, 1, 8, (1u << 20) / kScale},
      // Small rings hand over on nearly every operation; on a busy machine that costs a thread
      // switch each, so they move fewer entries.
      {3, 2, 3, (1u << 17) / kScale},  // full and empty all the time
      {1, 3, 1, (1u << 16) / kScale},  // one entry at a time, three takers racing for it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.producers) + " producers, " + std::to_string(c.consumers) +
                 " consumers, ring for " + std::to_string(c.count));
    std::vector<uint64_t> memory(ci_fifo_size(c.count, nullptr) / 8 + 1);
    uint64_t* fifo = ci_fifo_init(memory.data(), c.count, 1);
    const Encoding e = encoding_for(c.producers);
    const uint64_t total = static_cast<uint64_t>(c.producers) * c.per_producer;
    auto marks = std::make_unique<std::atomic<uint8_t>[]>(total);
    std::atomic<uint64_t> taken_total{0};
    std::vector<Seen> seen(c.consumers, Seen{std::vector<int64_t>(c.producers, -1), 0, 0});
    const Deadline deadline;
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < c.consumers; ++i)
      threads.emplace_back(consume, fifo, e, &taken_total, total, marks.get(), c.per_producer,
                           &seen[i], &deadline);
    for (uint32_t p = 0; p < c.producers; ++p)
      threads.emplace_back(produce, fifo, e, p, c.per_producer, &deadline);
    for (std::thread& t : threads) t.join();

    uint64_t taken = 0, out_of_order = 0;
    for (const Seen& s : seen) {
      taken += s.taken;
      out_of_order += s.out_of_order;
    }
    Tally t = tally(marks.get(), total);
    EXPECT_EQ(taken, total);
    EXPECT_EQ(t.lost, 0u);
    EXPECT_EQ(t.duplicated, 0u);
    EXPECT_EQ(out_of_order, 0u);
    EXPECT_EQ(ci_fifo_empty(fifo), 1);
    EXPECT_EQ(ci_fifo_full(fifo), 0);
  }
}

// Every party racing for the same counter at once: a ring filled in one go and then drained by
// several takers together, and an empty ring filled by several putters together. Contention is
// highest here, so a lost race that is not noticed shows up as an entry taken twice or lost.
TEST(CiFifoStress, PartiesRacingForTheSameCounter) {
  constexpr uint32_t kCount = 4095;
  constexpr uint32_t kThreads = 4;
  const uint32_t rounds = 32 / (kScale > 8 ? 8 : kScale);
  std::vector<uint64_t> memory(ci_fifo_size(kCount, nullptr) / 8 + 1);
  uint64_t* fifo = ci_fifo_init(memory.data(), kCount, 1);
  std::vector<std::atomic<uint8_t>> marks(kCount);
  uint64_t duplicated = 0, lost = 0;
  std::atomic<uint64_t> refused{0};
  for (uint32_t round = 0; round < rounds; ++round) {
    for (auto& m : marks) m.store(0);
    // Takers racing: the ring is full when they start.
    for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(ci_fifo_put(fifo, i), 1);
    std::atomic<uint32_t> start{0};
    std::vector<std::thread> takers;
    for (uint32_t t = 0; t < kThreads; ++t)
      takers.emplace_back([&] {
        start.fetch_add(1);
        while (start.load() < kThreads) {
        }
        uint32_t v = 0;
        while (ci_fifo_get(fifo, &v) == 1) marks[v < kCount ? v : 0].fetch_add(1);
      });
    for (std::thread& t : takers) t.join();
    for (auto& m : marks) {
      duplicated += m.load() > 1;
      lost += m.load() == 0;
      m.store(0);
    }
    // Putters racing: the ring is empty when they start; together they fill it exactly.
    std::atomic<uint32_t> next{0};
    start.store(0);
    std::vector<std::thread> putters;
    for (uint32_t t = 0; t < kThreads; ++t)
      putters.emplace_back([&] {
        start.fetch_add(1);
        while (start.load() < kThreads) {
        }
        for (uint32_t i = next.fetch_add(1); i < kCount; i = next.fetch_add(1))
          if (ci_fifo_put(fifo, i) != 1) ++refused;
      });
    for (std::thread& t : putters) t.join();
    uint32_t v = 0;
    while (ci_fifo_get(fifo, &v) == 1) marks[v < kCount ? v : 0].fetch_add(1);
    for (auto& m : marks) {
      duplicated += m.load() > 1;
      lost += m.load() == 0;
    }
  }
  EXPECT_EQ(duplicated, 0u);
  EXPECT_EQ(lost, 0u);
  EXPECT_EQ(refused.load(), 0u);
}

// Packet buffers circulating as on the shared channel device: host threads take ready buffers and
// post them back held; one adapter thread releases the held ones, oldest first. No buffer may be
// in two hands at once, and none may get lost on the way.
TEST(CiFifoStress, BuffersCirculateBetweenHostThreadsAndTheAdapter) {
  constexpr uint32_t kBuffers = 8;
  constexpr uint32_t kHosts = 3;
  const uint64_t cycles = (uint64_t{1} << 19) / kScale;
  std::vector<uint64_t> memory(ci_fifo_size(kBuffers, nullptr) / 8 + 1);
  uint64_t* fifo = ci_fifo_init(memory.data(), kBuffers, 0);
  for (uint32_t i = 0; i < kBuffers; ++i) {
    ASSERT_EQ(ci_fifo_put(fifo, i << 10), 1);
    ASSERT_EQ(ci_fifo_release(fifo, i << 10, nullptr), 1);
  }
  std::atomic<uint8_t> in_hand[kBuffers] = {};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> double_owned{0}, released_while_held{0}, bad_value{0};

  const Deadline deadline;
  auto host = [&] {
    uint32_t v = 0;
    while (done.load(std::memory_order_relaxed) < cycles && !deadline.passed()) {
      if (ci_fifo_get(fifo, &v) == 0) {
        std::this_thread::yield();
        continue;
      }
      const uint32_t index = v >> 10;
      if (index >= kBuffers || (v & 0x3FF) != 0) {
        ++bad_value;
        continue;
      }
      if (in_hand[index].exchange(1) != 0) ++double_owned;
      in_hand[index].store(0);
      while (ci_fifo_put(fifo, index << 10) == 0 && !deadline.passed()) std::this_thread::yield();
      done.fetch_add(1, std::memory_order_relaxed);
    }
  };
  auto adapter = [&] {
    uint32_t held = 0, old = 0;
    while (done.load(std::memory_order_relaxed) < cycles && !deadline.passed()) {
      if (ci_fifo_oldest_held(fifo, &held) == 0) {
        std::this_thread::yield();
        continue;
      }
      if (in_hand[held >> 10].load() != 0) ++released_while_held;
      if (ci_fifo_release(fifo, held, &old) != 1 || old != held) ++bad_value;
    }
  };
  std::vector<std::thread> threads;
  threads.emplace_back(adapter);
  for (uint32_t i = 0; i < kHosts; ++i) threads.emplace_back(host);
  for (std::thread& t : threads) t.join();

  EXPECT_GE(done.load(), cycles) << "the buffers stopped circulating";
  EXPECT_EQ(double_owned.load(), 0u);
  EXPECT_EQ(released_while_held.load(), 0u);
  EXPECT_EQ(bad_value.load(), 0u);
  // Every buffer is still in the ring, once: release what is held, then take everything.
  uint32_t held = 0;
  while (ci_fifo_oldest_held(fifo, &held) == 1) ASSERT_EQ(ci_fifo_release(fifo, held, nullptr), 1);
  uint32_t seen[kBuffers] = {};
  uint32_t v = 0, taken = 0;
  while (ci_fifo_get(fifo, &v) == 1) {
    ++taken;
    if ((v >> 10) < kBuffers) ++seen[v >> 10];
  }
  EXPECT_EQ(taken, kBuffers);
  for (uint32_t i = 0; i < kBuffers; ++i) EXPECT_EQ(seen[i], 1u) << "buffer " << i;
}

// The adapter's side of the ring lives in another address space: a second process over a shared
// mapping, as the device maps the rings into both.
TEST(CiFifoStress, TwoProcessesOverSharedMemory) {
  constexpr uint32_t kCount = 16;
  const uint32_t per_producer = (1u << 20) / kScale;
  constexpr uint32_t kProducers = 2;
  const size_t bytes = ci_fifo_size(kCount, nullptr);
  void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(shared, MAP_FAILED);
  uint64_t* fifo = ci_fifo_init(shared, kCount, 1);
  const Encoding e = encoding_for(kProducers);

  std::fflush(nullptr);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  const Deadline deadline;
  if (child == 0) {
    std::thread a(produce, fifo, e, 0, per_producer, &deadline);
    std::thread b(produce, fifo, e, 1, per_producer, &deadline);
    a.join();
    b.join();
    ::_exit(0);
  }
  const uint64_t total = uint64_t{kProducers} * per_producer;
  auto marks = std::make_unique<std::atomic<uint8_t>[]>(total);
  std::atomic<uint64_t> taken_total{0};
  std::vector<Seen> seen(2, Seen{std::vector<int64_t>(kProducers, -1), 0, 0});
  std::thread c1(consume, fifo, e, &taken_total, total, marks.get(), per_producer, &seen[0],
                 &deadline);
  std::thread c2(consume, fifo, e, &taken_total, total, marks.get(), per_producer, &seen[1],
                 &deadline);
  c1.join();
  c2.join();
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  Tally t = tally(marks.get(), total);
  EXPECT_EQ(seen[0].taken + seen[1].taken, total);
  EXPECT_EQ(t.lost, 0u);
  EXPECT_EQ(t.duplicated, 0u);
  EXPECT_EQ(seen[0].out_of_order + seen[1].out_of_order, 0u);
  EXPECT_EQ(ci_fifo_empty(fifo), 1);
  ::munmap(shared, bytes);
}

}  // namespace
