/*
 * Takes one audio file through decoding, conversion to 16 kHz mono, speech detection and the
 * cutting into units for transcription. Each step runs on a blocking worker under run_stage, which
 * starts it over after a pause and ends the run on a cancel. The run's disk setting picks one of
 * two roads: samples stay in memory, with a spill while a conversion is parked, or they live in
 * files read in pieces. Both end in a DetectedSpeech, from which planning yields units that hold
 * their samples or name ranges of the sample file.
 */
#include "import/batch_stages.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <memory>
#include <variant>

#include "audio/common/transcription_audio.h"
#include "audio/pipeline/spill.h"
#include "shell/shell.h"
#include "speech/coarse_window.h"
#include "util/log.h"
#include "util/saturating.h"

namespace corvane::import {
namespace {

constexpr std::string_view kLogTarget = "corvane::import::batch_stages";

namespace dec = audio::decoder;
namespace pl = audio::pipeline;

// Why a step did not give its result: the flags stopped it, or it failed with a text.
struct StageStop {
  // When this is set, failure is empty and run_stage decides between parking and cancelling; when
  // it is not, failure is the text that ends the run.
  std::optional<dec::ResampleAbort> abort;
  std::string failure;
};
template <class T>
using StepOutcome = std::expected<T, StageStop>;
// One start of a step. It is moved into the runtime and used up there, so a restart needs a new
// one from make_work.
template <class T>
using StepWork = std::function<StepOutcome<T>()>;

StageStop stopped(dec::ResampleAbort abort) { return {abort, {}}; }
StageStop failed(std::string text) { return {std::nullopt, std::move(text)}; }

struct StageTexts {
  std::string_view stage;  // "decode", "resample", "VAD"
  std::string_view join_error;
};

// Rethrows the stored exception only to read its text. Something thrown that is not a
// std::exception keeps the default, as in "VAD task panicked: unknown error". The pattern comes
// from the profile at run time, hence fmt::runtime.
std::string join_failure(std::string_view pattern, std::exception_ptr error) {
  std::string what = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return fmt::format(fmt::runtime(pattern), what);
}

// The stage protocol around one blocking step: run it; on a pause park and run it again from its beginning; on a
// cancel end with the cancellation text. `make_work` builds the step for each start; `before_park` runs after
// the paused line and before the park (the conversion's spill).
template <class T>
shell::Task<util::Result<T>> run_stage(const BatchRun& run, StageTexts texts,
                                       std::function<util::Result<StepWork<T>>()> make_work,
                                       std::function<void()> before_park = {}) {
  const auto& profile = *run.profile;
  for (;;) {
    // Built anew for each start, so that a restart can fetch its input again; an error here ends
    // the stage before any worker is started.
    auto work = make_work();
    if (!work) co_return util::fail(work.error());
    std::optional<StepOutcome<T>> outcome;
    std::exception_ptr error;
    // An exception from spawning or awaiting the worker is kept and becomes the stage's join text
    // below, so callers see a failed Result like any other.
    try {
      auto pending = run.runtime->spawn_blocking(std::move(*work));
      outcome.emplace(co_await std::move(pending));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) co_return util::fail(join_failure(texts.join_error, error));
    if (*outcome) co_return std::move(**outcome);
    StageStop stop = std::move(outcome->error());
    if (!stop.abort) co_return util::fail(std::move(stop.failure));
    // The cancel flag is read again because a cancel may arrive just after the step stopped for a
    // pause; the run then ends at once instead of parking first.
    if (*stop.abort == dec::ResampleAbort::Cancelled || profile.is_cancelled()) {
      CZ_INFO("{}: cancelled during {}", profile.name, texts.stage);
      co_return util::fail(std::string(profile.cancelled));
    }
    CZ_INFO("{}: {} paused, parking work loop", profile.name, texts.stage);
    if (before_park) before_park();
    // An error from the wait ends the stage. On success the loop goes round and the step starts
    // from its beginning, as nothing of the stopped attempt is kept.
    auto waited = co_await run.wait();
    if (!waited) co_return util::fail(waited.error());
    CZ_INFO("{}: {} restarting after resume", profile.name, texts.stage);
  }
}

// The callback copies the emitter and the band, so it holds no reference to the run while a worker
// uses it. The stage name is only a view and must outlive the callback; the callers pass literals.
dec::ProgressCallback band_callback(const BatchRun& run, std::string_view stage, ProgressBand band) {
  auto emit = run.emit;
  return [emit, stage, band](std::uint32_t percent, const std::string& message) {
    if (emit) emit(stage, band.at(percent), message);
  };
}

// These overloads let decode_stage treat a buffer in memory and a shared decoded file alike; a new
// result type for it needs all three.
double decoded_seconds(const dec::DecodedAudio& audio) { return audio.duration_seconds(); }
double decoded_seconds(const std::shared_ptr<dec::DecodedFile>& audio) { return audio->duration_seconds(); }
bool decoded_empty(const dec::DecodedAudio& audio) { return audio.samples.empty(); }
bool decoded_empty(const std::shared_ptr<dec::DecodedFile>& audio) { return audio->samples.empty(); }
const pl::DecodedAudioInfo& decoded_info(const dec::DecodedAudio& audio) { return audio.info; }
const pl::DecodedAudioInfo& decoded_info(const std::shared_ptr<dec::DecodedFile>& audio) { return audio->info; }

template <class T>
using DecodeStep = std::function<std::expected<T, dec::DecodeError>(
    const std::filesystem::path& file, dec::ProgressCallback progress, const dec::AbortFlags* flags,
    std::optional<std::uint64_t> decoded_limit)>;

// The decode into memory or to disk: `T` is the decoded buffer or the shared decoded file.
template <class T>
shell::Task<util::Result<T>> decode_stage(const BatchRun& run, std::filesystem::path file, DecodeStep<T> decode) {
  const auto& profile = *run.profile;
  // Decides what a run that is already paused shows: with decode_reports_first the opening message
  // appears before the wait, otherwise only once the wait is over.
  if (profile.decode_reports_first) run.report("decoding", profile.decode.open, "Decoding audio file...");
  if (auto waited = co_await run.wait(); !waited) co_return util::fail(waited.error());
  if (!profile.decode_reports_first) run.report("decoding", profile.decode.open, "Decoding audio file...");
  auto progress = band_callback(run, "decoding", profile.decode);
  // Holds pointers to the flags, not their values, so a pause or cancel raised while the decoder
  // is working is visible to it.
  const dec::AbortFlags flags{profile.paused, profile.cancel};
  const auto limit = profile.decoded_limit;
  const std::string name(profile.name);
  std::function<util::Result<StepWork<T>>()> make_work = [=]() -> util::Result<StepWork<T>> {
    return StepWork<T>([=]() -> StepOutcome<T> {
      // flags here is the copy inside this closure, so its address stays valid for the whole call
      // on the worker thread.
      auto decoded = decode(file, progress, &flags, limit);
      if (decoded) return std::move(*decoded);
      // Sorts the decoder's errors: an abort goes back to run_stage as a pause or cancel, a
      // failure keeps its own text, and the remaining kind, a result over the byte limit, gets a
      // message of its own.
      return std::unexpected(std::visit(
          [&](const auto& e) -> StageStop {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, dec::ResampleAbort>) {
              return stopped(e);
            } else if constexpr (std::is_same_v<E, dec::DecodeFailed>) {
              return failed(e.message);
            } else {
              CZ_WARN("{}: decoded audio {} bytes exceeds the {}-byte limit; aborting", name, e.bytes, e.limit);
              // The shift turns bytes into whole GiB: the import's limit of 4294967296 bytes
              // prints as 4GB.
              return failed(fmt::format("Audio file is too large to import: it decodes to more than {}GB in memory.",
                                        e.limit >> 30));
            }
          },
          decoded.error()));
    });
  };
  auto decoded = co_await run_stage<T>(run, {"decode", profile.decode_join_error}, make_work);
  if (!decoded) co_return decoded;
  // Written as a negated comparison so that a NaN duration is refused too; a test for <= 0.0 would
  // let it through.
  if (!(decoded_seconds(*decoded) > 0.0) || decoded_empty(*decoded)) {
    co_return util::fail("Audio file contains no decodable audio.");
  }
  CZ_INFO("Decoded audio: {:.2f}s, {}Hz, {} channels", decoded_seconds(*decoded), decoded_info(*decoded).sample_rate,
          decoded_info(*decoded).channels);
  co_return decoded;
}

shell::Task<util::Result<std::vector<float>>> conversion_stage(const BatchRun& run, dec::DecodedAudio decoded) {
  const auto& profile = *run.profile;
  run.report("resampling", profile.resample.open, "Preparing to resample audio...");
  if (auto waited = co_await run.wait(); !waited) co_return util::fail(waited.error());
  // Shared because both the step builder and the spill closure need the same buffer, and
  // std::function wants closures it can copy. The optional inside lets the buffer be dropped while
  // those closures still exist.
  auto holder = std::make_shared<std::optional<pl::DecodedSpill>>(pl::DecodedSpill(std::move(decoded)));
  auto progress = band_callback(run, "resampling", profile.resample);
  const dec::AbortFlags flags{profile.paused, profile.cancel};
  auto convert = run.steps.convert;
  std::function<util::Result<StepWork<std::vector<float>>>()> make_work =
      [=]() -> util::Result<StepWork<std::vector<float>>> {
    // Asked for on every start, since a park in between may have spilled the buffer. If it cannot
    // be had, the stage ends with this error instead of starting a worker.
    auto buffer = (*holder)->arc();
    if (!buffer) return util::fail(fmt::format("Failed to access decoded buffer: {}", buffer.error()));
    std::shared_ptr<const dec::DecodedAudio> audio = std::move(*buffer);
    return StepWork<std::vector<float>>([=]() -> StepOutcome<std::vector<float>> {
      // audio is this step's own share of the buffer, which keeps the samples alive for as long as
      // the conversion runs.
      auto converted = convert(*audio, progress, &flags);
      if (converted) return std::move(*converted);
      if (const auto* abort = std::get_if<dec::ResampleAbort>(&converted.error())) return std::unexpected(stopped(*abort));
      return std::unexpected(failed(std::get<std::string>(converted.error())));
    });
  };
  const auto spill_dir = run.spill_dir;
  std::function<void()> spill = [holder, spill_dir] {
    // Spilling only saves memory during a park. Without a folder, or when the write fails, the run
    // goes on and the restart uses the buffer still in RAM.
    if (!spill_dir) return;
    if (auto spilled = (*holder)->spill(*spill_dir); !spilled) {
      CZ_WARN("Failed to spill decoded buffer to disk: {} — keeping in RAM", spilled.error());
    }
  };
  auto converted =
      co_await run_stage<std::vector<float>>(run, {"resample", profile.resample_join_error}, make_work, spill);
  // Done before the result is checked, so a failed or cancelled conversion gives up the buffer as
  // well.
  holder->reset();  // the decoded buffer and any spill file go now
  if (!converted) co_return converted;
  CZ_INFO("Converted to 16kHz mono format: {} samples", converted->size());
  // Measured on the converted samples, so the minimum means the same length of audio whatever rate
  // and channel count the file had.
  if (auto valid = audio::common::validate_minimum_transcription_audio(converted->size(), profile.short_label);
      !valid) {
    co_return util::fail(valid.error());
  }
  co_return converted;
}

// The disk road's conversion: the decoded file is already on disk, so a pause needs no spill.
shell::Task<util::Result<std::shared_ptr<const dec::SampleFile>>> disk_conversion_stage(
    const BatchRun& run, std::shared_ptr<dec::DecodedFile> decoded) {
  using Out = std::shared_ptr<const dec::SampleFile>;
  const auto& profile = *run.profile;
  run.report("resampling", profile.resample.open, "Preparing to resample audio...");
  if (auto waited = co_await run.wait(); !waited) co_return util::fail(waited.error());
  auto progress = band_callback(run, "resampling", profile.resample);
  const dec::AbortFlags flags{profile.paused, profile.cancel};
  const std::filesystem::path dir = run.disk->scratch_dir;
  // Every start converts the whole decoded file again from its first sample, and the result is a
  // new sample file.
  std::function<util::Result<StepWork<Out>>()> make_work = [=]() -> util::Result<StepWork<Out>> {
    return StepWork<Out>([=]() -> StepOutcome<Out> {
      auto converted = dec::to_whisper_format_on_disk(*decoded, dir, progress, &flags);
      // A shared handle, because the detector's closure, the DetectedSpeech and later the planned
      // units pass the one file among them.
      if (converted) return std::make_shared<const dec::SampleFile>(std::move(*converted));
      if (const auto* abort = std::get_if<dec::ResampleAbort>(&converted.error())) return std::unexpected(stopped(*abort));
      return std::unexpected(failed(std::get<std::string>(converted.error())));
    });
  };
  auto converted = co_await run_stage<Out>(run, {"resample", profile.resample_join_error}, make_work);
  decoded.reset();  // the decoded file goes now
  if (!converted) co_return converted;
  CZ_INFO("Converted to 16kHz mono format: {} samples", (*converted)->size());
  if (auto valid = audio::common::validate_minimum_transcription_audio((*converted)->size(), profile.short_label);
      !valid) {
    co_return util::fail(valid.error());
  }
  co_return converted;
}

// One run of the detector with the stage's sink and thresholds, over samples it was bound to.
using DetectCall = std::function<util::Result<std::vector<SpeechSegment>>(const pl::VadProgressSink& sink,
                                                                          float speech, float silence)>;

shell::Task<util::Result<std::vector<SpeechSegment>>> detection_stage(const BatchRun& run, DetectCall detect) {
  const auto& profile = *run.profile;
  run.report("vad", profile.vad.open, "Detecting speech segments...");
  if (auto waited = co_await run.wait(); !waited) co_return util::fail(waited.error());
  // Read once, before the loop of run_stage, so a detection restarted after a pause works with the
  // same thresholds as its first start. A run without a thresholds step uses the batch defaults.
  const auto [speech, silence] = run.steps.thresholds ? run.steps.thresholds() : pl::batch_vad_thresholds();
  pl::VadProgressSink sink;
  // The detector is given the run's emitter itself with the band's opening as its base, so its
  // reports do not pass through band_callback as those of the two stages before do.
  sink.report = run.emit;
  sink.pause = profile.paused;
  sink.cancel = profile.cancel;
  sink.progress_base = profile.vad.open;
  const BatchRunProfile* p = &profile;
  std::function<util::Result<StepWork<std::vector<SpeechSegment>>>()> make_work =
      [=]() -> util::Result<StepWork<std::vector<SpeechSegment>>> {
    return StepWork<std::vector<SpeechSegment>>([=]() -> StepOutcome<std::vector<SpeechSegment>> {
      auto found = detect(sink, speech, silence);
      if (found) return std::move(*found);
      // The detector does not tell a pause from a cancel: the run's own flags do.
      if (p->is_cancelled()) return std::unexpected(stopped(dec::ResampleAbort::Cancelled));
      // Reached only with the cancel flag clear: when both flags are raised the run is cancelled,
      // not parked.
      if (p->is_paused()) return std::unexpected(stopped(dec::ResampleAbort::Paused));
      return std::unexpected(failed(fmt::format("VAD processing failed: {}", found.error())));
    });
  };
  auto found = co_await run_stage<std::vector<SpeechSegment>>(run, {"VAD", profile.vad_join_error}, make_work);
  if (!found) co_return found;
  CZ_INFO("VAD detected {} speech segments (redemption_time={}ms)", found->size(), BATCH_REDEMPTION_MS);
  co_return found;
}

// Takes the list by value so that each segment's samples are moved into the new record and not
// copied.
std::vector<SpeechSegment> speech_segments(std::vector<pl::SpeechSegment> found) {
  std::vector<SpeechSegment> segments;
  segments.reserve(found.size());
  for (auto& segment : found) {
    segments.push_back({std::move(segment.samples), segment.start_ms, segment.end_ms, segment.confidence});
  }
  return segments;
}

}  // namespace

// The steps for real audio, kept as replaceable functions that the in-memory road calls. The disk
// road has its own decode, conversion and detector and takes only the thresholds from here.
StageSteps StageSteps::real() {
  StageSteps steps;
  steps.decode = [](const std::filesystem::path& file, dec::ProgressCallback progress, const dec::AbortFlags* flags,
                    std::optional<std::uint64_t> limit) {
    return dec::decode_audio_file_with_abort(file, std::move(progress), flags, limit);
  };
  steps.convert = [](const dec::DecodedAudio& audio, const dec::ProgressCallback& progress,
                     const dec::AbortFlags* flags) { return dec::to_whisper_format_with_progress(audio, progress, flags); };
  steps.detect = [](std::span<const float> samples, const pl::VadProgressSink& sink, float speech,
                     float silence) -> util::Result<std::vector<SpeechSegment>> {
    auto found = pl::get_speech_chunks_with_progress_params(samples, BATCH_REDEMPTION_MS, BATCH_MIN_SPEECH_MS, sink,
                                                            speech, silence);
    if (!found) return util::fail(found.error());
    return speech_segments(std::move(*found));
  };
  steps.thresholds = [] { return pl::batch_vad_thresholds(); };
  return steps;
}

// Estimates in samples what converting will hold at once: the mono copy plus, if the rate differs,
// the 16 kHz output. An hour of 48 kHz stereo is 345,600,000 samples, so 172,800,000 frames and
// 57,600,000 of output; the sum of 230,400,000 is below 2^30 and passes.
util::Status check_conversion_size(const BatchRunProfile& profile, std::uint64_t sample_count, std::uint16_t channels,
                                   std::uint32_t sample_rate, std::uint64_t limit_samples) {
  // A channel count of 0 is taken as 1, and a sample rate of 0 likewise below, so neither division
  // can fail.
  const std::uint64_t frames = sample_count / std::max<std::uint64_t>(channels, 1);
  std::uint64_t need = frames;
  if (sample_rate != dec::WHISPER_INPUT_RATE) {
    // The product is formed in 128 bits and then capped, and the sum saturates. In 64 bits a huge
    // frame count could wrap round to a small need and pass the check.
    const unsigned __int128 output =
        static_cast<unsigned __int128>(frames) * dec::WHISPER_INPUT_RATE / std::max<std::uint32_t>(sample_rate, 1);
    const std::uint64_t out64 = output > std::numeric_limits<std::uint64_t>::max()
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : static_cast<std::uint64_t>(output);
    need = util::saturating_add(frames, out64);
  }
  // A need of exactly the limit still passes.
  if (need <= limit_samples) return util::ok();
  const std::uint64_t limit_bytes = CONVERSION_LIMIT_SAMPLES * 4;
  // The same care for the logged byte count: a need above a quarter of the 64-bit range is shown
  // as the maximum instead of a wrapped product.
  const std::uint64_t need_bytes = need > std::numeric_limits<std::uint64_t>::max() / 4
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : need * 4;
  CZ_WARN("{}: resampling {}Hz/{}ch would need ~{} bytes (mono + 16kHz output), over the {}-byte limit; aborting",
          profile.name, sample_rate, channels, need_bytes, limit_bytes);
  return util::fail(fmt::format(
      "This recording is too large to import: preparing it for transcription would need more than {}GB of memory. "
      "Try importing a shorter recording.",
      limit_bytes >> 30));
}

// With coarse windowing only the segments' times count and the units are cut afresh from samples.
// Otherwise the segments keep their own audio, samples is not read, and only the overlong ones are
// split; the order is kept in either case.
std::vector<SpeechSegment> plan_units(std::vector<SpeechSegment> segments, std::span<const float> samples,
                                      bool coarse_windowing, double duration_seconds) {
  if (coarse_windowing) {
    std::vector<speech::coarse_window::Span> spans;
    spans.reserve(segments.size());
    // The planner works in seconds while segments are in milliseconds: a start of 1500 becomes
    // 1.5.
    for (const auto& segment : segments) spans.push_back({std::nullopt, segment.start / 1000.0, segment.end / 1000.0});
    // Frees the segments' own audio before the windows are cut, so the two sets of copies do not
    // exist together.
    segments.clear();
    return speech::coarse_window::plan_windowed_segments(samples, spans, speech::coarse_window::CoarseWindowConfig{},
                                                         duration_seconds);
  }
  std::vector<SpeechSegment> units;
  units.reserve(segments.size());
  for (auto& segment : segments) {
    // A segment of exactly the maximum length stays whole.
    if (segment.samples.size() <= audio::common::MAX_SEGMENT_SAMPLES) {
      units.push_back(std::move(segment));
      continue;
    }
    for (auto& piece : audio::common::split_segment_at_silence(segment, audio::common::MAX_SEGMENT_SAMPLES)) {
      units.push_back(std::move(piece));
    }
    // Gives back the original's samples as soon as its pieces exist, so no more than one split
    // segment is held twice at a time.
    segment = {};
  }
  return units;
}

BatchRun batch_run_for_shell(shell::Shell& shell, const BatchRunProfile& profile, ProgressEmitter emit,
                             bool on_disk) {
  BatchRun run;
  run.profile = &profile;
  run.runtime = &shell.runtime();
  run.emit = std::move(emit);
  if (auto dir = pl::spill_dir(shell)) {
    // Copies the path, so it has to come before the next line moves it away. When there is no
    // spill folder disk stays unset, and a run asked to work on disk takes the in-memory road.
    if (on_disk) run.disk = DiskRoad{*dir};
    run.spill_dir = std::move(*dir);
  } else {
    CZ_WARN("{}: no spill folder ({}); a parked conversion keeps its buffer in memory", profile.name, dir.error());
  }
  return run;
}

std::string found_segments_message(std::size_t count) {
  // Only 1 takes the singular, so an empty result reads "Found 0 speech segments".
  return fmt::format("Found {} speech segment{}", count, count == 1 ? "" : "s");
}

namespace {

// The disk road of detect_speech_stages. The spill folder is made on first use (0700, as the spills make it).
shell::Task<util::Result<DetectedSpeech>> detect_speech_on_disk(const BatchRun& run, std::filesystem::path audio_file) {
  std::error_code ec;
  std::filesystem::create_directories(run.disk->scratch_dir, ec);
  // create_directories leaves the mode of an existing folder as it is, so owner-only access is set
  // on each run and not just on the first.
  std::filesystem::permissions(run.disk->scratch_dir, std::filesystem::perms::owner_all, ec);
  const std::filesystem::path dir = run.disk->scratch_dir;
  DecodeStep<std::shared_ptr<dec::DecodedFile>> decode =
      [dir](const std::filesystem::path& file, dec::ProgressCallback progress, const dec::AbortFlags* flags,
            std::optional<std::uint64_t> limit) -> std::expected<std::shared_ptr<dec::DecodedFile>, dec::DecodeError> {
    auto decoded = dec::decode_audio_file_to_disk(file, dir, std::move(progress), flags, limit);
    if (!decoded) return std::unexpected(decoded.error());
    return std::make_shared<dec::DecodedFile>(std::move(*decoded));
  };
  auto decoding = decode_stage(run, std::move(audio_file), decode);
  auto decoded = co_await std::move(decoding);
  if (!decoded) co_return util::fail(decoded.error());
  // Read before the next line moves the decoded file into the conversion. It is the source's
  // duration, which the window planner gets later.
  const double duration = (*decoded)->duration_seconds();
  auto converting = disk_conversion_stage(run, std::move(*decoded));
  auto converted = co_await std::move(converting);
  if (!converted) co_return util::fail(converted.error());
  std::shared_ptr<const dec::SampleFile> samples = std::move(*converted);

  DetectedSpeech detected;
  // A choice set on the run wins; the general setting applies only when the run leaves it open.
  detected.coarse_windowing = run.coarse_windowing.value_or(speech::coarse_window::coarse_windowing_enabled());
  // Coarse windows are cut from the file later, so the segments need only their times.
  const auto keep = detected.coarse_windowing ? pl::SegmentSamples::Drop : pl::SegmentSamples::Keep;
  DetectCall detect = [samples, keep](const pl::VadProgressSink& sink, float speech,
                                      float silence) -> util::Result<std::vector<SpeechSegment>> {
    // The detector pulls the stretches it wants through this reader, so the recording is never
    // loaded whole by this closure. The captured handle keeps the file open to it across restarts.
    pl::SampleReader read = [samples](std::uint64_t at, std::span<float> out) { return samples->read(at, out); };
    auto found = pl::get_speech_chunks_from_reader(samples->size(), read, keep, BATCH_REDEMPTION_MS,
                                                   BATCH_MIN_SPEECH_MS, sink, speech, silence);
    if (!found) return util::fail(found.error());
    return speech_segments(std::move(*found));
  };
  auto detecting = detection_stage(run, detect);
  auto found = co_await std::move(detecting);
  if (!found) co_return util::fail(found.error());
  detected.segments = std::move(*found);
  detected.duration_seconds = duration;
  // Set with or without coarse windowing; plan_detected_units reads from the file only when both
  // hold, since otherwise the segments carry their samples.
  detected.samples_file = std::move(samples);
  co_return detected;
}

}  // namespace

// run is held by reference and read again after every suspension, here and in the stages below, so
// the caller has to keep it alive until the task ends.
shell::Task<util::Result<DetectedSpeech>> detect_speech_stages(const BatchRun& run, std::filesystem::path audio_file) {
  const auto& profile = *run.profile;
  if (run.disk) {
    auto on_disk = detect_speech_on_disk(run, std::move(audio_file));
    co_return co_await std::move(on_disk);
  }
  auto decoding = decode_stage(run, std::move(audio_file), run.steps.decode);
  auto decoded = co_await std::move(decoding);
  if (!decoded) co_return util::fail(decoded.error());
  const double duration = decoded->duration_seconds();
  // This is the first point where the sample count, channels and rate are known and the last
  // before the conversion allocates, so an oversized recording is refused without that cost.
  if (profile.conversion_size_check) {
    if (auto fits = check_conversion_size(profile, decoded->samples.size(), decoded->info.channels,
                                          decoded->info.sample_rate, run.conversion_limit_samples);
        !fits) {
      co_return util::fail(fits.error());
    }
  }
  auto converted = co_await conversion_stage(run, std::move(*decoded));
  if (!converted) co_return util::fail(converted.error());
  // Shared so that the detector's closure, which may be run again after a pause, and the result
  // can use one buffer.
  auto samples = std::make_shared<const std::vector<float>>(std::move(*converted));

  auto detect_step = run.steps.detect;
  DetectCall detect = [samples, detect_step](const pl::VadProgressSink& sink, float speech, float silence) {
    return detect_step(*samples, sink, speech, silence);
  };
  auto detecting = detection_stage(run, detect);
  auto found = co_await std::move(detecting);
  if (!found) co_return util::fail(found.error());
  DetectedSpeech detected;
  detected.coarse_windowing = run.coarse_windowing.value_or(speech::coarse_window::coarse_windowing_enabled());
  if (detected.coarse_windowing) detected.samples = std::move(samples);  // otherwise each segment holds its copy
  detected.segments = std::move(*found);
  detected.duration_seconds = duration;
  co_return detected;
}

// Consumes the detection result. speech_segments keeps the number found before planning, while the
// log and the progress message give the number of units: one long segment split in three counts as
// 1 there and 3 here.
PlannedUnits plan_detected_units(const BatchRun& run, DetectedSpeech detected) {
  PlannedUnits planned;
  planned.speech_segments = detected.segments.size();
  planned.duration_seconds = detected.duration_seconds;
  if (detected.samples_file && detected.coarse_windowing) {
    // The units name their windows of the 16 kHz file; each is read when it is transcribed.
    std::vector<speech::coarse_window::Span> spans;
    spans.reserve(detected.segments.size());
    for (const auto& segment : detected.segments)
      spans.push_back({std::nullopt, segment.start / 1000.0, segment.end / 1000.0});
    for (const auto& range : speech::coarse_window::plan_windowed_ranges(
             static_cast<std::size_t>(detected.samples_file->size()), spans,
             speech::coarse_window::CoarseWindowConfig{}, detected.duration_seconds)) {
      // units and ranges grow in step, so the same index names a unit and its place in the file;
      // unit_samples relies on that. The unit's own samples stay empty.
      planned.units.push_back({{}, range.start_ms, range.end_ms, 1.0f});
      planned.ranges.emplace_back(range.from, range.to);
    }
    planned.samples_file = std::move(detected.samples_file);
  } else {
    // Empty on the disk road without coarse windowing, which does no harm because plan_units looks
    // at these samples only when it cuts windows.
    const std::span<const float> kept =
        detected.samples ? std::span<const float>(*detected.samples) : std::span<const float>();
    planned.units =
        plan_units(std::move(detected.segments), kept, detected.coarse_windowing, detected.duration_seconds);
    // Only now, because kept is a view into this buffer and plan_units has just read through it.
    detected.samples.reset();
  }
  CZ_INFO("Processing {} segments (after splitting)", planned.units.size());
  run.report("vad", run.profile->units_found, found_segments_message(planned.units.size()));
  return planned;
}

util::Result<std::vector<float>> unit_samples(const PlannedUnits& planned, std::size_t index) {
  // No ranges means the units carry their audio, and a copy is returned so the plan stays usable.
  // An index past the end throws from at() on either path.
  if (planned.ranges.empty()) return planned.units.at(index).samples;
  const auto [from, to] = planned.ranges.at(index);
  // to is exclusive: a range from 16000 to 48000 reads 32000 samples, two seconds at 16 kHz.
  std::vector<float> samples(static_cast<std::size_t>(to - from));
  if (auto read = planned.samples_file->read(from, samples); !read) return util::fail(read.error());
  return samples;
}

shell::Task<util::Result<PlannedUnits>> run_audio_stages(const BatchRun& run, std::filesystem::path audio_file) {
  auto detecting = detect_speech_stages(run, std::move(audio_file));
  auto detected = co_await std::move(detecting);
  if (!detected) co_return util::fail(detected.error());
  // A pause or cancel raised after detection has finished is met here, before the engine message
  // is sent and any unit is planned.
  if (auto waited = co_await run.wait(); !waited) co_return util::fail(waited.error());
  // Uses the same percent as the "vad" message that the planning sends right after it, 30 for an
  // import and 25 for a retranscription.
  run.report("transcribing", run.profile->units_found, "Loading transcription engine...");
  co_return plan_detected_units(run, std::move(*detected));
}

}  // namespace corvane::import
