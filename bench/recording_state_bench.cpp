// The recording state's hot paths: handing a live chunk to the pipeline (one atomic load, one lock, one channel
// push, one stats update) and the metrics updates that run per item or per tick (a gauge observation, a capture
// counter delivery, a heartbeat tick). Reports the time per operation and the heap allocations each one makes,
// apart from the chunk's own samples.
//
//   recording_state_bench [iterations]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "audio/recording/capture_counter.h"
#include "audio/recording/heartbeat.h"
#include "audio/recording/queue_gauges.h"
#include "audio/session/recording_state.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {
using namespace corvane::audio;
using Clock = std::chrono::steady_clock;

template <class F>
void measure(const char* name, std::size_t n, F&& op) {
  const std::uint64_t before = allocations.load();
  const auto start = Clock::now();
  for (std::size_t i = 0; i < n; ++i) op(i);
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(n);
  const double allocs = static_cast<double>(allocations.load() - before) / static_cast<double>(n);
  std::printf("%-34s %10.1f ns/op %8.2f allocations/op\n", name, ns, allocs);
}
}  // namespace

int main(int argc, char** argv) {
  const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  auto state = session::RecordingState::create();
  auto [sender, receiver] = session::make_chunk_channel();
  state->set_audio_sender(std::move(sender));
  state->start_recording();

  // The chunks are built before the clock starts: the samples are the caller's allocation, not the send's.
  std::vector<session::AudioChunk> chunks(n);
  for (auto& chunk : chunks) chunk.data.resize(320);
  measure("send_audio_chunk", n, [&](std::size_t i) { (void)state->send_audio_chunk(std::move(chunks[i])); });
  // Nobody drains the queue here, so its storage grows by one block every few chunks; a drained queue reuses it.
  std::printf("  (%zu chunks left waiting in the channel)\n", receiver.depth());
  while (receiver.try_receive()) {
  }

  recording::Gauge gauge;
  measure("gauge observe", n, [&](std::size_t i) { gauge.observe(i % 8, 320, 16'000, 1, i); });
  auto counter = recording::CaptureCounter::create(1);
  measure("capture counter add_samples", n, [&](std::size_t i) { counter->add_samples(480, i + 1); });
  recording::HeartbeatOptions options;
  options.spawn_tick_task = false;
  options.spawn_watchdog = false;
  auto heartbeat = recording::Heartbeat::create(options);
  measure("heartbeat record_tick", n, [&](std::size_t i) { heartbeat->record_tick(i * 250, i * 250 + 250); });
  state->stop_recording();
  return 0;
}
