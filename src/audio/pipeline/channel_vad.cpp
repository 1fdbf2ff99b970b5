/*
 * Runs two separate speech detectors, microphone and system, and merges what they finish into one
 * list ordered by start time. Feeding audio and flushing both go through `run`, which takes the
 * microphone step first, then the system step, tagging each side's segments as they are added.
 * Segments left over from a failed call wait in `held_` and lead the list of the next call before
 * it is sorted.
 */
#include "audio/pipeline/channel_vad.h"

#include <algorithm>

#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::channel_vad";

void append_tagged(std::vector<TaggedSpeechSegment>& out, std::vector<SpeechSegment>&& segments, Side side) {
  for (auto& s : segments) out.push_back({std::move(s), side});
}
}  // namespace

// Both sides get the same rate and settings but their own detector; if either cannot be created,
// the whole creation fails with that error.
util::Result<ChannelVadProcessor> ChannelVadProcessor::create(std::uint32_t input_rate, std::uint32_t redemption_ms,
                                                              const SmoothedVadSettings& settings,
                                                              const VadRunnerFactory& runner_factory) {
  CZ_INFO("Creating ChannelVadProcessor with dual-channel VAD (mic + system)");
  auto mic = SmoothedVadProcessor::create(input_rate, redemption_ms, settings, runner_factory);
  if (!mic) return util::fail(mic.error());
  auto system = SmoothedVadProcessor::create(input_rate, redemption_ms, settings, runner_factory);
  if (!system) return util::fail(system.error());
  return ChannelVadProcessor(std::move(*mic), std::move(*system));
}

ChannelVadProcessor::ChannelVadProcessor(SmoothedVadProcessor mic, SmoothedVadProcessor system)
    : mic_(std::move(mic)), system_(std::move(system)) {}

bool ChannelVadProcessor::system_active() const {
  const VadState s = system_.state();
  return s == VadState::Speech || s == VadState::Hangover;
}

template <class MicStep, class SystemStep>
util::Result<std::vector<TaggedSpeechSegment>> ChannelVadProcessor::run(MicStep&& mic_step, SystemStep&& system_step) {
  std::vector<TaggedSpeechSegment> out = std::move(held_);
  held_.clear();
  auto mic = mic_step();
  if (!mic) {
    // Only segments held from earlier calls are in `out` here; without putting them back they
    // would be lost with this error.
    held_ = std::move(out);
    return util::fail(mic.error());
  }
  append_tagged(out, std::move(*mic), Side::Microphone);
  auto system = system_step();
  if (!system) {
    held_ = std::move(out);
    return util::fail(system.error());
  }
  append_tagged(out, std::move(*system), Side::System);
  if (out.size() > 1) {
    // Stability keeps the append order on equal starts: microphone 500 with system 300 and 500
    // gives system 300, microphone 500, system 500.
    std::stable_sort(out.begin(), out.end(), [](const TaggedSpeechSegment& a, const TaggedSpeechSegment& b) {
      return a.segment.start_ms < b.segment.start_ms;
    });
  }
  return out;
}

util::Result<std::vector<TaggedSpeechSegment>> ChannelVadProcessor::process_channels(std::span<const float> mic,
                                                                                     std::span<const float> system) {
  using Segments = util::Result<std::vector<SpeechSegment>>;
  // An empty side counts as a successful step with no segments, and its detector is not called.
  return run([&]() -> Segments { return mic.empty() ? Segments{} : mic_.process_audio(mic); },
             [&]() -> Segments { return system.empty() ? Segments{} : system_.process_audio(system); });
}

util::Result<std::vector<TaggedSpeechSegment>> ChannelVadProcessor::flush() {
  // Going through `run` also releases held segments, even when neither detector has open speech.
  return run([&] { return mic_.flush(); }, [&] { return system_.flush(); });
}

}  // namespace corvane::audio::pipeline
