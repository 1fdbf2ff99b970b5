// The live speech detector of one side: the model runner's speech/silence transitions, smoothed by an onset and
// hangover state machine, with a prefill of recent chunks so a segment starts a little before its first
// confirmed speech and survives short pauses.
//
// States: Idle -> OnsetDetection (runner says speech) -> Speech (onset confirmed: the prefill chunks open the
// segment) -> Hangover (runner says silence) -> Idle (hangover ran out: the segment is queued), or back to Speech
// when the voice resumes. A segment never exceeds 666 chunks (19.98 s); a longer one is cut and the rest needs a
// new onset. `flush` closes whatever is under way, even an onset never confirmed, and leaves the detector Idle.
//
// Clock: a segment's times are milliseconds since the detector's first input sample; its start is the time of
// its first prefill chunk, whether the audio came in one call or chunk by chunk.
//
// Errors: "Failed to create VAD session: {}" (runner creation), "VAD processing failed: {}" (a chunk). A failed
// call loses its remaining chunks; segments finished before the error stay queued and come out with the next
// successful call. One owner; no locking.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "audio/pipeline/silero_vad_runner.h"
#include "audio/pipeline/speech_segment.h"

namespace corvane::audio::pipeline {

enum class VadState { Idle = 0, OnsetDetection = 1, Speech = 2, Hangover = 3 };

// A stretch of speech on one detector's clock.
struct SpeechSpan {
  double start_ms = 0.0;
  double end_ms = 0.0;
};

class SmoothedVadProcessor {
 public:
  static constexpr std::uint64_t MAX_SEGMENT_FRAMES = 666;
  static constexpr std::uint64_t MIN_SPEECH_MS = 250;

  static util::Result<SmoothedVadProcessor> create(std::uint32_t input_rate, std::uint32_t redemption_ms,
                                                   const SmoothedVadSettings& settings,
                                                   const VadRunnerFactory& runner_factory = default_vad_runner_factory());

  util::Result<std::vector<SpeechSegment>> process_audio(std::span<const float> samples);
  util::Result<std::vector<SpeechSegment>> flush();
  VadState state() const { return state_; }
  // The segment under way (Speech or Hangover): from its start to the end of the audio it holds so far, that is
  // up to now; none in the other states.
  std::optional<SpeechSpan> current_speech() const;

 private:
  SmoothedVadProcessor(std::unique_ptr<VadRunner> runner, std::uint32_t input_rate,
                       const SmoothedVadSettings& settings);
  util::Status process_chunk(std::span<const float> chunk);
  void start_speech();
  void end_speech();
  void log_transition(VadState from, std::string_view line);
  std::vector<SpeechSegment> take_segments();
  std::uint64_t to_input_rate(std::uint64_t samples_16k) const;

  std::unique_ptr<VadRunner> runner_;
  SmoothedVadSettings settings_;
  std::uint32_t input_rate_;
  VadChunker chunker_;
  std::deque<std::vector<float>> prefill_;
  std::vector<float> speech_buf_;
  std::deque<SpeechSegment> segments_;
  std::uint64_t onset_counter_ = 0;
  std::uint64_t hangover_counter_ = 0;
  std::uint64_t segment_start_ = 0;  // input-rate samples
  std::uint64_t chunks_run_ = 0;     // chunks given to the runner, the current one included
  std::uint64_t segment_frames_ = 0;
  bool is_speech_ = false;
  VadState state_ = VadState::Idle;
  VadState last_logged_state_ = VadState::Idle;
  bool logged_any_ = false;
};

}  // namespace corvane::audio::pipeline
