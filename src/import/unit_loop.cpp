/*
 * Turns speech units into segments, words and a confidence sum, one unit at a time and in order.
 * `transcribe_units` drives it: each attempt goes through `call_engine`, which either awaits a
 * local engine or hands over to `call_remote`, where two spawned coroutines share one `RemoteRace`
 * and the first to ring its bell decides. Every failure comes back as a result with a text. The
 * loop then reads the profile's pause and cancel flags, not that text, to choose between parking,
 * ending the run and retrying.
 */
#include "import/unit_loop.h"

#include <boost/asio/co_spawn.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>

#include "audio/common/audio_job_helpers.h"
#include "config/batch_abort_flags.h"
#include "speech/telemetry.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::import {
namespace {

constexpr std::string_view kLogTarget = "corvane::import::unit_loop";

namespace tx = transcription;

struct UnitResult {
  std::string text;
  float confidence = 0.0f;
  std::optional<std::vector<speech::WordTiming>> words;
  std::optional<std::string> language;
};

// One remote call and the flag watcher racing it; whichever rings the bell first decides.
struct RemoteRace {
  static constexpr int ANSWERED = 1;
  static constexpr int STOPPED = 2;
  std::mutex mutex;
  // Stays empty until the call has ended, so a reader woken by anything but ANSWERED must expect
  // no value.
  std::optional<speech::batch::TranscribeOutcome> outcome;  // guarded by mutex
  // Set once the waiting side has its answer; it is what ends the watcher's loop when no pause or
  // cancel ever comes.
  std::atomic<bool> settled{false};
  // Each of the two coroutines rings at most once, so no more than two values are ever sent.
  std::shared_ptr<shell::Channel<int>> bell = std::make_shared<shell::Channel<int>>(2);
};

// The arguments are taken by value because this coroutine is spawned on its own and may outlive
// `call_remote`: after a stop it still finishes, and its late outcome lands in the race object
// that its own pointer keeps alive.
shell::Task<void> remote_call(std::shared_ptr<speech::batch::BatchTranscriptionProvider> provider,
                              std::vector<float> samples, std::optional<std::string> language,
                              std::shared_ptr<RemoteRace> race) {
  speech::batch::TranscribeOutcome outcome;
  try {
    auto pending = provider->transcribe(std::move(samples), std::move(language));
    outcome = co_await std::move(pending);
  } catch (const std::exception& e) {
    // The race must still end: a provider that throws answers an error.
    outcome = std::unexpected(speech::TranscriptionError::engine_failed(e.what()));
  }
  {
    // The outcome is stored before the bell rings, so whoever receives ANSWERED finds it in place.
    std::lock_guard lock(race->mutex);
    race->outcome = std::move(outcome);
  }
  race->bell->send(RemoteRace::ANSWERED);
}

// Looks at the flags at once and then once per period, so a pause is noticed at most about one
// period late. `settled` is tested before the profile is read: a watcher that wakes after the race
// has ended leaves without touching the raw `profile` pointer.
shell::Task<void> watch_flags(const BatchRunProfile* profile, std::chrono::milliseconds period,
                              std::shared_ptr<RemoteRace> race) {
  while (!race->settled.load()) {
    if (profile->is_paused() || profile->is_cancelled()) {
      race->bell->send(RemoteRace::STOPPED);
      co_return;
    }
    co_await shell::sleep_for(period);
  }
}

shell::Task<util::Result<UnitResult>> call_remote(const BatchRun& run,
                                                  std::shared_ptr<speech::batch::BatchTranscriptionProvider> provider,
                                                  std::vector<float> samples, std::optional<std::string> language) {
  auto race = std::make_shared<RemoteRace>();
  auto executor = co_await boost::asio::this_coro::executor;
  auto ignore = [](std::exception_ptr error) {
    if (error) shell::detail::log_task_exception("remote transcription", error);
  };
  boost::asio::co_spawn(executor, remote_call(std::move(provider), std::move(samples), std::move(language), race),
                        ignore);
  boost::asio::co_spawn(executor, watch_flags(run.profile, run.remote_watch, race), ignore);
  // Suspends until either side rings. A receive that yields nothing is handled below like a stop.
  auto first = co_await race->bell->receive();
  race->settled.store(true);
  if (!first || *first != RemoteRace::ANSWERED) co_return util::fail(std::string(REMOTE_ABORTED));
  std::optional<speech::batch::TranscribeOutcome> outcome;
  {
    std::lock_guard lock(race->mutex);
    outcome = std::move(race->outcome);
  }
  // Two failures end here: a provider error, passed on with its own display text, and a missing
  // outcome, reported with the abort text.
  if (!outcome || !*outcome) co_return util::fail(outcome ? outcome->error().display() : std::string(REMOTE_ABORTED));
  auto& result = **outcome;
  co_return UnitResult{std::move(result.text), result.confidence.value_or(run.profile->remote_default_confidence),
                       std::move(result.words), std::move(result.language)};
}

shell::Task<util::Result<UnitResult>> call_engine(const BatchRun& run, const tx::TranscriptionEngine& engine,
                                                  std::vector<float> samples, std::optional<std::string> language) {
  const auto kind = run.profile->kind;
  // Lives in the coroutine's frame, so the abort stays armed across the awaits below and is
  // released when the call ends, whichever way it ends.
  config::BatchAbortArming arming(kind);
  switch (engine.kind()) {
    case tx::TranscriptionEngine::Kind::Whisper: {
      auto pending = engine.whisper_engine()->transcribe_audio_with_confidence(std::move(samples), std::move(language),
                                                                               kind);
      auto result = co_await std::move(pending);
      if (!result) co_return util::fail(result.error());
      co_return UnitResult{std::move(result->text), result->confidence, std::move(result->words),
                           std::move(result->language)};
    }
    case tx::TranscriptionEngine::Kind::Parakeet: {
      auto pending = engine.parakeet_engine()->transcribe_audio(std::move(samples), kind);
      auto result = co_await std::move(pending);
      if (!result) co_return util::fail(result.error());
      // This engine is not given the language and reports neither a language nor a confidence
      // here, so the fixed value stands in for each unit and enters the sum like a measured one.
      co_return UnitResult{std::move(result->text), PARAKEET_CONFIDENCE, std::move(result->words), std::nullopt};
    }
    case tx::TranscriptionEngine::Kind::Provider:
      break;
  }
  auto pending = call_remote(run, engine.batch_provider(), std::move(samples), std::move(language));
  co_return co_await std::move(pending);
}

}  // namespace

// With base 30 and span 50, unit 1 of 3 (counted from 0) gives 0.333 × 50 = 16.7, cut to 16, so 46
// percent; unit 2 gives 63. The index stays below the count, so the loop itself never reports the
// end of the band. The `max` keeps a count of zero from dividing by zero.
std::uint32_t unit_percent(const BatchRunProfile& profile, std::size_t index, std::size_t count) {
  const float share = static_cast<float>(index) / static_cast<float>(std::max<std::size_t>(count, 1));
  return profile.transcribe_base + static_cast<std::uint32_t>(std::trunc(share * profile.transcribe_span));
}

// `run`, `units` and `engine` are references held across every suspension, so the caller must keep
// them alive until the task has finished. An error drops whatever was gathered so far; only a run
// that gets through all units returns output.
shell::Task<util::Result<TranscribedUnits>> transcribe_units(const BatchRun& run,
                                                             const std::vector<SpeechSegment>& units,
                                                             const std::optional<tx::TranscriptionEngine>& engine,
                                                             UnitLoopOptions options) {
  const auto& profile = *run.profile;
  const std::size_t n = units.size();
  TranscribedUnits out;
  auto paused_message = [n](std::size_t i) { return fmt::format("Paused · segment {} of {}", i + 1, n); };
  for (std::size_t i = 0; i < n; ++i) {
    const auto& unit = units[i];
    const std::uint32_t percent = unit_percent(profile, i, n);
    // True only when paused and not cancelled, so a cancelled run is not shown as paused.
    if ((profile.is_paused() || profile.is_cancelled()) && !profile.is_cancelled()) {
      run.report("transcribing", percent, paused_message(i));
    }
    // Waits before the samples are fetched, so a run parked here has not yet read this unit from
    // disk.
    if (auto waited = co_await run.wait(); !waited) co_return util::fail(waited.error());
    const double length_s = (unit.end - unit.start) / 1000.0;
    const std::string message = fmt::format("Transcribing segment {} of {} ({:.1f}s)...", i + 1, n, length_s);
    run.report("transcribing", percent, message);
    // Owns the samples when they come from `samples_of`. `unit_samples` refers into it, so it must
    // live through all attempts; it is released before the next unit is read.
    std::optional<std::vector<float>> read;
    if (options.samples_of) {
      auto got = options.samples_of(i);
      if (!got) co_return util::fail(got.error());
      read = std::move(*got);
    }
    const std::vector<float>& unit_samples = read ? *read : unit.samples;
    // 1,599 samples are skipped, 1,600 are kept. The test stands before the engine check, so a run
    // whose units are all too short succeeds with empty output even without an engine.
    if (unit_samples.size() < MIN_UNIT_SAMPLES) {
      CZ_DEBUG("Skipping short segment {} with {} samples", i, unit_samples.size());
      continue;
    }

    std::optional<UnitResult> result;
    for (int attempts = 1;; ++attempts) {
      // Repeated for each attempt because the last report after a pause was the paused text.
      run.report("transcribing", percent, message);
      if (!engine) co_return util::fail("No transcription provider initialized");
      auto samples = unit_samples;
      auto pending = call_engine(run, *engine, std::move(samples), options.language);
      auto attempt = co_await std::move(pending);
      if (attempt) {
        result = std::move(*attempt);
        break;
      }
      // The flags matter only after a failed attempt: a unit that succeeds while a pause or cancel
      // comes in is kept, and the next unit's wait deals with it.
      if (profile.is_paused() && !profile.is_cancelled()) {
        CZ_INFO("{}: transcription paused on segment {}, parking work loop", profile.name, i + 1);
        run.report("transcribing", percent, paused_message(i));
        if (auto waited = co_await run.wait(); !waited) co_return util::fail(waited.error());
        CZ_INFO("{}: resuming, re-running segment {}", profile.name, i + 1);
        // The loop's increment turns this into 1, so the unit gets two full attempts again after
        // each pause.
        attempts = 0;
        continue;
      }
      if (profile.is_cancelled()) {
        CZ_INFO("{}: cancelled during transcription on segment {}", profile.name, i + 1);
        co_return util::fail(std::string(profile.cancelled));
      }
      // Attempt 1 failing leads to a second try; attempt 2 failing falls through and ends the run.
      if (attempts < 2) {
        CZ_WARN("{}: segment {} transcribe error (attempt {}), retrying once: {}", profile.name, i + 1, attempts,
                attempt.error());
        continue;
      }
      co_return util::fail(options.unit_failed ? options.unit_failed(i + 1, attempt.error())
                                               : profile.unit_failed(i + 1, attempt.error()));
    }

    std::size_t appended = 0;
    // Must be read before the list is moved out below. An empty list differs from no list at all:
    // only the former counts as degraded.
    const bool empty_word_list = result->words && result->words->empty();
    if (result->words) {
      // Word times are relative to the unit. Its start is in milliseconds and the offset in
      // seconds, so a unit starting at 12,000 shifts its words by 12.0.
      auto moved = audio::common::offset_words_to_recording_relative(std::move(*result->words), unit.start / 1000.0);
      appended = moved.size();
      out.words.insert(out.words.end(), std::make_move_iterator(moved.begin()), std::make_move_iterator(moved.end()));
    }
    // `engine` is set here, since the attempt loop returns without one. Both counters are sent
    // only for profiles that carry a degraded reason.
    if (engine->kind() == tx::TranscriptionEngine::Kind::Whisper && !profile.whisper_degraded_reason.empty()) {
      namespace tm = speech::telemetry;
      if (empty_word_list) {
        tm::emit_degraded(tm::WHISPER_DEGRADED_COUNTER, tm::WHISPER_PROVIDER, profile.whisper_degraded_reason);
      }
      tm::emit_total(tm::WHISPER_TOTAL_COUNTER, tm::WHISPER_PROVIDER, appended);
    }
    // An own copy, used for the emptiness test and for Whisper's records; the segment keeps the
    // untrimmed text.
    const std::string trimmed(util::utf8_trim(result->text));
    // Only texts that are kept reach the engine's records, and they are recorded before the text
    // is moved into the segment.
    if (!trimmed.empty() && engine->kind() == tx::TranscriptionEngine::Kind::Whisper) {
      auto whisper = engine->whisper_engine();
      co_await whisper->record_accepted_transcription(trimmed);
      co_await whisper->record_accepted_language(result->language);
    }
    if (trimmed.empty()) {
      CZ_DEBUG("Segment {}/{}: {:.1f}s — empty transcription", i + 1, n, length_s);
      continue;
    }
    out.segments.push_back({std::move(result->text), unit.start, unit.end});
    out.confidence_sum += result->confidence;
  }
  // Serves the log line only; callers get the sum and divide by the number of kept segments
  // themselves.
  const double average = out.segments.empty() ? 0.0 : out.confidence_sum / static_cast<double>(out.segments.size());
  CZ_INFO("Transcription complete: {} segments transcribed out of {}, avg confidence: {:.2f}", out.segments.size(), n,
          average);
  co_return out;
}

}  // namespace corvane::import
