#include "audio/decoder/whisper_format.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio/pipeline/resampler.h"
#include "util/log.h"

namespace corvane::audio::decoder {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::decoder";
constexpr std::size_t BLOCK = 65'536;

std::optional<ResampleAbort> requested(const AbortFlags* abort) {
  if (!abort) return std::nullopt;
  const bool paused = abort->pause && abort->pause->load(std::memory_order_acquire);
  const bool cancelled = abort->cancel && abort->cancel->load(std::memory_order_acquire);
  if (cancelled) return ResampleAbort::Cancelled;
  if (paused) return ResampleAbort::Paused;
  return std::nullopt;
}

// Runs `body` over [begin, end) blocks of the samples, with the abort check before every block.
template <class Body>
std::optional<ResampleAbort> blocks(std::size_t n, const AbortFlags* abort, const char* name, Body body) {
  for (std::size_t at = 0; at < n; at += BLOCK) {
    if (auto reason = requested(abort)) {
      CZ_INFO("Aborting {} loop: {}", name, debug_name(*reason));
      return reason;
    }
    body(at, std::min(n, at + BLOCK));
  }
  return std::nullopt;
}

std::expected<std::vector<float>, ConversionError> single_pass(std::span<const float> mono, std::uint32_t rate) {
  CZ_INFO("Resampling {} samples from {}Hz to {}Hz", mono.size(), rate, WHISPER_INPUT_RATE);
  auto out = pipeline::resample(mono, rate, WHISPER_INPUT_RATE);
  if (!out) {
    CZ_ERROR("Resampling failed: {}", out.error());
    return std::unexpected(ConversionError{fmt::format("Resampling failed: {}", out.error())});
  }
  return std::move(*out);
}

}  // namespace

void pin_length(std::vector<float>& samples, std::uint64_t expected, std::uint32_t source_rate) {
  const std::uint64_t actual = samples.size();
  const std::uint64_t d = actual > expected ? actual - expected : expected - actual;
  if (d <= LENGTH_PIN_TOLERANCE) {
    samples.resize(static_cast<std::size_t>(expected), 0.0f);
    return;
  }
  CZ_WARN("Resampled clock enforcement skipped: source_rate={}Hz actual_samples={} expected_samples={} "
          "delta_samples={} ({:.0f}ms); output preserved",
          source_rate, actual, expected, d, static_cast<double>(d) * 1000.0 / WHISPER_INPUT_RATE);
}

std::expected<std::vector<float>, ConversionError> to_whisper_format_with_progress(const DecodedAudio& audio,
                                                                                   const ProgressCallback& progress,
                                                                                   const AbortFlags* abort) {
  const std::uint32_t rate = audio.info.sample_rate;
  if (rate == 0) return std::unexpected(ConversionError{std::string("Unknown sample rate")});
  std::vector<float> mono;
  if (audio.info.channels >= 2) {
    CZ_INFO("Converting {} channels to mono ({} samples)", audio.info.channels, audio.samples.size());
    auto mixed = pipeline::audio_to_mono_with_abort(audio.samples, audio.info.channels, abort);
    if (!mixed) return std::unexpected(ConversionError{mixed.error()});
    mono = std::move(*mixed);
  } else {
    mono = audio.samples;
  }

  float peak = 0.0f;
  if (auto r = blocks(mono.size(), abort, "max-abs scan", [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i)
          if (std::isfinite(mono[i])) peak = std::max(peak, std::fabs(mono[i]));
      }))
    return std::unexpected(ConversionError{*r});
  if (peak > 1.0f) {
    CZ_INFO("Audio samples exceed valid range (max: {:.3f}), normalizing...", peak);
    const float scale = 1.0f / peak;
    if (auto r = blocks(mono.size(), abort, "normalize scale", [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) mono[i] *= scale;
        }))
      return std::unexpected(ConversionError{*r});
  }
  if (auto r = blocks(mono.size(), abort, "normalize clamp", [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) mono[i] = std::isfinite(mono[i]) ? std::clamp(mono[i], -1.0f, 1.0f) : 0.0f;
      }))
    return std::unexpected(ConversionError{*r});

  if (rate == WHISPER_INPUT_RATE) return mono;
  const std::uint64_t len = mono.size();
  const auto expected = static_cast<std::uint64_t>(
      std::round(static_cast<double>(len) * WHISPER_INPUT_RATE / static_cast<double>(rate)));

  std::vector<float> out;
  if (len <= SINGLE_PASS_MAX_SAMPLES) {
    auto once = single_pass(mono, rate);
    if (!once) return once;
    out = std::move(*once);
  } else {
    CZ_INFO("Chunked sinc resampling {} samples from {}Hz to {}Hz (large file mode)", len, rate, WHISPER_INPUT_RATE);
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint32_t>(rate, 768'000)) * 5;
    const std::size_t count = (mono.size() + chunk - 1) / chunk;
    CZ_INFO("Stateful chunked sinc resampling: {} chunks of ~5s each ({} total samples)", count, len);
    const double ratio = static_cast<double>(WHISPER_INPUT_RATE) / rate;
    auto fall_back = [&]() { return single_pass(mono, rate); };
    auto resampler = pipeline::SincResampler::create(
        ratio, 2.0, pipeline::sinc_interpolation_parameters(rate, WHISPER_INPUT_RATE), chunk);
    bool fell_back = false;
    if (!resampler) {
      CZ_WARN("Failed to create stateful chunked resampler: {}, falling back to single-pass sinc resampler",
              resampler.error());
      fell_back = true;
    } else {
      out.reserve(static_cast<std::size_t>(static_cast<double>(len) * ratio) + 1024);
      std::size_t at = 0;
      std::size_t done = 0;
      while (!fell_back && mono.size() - at >= chunk) {
        auto part = resampler->process(std::span<const float>(mono).subspan(at, chunk));
        if (!part) {
          CZ_WARN("Stateful resampling failed on chunk {}/{}: {}, falling back to single-pass sinc resampler",
                  done + 1, count, part.error());
          fell_back = true;
          break;
        }
        out.insert(out.end(), part->begin(), part->end());
        at += chunk;
        ++done;
        if (progress) {
          const double pct = std::floor(static_cast<double>(at) / static_cast<double>(len) * 100.0);
          if (done % 10 == 0 || done == count)
            CZ_INFO("Resampling progress: {}/{} chunks ({:.0f}%)", done, count, pct);
          progress(static_cast<std::uint32_t>(pct),
                   fmt::format("Resampling chunk {} of {} ({:.0f}%)...", done, count, pct));
        }
        if (auto reason = requested(abort)) {
          CZ_INFO("Resample aborted at chunk boundary ({}/{} chunks done): {}", done, count, debug_name(*reason));
          return std::unexpected(ConversionError{*reason});
        }
      }
      if (!fell_back) {
        auto tail = resampler->process_last(std::span<const float>(mono).subspan(at));
        if (!tail) {
          CZ_WARN("Stateful resampling failed while flushing tail: {}, falling back to single-pass sinc resampler",
                  tail.error());
          fell_back = true;
        } else {
          out.insert(out.end(), tail->begin(), tail->end());
          if (out.size() > expected) out.resize(static_cast<std::size_t>(expected));
          if (progress) progress(100, "Resampling complete");
          CZ_INFO("Stateful chunked sinc resampling complete: {} -> {} samples", len, out.size());
        }
      }
    }
    if (fell_back) {
      out.clear();
      auto once = fall_back();
      if (!once) return once;
      out = std::move(*once);
    }
  }

  for (std::size_t at = 0; at < out.size(); at += BLOCK) {
    if (abort && abort->cancel && abort->cancel->load(std::memory_order_acquire)) {
      CZ_INFO("Cancelling {} loop", "post-resample clamp");
      return std::unexpected(ConversionError{ResampleAbort::Cancelled});
    }
    const std::size_t end = std::min(out.size(), at + BLOCK);
    for (std::size_t i = at; i < end; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  }
  pin_length(out, expected, rate);
  return out;
}

}  // namespace corvane::audio::decoder
