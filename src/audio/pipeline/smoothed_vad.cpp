/*
 * Resamples and chunks the input, feeds each 30 ms chunk to the runner, and builds segments from
 * its own copies of the chunks; the runner's transitions only switch the speech flag that drives
 * the state machine. Finished segments wait in a queue that process_audio and flush hand over when
 * they succeed. Buffers hold 16 kHz samples while segment starts are in input-rate samples, so
 * lengths are converted before the two are added. Time comes from counting chunks, which is why
 * each chunk is counted before it reaches the runner.
 */
#include "audio/pipeline/smoothed_vad.h"

#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::smoothed_vad";
}  // namespace

util::Result<SmoothedVadProcessor> SmoothedVadProcessor::create(std::uint32_t input_rate, std::uint32_t redemption_ms,
                                                                const SmoothedVadSettings& s,
                                                                const VadRunnerFactory& runner_factory) {
  CZ_INFO("Creating SmoothedVadProcessor with config: prefill={}, onset={}, hangover={}", s.prefill_frames,
          s.onset_frames, s.hangover_frames);
  // The rate is a divisor wherever samples become milliseconds.
  if (input_rate == 0) return util::fail("Failed to create VAD session: input rate 0 Hz");
  // The runner is told 16 kHz whatever the input is, as process_audio converts first.
  const VadRunnerSettings runner_settings{.sample_rate = VAD_RATE,
                                          .positive_threshold = s.speech_threshold,
                                          .negative_threshold = s.silence_threshold,
                                          .redemption_ms = redemption_ms,
                                          .min_speech_ms = MIN_SPEECH_MS};
  auto runner = runner_factory(runner_settings);
  if (!runner) return util::fail(fmt::format("Failed to create VAD session: {}", runner.error()));
  CZ_INFO("SmoothedVAD: input={}Hz, vad={}Hz, chunk_size={} samples, max_segment={}frames (~10s)", input_rate,
          VAD_RATE, VAD_CHUNK, MAX_SEGMENT_FRAMES);
  return SmoothedVadProcessor(std::move(*runner), input_rate, s);
}

SmoothedVadProcessor::SmoothedVadProcessor(std::unique_ptr<VadRunner> runner, std::uint32_t input_rate,
                                           const SmoothedVadSettings& settings)
    : runner_(std::move(runner)), settings_(settings), input_rate_(input_rate) {}

std::uint64_t SmoothedVadProcessor::to_input_rate(std::uint64_t samples_16k) const {
  if (input_rate_ == VAD_RATE) return samples_16k;
  // Multiplying first keeps the precision that dividing first would drop: 480 samples at 44100 Hz
  // become 21168000 / 16000 = 1323.
  return samples_16k * input_rate_ / VAD_RATE;
}

util::Result<std::vector<SpeechSegment>> SmoothedVadProcessor::process_audio(std::span<const float> samples) {
  if (!samples.empty()) {
    const std::vector<float> converted = to_vad_rate(samples, input_rate_, "");
    auto status = chunker_.feed(converted, [this](std::span<const float> chunk) { return process_chunk(chunk); });
    if (!status) return util::fail(status.error());
  }
  return take_segments();
}

util::Result<std::vector<SpeechSegment>> SmoothedVadProcessor::flush() {
  // The zero-padded rest goes through the state machine as a full chunk and may itself start or
  // end a segment, so the state is looked at only afterwards.
  std::vector<float> last = chunker_.take_padded();
  if (!last.empty()) {
    auto status = process_chunk(last);
    if (!status) return util::fail(status.error());
  }
  if ((state_ == VadState::Speech || state_ == VadState::Hangover) && !speech_buf_.empty()) {
    CZ_INFO("VAD: Flushing - forcing end of speech segment");
    end_speech();
  } else if (state_ == VadState::OnsetDetection && !prefill_.empty()) {
    CZ_INFO("VAD: Flushing OnsetDetection state - emitting prefill buffer ({} frames) as final segment",
            prefill_.size());
    // start_speech copies the prefill into the speech buffer and end_speech queues it at once.
    start_speech();
    end_speech();
  }
  // Whatever state remains (Speech with an empty buffer), the detector leaves the flush idle.
  state_ = VadState::Idle;
  // chunks_run_ is kept, so segments after a flush stay on the same clock.
  onset_counter_ = hangover_counter_ = 0;
  return take_segments();
}

std::optional<SpeechSpan> SmoothedVadProcessor::current_speech() const {
  if (state_ != VadState::Speech && state_ != VadState::Hangover) return std::nullopt;
  const double rate = static_cast<double>(input_rate_);
  const auto start = static_cast<double>(segment_start_);
  const auto length = static_cast<double>(to_input_rate(speech_buf_.size()));
  return SpeechSpan{start / rate * 1000.0, (start + length) / rate * 1000.0};
}

std::vector<SpeechSegment> SmoothedVadProcessor::take_segments() {
  std::vector<SpeechSegment> out(std::make_move_iterator(segments_.begin()), std::make_move_iterator(segments_.end()));
  // The elements were moved from, not removed, so the queue still has to be emptied.
  segments_.clear();
  return out;
}

void SmoothedVadProcessor::log_transition(VadState from, std::string_view line) {
  // Drops a line that leaves the same state as the last one logged. logged_any_ is needed because
  // last_logged_state_ starts as Idle before anything has been logged.
  if (logged_any_ && from == last_logged_state_) return;
  logged_any_ = true;
  last_logged_state_ = from;
  CZ_DEBUG("{}", line);
}

util::Status SmoothedVadProcessor::process_chunk(std::span<const float> chunk) {
  // Popping before pushing keeps prefill_frames chunks, the current one included: by default 14
  // chunks or 420 ms. With a setting of 0 the current chunk still stays, so the prefill is never
  // empty below.
  if (!prefill_.empty() && prefill_.size() >= settings_.prefill_frames) prefill_.pop_front();
  prefill_.emplace_back(chunk.begin(), chunk.end());
  ++chunks_run_;
  auto transitions = runner_->process_chunk(chunk);
  if (!transitions) return util::fail(fmt::format("VAD processing failed: {}", transitions.error()));
  // No transition means no change, so the flag holds its value between chunks; of several in one
  // chunk the last one decides.
  if (!transitions->empty()) {
    const bool speech = transitions->back().kind == VadTransition::Kind::SpeechStart;
    if (speech != is_speech_) CZ_DEBUG("VAD runner: speech {}", speech ? "started" : "ended");
    is_speech_ = speech;
  }
  switch (state_) {
    case VadState::Idle:
      if (is_speech_) {
        // This chunk counts, but the threshold is tested only from the next one on, so with
        // onset_frames = 1 speech starts at the second speech chunk.
        onset_counter_ = 1;
        state_ = VadState::OnsetDetection;
        CZ_DEBUG("VAD State: Idle → OnsetDetection (onset_counter=1/{})", settings_.onset_frames);
      }
      break;
    case VadState::OnsetDetection:
      if (is_speech_) {
        ++onset_counter_;
        if (onset_counter_ >= settings_.onset_frames) {
          // The prefill already contains this chunk, so it isn't appended separately.
          start_speech();
        } else {
          CZ_DEBUG("VAD State: OnsetDetection (onset_counter={}/{})", onset_counter_, settings_.onset_frames);
        }
      } else {
        state_ = VadState::Idle;
        onset_counter_ = 0;
        CZ_DEBUG("VAD State: OnsetDetection → Idle (false alarm)");
      }
      break;
    case VadState::Speech:
      speech_buf_.insert(speech_buf_.end(), chunk.begin(), chunk.end());
      if (is_speech_) {
        ++segment_frames_;
        if (segment_frames_ >= MAX_SEGMENT_FRAMES) {
          CZ_INFO("VAD: Max segment duration reached ({}frames ~10s), forcing segment end", MAX_SEGMENT_FRAMES);
          // The runner still reports speech, so the next chunk begins a new onset unless the
          // runner ends speech there.
          end_speech();
        }
      } else {
        // This silent chunk is the first of the hangover: with a setting of 14, 13 more end the
        // segment, and all 14 (420 ms) remain in its samples.
        hangover_counter_ = 1;
        state_ = VadState::Hangover;
        log_transition(VadState::Speech,
                       fmt::format("VAD State: Speech → Hangover (hangover_counter=1/{})", settings_.hangover_frames));
      }
      break;
    case VadState::Hangover:
      speech_buf_.insert(speech_buf_.end(), chunk.begin(), chunk.end());
      ++segment_frames_;
      if (is_speech_) {
        state_ = VadState::Speech;
        hangover_counter_ = 0;
        log_transition(VadState::Hangover, "VAD State: Hangover → Speech (voice resumed)");
      } else {
        ++hangover_counter_;
        if (hangover_counter_ >= settings_.hangover_frames) {
          end_speech();
        } else {
          CZ_DEBUG("VAD State: Hangover (hangover_counter={}/{})", hangover_counter_, settings_.hangover_frames);
        }
      }
      // The state is tested again because the branch above may have gone back to Speech or already
      // ended the segment.
      if (state_ == VadState::Hangover && segment_frames_ >= MAX_SEGMENT_FRAMES) {
        CZ_INFO("VAD: Max segment duration reached in Hangover ({}frames ~10s), forcing segment end",
                MAX_SEGMENT_FRAMES);
        end_speech();
      }
      break;
  }
  return util::ok();
}

void SmoothedVadProcessor::start_speech() {
  state_ = VadState::Speech;
  log_transition(VadState::OnsetDetection, "VAD State: OnsetDetection → Speech (onset confirmed)");
  std::uint64_t p = 0;
  for (const auto& c : prefill_) p += c.size();
  // The segment opens at its first prefill chunk: the chunks run so far (this one included) minus the prefill.
  const std::uint64_t ran = chunks_run_ * VAD_CHUNK;
  // After 20 chunks with a prefill of 14, this is 9600 - 6720 = 2880 samples, or 180 ms; at 48000
  // Hz it is stored as 8640. The comparison keeps the unsigned difference from wrapping.
  segment_start_ = to_input_rate(ran > p ? ran - p : 0);
  speech_buf_.clear();
  speech_buf_.reserve(p + VAD_CHUNK * 32);
  for (const auto& c : prefill_) speech_buf_.insert(speech_buf_.end(), c.begin(), c.end());
  // The prefill counts towards MAX_SEGMENT_FRAMES.
  segment_frames_ = prefill_.size();
  CZ_DEBUG("VAD: Speech started (with {}ms prefill buffer)", static_cast<double>(p) / VAD_RATE * 1000.0);
}

void SmoothedVadProcessor::end_speech() {
  const VadState from = state_;
  state_ = VadState::Idle;
  log_transition(from, "VAD State: Hangover → Idle (speech ended)");
  onset_counter_ = hangover_counter_ = 0;
  if (speech_buf_.empty()) return;
  const double rate = static_cast<double>(input_rate_);
  const auto length = static_cast<double>(to_input_rate(speech_buf_.size()));
  const double start = static_cast<double>(segment_start_) / rate * 1000.0;
  const double end = (static_cast<double>(segment_start_) + length) / rate * 1000.0;
  CZ_DEBUG("VAD: Emitting speech segment: {:.1f}ms duration, {} samples (REAL-TIME)", end - start,
           speech_buf_.size());
  // Copied rather than moved, so the clear below keeps the buffer's capacity for the next segment.
  segments_.push_back(SpeechSegment{.samples = speech_buf_, .start_ms = start, .end_ms = end, .confidence = 0.9f});
  speech_buf_.clear();
  segment_frames_ = 0;
}

}  // namespace corvane::audio::pipeline
