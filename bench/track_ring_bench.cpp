// The audio callback's side of the track rings: one 10 ms buffer of 48 kHz stereo (960 samples), as floats and as
// 16-bit integers, pushed while a consumer thread drains. Goal: well under 2 µs per buffer and no allocation at
// all on the pushing thread (the global allocator below counts them; any count fails the benchmark).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include "audio/capture/track_ring.h"

namespace {

thread_local bool g_counting = false;
std::atomic<long> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  if (g_counting) g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using corvane::audio::capture::RingConsumer;
using corvane::audio::capture::RingProducer;

// Runs `push(producer)` per iteration while another thread empties the rings.
template <class Push>
void run_with_drain(benchmark::State& state, Push push) {
  auto rings = corvane::audio::capture::track_ring(48000, 2);
  if (!rings) {
    state.SkipWithError("no rings");
    return;
  }
  std::atomic<bool> stop{false};
  std::thread drain([&consumer = rings->consumer, &stop] {
    std::vector<float> buffer;
    buffer.reserve(4096);
    while (!stop.load(std::memory_order_relaxed)) {
      if (!consumer.read_packet(buffer)) std::this_thread::yield();
    }
  });
  g_allocations.store(0);
  g_counting = true;
  for (auto _ : state) push(rings->producer);
  g_counting = false;
  stop.store(true);
  drain.join();
  state.counters["allocations"] = static_cast<double>(g_allocations.load());
  state.counters["dropped_samples"] = static_cast<double>(rings->producer.counters()->dropped_samples->load());
  if (g_allocations.load() != 0) state.SkipWithError("the producer allocated");
}

void BM_PushFloat10ms(benchmark::State& state) {
  std::vector<float> buffer(960, 0.25f);
  std::uint64_t t = 0;
  run_with_drain(state, [&](RingProducer& producer) { producer.push_packet(buffer, t += 10'000'000, 0); });
}
BENCHMARK(BM_PushFloat10ms);

void BM_PushInt16_10ms(benchmark::State& state) {
  std::vector<std::int16_t> buffer(960, 1234);
  std::uint64_t t = 0;
  run_with_drain(state, [&](RingProducer& producer) {
    producer.push_converted(std::span<const std::int16_t>(buffer), t += 10'000'000, 0,
                            corvane::audio::capture::convert_i16);
  });
}
BENCHMARK(BM_PushInt16_10ms);

}  // namespace
