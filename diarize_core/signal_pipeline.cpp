/*
 * Turns a recording into speaker segments with two threads joined by a bounded channel. A worker
 * segments the windows in batches, cuts each speaker's samples and computes their features; the
 * calling thread embeds them, keeps the finite vectors with their keys and stores the activity by
 * window index. Clustering and then the timeline run only after the worker is joined, because both
 * need the whole recording. Both threads ask keep_going, so that callback must bear concurrent
 * calls, while progress is reported from the calling thread alone.
 */
#include "diarize_core/signal_pipeline.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "diarize_core/batch_plan.h"
#include "diarize_core/channel.h"
#include "diarize_core/fbank.h"
#include "diarize_core/segmentor_diarizer.h"
#include "diarize_core/segmentor_output.h"
#include "diarize_core/speaker_signals.h"
#include "diarize_core/clustering/vbx.h"
#include "diarize_core/window_timeline.h"
#include "diarize_core/worker_group.h"
#include "util/log.h"

namespace corvane::diarize_core {
namespace {

constexpr std::string_view kLogTarget = SEGMENTOR_LOG_TARGET;
constexpr std::size_t SEG_BATCH = 8;
// The producer waits once this many windows are queued, which bounds the memory held in features
// when embedding is the slower side.
constexpr std::size_t WINDOW_QUEUE = 4;
constexpr std::size_t MIN_FBANK_ROWS = 10;
constexpr std::size_t PROGRESS_EVERY = 20;

struct SpeakerSignal {
  FbankFeatures features;
  SignalKey key;
};

struct SegmentedWindow {
  std::size_t index = 0;
  std::vector<SpeakerRow> speaker_probs;
  std::vector<SpeakerSignal> signals;
};

// Runs on the worker thread and owns its sender, so returning, with or without an error, ends the
// channel for the receiver.
DiarizeResult<void> produce_windows(OrtSession& session, std::span<const float> samples,
                                    const std::vector<std::size_t>& starts, std::size_t step,
                                    const KeepGoing& keep_going, Sender<SegmentedWindow> out) {
  const std::vector<std::size_t> frame_of = sample_to_frame_table();
  const std::size_t windows = starts.size();
  for (std::size_t first = 0; first < windows; first += SEG_BATCH) {
    if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
    const std::size_t end = std::min(first + SEG_BATCH, windows);
    // first moves in steps of 8, so this holds where both 8 and 20 divide it: at windows 0, 40, 80
    // and so on.
    if (first % PROGRESS_EVERY == 0) {
      segmentor_print(fmt::format("[segmentor] Seg batch {}-{}/{} ({:.0f}%)", first, end, windows,
                                  static_cast<double>(first) / static_cast<double>(windows) * 100.0));
    }
    auto batch = segment_batch(session, samples, samples.size(),
                               std::span<const std::size_t>(starts).subspan(first, end - first));
    if (!batch) return std::unexpected(batch.error());
    for (std::size_t i = first; i < end; ++i) {
      if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
      SegmentedWindow message{.index = i, .speaker_probs = std::move((*batch)[i - first].speaker_probs)};
      // The window's start is worked out again as i * step, so starts[i] must equal that product
      // or the cut would not match the activity.
      ChunkSignals cut = extract_chunk_signals(samples, message.speaker_probs, i, step, samples.size(),
                                               MIN_SIGNAL_SAMPLES, MIN_ACTIVE_FRAMES, frame_of);
      for (std::size_t k = 0; k < cut.signals.size(); ++k) {
        FbankFeatures features = compute_fbank(cut.signals[k]);
        // A signal too short for 10 feature rows is dropped here and counts neither as embedded
        // nor as rejected.
        if (features.size() < MIN_FBANK_ROWS) continue;
        message.signals.push_back({std::move(features), cut.keys[k]});
      }
      // A refused send means the receiver has gone, so the producer ends without an error of its
      // own and the consumer's error is the one returned.
      if (!out.send(std::move(message))) return {};
    }
  }
  return {};
}

// Lays the rows end to end as one batch of shape 1 x rows x mel bins, so 300 rows give 300 *
// FBANK_MEL_BINS values.
DiarizeResult<std::vector<float>> embed_signal(OrtSession& session, const FbankFeatures& features) {
  std::vector<float> input;
  input.reserve(features.size() * FBANK_MEL_BINS);
  for (const FbankRow& row : features) input.insert(input.end(), row.begin(), row.end());
  const std::int64_t shape[] = {1, static_cast<std::int64_t>(features.size()),
                                static_cast<std::int64_t>(FBANK_MEL_BINS)};
  auto output = session.run_float("fbank", input, shape, "embedding");
  if (!output) return std::unexpected(output.error());
  return std::move(output->values);
}

}  // namespace

DiarizeResult<DiarizationResult> run_signal_pipeline(SegmentorDiarizer& engine, std::span<const float> samples,
                                                     std::size_t step, const ProgressCallback& progress,
                                                     const KeepGoing& keep_going,
                                                     std::chrono::steady_clock::time_point run_start) {
  if (engine.seg_sessions.empty()) return diarize_fail("diarization engine has no segmentation session");
  if (!engine.embed_session) return diarize_fail("per-signal embedding session is unavailable in shared-backbone mode");
  const double duration = static_cast<double>(samples.size()) / static_cast<double>(SAMPLE_RATE);
  const std::vector<std::size_t> starts = signal_window_starts(samples.size(), step);
  const std::size_t windows = starts.size();

  std::vector<WindowActivity> probabilities(windows, WindowActivity(SEG_FRAMES, SpeakerRow{}));
  std::vector<std::vector<float>> kept;
  std::vector<EmbeddingKey> keys;
  std::size_t rejected = 0;
  std::optional<DiarizeError> consumer_error;
  std::vector<DiarizeResult<void>> outcomes;
  {
    WorkerGroup workers;
    auto [tx, rx] = make_channel<SegmentedWindow>(WINDOW_QUEUE);
    // The worker holds engine, starts and keep_going by reference, so they must stay alive until
    // the join below. The sender is copied into it.
    auto started = workers.start("diar-signals", [&engine, samples, &starts, step, &keep_going, tx = tx]() mutable {
      return produce_windows(engine.seg_sessions.front(), samples, starts, step, keep_going, std::move(tx));
    });
    // Drops the calling thread's own sender. While it lived, recv would keep waiting after the
    // producer ended and the loop would never finish.
    tx.release();
    if (!started) return std::unexpected(started.error());

    std::size_t done = 0;
    while (!consumer_error) {
      auto window = rx.recv();
      if (!window) break;
      probabilities[window->index] = std::move(window->speaker_probs);
      ++done;
      for (const SpeakerSignal& signal : window->signals) {
        if (stop_requested(keep_going)) {
          consumer_error = DiarizeError::cancelled();
          break;
        }
        auto embedding = embed_signal(*engine.embed_session, signal.features);
        if (!embedding) {
          consumer_error = embedding.error();
          break;
        }
        if (!std::all_of(embedding->begin(), embedding->end(), [](float v) { return std::isfinite(v); })) {
          ++rejected;
          continue;
        }
        // kept and keys grow together because clustering pairs them by position; a rejected vector
        // therefore adds to neither.
        kept.push_back(std::move(*embedding));
        keys.push_back({signal.key.first, signal.key.second});
      }
      // With 52 windows, 20 done gives 1 + 20 * 64 / 52 = 25 and the last one gives 65.
      if (!consumer_error && (done % PROGRESS_EVERY == 0 || done == windows)) {
        report_progress(progress, 1 + static_cast<unsigned>(done * 64 / std::max<std::size_t>(windows, 1)),
                        fmt::format("Seg+embed {}/{} chunks", done, windows));
      }
    }
    // Must come before the join: after an early stop the producer may be blocked on a full queue,
    // and releasing the receiver lets its send fail and the thread end.
    rx.release();
    outcomes = workers.join();
  }
  if (consumer_error) return std::unexpected(*consumer_error);
  for (auto& outcome : outcomes) {
    if (!outcome) return std::unexpected(outcome.error());
  }
  segmentor_print(fmt::format("[segmentor] Pipeline done: {} chunks, {} embeddings", windows, kept.size()));

  CZ_INFO("[segmentor] Embedded {} signals (256-dim) in {:.2f}s", kept.size(), seconds_since(run_start));
  const std::size_t total = kept.size() + rejected;
  if (rejected > 0) {
    CZ_WARN("[segmentor] rejected {} of {} speaker embeddings with non-finite values (corrupt embedding model output)",
            rejected, total);
  }
  DiarizationResult result;
  result.duration = round_millis(duration);
  // Having no usable embedding splits into two outcomes: all rejected is an error, while no signal
  // cut at all, as in silence, is a valid result with only the duration.
  if (kept.empty()) {
    if (rejected > 0) {
      return diarize_fail(fmt::format(
          "all {} speaker embeddings are non-finite; aborting diarization (corrupt embedding model output)", rejected));
    }
    return result;
  }

  report_progress(progress, 70, "PLDA + VBx clustering...");
  if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
  const auto clustering_start = std::chrono::steady_clock::now();
  auto speakers = cluster_vbx(engine.clustering, kept, keys, keep_going);
  if (!speakers) return std::unexpected(speakers.error());
  CZ_INFO("[segmentor] Clustering: {:.2f}s", seconds_since(clustering_start));

  report_progress(progress, 85, "Building timeline...");
  if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
  const auto timeline_start = std::chrono::steady_clock::now();
  result.segments =
      build_timeline(probabilities, *speakers, engine.stride_secs, engine.fill_gap_secs, duration, samples);
  CZ_INFO("[segmentor] Done: {} speakers, {} segments. Timeline: {:.2f}s. Total: {:.2f}s", speakers->speaker_count,
          result.segments.size(), seconds_since(timeline_start), seconds_since(run_start));

  report_progress(progress, 100, "Diarization complete");
  if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
  // Moved out only now, since build_timeline above still reads the speakers.
  result.speaker_embeddings = std::move(speakers->centroids);
  result.speaker_count = speakers->speaker_count;
  result.rejected_embeddings = rejected;
  result.total_embeddings = total;
  return result;
}

}  // namespace corvane::diarize_core
