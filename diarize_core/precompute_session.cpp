/*
 * Turns a stream of samples into speaker embeddings while it arrives and clusters them at the end.
 * Pushed audio goes into a retained buffer; as soon as a full chunk is there, it is segmented and
 * embedded, its embeddings are staged, and audio before the next chunk's start is dropped.
 * Finalising handles the remaining shorter chunk and passes everything staged to the clustering.
 * Chunk positions are absolute sample numbers, and retained_start_ is the absolute position of the
 * buffer's first sample.
 */
#include "diarize_core/precompute_session.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "diarize_core/batch_plan.h"
#include "diarize_core/chunk_embeddings.h"
#include "diarize_core/finalize_embeddings.h"
#include "diarize_core/segmentation.h"
#include "diarize_core/segmentor_output.h"
#include "diarize_core/worker_group.h"

namespace corvane::diarize_core {

DiarizeResult<SegmentorPrecomputeSession> SegmentorPrecomputeSession::create(
    const std::filesystem::path& segmentation_model, const std::filesystem::path& embedding_model,
    const std::filesystem::path& plda_file, const std::filesystem::path& xvec_file, SegmentorConfig config,
    const PhysicalCoreCounter& cores) {
  auto engine = SegmentorDiarizer::with_config(segmentation_model, embedding_model, plda_file, xvec_file,
                                               std::move(config), cores);
  if (!engine) return std::unexpected(engine.error());
  // process_chunk works with the backbone sessions only, so an engine configured without them is
  // refused here and not at the first full chunk.
  if (engine->backbone_sessions.empty()) {
    return diarize_fail("SegmentorPrecomputeSession requires shared-backbone diarization config");
  }
  return SegmentorPrecomputeSession(std::move(*engine));
}

// std::exchange leaves the source with no engine and an empty staged list, so its destructor
// prints no warning. A moved-from session must not be given audio or finalised, since
// process_chunk and the finalisation dereference engine_.
SegmentorPrecomputeSession::SegmentorPrecomputeSession(SegmentorPrecomputeSession&& other) noexcept
    : engine_(std::exchange(other.engine_, std::nullopt)),
      retained_audio_(std::exchange(other.retained_audio_, {})),
      retained_start_(other.retained_start_),
      total_samples_(other.total_samples_),
      next_chunk_start_(other.next_chunk_start_),
      chunk_index_(other.chunk_index_),
      staged_(std::exchange(other.staged_, {})),
      finalized_(other.finalized_) {}

SegmentorPrecomputeSession& SegmentorPrecomputeSession::operator=(SegmentorPrecomputeSession&& other) noexcept {
  if (this != &other) {
    // The assignment overwrites this session's own staged embeddings, so their loss is reported
    // first.
    warn_if_dropping();
    engine_ = std::exchange(other.engine_, std::nullopt);
    retained_audio_ = std::exchange(other.retained_audio_, {});
    retained_start_ = other.retained_start_;
    total_samples_ = other.total_samples_;
    next_chunk_start_ = other.next_chunk_start_;
    chunk_index_ = other.chunk_index_;
    staged_ = std::exchange(other.staged_, {});
    finalized_ = other.finalized_;
  }
  return *this;
}

SegmentorPrecomputeSession::~SegmentorPrecomputeSession() { warn_if_dropping(); }

void SegmentorPrecomputeSession::warn_if_dropping() const {
  if (finalized_ || staged_.empty()) return;
  segmentor_print(fmt::format(
      "[segmentor] WARNING: SegmentorPrecomputeSession dropped with {} staged embeddings without finalize() being "
      "called - results discarded",
      staged_.size()));
}

// Long input is taken in pieces of at most one chunk, with ready chunks processed after each, so
// the buffer does not have to hold the whole input at once. On an error the current piece is
// already retained, while the later pieces have not been taken in.
DiarizeResult<void> SegmentorPrecomputeSession::push_audio_16k_mono(std::span<const float> samples) {
  if (finalized_) return diarize_fail("SegmentorPrecomputeSession cannot accept audio after finalize");
  for (std::size_t at = 0; at < samples.size(); at += CHUNK_SAMPLES) {
    const auto piece = samples.subspan(at, std::min(CHUNK_SAMPLES, samples.size() - at));
    retained_audio_.insert(retained_audio_.end(), piece.begin(), piece.end());
    total_samples_ += piece.size();
    if (auto processed = process_ready_chunks(); !processed) return processed;
  }
  return {};
}

// The position advances only after a chunk succeeded; a failed chunk keeps its audio and is tried
// again by the next call.
DiarizeResult<void> SegmentorPrecomputeSession::process_ready_chunks() {
  while (next_chunk_start_ + CHUNK_SAMPLES <= total_samples_) {
    const std::size_t start = next_chunk_start_;
    if (auto processed = process_chunk(start, CHUNK_SAMPLES); !processed) return processed;
    advance_past(start);
  }
  return {};
}

// Moves the chunk start on by one hop and drops the samples before it; those from the new start on
// stay for the next chunk. The drop is capped at the buffer's size, because after a short last
// chunk the next start can lie beyond all the audio received.
void SegmentorPrecomputeSession::advance_past(std::size_t chunk_start) {
  const std::size_t next = chunk_start + CHUNK_HOP_SAMPLES;
  if (retained_start_ < next) {
    if (retained_audio_.empty()) {
      retained_start_ = next;
    } else {
      const std::size_t drop = std::min(next - retained_start_, retained_audio_.size());
      retained_audio_.erase(retained_audio_.begin(), retained_audio_.begin() + static_cast<std::ptrdiff_t>(drop));
      retained_start_ += drop;
    }
  }
  next_chunk_start_ = next;
}

DiarizeResult<void> SegmentorPrecomputeSession::process_chunk(std::size_t start, std::size_t length) {
  if (length > CHUNK_SAMPLES) {
    return diarize_fail(fmt::format("outer chunk length must be at most {} samples", CHUNK_SAMPLES));
  }
  // Must come before the next check: the positions are unsigned, and start - retained_start_ would
  // wrap if start were smaller.
  if (start < retained_start_) {
    return diarize_fail(fmt::format("chunk start {} precedes retained audio start {}", start, retained_start_));
  }
  if (start - retained_start_ + length > retained_audio_.size()) {
    return diarize_fail(fmt::format("chunk [{}, {}) is not fully retained (have {} samples from {})", start,
                                    start + length, retained_audio_.size(), retained_start_));
  }
  // The models get a buffer of CHUNK_SAMPLES in every case; a shorter last chunk is followed by
  // zeros, and its real length is passed on to the segmentation and the pooling.
  std::vector<float> chunk(CHUNK_SAMPLES, 0.0f);
  const auto first = retained_audio_.begin() + static_cast<std::ptrdiff_t>(start - retained_start_);
  std::copy(first, first + static_cast<std::ptrdiff_t>(length), chunk.begin());

  SegmentorDiarizer& engine = *engine_;
  if (engine.backbone_sessions.empty()) return diarize_fail("shared-backbone staging requires backbone embedding sessions");
  if (engine.seg_sessions.empty()) return diarize_fail("shared-backbone staging requires at least one segmentation session");
  if (!engine.fc_weight) return diarize_fail("shared-backbone staging requires loaded FC weights");
  if (!engine.fc_bias) return diarize_fail("shared-backbone staging requires loaded FC bias");
  // The backbone reads only the audio, so it runs on a thread of its own while the windows are segmented on all
  // of the engine's segmentation sessions; neither changes a value, only when it is ready.
  std::optional<DiarizeResult<std::optional<ChunkBackboneFeatures>>> features;
  WorkerGroup backbone;
  auto started = backbone.start("diar-stage-emb", [&features, &engine, &chunk]() -> DiarizeResult<void> {
    features = chunk_backbone_features(engine.backbone_sessions.front(), chunk);
    return {};
  });
  // If no thread could be started, the same pass runs here first, with the same result but more
  // waiting.
  if (!started) features = chunk_backbone_features(engine.backbone_sessions.front(), chunk);
  auto seg = segment_30s_chunk(std::span<OrtSession>(engine.seg_sessions), chunk, 0, length);
  // The thread writes `features` and reads `chunk` through references to these locals, so it is
  // joined before any return below and before `features` is read. If both passes failed, the
  // segmentation error is the one reported.
  backbone.join();
  if (!seg) return std::unexpected(seg.error());
  // The outer optional tells whether the pass stored anything, the result inside it whether the
  // pass failed; the optional within that is handed to the pooling as it is.
  if (!features) return diarize_fail("the chunk's backbone pass did not run");
  if (!*features) return std::unexpected(features->error());
  auto embeddings = pool_chunk_embeddings(**features, *engine.fc_weight, *engine.fc_bias, *seg,
                                          static_cast<std::uint32_t>(chunk_index_), CHUNK_HOP_SECONDS, length);
  if (!embeddings) return std::unexpected(embeddings.error());
  // State changes only from here on, after every step has succeeded, so a failed chunk leaves no
  // partial embeddings and its index is used again on the next try.
  staged_.insert(staged_.end(), std::make_move_iterator(embeddings->begin()),
                 std::make_move_iterator(embeddings->end()));
  ++chunk_index_;
  return {};
}

// Cancellation is checked between the steps and also passed into the clustering. A cancelled or
// failed call leaves finalized_ false, so the session can be finalised again, with the chunks
// already staged not computed anew.
DiarizeResult<DiarizationResult> SegmentorPrecomputeSession::finalize_cancellable(const KeepGoing& keep_going) {
  if (finalized_) return diarize_fail("SegmentorPrecomputeSession::finalize() may only be called once");
  if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
  // Pushing normally leaves no full chunk behind; this picks up one whose processing failed
  // earlier.
  if (auto processed = process_ready_chunks(); !processed) return std::unexpected(processed.error());
  if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());
  // Fewer than CHUNK_SAMPLES samples remain from here, since the loop above has ended. When no
  // audio lies beyond the next start, there is no last chunk to process.
  if (next_chunk_start_ < total_samples_) {
    const std::size_t start = next_chunk_start_;
    if (auto tail = process_chunk(start, total_samples_ - start); !tail) return std::unexpected(tail.error());
    advance_past(start);
  }
  if (stop_requested(keep_going)) return std::unexpected(DiarizeError::cancelled());

  const SegmentorDiarizer& engine = *engine_;
  // The staged list is kept for another try until the finalisation succeeds.
  auto result = finalize_speaker_embeddings(
      engine.clustering,
      FrameVoteParams{.activity_threshold = engine.activity_threshold,
                      .median_kernel_frames = engine.median_kernel_frames,
                      .fill_gap_secs = engine.fill_gap_secs},
      staged_, {}, keep_going, static_cast<double>(total_samples_) / static_cast<double>(SAMPLE_RATE));
  if (!result) return result;
  // From here on the session accepts neither audio nor another finalisation, and its destructor
  // stays silent.
  staged_.clear();
  finalized_ = true;
  return result;
}

}  // namespace corvane::diarize_core
