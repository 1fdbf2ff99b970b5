/*
 * Wraps the WebRTC audio-processing module as a mono echo canceller that works on 10 ms frames.
 * The factory checks the rate, configures and initialises the module, and then hands it to the
 * wrapper, which owns it from there on. For each frame the render signal is given to the module
 * first and the capture signal second, so the canceller knows what was played before it looks for
 * it in the microphone. A module error code becomes a failed status.
 */
#include "audio/pipeline/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <fmt/format.h>

namespace corvane::audio::pipeline {
namespace {

class WebrtcEchoCanceller final : public EchoCanceller {
 public:
  // Takes ownership of apm. The frame length follows from the module's 10 ms chunk: 10 * 16000 /
  // 1000 = 160 samples at 16 kHz, 480 at 48 kHz.
  WebrtcEchoCanceller(webrtc::AudioProcessing* apm, unsigned rate)
      : apm_(apm),
        config_(static_cast<int>(rate), 1, false),
        frame_(static_cast<std::size_t>(webrtc::AudioProcessing::kChunkSizeMs) * rate / 1000),
        render_scratch_(frame_, 0.0f) {}

  std::size_t frame_size() const override { return frame_; }
  std::string name() const override { return "WebRTC audio processing (echo cancellation)"; }

  util::Status process(std::span<const float> capture, std::span<const float> render,
                       std::span<float> output) override {
    const float* render_channels[] = {render.data()};
    float* render_out[] = {render_scratch_.data()};
    // The reverse stream must go in before the capture frame it belongs to. The module also writes
    // a processed render signal, which nobody reads, so it lands in the scratch buffer. If this
    // call fails, the capture frame is not processed and output is left unwritten.
    if (int rc = apm_->ProcessReverseStream(render_channels, config_, config_, render_out); rc != 0)
      return util::fail(fmt::format("render frame rejected (error {})", rc));
    return process_capture_only(capture, output);
  }

  util::Status process_capture_only(std::span<const float> capture, std::span<float> output) override {
    // The joiner pairs samples of the same instant, so the canceller is told there is no device delay; its own
    // delay estimation finds the acoustic path.
    apm_->set_stream_delay_ms(0);
    // The module takes arrays of channel pointers; with one channel each array has a single entry.
    const float* in[] = {capture.data()};
    float* out[] = {output.data()};
    if (int rc = apm_->ProcessStream(in, config_, config_, out); rc != 0)
      return util::fail(fmt::format("capture frame rejected (error {})", rc));
    return util::ok();
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig config_;
  // Must stay declared before render_scratch_: members are initialised in declaration order, and
  // the buffer takes its size from this value.
  std::size_t frame_;
  std::vector<float> render_scratch_;
};

}  // namespace

util::Result<std::unique_ptr<EchoCanceller>> create_webrtc_echo_canceller(unsigned sample_rate) {
  // These are the module's native processing rates; any other is refused here with a readable
  // message.
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000)
    return util::fail(fmt::format("unsupported sample rate {} Hz", sample_rate));
  webrtc::Config config;
  // The extended filter lets the canceller cope with longer and less certain echo delays.
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  // Delay-agnostic mode relies on the module's own delay estimate, which is what allows the
  // wrapper to report a stream delay of 0.
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (!apm) return util::fail("the audio-processing module could not be created");
  // The four entries are, in order, capture input, capture output, render input and render output,
  // all mono at the same rate.
  const webrtc::ProcessingConfig processing{{webrtc::StreamConfig(static_cast<int>(sample_rate), 1, false),
                                             webrtc::StreamConfig(static_cast<int>(sample_rate), 1, false),
                                             webrtc::StreamConfig(static_cast<int>(sample_rate), 1, false),
                                             webrtc::StreamConfig(static_cast<int>(sample_rate), 1, false)}};
  if (int rc = apm->Initialize(processing); rc != 0) return util::fail(fmt::format("initialisation failed (error {})", rc));
  if (int rc = apm->echo_cancellation()->Enable(true); rc != 0)
    return util::fail(fmt::format("echo cancellation could not be enabled (error {})", rc));
  // With drift compensation on, the module would expect a drift value for every frame, and the
  // wrapper supplies none.
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
  apm->high_pass_filter()->Enable(false);
  apm->gain_control()->Enable(false);
  apm->noise_suppression()->Enable(false);
  apm->voice_detection()->Enable(false);
  return std::unique_ptr<EchoCanceller>(std::make_unique<WebrtcEchoCanceller>(apm.release(), sample_rate));
}

}  // namespace corvane::audio::pipeline
