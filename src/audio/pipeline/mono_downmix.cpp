/*
 * Averages interleaved frames into one channel, working in blocks so that the stop flags are
 * polled between them; an abort discards the output made so far.
 */
#include "audio/pipeline/mono_downmix.h"

#include <algorithm>

#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::mono_downmix";
constexpr std::size_t FRAMES_PER_CHECK = 65536;
}  // namespace

const char* debug_name(ResampleAbort reason) { return reason == ResampleAbort::Cancelled ? "Cancelled" : "Paused"; }

// Either pointer may be null, which counts as not set. Testing cancel first is what gives it
// precedence over pause.
std::optional<ResampleAbort> stop_requested(const StopFlags* stop) {
  if (stop == nullptr) return std::nullopt;
  if (stop->cancel != nullptr && stop->cancel->load(std::memory_order_acquire)) return ResampleAbort::Cancelled;
  if (stop->pause != nullptr && stop->pause->load(std::memory_order_acquire)) return ResampleAbort::Paused;
  return std::nullopt;
}

std::expected<std::vector<float>, ResampleAbort> audio_to_mono_with_abort(std::span<const float> in,
                                                                          std::uint16_t channels,
                                                                          const StopFlags* stop) {
  // A channel count of 0 is handled as 1, which keeps the divisions below defined.
  const std::size_t c = std::max<std::uint16_t>(channels, 1);
  std::vector<float> out;
  out.reserve((in.size() + c - 1) / c);
  // A whole multiple of the channel count, so no frame is split between blocks: stereo gives
  // 131,072 samples per block.
  const std::size_t block = c * FRAMES_PER_CHECK;
  for (std::size_t start = 0; start < in.size(); start += block) {
    if (auto reason = stop_requested(stop)) {
      CZ_INFO("Aborting {} loop: {}", "mono conversion", debug_name(*reason));
      return std::unexpected(*reason);
    }
    const std::size_t end = std::min(in.size(), start + block);
    if (c == 1) {
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(start),
                 in.begin() + static_cast<std::ptrdiff_t>(end));
      continue;
    }
    for (std::size_t i = start; i < end; i += c) {
      float sum = 0.0f;
      // The inner bound matters for a cut-off last frame: five stereo samples give three outputs,
      // the last being in[4] / 2.
      for (std::size_t k = i; k < std::min(end, i + c); ++k) sum += in[k];
      out.push_back(sum / static_cast<float>(c));
    }
  }
  return out;
}

}  // namespace corvane::audio::pipeline
