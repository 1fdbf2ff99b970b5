/*
 * Turns audio into per-frame speaker classes and probabilities, one fixed-length model run per
 * window. A window is copied out of the recording, scored by the session and decoded; the chunk
 * form then derives activity, frame counts and overlap from the classes. Several sessions share a
 * chunk through an atomic window counter and write into slots fixed by window index, so the order
 * in which threads finish never shows in the output. The slots are read only after the helper
 * threads are joined.
 */
#include "diarize_core/segmentation.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include "diarize_core/worker_group.h"

namespace corvane::diarize_core {
namespace {

// The dimensions multiply to SEG_WINDOW_SAMPLES, so the buffer passed with this shape has to be a
// full window even when little audio is left.
constexpr std::int64_t WINDOW_SHAPE[] = {1, 1, static_cast<std::int64_t>(SEG_WINDOW_SAMPLES)};

}  // namespace

// Classes 4 to 6 are the speaker pairs, an order that append_window's overlap test and
// decode_powerset's sums also depend on. Class 5, for example, gives {1, 0, 1}. Class 0 and values
// above 6 give silence.
SpeakerRow class_activity(std::uint8_t cls) {
  switch (cls) {
    case 1: return {1.0f, 0.0f, 0.0f};
    case 2: return {0.0f, 1.0f, 0.0f};
    case 3: return {0.0f, 0.0f, 1.0f};
    case 4: return {1.0f, 1.0f, 0.0f};
    case 5: return {1.0f, 0.0f, 1.0f};
    case 6: return {0.0f, 1.0f, 1.0f};
    default: return {0.0f, 0.0f, 0.0f};
  }
}

SpeakerRow decode_powerset(std::span<const float, SEG_CLASSES> scores) {
  // Subtracting the maximum leaves the softmax unchanged but keeps finite scores from overflowing:
  // exp(100) does not fit a float, while here the largest term is exp(0) = 1, which also keeps the
  // divisor s at 1 or more.
  const float m = *std::max_element(scores.begin(), scores.end());
  std::array<float, SEG_CLASSES> e{};
  float s = 0.0f;
  for (std::size_t k = 0; k < SEG_CLASSES; ++k) {
    e[k] = std::exp(scores[k] - m);
    s += e[k];
  }
  std::array<float, SEG_CLASSES> p{};
  for (std::size_t k = 0; k < SEG_CLASSES; ++k) p[k] = e[k] / s;
  // A pair class counts for both its speakers, so the three values can add up to 2. Seven equal
  // scores give each class 1/7 and each speaker 3/7.
  return {0.0f + p[1] + p[4] + p[5], 0.0f + p[2] + p[4] + p[6], 0.0f + p[3] + p[5] + p[6]};
}

DiarizeResult<SegWindowResult> segment_one_chunk(OrtSession& session, std::span<const float> samples,
                                                 std::size_t start, std::size_t limit) {
  // The limit never reaches past the samples that exist.
  limit = std::min(limit, samples.size());
  std::vector<float> window(SEG_WINDOW_SAMPLES, 0.0f);
  // The test keeps limit - start from wrapping around, both being unsigned. With start 464000 and
  // limit 480000, 16000 samples are copied and 144000 zeros follow; a start at or past the limit
  // still runs the model, on zeros alone.
  if (start < limit) {
    const std::size_t count = std::min(limit - start, SEG_WINDOW_SAMPLES);
    std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), count, window.begin());
  }
  auto output = session.run_float("waveform", window, WINDOW_SHAPE, "segmentation");
  if (!output) return std::unexpected(output.error());
  const std::vector<float>& values = output->values;

  SegWindowResult result;
  result.speaker_probs.resize(SEG_FRAMES);
  result.classes.resize(SEG_FRAMES);
  for (std::size_t f = 0; f < SEG_FRAMES; ++f) {
    std::array<float, SEG_CLASSES> scores{};
    for (std::size_t k = 0; k < SEG_CLASSES; ++k) {
      const std::size_t at = f * SEG_CLASSES + k;
      scores[k] = at < values.size() ? values[at] : 0.0f;
    }
    // Using >= in both comparisons is what sends ties to the later class: if classes 2 and 4 share
    // the top score, 4 wins.
    std::uint8_t best = scores[1] >= scores[0] ? 1 : 0;
    for (std::uint8_t k = 2; k < SEG_CLASSES; ++k) {
      if (scores[k] >= scores[best]) best = k;
    }
    result.classes[f] = best;
    result.speaker_probs[f] = decode_powerset(scores);
  }
  return result;
}

namespace {

// Window w's lists appended to the chunk's.
void append_window(ChunkSegOutput& out, SegWindowResult window) {
  std::vector<SpeakerRow> activity(SEG_FRAMES);
  std::vector<float> overlap(SEG_FRAMES, 0.0f);
  SpeakerRow active{};
  for (std::size_t f = 0; f < SEG_FRAMES; ++f) {
    const std::uint8_t cls = window.classes[f];
    activity[f] = class_activity(cls);
    for (std::size_t s = 0; s < LOCAL_SPEAKERS; ++s) active[s] += activity[f][s];
    // From class 4 on two speakers are active, see class_activity.
    if (cls >= 4) overlap[f] = 1.0f;
  }
  out.activity.push_back(std::move(activity));
  out.speaker_probs.push_back(std::move(window.speaker_probs));
  out.active_frames.push_back(active);
  out.overlap.push_back(std::move(overlap));
}

// Counts the starts that lie before the limit, not the windows that fit in full. From chunk_start
// 0, a limit of 80000 gives 5 windows (0 to 64000) and 80001 gives 6; a chunk_start at or past the
// limit gives none.
std::size_t chunk_window_count(std::size_t chunk_start, std::size_t limit) {
  std::size_t count = 0;
  while (count < CHUNK_WINDOWS && chunk_start + CHUNK_WINDOW_STEP * count < limit) ++count;
  return count;
}

}  // namespace

DiarizeResult<ChunkSegOutput> segment_30s_chunk(OrtSession& session, std::span<const float> samples,
                                                std::size_t chunk_start, std::size_t limit) {
  return segment_30s_chunk(std::span<OrtSession>(&session, 1), samples, chunk_start, limit);
}

DiarizeResult<ChunkSegOutput> segment_30s_chunk(std::span<OrtSession> sessions, std::span<const float> samples,
                                                std::size_t chunk_start, std::size_t limit) {
  if (sessions.empty()) return diarize_fail("no segmentation session");
  const std::size_t count = chunk_window_count(chunk_start, limit);
  // Sized up front so that threads can fill different slots without moving the others. An empty
  // optional marks a window that was never run, which happens only after a failure.
  std::vector<std::optional<DiarizeResult<SegWindowResult>>> windows(count);
  // Each session takes the next window not yet taken; the first failure stops the others at their next take.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](OrtSession& session) -> DiarizeResult<void> {
    // fetch_add gives each index to exactly one session. The counter may run past count, once per
    // session, which ends that session's loop.
    for (std::size_t w = next.fetch_add(1); w < count && !failed.load(); w = next.fetch_add(1)) {
      windows[w] = segment_one_chunk(session, samples, chunk_start + CHUNK_WINDOW_STEP * w, limit);
      if (!*windows[w]) failed = true;
    }
    return {};
  };
  {
    WorkerGroup helpers;
    // Index 0 is left to the caller's thread. With 4 sessions and 3 windows two helpers start;
    // with no windows none do, and the output is empty.
    for (std::size_t i = 1; i < std::min(sessions.size(), count); ++i) {
      // A helper that cannot be started leaves its windows to the others.
      (void)helpers.start(fmt::format("diar-seg-{}", i), [&work, &session = sessions[i]] { return work(session); });
    }
    if (!sessions.empty()) (void)work(sessions.front());
    // The helpers use work, windows and the counters by reference, so they must end before the
    // results are read or these locals go away.
    helpers.join();
  }
  // The error of the lowest window that failed is the chunk's; without a failure every window ran.
  for (const auto& window : windows) {
    if (window && !*window) return std::unexpected(window->error());
  }
  ChunkSegOutput out;
  // The double dereference needs a filled slot holding a value, which the error loop above has
  // established.
  for (auto& window : windows) append_window(out, std::move(**window));
  return out;
}

// Runs the starts one after another on one session. Unlike the chunk form it does not skip starts
// at or past the limit: each still yields a result, so results match starts by index.
DiarizeResult<std::vector<SegWindowResult>> segment_batch(OrtSession& session, std::span<const float> samples,
                                                          std::size_t limit, std::span<const std::size_t> starts) {
  std::vector<SegWindowResult> results;
  results.reserve(starts.size());
  for (std::size_t start : starts) {
    auto window = segment_one_chunk(session, samples, start, limit);
    if (!window) return std::unexpected(window.error());
    results.push_back(std::move(*window));
  }
  return results;
}

}  // namespace corvane::diarize_core
