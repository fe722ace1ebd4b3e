// The lock-free ring against the obvious alternative: a queue of the same capacity behind a mutex.
// Single-threaded put+get pairs show the cost of the snapshot reads and compare-and-swaps; the
// two-thread producer/consumer shows what contention does to each. The ratios are printed last.
//
// Single-threaded the ring cannot pull far ahead: a put and a get are four 64-bit
// compare-and-swaps (every change of a counter or a slot is one), and the mutex queue's two
// lock/unlock pairs are four locked operations as well. The ring wins by the calls, branches and
// the second cache line the mutex adds, not by doing fewer atomic operations.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "riza/ci_fifo.h"

namespace {

constexpr uint32_t kRingCount = 63;  // 64 slots: 63 entries, the one free slot included
constexpr uint32_t kCapacity = kRingCount;

class MutexQueue {
 public:
  bool put(uint32_t v) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size_ == kCapacity) return false;
    items_[(head_ + size_) % kCapacity] = v;
    ++size_;
    return true;
  }
  bool get(uint32_t* v) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (size_ == 0) return false;
    *v = items_[head_];
    head_ = (head_ + 1) % kCapacity;
    --size_;
    return true;
  }

 private:
  std::mutex mutex_;
  std::array<uint32_t, kCapacity> items_{};
  uint32_t head_ = 0;
  uint32_t size_ = 0;
};

struct Ring {
  Ring()
      : memory(ci_fifo_size(kRingCount, nullptr) / 8 + 1),
        fifo(ci_fifo_init(memory.data(), kRingCount, 1)) {}
  bool put(uint32_t v) { return ci_fifo_put(fifo, v) != 0; }
  bool get(uint32_t* v) { return ci_fifo_get(fifo, v) != 0; }
  std::vector<uint64_t> memory;
  uint64_t* fifo;
};

// The other side is late: wait a little longer each time, then give the processor away. Waiting
// lets the other side get ahead by a batch instead of handing over every entry singly.
inline void back_off(int* spins) {
  if (*spins < 10) {
    for (int i = 0; i < (1 << *spins); ++i) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    ++*spins;
  } else {
    std::this_thread::yield();
  }
}

template <typename Queue>
void PutGet(benchmark::State& state) {
  Queue q;
  uint32_t v = 0;
  for (auto _ : state) {
    q.put(v & 0x3FFFFF);
    q.get(&v);
    ++v;
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}

void RingPutGet(benchmark::State& state) { PutGet<Ring>(state); }
void MutexPutGet(benchmark::State& state) { PutGet<MutexQueue>(state); }

// A queue that lives for the whole program, so no thread frees it while the other still uses it.
template <typename Queue>
Queue& program_queue() {
  static Queue q;
  return q;
}

template <typename Queue>
void TwoThreads(benchmark::State& state) {
  Queue& q = program_queue<Queue>();
  int spins = 0;
  uint32_t v = 0;
  if (state.thread_index() == 0) {
    for (auto _ : state) {
      while (!q.put(v & 0x3FFFFF)) back_off(&spins);
      spins = 0;
      ++v;
    }
    state.SetItemsProcessed(state.iterations());
  } else {
    for (auto _ : state) {
      while (!q.get(&v)) back_off(&spins);
      spins = 0;
      benchmark::DoNotOptimize(v);
    }
  }
}

void RingProducerConsumer(benchmark::State& state) { TwoThreads<Ring>(state); }
void MutexProducerConsumer(benchmark::State& state) { TwoThreads<MutexQueue>(state); }

BENCHMARK(RingPutGet);
BENCHMARK(MutexPutGet);
BENCHMARK(RingProducerConsumer)->Threads(2)->UseRealTime();
BENCHMARK(MutexProducerConsumer)->Threads(2)->UseRealTime();

// Keeps each benchmark's items per second for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Aggregates come after the runs they sum up, so a median, when there is one, has the last word.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) rate_[r.run_name.function_name] = it->second.value;
    }
  }
  double rate(const std::string& name) const {
    auto it = rate_.find(name);
    return it == rate_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A queue shared with another party lives in a process with more than one thread; the C
  // library takes cheaper paths while a process has only one, which would flatter the mutex.
  std::thread([] {}).join();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&reporter](const char* ring, const char* mutex) {
    double m = reporter.rate(mutex);
    return m > 0 ? reporter.rate(ring) / m : 0.0;
  };
  std::printf("ring/mutex throughput, single thread put+get: %.2fx\n",
              ratio("RingPutGet", "MutexPutGet"));
  std::printf("ring/mutex throughput, producer/consumer threads: %.2fx\n",
              ratio("RingProducerConsumer", "MutexProducerConsumer"));
  benchmark::Shutdown();
  return 0;
}
