// The lock-free predicates of the session owner, called from timers, the tray, the gateway and the job manager:
// each must stay within about 50 ns and allocate nothing. The benchmark counts allocations made while the
// predicates run and reports them (expected 0).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "audio/session/facade.h"
#include "audio/session/gates.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace corvane::audio::session;

template <class F>
void run_predicate(benchmark::State& state, F predicate) {
  (void)predicate();  // creates the process-wide owner outside the measured loop
  const auto before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(predicate());
  state.counters["allocations"] = static_cast<double>(g_allocations.load() - before);
}

void BM_IsRecordingOrStarting(benchmark::State& state) {
  run_predicate(state, [] { return is_recording_or_starting(); });
}
void BM_IsReadyForNewRecording(benchmark::State& state) {
  run_predicate(state, [] { return is_ready_for_new_recording(); });
}
void BM_RecordingBlocksDestructiveOps(benchmark::State& state) {
  run_predicate(state, [] { return recording_blocks_destructive_ops(); });
}
void BM_PhaseWhileSettling(benchmark::State& state) {
  // A stop that found nothing recording leaves the owner Settling: the deadline branch of the decoding.
  auto& o = owner();
  o.submit(command::Stop{Origin::TrayItem}, std::chrono::steady_clock::now());
  o.submit(command::StopFinished{}, std::chrono::steady_clock::now());
  run_predicate(state, [] { return is_ready_for_new_recording(); });
}

BENCHMARK(BM_IsRecordingOrStarting);
BENCHMARK(BM_IsReadyForNewRecording);
BENCHMARK(BM_RecordingBlocksDestructiveOps);
BENCHMARK(BM_PhaseWhileSettling);

}  // namespace


