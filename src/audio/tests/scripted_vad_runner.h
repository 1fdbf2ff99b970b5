// Test support: a voice-activity runner that answers from a script instead of a model, so the detectors' state
// machines can be driven chunk by chunk. The script sees the chunk's index (0 = first chunk given to this
// runner) and its samples.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <utility>

#include "audio/pipeline/vad_runner.h"

namespace corvane::audio::pipeline::testing {

using Script = std::function<util::Result<std::vector<VadTransition>>(std::size_t chunk, std::span<const float>)>;

class ScriptedVadRunner final : public VadRunner {
 public:
  explicit ScriptedVadRunner(Script script) : script_(std::move(script)) {}
  util::Result<std::vector<VadTransition>> process_chunk(std::span<const float> chunk) override {
    return script_(next_++, chunk);
  }

 private:
  Script script_;
  std::size_t next_ = 0;
};

inline VadRunnerFactory scripted_factory(Script script) {
  return [script](const VadRunnerSettings&) -> util::Result<std::unique_ptr<VadRunner>> {
    return std::unique_ptr<VadRunner>(std::make_unique<ScriptedVadRunner>(script));
  };
}

inline VadTransition start_at(std::size_t chunk) {
  return {.kind = VadTransition::Kind::SpeechStart, .start_ms = static_cast<double>(chunk) * 30.0};
}
inline VadTransition end_at(std::size_t first, std::size_t chunk) {
  return {.kind = VadTransition::Kind::SpeechEnd,
          .start_ms = static_cast<double>(first) * 30.0,
          .end_ms = static_cast<double>(chunk) * 30.0};
}

// Speech from chunk `first` up to (not including) chunk `end`: a start at `first`, an end without samples at
// `end`; chunks listed in `failing` answer an error.
inline Script speech_between(std::size_t first, std::size_t end, std::set<std::size_t> failing = {}) {
  return [=](std::size_t i, std::span<const float>) -> util::Result<std::vector<VadTransition>> {
    if (failing.contains(i)) return util::fail("scripted failure");
    if (i == first) return std::vector<VadTransition>{start_at(first)};
    if (i == end) return std::vector<VadTransition>{end_at(first, end)};
    return std::vector<VadTransition>{};
  };
}

// Audio whose chunk k holds the value k + 1 everywhere, so a segment's samples tell which chunks it holds.
inline std::vector<float> numbered_chunks(std::size_t count, std::size_t chunk = 480) {
  std::vector<float> out(count * chunk);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(i / chunk + 1);
  return out;
}

}  // namespace corvane::audio::pipeline::testing
