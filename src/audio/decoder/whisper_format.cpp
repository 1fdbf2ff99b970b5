/*
 * Converts decoded audio to mono samples within -1 to 1 at WHISPER_INPUT_RATE, either in memory or
 * through scratch files. Both roads down-mix, find the peak of the whole signal, scale and clamp,
 * resample in chunks, clamp again and settle the length. On disk the peak is found in a first pass
 * and applied as blocks are read back, and short files that need resampling are handed to the
 * in-memory road. If the chunked resampler fails, the whole signal is resampled again in one pass.
 * Stop requests are checked between blocks and chunks.
 */
#include "audio/decoder/whisper_format.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "audio/pipeline/resampler.h"
#include "util/log.h"

namespace corvane::audio::decoder {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::decoder";
// Samples handled between two stop checks, and the size of the on-disk reads (per channel in the
// down-mix).
constexpr std::size_t BLOCK = 65'536;

// Runs `body` over [begin, end) blocks of the samples, with the abort check before every block.
template <class Body>
std::optional<ResampleAbort> blocks(std::size_t n, const AbortFlags* abort, const char* name, Body body) {
  // The body gets half-open ranges and the last may be short: 150000 samples give 0 to 65536,
  // 65536 to 131072 and 131072 to 150000. With n of 0 neither the check nor the body runs.
  for (std::size_t at = 0; at < n; at += BLOCK) {
    if (auto reason = pipeline::stop_requested(abort)) {
      CZ_INFO("Aborting {} loop: {}", name, debug_name(*reason));
      return reason;
    }
    body(at, std::min(n, at + BLOCK));
  }
  return std::nullopt;
}

// Resamples the whole signal in one call, for short input and as the fall-back of both chunked
// roads. It takes no abort flags. The result is neither clamped nor cut to length here; the
// callers do both.
std::expected<std::vector<float>, ConversionError> single_pass(std::span<const float> mono, std::uint32_t rate) {
  CZ_INFO("Resampling {} samples from {}Hz to {}Hz", mono.size(), rate, WHISPER_INPUT_RATE);
  auto out = pipeline::resample(mono, rate, WHISPER_INPUT_RATE);
  if (!out) {
    CZ_ERROR("Resampling failed: {}", out.error());
    return std::unexpected(ConversionError{fmt::format("Resampling failed: {}", out.error())});
  }
  return std::move(*out);
}

ConversionError as_error(std::string text) { return ConversionError{std::move(text)}; }

// What the in-memory conversion does to each mono sample before resampling: scaled down when the peak is over
// 1, then clamped, with NaN and infinities as silence.
void scale_and_clamp(std::span<float> block, float peak) {
  // peak belongs to the whole signal, not to this block; a peak per block would make the loudness
  // jump at block borders. Example: peak 2.5 gives scale 0.4, so -2.5 becomes -1 and 0.5 becomes
  // 0.2. Quiet audio is not raised.
  if (peak > 1.0f) {
    const float scale = 1.0f / peak;
    for (float& x : block) x *= scale;
  }
  // The finite test comes first because clamp lets NaN through and would turn an infinity into
  // full scale. The clamp is still needed after scaling, as rounding can leave a value just over
  // 1.
  for (float& x : block) x = std::isfinite(x) ? std::clamp(x, -1.0f, 1.0f) : 0.0f;
}

// The down-mixed samples of `audio` and their peak: the decoded file itself when mono, else a new scratch file.
struct MonoSource {
  // Filled only when a down-mix was needed. Otherwise the samples are read through the pointer
  // below, so the caller's DecodedFile must outlive this object.
  std::optional<SampleFile> owned;
  const SampleFile* decoded = nullptr;
  float peak = 0.0f;
  // Chosen at each call instead of kept as a pointer to owned, which would dangle once the struct
  // is moved.
  const SampleFile& samples() const { return owned ? *owned : *decoded; }
};

std::expected<MonoSource, ConversionError> mono_source(const DecodedFile& audio, const std::filesystem::path& dir,
                                                       const AbortFlags* abort) {
  MonoSource source;
  const std::uint16_t channels = audio.info.channels;
  // At least 1, since a channel count of 0 would make the loop step 0 and the loop endless.
  const std::uint64_t c = std::max<std::uint16_t>(channels, 1);
  if (channels >= 2) {
    CZ_INFO("Converting {} channels to mono ({} samples) on disk", channels, audio.samples.size());
    auto created = SampleFile::create(dir);
    if (!created) return std::unexpected(as_error(created.error()));
    source.owned.emplace(std::move(*created));
  }
  source.decoded = &audio.samples;
  std::vector<float> in;
  const std::uint64_t total = audio.samples.size();
  // The step is a multiple of the channel count, so no frame is split between two blocks: for
  // stereo it is 131072 interleaved samples, which give 65536 mono ones.
  for (std::uint64_t at = 0; at < total; at += BLOCK * c) {
    if (auto reason = pipeline::stop_requested(abort)) {
      CZ_INFO("Aborting {} loop: {}", source.owned ? "mono conversion" : "max-abs scan", debug_name(*reason));
      return std::unexpected(ConversionError{*reason});
    }
    in.resize(static_cast<std::size_t>(std::min<std::uint64_t>(total - at, BLOCK * c)));
    if (auto read = audio.samples.read(at, in); !read) return std::unexpected(as_error(read.error()));
    std::span<const float> mono = in;
    std::vector<float> mixed;
    if (source.owned) {
      // No abort flags are passed on, because the loop has just checked them for this block.
      auto downmixed = pipeline::audio_to_mono_with_abort(in, channels, nullptr);
      if (!downmixed) return std::unexpected(ConversionError{downmixed.error()});
      mixed = std::move(*downmixed);
      mono = mixed;
      if (auto written = source.owned->append(mono); !written) return std::unexpected(as_error(written.error()));
    }
    // Measured after the down-mix, as the scale is applied to mono samples. Infinities are left
    // out: one would make the scale 0 and silence the whole signal.
    for (float x : mono)
      if (std::isfinite(x)) source.peak = std::max(source.peak, std::fabs(x));
  }
  if (source.peak > 1.0f) CZ_INFO("Audio samples exceed valid range (max: {:.3f}), normalizing...", source.peak);
  return source;
}

// The file holds unscaled samples, and the scaling happens in the block on every read. The peak
// must therefore be final, which holds once mono_source has returned. block is sized to exactly n,
// so callers can pass it on whole.
util::Status read_prepared(const MonoSource& source, std::uint64_t at, std::vector<float>& block, std::size_t n) {
  block.resize(n);
  if (auto read = source.samples().read(at, block); !read) return read;
  scale_and_clamp(block, source.peak);
  return util::ok();
}

}  // namespace

std::optional<std::uint64_t> pinned_length(std::uint64_t actual, std::uint64_t expected, std::uint32_t source_rate) {
  // The larger value comes first because both are unsigned and the difference would wrap
  // otherwise.
  const std::uint64_t d = actual > expected ? actual - expected : expected - actual;
  // A small difference is taken as resampler rounding and settled to the expected length. A larger
  // one yields none, so the caller keeps its output as it is.
  if (d <= LENGTH_PIN_TOLERANCE) return expected;
  CZ_WARN("Resampled clock enforcement skipped: source_rate={}Hz actual_samples={} expected_samples={} "
          "delta_samples={} ({:.0f}ms); output preserved",
          source_rate, actual, expected, d, static_cast<double>(d) * 1000.0 / WHISPER_INPUT_RATE);
  return std::nullopt;
}

void pin_length(std::vector<float>& samples, std::uint64_t expected, std::uint32_t source_rate) {
  if (auto length = pinned_length(samples.size(), expected, source_rate))
    samples.resize(static_cast<std::size_t>(*length), 0.0f);
}

std::expected<std::vector<float>, ConversionError> to_whisper_format_with_progress(const DecodedAudio& audio,
                                                                                   const ProgressCallback& progress,
                                                                                   const AbortFlags* abort) {
  const std::uint32_t rate = audio.info.sample_rate;
  // Refused here because the rate is a divisor in the length and ratio computed below.
  if (rate == 0) return std::unexpected(ConversionError{std::string("Unknown sample rate")});
  std::vector<float> mono;
  if (audio.info.channels >= 2) {
    CZ_INFO("Converting {} channels to mono ({} samples)", audio.info.channels, audio.samples.size());
    auto mixed = pipeline::audio_to_mono_with_abort(audio.samples, audio.info.channels, abort);
    if (!mixed) return std::unexpected(ConversionError{mixed.error()});
    mono = std::move(*mixed);
  } else {
    // The input is const and the steps below work in place, so mono audio is copied. A channel
    // count of 0 takes this branch too.
    mono = audio.samples;
  }

  // The scan has to finish before scaling starts, since the factor depends on the loudest finite
  // sample of the whole signal.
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
  // This must stay in step with scale_and_clamp, which does the same for the on-disk road;
  // otherwise the result would depend on the road taken.
  if (auto r = blocks(mono.size(), abort, "normalize clamp", [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) mono[i] = std::isfinite(mono[i]) ? std::clamp(mono[i], -1.0f, 1.0f) : 0.0f;
      }))
    return std::unexpected(ConversionError{*r});

  if (rate == WHISPER_INPUT_RATE) return mono;
  const std::uint64_t len = mono.size();
  // The target length comes from the input length, not from what the resampler returns: 441000
  // samples at 44100 Hz should give 160000 at 16000 Hz.
  const auto expected = static_cast<std::uint64_t>(
      std::round(static_cast<double>(len) * WHISPER_INPUT_RATE / static_cast<double>(rate)));

  std::vector<float> out;
  if (len <= SINGLE_PASS_MAX_SAMPLES) {
    auto once = single_pass(mono, rate);
    if (!once) return once;
    out = std::move(*once);
  } else {
    CZ_INFO("Chunked sinc resampling {} samples from {}Hz to {}Hz (large file mode)", len, rate, WHISPER_INPUT_RATE);
    // Five seconds of input, so 240000 samples at 48000 Hz. The cap keeps a huge declared rate
    // from asking for huge chunks; above 768000 Hz a chunk is shorter than five seconds.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint32_t>(rate, 768'000)) * 5;
    // Rounded up so that the tail counts as a chunk: 1000000 samples in chunks of 240000 give 5,
    // of which 4 are whole and the last holds 40000.
    const std::size_t count = (mono.size() + chunk - 1) / chunk;
    CZ_INFO("Stateful chunked sinc resampling: {} chunks of ~5s each ({} total samples)", count, len);
    const double ratio = static_cast<double>(WHISPER_INPUT_RATE) / rate;
    auto fall_back = [&]() { return single_pass(mono, rate); };
    // One resampler serves all chunks, because it carries its state from one to the next. A new
    // one per chunk would break the signal at every join.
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
      // Whole chunks go through process and what is left goes to process_last. at moves on only
      // when a full chunk was available, so the subtraction cannot wrap.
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
          // Rounded down, so 100 is reported here only when the input is an exact multiple of the
          // chunk; 480000 of 1000000 samples report 48.
          const double pct = std::floor(static_cast<double>(at) / static_cast<double>(len) * 100.0);
          if (done % 10 == 0 || done == count)
            CZ_INFO("Resampling progress: {}/{} chunks ({:.0f}%)", done, count, pct);
          progress(static_cast<std::uint32_t>(pct),
                   fmt::format("Resampling chunk {} of {} ({:.0f}%)...", done, count, pct));
        }
        // Checked after the progress call, so a stop requested from inside the callback takes
        // effect before the next chunk.
        if (auto reason = pipeline::stop_requested(abort)) {
          CZ_INFO("Resample aborted at chunk boundary ({}/{} chunks done): {}", done, count, debug_name(*reason));
          return std::unexpected(ConversionError{*reason});
        }
      }
      if (!fell_back) {
        // Called even when no samples are left, because the resampler may still hold output from
        // the earlier chunks.
        auto tail = resampler->process_last(std::span<const float>(mono).subspan(at));
        if (!tail) {
          CZ_WARN("Stateful resampling failed while flushing tail: {}, falling back to single-pass sinc resampler",
                  tail.error());
          fell_back = true;
        } else {
          out.insert(out.end(), tail->begin(), tail->end());
          // Any surplus is cut, whatever its size, so on this road pin_length can only add missing
          // samples at the end.
          if (out.size() > expected) out.resize(static_cast<std::size_t>(expected));
          if (progress) progress(100, "Resampling complete");
          CZ_INFO("Stateful chunked sinc resampling complete: {} -> {} samples", len, out.size());
        }
      }
    }
    // Starts again from the untouched mono signal. Chunks already converted are discarded, so the
    // result does not mix two resampling passes.
    if (fell_back) {
      out.clear();
      auto once = fall_back();
      if (!once) return once;
      out = std::move(*once);
    }
  }

  // Sinc interpolation can overshoot near loud peaks, so samples that were in range before
  // resampling need clamping again.
  for (std::size_t at = 0; at < out.size(); at += BLOCK) {
    // Only the cancel flag is tested here, not stop_requested as in the loops above. Both the
    // struct and the flag inside it may be null.
    if (abort && abort->cancel && abort->cancel->load(std::memory_order_acquire)) {
      CZ_INFO("Cancelling {} loop", "post-resample clamp");
      return std::unexpected(ConversionError{ResampleAbort::Cancelled});
    }
    const std::size_t end = std::min(out.size(), at + BLOCK);
    for (std::size_t i = at; i < end; ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  }
  // Comes last, for both the single-pass and the chunked result; samples added here are zeros and
  // need no clamping.
  pin_length(out, expected, rate);
  return out;
}

}  // namespace corvane::audio::decoder

namespace corvane::audio::decoder {

// Takes the same steps as the in-memory function but holds about one chunk of samples at a time,
// apart from short input and the fall-back. The mono signal and the result are separate scratch
// files in scratch_dir, so the source stays intact if the conversion has to start again.
std::expected<SampleFile, ConversionError> to_whisper_format_on_disk(const DecodedFile& audio,
                                                                     const std::filesystem::path& scratch_dir,
                                                                     const ProgressCallback& progress,
                                                                     const AbortFlags* abort) {
  const std::uint32_t rate = audio.info.sample_rate;
  if (rate == 0) return std::unexpected(ConversionError{std::string("Unknown sample rate")});
  auto source = mono_source(audio, scratch_dir, abort);
  if (!source) return std::unexpected(source.error());
  auto created = SampleFile::create(scratch_dir);
  if (!created) return std::unexpected(as_error(created.error()));
  SampleFile out = std::move(*created);
  // Counts mono samples after the down-mix, so the limit below does not depend on the channel
  // count.
  const std::uint64_t len = source->samples().size();
  std::vector<float> block;

  // At 16 kHz the prepared samples are the output; a short file goes through the in-memory conversion.
  if (rate == WHISPER_INPUT_RATE || len <= SINGLE_PASS_MAX_SAMPLES) {
    if (rate != WHISPER_INPUT_RATE) {
      DecodedAudio mono;
      // Marked as one channel so that the samples are not mixed down a second time. They are read
      // unscaled, because the called function does its own peak scan and scaling.
      mono.info = {.sample_rate = rate, .channels = 1};
      mono.samples.resize(static_cast<std::size_t>(len));
      if (auto read = source->samples().read(0, mono.samples); !read) return std::unexpected(as_error(read.error()));
      auto converted = to_whisper_format_with_progress(mono, progress, abort);
      if (!converted) return std::unexpected(converted.error());
      if (auto written = out.append(*converted); !written) return std::unexpected(as_error(written.error()));
      return out;
    }
    // Without resampling the output has as many samples as the source, so no length has to be
    // settled on this path.
    for (std::uint64_t at = 0; at < len; at += BLOCK) {
      if (auto reason = pipeline::stop_requested(abort)) {
        CZ_INFO("Aborting {} loop: {}", "normalize clamp", debug_name(*reason));
        return std::unexpected(ConversionError{*reason});
      }
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(len - at, BLOCK));
      if (auto read = read_prepared(*source, at, block, n); !read) return std::unexpected(as_error(read.error()));
      if (auto written = out.append(block); !written) return std::unexpected(as_error(written.error()));
    }
    return out;
  }

  const auto expected = static_cast<std::uint64_t>(
      std::round(static_cast<double>(len) * WHISPER_INPUT_RATE / static_cast<double>(rate)));
  CZ_INFO("Chunked sinc resampling {} samples from {}Hz to {}Hz (large file mode, on disk)", len, rate,
          WHISPER_INPUT_RATE);
  // Same chunk size as the in-memory road, so the resampler is fed the same pieces on both.
  const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint32_t>(rate, 768'000)) * 5;
  const std::size_t count = static_cast<std::size_t>((len + chunk - 1) / chunk);
  const double ratio = static_cast<double>(WHISPER_INPUT_RATE) / rate;
  auto resampler = pipeline::SincResampler::create(
      ratio, 2.0, pipeline::sinc_interpolation_parameters(rate, WHISPER_INPUT_RATE), chunk);
  // The resampler failing is rare; the fall-back then holds the whole mono signal, as the in-memory road does.
  auto fall_back = [&](const std::string& why) -> std::expected<SampleFile, ConversionError> {
    CZ_WARN("Stateful chunked resampling failed: {}, falling back to single-pass sinc resampler", why);
    std::vector<float> mono;
    if (auto read = read_prepared(*source, 0, mono, static_cast<std::size_t>(len)); !read)
      return std::unexpected(as_error(read.error()));
    auto once = single_pass(mono, rate);
    if (!once) return std::unexpected(once.error());
    for (float& x : *once) x = std::clamp(x, -1.0f, 1.0f);
    pin_length(*once, expected, rate);
    // Chunks written before the failure are removed first; otherwise the full result would be
    // appended after them.
    if (auto cut = out.resize(0); !cut) return std::unexpected(as_error(cut.error()));
    if (auto written = out.append(*once); !written) return std::unexpected(as_error(written.error()));
    // SampleFile cannot be copied, so the result is moved out of the enclosing function's
    // variable. out is empty afterwards, which is why callers must return at once.
    return std::move(out);
  };
  if (!resampler) return fall_back(resampler.error());
  // Clamps each part before it is written, since no later pass goes over the output file.
  auto emit = [&](std::vector<float>& part) -> util::Status {
    for (float& x : part) x = std::clamp(x, -1.0f, 1.0f);
    return out.append(part);
  };
  std::uint64_t at = 0;
  std::size_t done = 0;
  while (len - at >= chunk) {
    // A read or write error ends the conversion. The fall-back is kept for failures of the
    // resampler, as it depends on the same files.
    if (auto read = read_prepared(*source, at, block, chunk); !read) return std::unexpected(as_error(read.error()));
    auto part = resampler->process(block);
    if (!part) return fall_back(part.error());
    if (auto written = emit(*part); !written) return std::unexpected(as_error(written.error()));
    at += chunk;
    ++done;
    if (progress) {
      const double pct = std::floor(static_cast<double>(at) / static_cast<double>(len) * 100.0);
      if (done % 10 == 0 || done == count) CZ_INFO("Resampling progress: {}/{} chunks ({:.0f}%)", done, count, pct);
      progress(static_cast<std::uint32_t>(pct),
               fmt::format("Resampling chunk {} of {} ({:.0f}%)...", done, count, pct));
    }
    if (auto reason = pipeline::stop_requested(abort)) {
      CZ_INFO("Resample aborted at chunk boundary ({}/{} chunks done): {}", done, count, debug_name(*reason));
      return std::unexpected(ConversionError{*reason});
    }
  }
  // From 0 to chunk - 1 samples remain. An empty rest is still passed on, so that the resampler
  // can flush what it holds.
  if (auto read = read_prepared(*source, at, block, static_cast<std::size_t>(len - at)); !read)
    return std::unexpected(as_error(read.error()));
  auto tail = resampler->process_last(block);
  if (!tail) return fall_back(tail.error());
  if (auto written = emit(*tail); !written) return std::unexpected(as_error(written.error()));
  // Cuts any surplus, so the pinning below can only extend the file with zeros.
  if (out.size() > expected) {
    if (auto cut = out.resize(expected); !cut) return std::unexpected(as_error(cut.error()));
  }
  if (progress) progress(100, "Resampling complete");
  // A last look at the cancel flag after the final progress call, so a cancel raised there gives
  // Cancelled instead of a result.
  if (abort && abort->cancel && abort->cancel->load(std::memory_order_acquire)) {
    return std::unexpected(ConversionError{ResampleAbort::Cancelled});
  }
  if (auto length = pinned_length(out.size(), expected, rate)) {
    if (auto pinned = out.resize(*length); !pinned) return std::unexpected(as_error(pinned.error()));
  }
  CZ_INFO("Stateful chunked sinc resampling complete: {} -> {} samples", len, out.size());
  return out;
}

}  // namespace corvane::audio::decoder
