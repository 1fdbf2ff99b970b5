/*
 * Cuts a microphone buffer and its speaker buffer into canceller-sized steps and joins the cleaned
 * samples again. Both public processing calls end in `run`, which loads each step into member
 * buffers, calls the canceller and appends to the result. Those buffers are overwritten on every
 * step, so one instance must not be used from two threads at once.
 */
#include "audio/pipeline/aec_processor.h"

#include <algorithm>
#include <cmath>

#include "util/debug_format.h"
#include "util/log.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::aec";

// Clearing first makes a short tail end in zeros instead of the previous step's samples. An offset
// past the end gives a silent frame, as happens when the speaker buffer is the shorter one.
void copy_frame(std::span<const float> from, std::size_t offset, std::vector<float>& to) {
  std::fill(to.begin(), to.end(), 0.0f);
  if (offset >= from.size()) return;
  const std::size_t n = std::min(to.size(), from.size() - offset);
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), n, to.begin());
}
}  // namespace

util::Result<AecProcessor> AecProcessor::create(std::uint32_t sample_rate) {
  return with_canceller(sample_rate, create_webrtc_echo_canceller(sample_rate));
}

util::Result<AecProcessor> AecProcessor::with_canceller(std::uint32_t sample_rate,
                                                        util::Result<std::unique_ptr<EchoCanceller>> canceller) {
  if (!canceller) return util::fail(fmt::format("Failed to create echo canceller: {}", canceller.error()));
  CZ_INFO("[AEC] Creating echo canceller ({}) at {} Hz", (*canceller)->name(), sample_rate);
  // `run` divides by the frame size, so a canceller reporting 0 has to be refused before an object
  // exists.
  if ((*canceller)->frame_size() == 0) return util::fail("Failed to create echo canceller: frame size 0");
  AecProcessor p(std::move(*canceller), sample_rate);
  CZ_INFO("[AEC] Frame size: {} samples ({}ms)", p.frame_size_, p.frame_size_ * 1000 / sample_rate);
  return p;
}

AecProcessor::AecProcessor(std::unique_ptr<EchoCanceller> canceller, std::uint32_t sample_rate)
    : canceller_(std::move(canceller)),
      sample_rate_(sample_rate),
      frame_size_(canceller_->frame_size()),
      capture_buf_(frame_size_, 0.0f),
      render_buf_(frame_size_, 0.0f),
      output_buf_(frame_size_, 0.0f) {}

std::vector<float> AecProcessor::process(std::span<const float> mic, std::span<const float> spk) {
  if (mic.empty()) return {};
  if (std::all_of(spk.begin(), spk.end(), [](float s) { return s == 0.0f; })) return process_mic_only(mic);
  return run(mic, spk, true);
}

std::vector<float> AecProcessor::process_mic_only(std::span<const float> mic) {
  if (mic.empty()) return {};
  return run(mic, {}, false);
}

std::vector<float> AecProcessor::run(std::span<const float> mic, std::span<const float> spk, bool with_render) {
  const std::size_t f = frame_size_;
  // Rounds up over the longer input: 400 microphone samples with f = 160 give 3 steps, the last
  // with 80 samples and 80 zeros. A longer speaker buffer adds no output, since the loop also ends
  // once the result has the microphone's length.
  const std::size_t frames = (std::max(mic.size(), spk.size()) + f - 1) / f;
  std::vector<float> result;
  result.reserve(mic.size());
  for (std::size_t k = 0; k < frames && result.size() < mic.size(); ++k) {
    copy_frame(mic, k * f, capture_buf_);
    std::fill(output_buf_.begin(), output_buf_.end(), 0.0f);
    util::Status status;
    if (with_render) {
      copy_frame(spk, k * f, render_buf_);
      status = canceller_->process(capture_buf_, render_buf_, output_buf_);
      if (!status) CZ_WARN("[AEC] Frame processing error: {}, passing mic through", util::debug_str(status.error()));
    } else {
      status = canceller_->process_capture_only(capture_buf_, output_buf_);
    }
    const std::vector<float>& taken = status ? output_buf_ : capture_buf_;
    const std::size_t n = std::min(f, mic.size() - result.size());
    for (std::size_t i = 0; i < n; ++i) {
      const float v = taken[i];
      // std::clamp hands NaN back unchanged, so NaN needs its own test.
      result.push_back(std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f));
    }
  }
  return result;
}

}  // namespace corvane::audio::pipeline
