/*
 * Turns samples at the input rate into finished speech segments. process_audio converts them to
 * the runner's rate, lets the chunker cut them into chunks and passes each one to process_chunk,
 * which follows the runner's start and end transitions and queues finished segments. flush belongs
 * at the end of the input: it sends the leftover down the same path and closes speech that is
 * still open. Both empty the queue through take_segments, so a segment is handed out once.
 */
#include "audio/pipeline/continuous_vad.h"

#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::continuous_vad";
}  // namespace

util::Result<ContinuousVadProcessor> ContinuousVadProcessor::new_with_params(
    std::uint32_t input_rate, std::uint32_t redemption_ms, std::uint64_t min_speech_ms, float positive_threshold,
    float negative_threshold, const VadRunnerFactory& runner_factory) {
  CZ_DEBUG(
      "Creating VAD session with: sample_rate={}Hz, redemption={}ms, pos={:.2f}, neg={:.2f}, min_speech={}ms, "
      "input_rate={}Hz",
      VAD_RATE, redemption_ms, positive_threshold, negative_threshold, min_speech_ms, input_rate);
  // Refused before the factory runs, so no runner is built for a rate that cannot be converted.
  if (input_rate == 0) return util::fail("Failed to create VAD session: input rate 0 Hz");
  const VadRunnerSettings settings{.sample_rate = VAD_RATE,
                                   .positive_threshold = positive_threshold,
                                   .negative_threshold = negative_threshold,
                                   .redemption_ms = redemption_ms,
                                   .min_speech_ms = min_speech_ms};
  auto runner = runner_factory(settings);
  if (!runner) return util::fail(fmt::format("Failed to create VAD session: {}", runner.error()));
  CZ_INFO("VAD processor created: input={}Hz, vad={}Hz, chunk_size={} samples", input_rate, VAD_RATE, VAD_CHUNK);
  return ContinuousVadProcessor(std::move(*runner), input_rate);
}

ContinuousVadProcessor::ContinuousVadProcessor(std::unique_ptr<VadRunner> runner, std::uint32_t input_rate)
    : runner_(std::move(runner)), input_rate_(input_rate) {}

util::Result<std::vector<SpeechSegment>> ContinuousVadProcessor::process_audio(std::span<const float> samples) {
  if (!samples.empty()) {
    const std::vector<float> converted = to_vad_rate(samples, input_rate_, " with anti-aliasing");
    auto status = chunker_.feed(converted, [this](std::span<const float> chunk) { return process_chunk(chunk); });
    if (!status) return util::fail(status.error());
  }
  return take_segments();
}

util::Result<std::vector<SpeechSegment>> ContinuousVadProcessor::flush() {
  // The padded leftover goes to the runner first because it may itself bring the end of the
  // speech; only speech still open after it is force-closed below.
  std::vector<float> last = chunker_.take_padded();
  if (!last.empty()) {
    auto status = process_chunk(last);
    if (!status) return util::fail(status.error());
  }
  if (in_speech_ && !speech_buf_.empty()) {
    // The end is derived from the count of samples the runner has taken, padding included: 32000
    // samples at 16 kHz give 32000 / 16000 * 1000 = 2000 ms.
    const double end = static_cast<double>(processed_) / VAD_RATE * 1000.0;
    CZ_DEBUG("VAD flush: Force-ending speech - start={:.0f}ms, end={:.0f}ms, duration={:.0f}ms, samples={}",
             speech_start_ms_, end, end - speech_start_ms_, speech_buf_.size());
    segments_.push_back(
        SpeechSegment{.samples = speech_buf_, .start_ms = speech_start_ms_, .end_ms = end, .confidence = 0.8f});
    speech_buf_.clear();
    in_speech_ = false;
  }
  return take_segments();
}

std::vector<SpeechSegment> ContinuousVadProcessor::take_segments() {
  std::vector<SpeechSegment> out(std::make_move_iterator(segments_.begin()), std::make_move_iterator(segments_.end()));
  segments_.clear();
  return out;
}

util::Status ContinuousVadProcessor::process_chunk(std::span<const float> chunk) {
  auto transitions = runner_->process_chunk(chunk);
  if (!transitions) return util::fail(fmt::format("VAD processing failed: {}", transitions.error()));
  // One chunk may bring several transitions. They are handled in order, so an end followed by a
  // start closes the old segment before the buffer begins again.
  for (VadTransition& t : *transitions) {
    if (t.kind == VadTransition::Kind::SpeechStart) {
      if (!start_logged_) {
        CZ_INFO("VAD: Speech started at {}ms", t.start_ms);
        start_logged_ = true;
      }
      in_speech_ = true;
      speech_start_ms_ = t.start_ms;
      speech_buf_.clear();
      continue;
    }
    if (start_logged_) {
      CZ_INFO("VAD: Speech ended at {}ms (duration: {}ms)", t.end_ms, t.end_ms - t.start_ms);
      start_logged_ = false;
    }
    in_speech_ = false;
    // The runner's samples win. The fallback buffer does not yet hold the current chunk, which is
    // appended only after the loop; if both are empty, no segment is queued.
    std::vector<float> samples = t.samples.empty() ? speech_buf_ : std::move(t.samples);
    if (!samples.empty()) {
      const double duration = t.end_ms - t.start_ms;
      CZ_INFO("VAD: Completed speech segment: {:.1f}ms duration, {} samples", duration, samples.size());
      segments_.push_back(
          SpeechSegment{.samples = std::move(samples), .start_ms = t.start_ms, .end_ms = t.end_ms, .confidence = 0.9f});
    }
    speech_buf_.clear();
  }
  // Placed after the transitions so that the chunk bringing a start is buffered whole, while a
  // chunk that leaves speech ended adds nothing.
  if (in_speech_) speech_buf_.insert(speech_buf_.end(), chunk.begin(), chunk.end());
  // Reached only when the runner accepted the chunk, so a failed chunk does not move the end time
  // that flush computes.
  processed_ += chunk.size();
  return util::ok();
}

}  // namespace corvane::audio::pipeline
