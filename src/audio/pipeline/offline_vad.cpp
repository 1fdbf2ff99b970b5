/*
 * Runs a speech detector over a complete recording and collects the segments it returns. Both
 * public entry points wrap their source, memory or a reader callback, in a block_at function and
 * pass it to detect_blocks(), which feeds one detector in order and flushes it at the end. The
 * thresholds come separately from batch_vad_thresholds(), which reads the settings file at the
 * recorded path; the caller passes them in. That path is the state shared between calls, guarded
 * by a mutex.
 */
#include "audio/pipeline/offline_vad.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "config/vad_config.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::offline_vad";
constexpr std::size_t SINGLE_PASS_LIMIT = 960000;  // 60 s
constexpr std::size_t BLOCK = 160000;              // 10 s
constexpr float DEFAULT_POSITIVE = 0.3f;
constexpr float DEFAULT_NEGATIVE = 0.2f;

// Guards g_path, which is touched just by the set, get and clear functions below.
std::mutex g_path_mutex;
std::optional<std::filesystem::path> g_path;

// Pause and cancel are not told apart here: either one ends the run with the same error.
bool stop_requested(const VadProgressSink& p) {
  return (p.pause != nullptr && p.pause->load(std::memory_order_acquire)) ||
         (p.cancel != nullptr && p.cancel->load(std::memory_order_acquire));
}

// Each failure, from no recorded path to malformed text, ends in nullopt, so callers need a single
// fallback. The path is a copy, so the file is read without holding the mutex.
std::optional<util::Json> read_settings_json() {
  const auto path = get_vad_config_path();
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec) || ec) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  // Parsing with exceptions turned off reports bad text as a discarded value, tested next.
  util::Json value = util::Json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}
}  // namespace

namespace {

// The detection over `n` samples that `block_at(at, len)` hands out a block at a time.
template <class BlockAt>
util::Result<std::vector<SpeechSegment>> detect_blocks(std::size_t n, BlockAt block_at, std::uint32_t redemption_ms,
                                                       std::uint64_t min_speech_ms, const VadProgressSink& progress,
                                                       float positive_threshold, float negative_threshold,
                                                       const VadRunnerFactory& runner_factory, SegmentSamples keep) {
  // Segments that only carry their times give their samples back as soon as the detector hands them over.
  auto append = [keep](std::vector<SpeechSegment>& to, std::vector<SpeechSegment>&& from) {
    // Swapping with an empty vector releases the memory; clear() would keep the capacity
    // allocated.
    if (keep == SegmentSamples::Drop)
      for (auto& segment : from) std::vector<float>().swap(segment.samples);
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  };
  // Created before the empty-input test, so a detector that cannot be built is an error even for
  // zero samples.
  auto detector = ContinuousVadProcessor::new_with_params(VAD_RATE, redemption_ms, min_speech_ms, positive_threshold,
                                                          negative_threshold, runner_factory);
  if (!detector) return util::fail(detector.error());
  if (n == 0) return std::vector<SpeechSegment>{};
  const double seconds = static_cast<double>(n) / VAD_RATE;
  std::vector<SpeechSegment> result;
  // Exactly 960,000 samples still go in one pass, without progress reports or stop checks. One
  // sample more means seven blocks, the last holding a single sample.
  if (n <= SINGLE_PASS_LIMIT) {
    auto all = block_at(0, n);
    if (!all) return util::fail(all.error());
    auto segments = detector->process_audio(*all);
    if (!segments) return util::fail(segments.error());
    append(result, std::move(*segments));
  } else {
    CZ_INFO("VAD: Processing large file ({} samples = {:.1f}s)...", n, seconds);
    std::size_t done = 0;
    std::uint64_t reported = 0;
    while (done < n) {
      const std::size_t len = std::min(BLOCK, n - done);
      // The span may point into a buffer that the next block_at() call overwrites, so it has to be
      // processed within this iteration.
      auto block = block_at(done, len);
      if (!block) return util::fail(block.error());
      auto segments = detector->process_audio(*block);
      if (!segments) return util::fail(segments.error());
      append(result, std::move(*segments));
      done += len;
      // With 30 blocks, p runs 3, 6, 10, 13 and `reported` runs 0, 6, 6, 13: it moves after a gain
      // of at least 5 points.
      const std::uint64_t p = static_cast<std::uint64_t>(done) * 100 / n;
      if (p >= reported + 5) reported = p;
      if (progress.report) {
        // The detection takes up at most 5 points of the job's percentage. With base 25,
        // `reported` 40 gives 27 and 100 gives 30, by integer division.
        const auto percent = static_cast<std::uint32_t>(progress.progress_base + reported * 5 / 100);
        progress.report("vad", percent, fmt::format("Detecting speech segments... {}%", reported));
      }
      // Checked after the last block too, so a flag set by then still discards the result.
      if (stop_requested(progress)) return util::fail("VAD processing cancelled");
    }
  }
  // Needed on both paths: segments the detector hands over only on flush would otherwise be
  // missing from the result.
  auto tail = detector->flush();
  if (!tail) return util::fail(tail.error());
  append(result, std::move(*tail));
  CZ_INFO("VAD processing complete: {} segments found from {} samples ({:.1f}s)", result.size(), n, seconds);
  return result;
}

}  // namespace

util::Result<std::vector<SpeechSegment>> get_speech_chunks_with_progress_params(
    std::span<const float> samples, std::uint32_t redemption_ms, std::uint64_t min_speech_ms,
    const VadProgressSink& progress, float positive_threshold, float negative_threshold,
    const VadRunnerFactory& runner_factory) {
  // Hands out views of the caller's samples without copying. detect_blocks() keeps at + len within
  // the size, as subspan() requires.
  auto block_at = [samples](std::size_t at, std::size_t len) -> util::Result<std::span<const float>> {
    return samples.subspan(at, len);
  };
  return detect_blocks(samples.size(), block_at, redemption_ms, min_speech_ms, progress, positive_threshold,
                       negative_threshold, runner_factory, SegmentSamples::Keep);
}

util::Result<std::vector<SpeechSegment>> get_speech_chunks_from_reader(
    std::uint64_t sample_count, const SampleReader& read, SegmentSamples keep, std::uint32_t redemption_ms,
    std::uint64_t min_speech_ms, const VadProgressSink& progress, float positive_threshold, float negative_threshold,
    const VadRunnerFactory& runner_factory) {
  // One buffer serves the whole run and is resized to the block length, so the reader sees from
  // the span's size how much to fill.
  std::vector<float> buffer;
  auto block_at = [&](std::size_t at, std::size_t len) -> util::Result<std::span<const float>> {
    buffer.resize(len);
    if (auto got = read(at, buffer); !got) return util::fail(got.error());
    return std::span<const float>(buffer);
  };
  return detect_blocks(static_cast<std::size_t>(sample_count), block_at, redemption_ms, min_speech_ms, progress,
                       positive_threshold, negative_threshold, runner_factory, keep);
}

std::pair<float, float> batch_vad_thresholds() {
  if (auto value = read_settings_json()) {
    // The fallback applies per key, so a file with one usable number still supplies that one.
    // Valid JSON that is not an object gives both defaults.
    auto number = [&](const char* key, float fallback) {
      if (value->is_object()) {
        auto it = value->find(key);
        if (it != value->end() && it->is_number()) return it->get<float>();
      }
      return fallback;
    };
    const float positive = number("speech_threshold", DEFAULT_POSITIVE);
    const float negative = number("silence_threshold", DEFAULT_NEGATIVE);
    CZ_INFO("Batch VAD thresholds from vad_config.json: positive={:.2f}, negative={:.2f}", positive, negative);
    return {positive, negative};
  }
  CZ_INFO("Batch VAD thresholds: using live defaults positive={:.2f}, negative={:.2f} (vad_config.json absent)",
          DEFAULT_POSITIVE, DEFAULT_NEGATIVE);
  return {DEFAULT_POSITIVE, DEFAULT_NEGATIVE};
}

void set_vad_config_path(const std::filesystem::path& app_data_folder) {
  const auto path = app_data_folder / config::vad_config::FILE_NAME;
  CZ_INFO("VAD config path set to: {}", util::redact_path(path));
  std::lock_guard lock(g_path_mutex);
  g_path = path;
}

// Returns a copy made under the lock, so a later set or clear does not affect a caller already
// using it.
std::optional<std::filesystem::path> get_vad_config_path() {
  std::lock_guard lock(g_path_mutex);
  return g_path;
}

void clear_vad_config_path() {
  std::lock_guard lock(g_path_mutex);
  g_path.reset();
}

}  // namespace corvane::audio::pipeline
