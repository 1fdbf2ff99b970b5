/*
 * Turns a recording into a diarization result with two groups of worker threads joined by
 * channels. A chunk moves from the shared counter to a segmentation worker, then as a message that
 * owns its audio to an embedding worker, then to the calling thread. Shared is the one object that
 * all workers read and update, so the threads are joined before it goes out of scope. Results
 * arrive in completion order; they are sorted before finalisation, and errors are weighed only
 * after the join.
 */
#include "diarize_core/chunk_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>

#include "diarize_core/batch_plan.h"
#include "diarize_core/channel.h"
#include "diarize_core/chunk_embeddings.h"
#include "diarize_core/finalize_embeddings.h"
#include "diarize_core/segmentor_diarizer.h"
#include "diarize_core/segmentor_output.h"
#include "diarize_core/worker_group.h"
#include "util/log.h"

namespace corvane::diarize_core {
namespace {

constexpr std::string_view kLogTarget = SEGMENTOR_LOG_TARGET;

// Owns a copy of its audio, so the embedding worker gets a full-length zero-padded buffer even for
// a short last chunk.
struct SegmentedChunk {
  std::size_t index = 0;
  ChunkSegOutput seg;
  std::vector<float> audio;  // exactly 480000 samples, zeros behind the real ones
  std::size_t valid = 0;
};

struct EmbeddedChunk {
  std::size_t index = 0;
  std::vector<SpeakerEmbResult> embeddings;
  std::optional<DiarizeError> error;  // the embedding failed: logged, no embeddings
};

// What every worker shares: the plan, the counters and the stop check.
struct Shared {
  // A view of the caller's buffer, which has to stay alive until the workers are joined.
  std::span<const float> samples;
  std::vector<ChunkSpan> plan;
  const KeepGoing& keep_going;
  std::atomic<std::size_t> next_chunk{0};
  std::atomic<std::uint32_t> embedded{0};
  std::atomic<bool> abandoned{false};  // a worker could not be started: the others stop at their next check

  // Relaxed order is enough because the flag publishes no other data; a worker may merely notice
  // it one check later.
  bool stop() const { return abandoned.load(std::memory_order_relaxed) || stop_requested(keep_going); }
};

DiarizeResult<void> segmentation_worker(Shared& shared, OrtSession& session, Sender<SegmentedChunk> out) {
  const std::size_t length = shared.samples.size();
  for (;;) {
    if (shared.stop()) return std::unexpected(DiarizeError::cancelled());
    // The atomic increment gives each index to one worker. Workers run past the end once each, so
    // with 10 chunks and 2 workers the counter can finish at 12.
    const std::size_t index = shared.next_chunk.fetch_add(1, std::memory_order_relaxed);
    if (index >= shared.plan.size()) return {};
    const ChunkSpan chunk = shared.plan[index];
    auto seg = segment_30s_chunk(session, shared.samples, chunk.start, length);
    // Unlike an embedding error, which travels with its chunk, this ends the worker and fails the
    // whole run after the join.
    if (!seg) return std::unexpected(seg.error());
    if (shared.stop()) return std::unexpected(DiarizeError::cancelled());
    // The span may cover at most 480000 samples, or the copy below would overrun the buffer. A
    // chunk of 80000 samples gives valid = 80000 and leaves 400000 zeros behind them.
    SegmentedChunk message{index, std::move(*seg), std::vector<float>(CHUNK_SAMPLES, 0.0f), chunk.end - chunk.start};
    std::copy(shared.samples.begin() + static_cast<std::ptrdiff_t>(chunk.start),
              shared.samples.begin() + static_cast<std::ptrdiff_t>(chunk.end), message.audio.begin());
    // A refused send means nobody takes chunks any more. The worker ends without an error of its
    // own, so it cannot mask the real cause.
    if (!out.send(std::move(message))) return {};
  }
}

DiarizeResult<void> embedding_worker(Shared& shared, const SegmentorDiarizer& engine, OrtSession& backbone,
                                     std::size_t worker, Receiver<SegmentedChunk> in, Sender<EmbeddedChunk> out) {
  const std::size_t n = shared.plan.size();
  while (auto chunk = in.recv()) {
    if (shared.stop()) return std::unexpected(DiarizeError::cancelled());
    EmbeddedChunk result{.index = chunk->index};
    // The session belongs to this worker alone, while the FC arrays are shared by all of them.
    // With the hop of 21, window 3 of chunk 2 lands at 3 + 42 = 45 on the recording's grid.
    auto embeddings = embed_30s_chunk(backbone, *engine.fc_weight, *engine.fc_bias, chunk->audio, chunk->seg,
                                      static_cast<std::uint32_t>(chunk->index), CHUNK_HOP_SECONDS, chunk->valid);
    if (embeddings) {
      result.embeddings = std::move(*embeddings);
    } else {
      CZ_WARN("[segmentor] embed_30s_chunk error (chunk {}): {}", chunk->index, embeddings.error().chain());
      // The failed chunk is still sent, so that the receiver can count it and progress still
      // reaches n.
      result.error = embeddings.error();
    }
    // Counts completions over all embedding workers, so the printed number is not the chunk's
    // index.
    const std::uint32_t done = shared.embedded.fetch_add(1) + 1;
    segmentor_print(fmt::format("[segmentor] Chunk {}/{}: {} embeddings (embed worker {})", done, n,
                                result.embeddings.size(), worker));
    if (shared.stop()) return std::unexpected(DiarizeError::cancelled());
    if (!out.send(std::move(result))) return {};
  }
  return {};
}

}  // namespace

DiarizeResult<DiarizationResult> run_chunk_pipeline(SegmentorDiarizer& engine, std::span<const float> samples,
                                                    const ProgressCallback& progress, const KeepGoing& keep_going,
                                                    std::chrono::steady_clock::time_point run_start) {
  if (engine.seg_sessions.empty()) return diarize_fail("diarization engine has no segmentation session");
  const double duration = static_cast<double>(samples.size()) / static_cast<double>(SAMPLE_RATE);
  Shared shared{.samples = samples, .plan = chunk_plan(samples.size()), .keep_going = keep_going};
  const std::size_t n = shared.plan.size();
  const std::size_t seg_workers = engine.seg_sessions.size();
  const std::size_t embed_workers = engine.backbone_sessions.size();
  segmentor_print(fmt::format("[segmentor] 30s chunk mode: {} chunks ({:.0f}s audio), {} seg workers, {} embed workers",
                              n, duration, seg_workers, embed_workers));

  std::vector<SpeakerEmbResult> gathered;
  std::optional<DiarizeError> first_failure;  // of the lowest failed chunk
  std::size_t failure_chunk = 0;
  std::size_t failed = 0;
  bool cancelled_here = false;
  std::optional<DiarizeError> start_error;
  std::vector<DiarizeResult<void>> outcomes;
  {
    WorkerGroup workers;
    // The bound limits memory: a message holds 480000 floats, about 1.9 MB, so 2 segmentation
    // workers queue at most 4 messages, about 7.7 MB.
    auto [seg_tx, seg_rx] = make_channel<SegmentedChunk>(2 * seg_workers);
    auto [result_tx, result_rx] = make_channel<EmbeddedChunk>(0);
    for (std::size_t i = 0; i < seg_workers && !start_error; ++i) {
      // The index and the sender are captured by value because the loop variable changes and each
      // worker needs its own sender. The lambda is mutable so that the sender can be moved out.
      auto started = workers.start(fmt::format("diar-seg-{}", i), [&shared, &engine, i, tx = seg_tx]() mutable {
        return segmentation_worker(shared, engine.seg_sessions[i], std::move(tx));
      });
      if (!started) start_error = started.error();
    }
    for (std::size_t i = 0; i < embed_workers && !start_error; ++i) {
      auto started = workers.start(fmt::format("diar-embed-{}", i),
                                   [&shared, &engine, i, rx = seg_rx, tx = result_tx]() mutable {
                                     return embedding_worker(shared, engine, engine.backbone_sessions[i], i,
                                                             std::move(rx), std::move(tx));
                                   });
      if (!started) start_error = started.error();
    }
    // The calling thread keeps only the result receiver, so each channel closes when its senders finish.
    seg_tx.release();
    // Were this receiver kept, a segmentation worker could wait on a full channel after the
    // embedding workers had gone.
    seg_rx.release();
    result_tx.release();
    if (start_error) {
      // No return yet: workers already started still hold references to shared and engine.
      shared.abandoned = true;
      result_rx.release();
    }

    std::uint32_t done = 0;
    while (auto chunk = result_rx.recv()) {
      if (stop_requested(keep_going)) {
        cancelled_here = true;
        break;
      }
      if (chunk->error) {
        ++failed;
        // Comparing indices makes the reported error independent of timing: if chunk 5 fails first
        // and chunk 2 later, chunk 2's error replaces it.
        if (!first_failure || chunk->index < failure_chunk) {
          first_failure = chunk->error;
          failure_chunk = chunk->index;
        }
      }
      gathered.insert(gathered.end(), std::make_move_iterator(chunk->embeddings.begin()),
                      std::make_move_iterator(chunk->embeddings.end()));
      ++done;
      // With n = 10 and done = 3 this is 1 + 192 / 10 = 20; at done = n it is 65.
      report_progress(progress, 1 + static_cast<unsigned>(std::uint64_t{done} * 64 / std::max<std::size_t>(n, 1)),
                      fmt::format("Processed {}/{} chunks", done, n));
    }
    // Comes before the join so that, after an early break, workers find their sends refused and
    // end.
    result_rx.release();
    outcomes = workers.join();
  }
  // Checked first because the abandoned flag makes workers report a cancellation, which would hide
  // the real cause.
  if (start_error) return std::unexpected(*start_error);
  if (cancelled_here) return std::unexpected(DiarizeError::cancelled());
  for (auto& outcome : outcomes) {
    if (!outcome) return std::unexpected(outcome.error());
  }
  // Every chunk failed: an empty list would read as a silent recording.
  if (n > 0 && failed == n) return std::unexpected(*first_failure);

  // Chunk 2 may arrive before chunk 1; sorting puts windows from 21 on ahead of those from 42 on,
  // whichever worker was faster.
  std::stable_sort(gathered.begin(), gathered.end(), [](const SpeakerEmbResult& a, const SpeakerEmbResult& b) {
    return a.global_window != b.global_window ? a.global_window < b.global_window : a.local_speaker < b.local_speaker;
  });
  segmentor_print(fmt::format("[segmentor] 30s pipeline: {} chunks, {} embeddings in {:.2f}s ({} seg + {} embed workers)",
                              n, gathered.size(), seconds_since(run_start), seg_workers, embed_workers));
  auto result = finalize_speaker_embeddings(
      engine.clustering,
      FrameVoteParams{.activity_threshold = engine.activity_threshold,
                      .median_kernel_frames = engine.median_kernel_frames,
                      .fill_gap_secs = engine.fill_gap_secs},
      std::move(gathered), progress, keep_going, duration);
  segmentor_print(fmt::format("[segmentor] 30s path total: {:.2f}s", seconds_since(run_start)));
  return result;
}

}  // namespace corvane::diarize_core
