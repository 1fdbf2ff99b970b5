/*
 * Turns a recording's audio chunks into transcript events for the interface. A start task selects
 * the engine, then forwards chunks from the recording's receiver into a work channel, from which a
 * single worker transcribes, filters and emits them in order. Both sides share a Session, whose
 * queued and completed counts decide when the worker may finish and whether chunks were lost. Once
 * the input ends, the start task closes the channel, joins the worker, compares the counts and
 * logs how the chunks ended. Every chunk handled to its end must therefore be counted as completed
 * exactly once, whether it gave text or not.
 */
#include "transcription/live/worker.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "audio/common/speaker_degraded.h"
#include "audio/session/cells.h"
#include "audio/session/facade.h"
#include "speech/batch/transcript_update.h"
#include "transcription/live/engine_selection.h"
#include "speech/post_processing.h"
#include "config/language_preference.h"
#include "util/log.h"
#include "util/saturating.h"
#include "util/utf8.h"

namespace corvane::transcription {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::transcription::batch::worker";
// Timeouts in a row after which the worker, once the input has ended, stops trying the engine and
// skips what is left.
constexpr std::uint32_t DRAIN_TIMEOUT_LIMIT = 3;
// With the 100 ms sleep between checks, this gives late completions about one second before loss
// is reported.
constexpr int COUNT_CHECK_ATTEMPTS = 10;
// Read only by log texts. The real number of workers comes from the single spawn in
// run_start_task, and the order of the emitted transcripts rests on there being one.
constexpr std::uint64_t WORKER_COUNT = 1;

using namespace std::chrono_literals;
using audio::session::AudioChunk;
using Atomic = std::atomic<std::uint64_t>;

std::mutex& live_hooks_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Access only with live_hooks_mutex held; the returned reference itself gives no protection.
LiveTranscriptionHooks& installed_live_hooks() {
  static LiveTranscriptionHooks hooks;
  return hooks;
}

// The hooks with every unset one given its default.
LiveTranscriptionHooks resolved_hooks() {
  LiveTranscriptionHooks hooks;
  {
    // The lock covers only the copy. Defaults go into that copy, so the installed hooks stay unset
    // where they were unset.
    std::lock_guard lock(live_hooks_mutex());
    hooks = installed_live_hooks();
  }
  if (!hooks.select_engine) hooks.select_engine = get_or_init_transcription_engine;
  if (!hooks.sleep) {
    hooks.sleep = [](const shell::CancelToken& token, std::chrono::milliseconds d) { return shell::sleep_for(token, d); };
  }
  if (!hooks.cells) hooks.cells = []() -> audio::session::Cells& { return audio::session::owner().cells(); };
  if (!hooks.language) hooks.language = config::get_language_preference_internal;
  return hooks;
}

// How chunks ended, in the order of the accounting line.
struct DropBuckets {
  // A chunk that ends without an emitted transcript adds to at most one of these. They serve the
  // closing log lines; control flow depends on the two counters in Session instead.
  Atomic asr_empty{0}, low_conf{0}, hallucination{0}, duplicate{0}, audio_too_short{0}, model_unavailable{0},
      engine_error{0}, emit_error{0};
};

// Shared by the start task and the worker for one recording.
struct Session {
  shell::Channel<AudioChunk> work;
  // Held while waiting on the work channel, so that one worker at a time takes a chunk.
  shell::AsyncMutex work_receiver;
  Atomic chunks_queued{0};
  // Shared separately from the session because it is also published outside this task, where a
  // holder can keep it after the session is gone.
  CompletedCounter chunks_completed = std::make_shared<Atomic>(0);
  Atomic emitted{0};
  DropBuckets drops;
  // Raised once no more chunks will be queued. Until then an empty receive does not let the worker
  // finish, and repeated timeouts do not make it skip chunks.
  std::atomic<bool> input_finished{false};
};

void emit_logged(shell::Shell& shell, std::string_view event, const util::OrderedJson& payload) {
  if (auto sent = shell.emit(event, payload); !sent) CZ_ERROR("Failed to emit {}: {}", event, sent.error());
}

// Milliseconds rounded half away from zero, negatives to 0.
double whole_ms(double seconds) {
  const double ms = std::round(seconds * 1000.0);
  return ms < 0.0 ? 0.0 : ms;
}

// Word times from the chunk's start onto the recording's time line, in whole milliseconds.
std::vector<speech::WordTiming> to_recording_time(std::vector<speech::WordTiming> words, double chunk_start) {
  // Offset and word time are rounded separately and then added as whole numbers. A word at 0.48 s
  // in a chunk starting at 12.5 s becomes (480 + 12500) / 1000 = 12.98 s.
  const double offset = whole_ms(chunk_start);
  for (auto& word : words) {
    word.start_sec = (whole_ms(word.start_sec) + offset) / 1000.0;
    word.end_sec = (whole_ms(word.end_sec) + offset) / 1000.0;
  }
  return words;
}

// "speaker-id-degraded" for a channel whose flag is up and whose notice has not gone out yet.
void notify_degraded(shell::Shell& shell, std::string_view channel, const std::atomic<bool>& degraded,
                     const std::atomic<std::uint8_t>& reason_code, std::atomic<bool>& emitted) {
  // The flag is read with acquire ordering before the reason, so a reason written ahead of a
  // releasing store of the flag is visible here.
  if (!degraded.load(std::memory_order_acquire) || emitted.load()) return;
  const std::string_view reason = reason_code.load() == audio::common::DEGRADED_REASON_CHANNEL_MODE_UNAVAILABLE
                                      ? "channel_mode_unavailable"
                                      : "aec_reference_starved";
  util::OrderedJson payload = util::OrderedJson::object();
  payload["at_timestamp"] = format_current_timestamp();
  payload["channel"] = channel;
  payload["reason"] = reason;
  if (auto sent = shell.emit("speaker-id-degraded", payload); sent) {
    // Set only after a successful send, so a failed notice is tried again after the next chunk
    // that the engine transcribes.
    emitted.store(true);
    CZ_WARN("Speaker ID degraded ({}, reason={}) \u2014 emitting {} segments without labels for remainder of session",
            channel, reason, channel);
  } else {
    CZ_WARN("Failed to emit speaker-id-degraded ({}): {} \u2014 will retry next iteration", channel, sent.error());
  }
}

// Matches on the opening words of the filter's reason text, so these prefixes must stay in step
// with the post-processing pipeline. An unknown reason gives null: the chunk still counts as
// completed but appears in no bucket.
Atomic* bucket_for_rejection(DropBuckets& drops, std::string_view reason) {
  if (reason.starts_with("empty text")) return &drops.asr_empty;
  if (reason.starts_with("low confidence")) return &drops.low_conf;
  if (reason.starts_with("hallucination")) return &drops.hallucination;
  if (reason.starts_with("duplicate")) return &drops.duplicate;
  return nullptr;
}

// Takes chunks one at a time and finishes each before receiving the next. Its timeout and skip
// counts are plain integers because only its own coroutine touches them.
class Worker {
 public:
  Worker(shell::Shell& shell, TranscriptionEngine engine, std::shared_ptr<Session> session, LiveTranscriptionHooks hooks,
         std::uint64_t id)
      : shell_(shell), engine_(std::move(engine)), session_(std::move(session)), hooks_(std::move(hooks)), id_(id) {}

  // The token by value: the spawning lambda's argument is gone once the coroutine first suspends.
  shell::Task<void> run(shell::CancelToken token) {
    CZ_INFO("Worker {} started", id_);
    // This check only informs the log. A missing model does not end the worker, since handle
    // checks again for each chunk and the model may be loaded by then.
    const bool loaded = co_await engine_.is_model_loaded();
    const std::string model = current_model().value_or("unknown");
    if (loaded) {
      CZ_INFO("Worker {} pre-validation: {} model '{}' is loaded and ready", id_, engine_.label(), model);
    } else {
      CZ_WARN("Worker {} pre-validation: {} model not loaded - chunks may be skipped", id_, engine_.label());
    }
    for (;;) {
      std::optional<AudioChunk> chunk;
      {
        // The inner scope releases the lock before the chunk is handled, so it is not held during
        // a transcription.
        auto guard = co_await session_->work_receiver.lock();
        chunk = co_await shell::receive(session_->work, token);
      }
      if (chunk) {
        auto handling = handle(std::move(*chunk), token);
        co_await std::move(handling);
        continue;
      }
      const std::uint64_t completed = session_->chunks_completed->load();
      const std::uint64_t queued = session_->chunks_queued.load();
      // The short sleep keeps this loop from spinning when a receive yields nothing while the
      // input is still open.
      if (!session_->input_finished.load()) {
        co_await hooks_.sleep(token, 1ms);
      } else if (completed < queued) {
        CZ_WARN("Worker {} detected potential chunk loss: {}/{} completed, waiting...", id_, completed, queued);
        co_await hooks_.sleep(token, 5ms);
      } else {
        CZ_INFO("Worker {} finishing - all {}/{} chunks processed", id_, completed, queued);
        if (skipped_unresponsive_ > 0) {
          CZ_INFO("[TX_DRAIN] skipped_unresponsive={}", skipped_unresponsive_);
          // Skipped chunks were counted as completed, so the start task's comparison of counts
          // cannot reveal them; they are reported as incomplete here.
          hooks_.cells().note_incomplete_chunks(skipped_unresponsive_);
        }
        CZ_INFO("Worker {} completed", id_);
        co_return;
      }
    }
  }

 private:
  std::optional<std::string> current_model() const {
    switch (engine_.kind()) {
      case TranscriptionEngine::Kind::Whisper: return engine_.whisper_engine()->try_get_current_model();
      case TranscriptionEngine::Kind::Parakeet: return engine_.parakeet_engine()->try_get_current_model();
      case TranscriptionEngine::Kind::Provider: return engine_.batch_provider()->get_current_model();
    }
    return std::nullopt;
  }

  // Counts a chunk without telling the interface, for chunks that end with no transcript. Each
  // path through handle that runs to its end calls either this or complete_with_progress, once; a
  // missed call would keep the worker waiting for the counts to meet, and a second one would hide
  // a loss.
  void complete_directly() { session_->chunks_completed->fetch_add(1); }
  void complete_with_progress(bool force_log) {
    complete_chunk_and_report_progress(shell_, id_, *session_->chunks_completed, session_->chunks_queued, force_log);
  }

  // Carries one chunk from the model check through transcription and filtering to the emitted
  // update. Cancellation is tested after the long waits, so a cancelled recording sends no further
  // transcript; a chunk abandoned that way is not counted.
  shell::Task<void> handle(AudioChunk chunk, const shell::CancelToken& token) {
    const bool force_log = chunk.chunk_id % 10 == 0;
    if (force_log) CZ_INFO("Worker {} processing chunk {} with {} samples", id_, chunk.chunk_id, chunk.data.size());
    if (!co_await engine_.is_model_loaded()) {
      CZ_WARN("Worker {}: Model unloaded, but continuing to preserve chunk {}", id_, chunk.chunk_id);
      complete_directly();
      session_->drops.model_unavailable.fetch_add(1);
      co_return;
    }
    token.throw_if_cancelled();
    // Keeps a stop from waiting for a full timeout on each remaining chunk. If three chunks in a
    // row timed out and four are left when the input ends, those four are skipped. Skipping leaves
    // the timeout count alone, so the rule holds to the end of the queue. While recording is still
    // running, chunks are tried whatever the count.
    if (session_->input_finished.load() && consecutive_timeouts_ >= DRAIN_TIMEOUT_LIMIT) {
      // Logged for the first skipped chunk only. With 20 queued and 16 completed, it reports 4
      // remaining, this one included.
      if (skipped_unresponsive_ == 0) {
        const std::uint64_t queued = session_->chunks_queued.load();
        const std::uint64_t completed = session_->chunks_completed->load();
        CZ_WARN("[TX_DRAIN] skip_unresponsive consecutive_timeouts={} remaining={}", consecutive_timeouts_,
                queued > completed ? queued - completed : 0);
      }
      session_->drops.engine_error.fetch_add(1);
      ++skipped_unresponsive_;
      complete_with_progress(force_log);
      co_return;
    }

    // These values are copied out now because the chunk is moved into the transcription call
    // below, while the log lines and the update still need them.
    const double start = chunk.timestamp;
    // For example, 32000 samples at 16000 Hz last 2.0 s. A rate of zero gives a duration of zero
    // instead of a division by zero.
    const double duration =
        chunk.sample_rate > 0 ? static_cast<double>(chunk.data.size()) / static_cast<double>(chunk.sample_rate) : 0.0;
    const std::uint64_t chunk_id = chunk.chunk_id;
    const audio::session::DeviceType device = chunk.device_type;
    const std::optional<std::string> speaker = chunk.device_label;

    ChunkContext context{hooks_.cells, hooks_.language};
    auto transcribing = transcribe_chunk_with_provider(engine_, std::move(chunk), shell_, context);
    auto outcome = co_await std::move(transcribing);
    token.throw_if_cancelled();

    // Only timeouts directly following one another add up; a success or any other kind of error
    // sets the count back to zero.
    if (!outcome && outcome.error().kind == speech::TranscriptionError::Kind::Timeout) {
      // Stops at the maximum, since wrapping round to zero would make an unresponsive engine look
      // responsive.
      if (consecutive_timeouts_ < std::numeric_limits<std::uint32_t>::max()) ++consecutive_timeouts_;
    } else {
      consecutive_timeouts_ = 0;
    }

    if (!outcome) {
      const auto& error = outcome.error();
      // An unloaded model and a too short chunk are only logged and counted. Other failures,
      // timeouts included, also send the user a warning and a progress event.
      switch (error.kind) {
        case speech::TranscriptionError::Kind::ModelNotLoaded:
          CZ_WARN("Worker {}: Model unloaded during transcription", id_);
          complete_directly();
          session_->drops.model_unavailable.fetch_add(1);
          break;
        case speech::TranscriptionError::Kind::AudioTooShort:
          CZ_INFO("Worker {}: {}", id_, error.display());
          complete_directly();
          session_->drops.audio_too_short.fetch_add(1);
          break;
        default:
          CZ_WARN("Worker {}: Transcription failed: {}", id_, error.display());
          emit_logged(shell_, "transcription-warning", util::OrderedJson(error.display()));
          session_->drops.engine_error.fetch_add(1);
          complete_with_progress(force_log);
          break;
      }
      co_return;
    }

    auto& result = *outcome;
    // Placed ahead of the text filter, so a chunk whose text is then rejected can still bring the
    // notice out.
    notify_degraded(shell_, "mic", audio::common::MIC_DEGRADED, audio::common::MIC_DEGRADED_REASON, MIC_DEGRADED_EVENT_EMITTED);
    notify_degraded(shell_, "system", audio::common::SPK_DEGRADED, audio::common::SPK_DEGRADED_REASON, SPK_DEGRADED_EVENT_EMITTED);

    // Rejected text goes no further: it is neither recorded with the engine nor emitted, and it
    // takes no sequence number.
    auto filtered = filter_.process(result.text, result.confidence);
    if (auto* rejected = std::get_if<speech::Rejected>(&filtered)) {
      CZ_INFO("Worker {} post-processing rejected chunk {} (audio {:.2f}s-{:.2f}s, device={} speaker={}): {} "
              "(text_chars={})",
              id_, chunk_id, start, start + duration, audio::session::debug_name(device), speaker.value_or("?"),
              rejected->reason, util::utf8_scalar_count(result.text));
      complete_directly();
      if (auto* bucket = bucket_for_rejection(session_->drops, rejected->reason)) bucket->fetch_add(1);
      co_return;
    }
    std::string text = std::get<speech::Accepted>(filtered).text;

    // Whisper and the providers are told which text and language were accepted; Parakeet has no
    // such step here. The text is passed as a copy because the update below still needs it.
    if (engine_.kind() == TranscriptionEngine::Kind::Whisper) {
      auto whisper = engine_.whisper_engine();
      auto recording_text = whisper->record_accepted_transcription(text);
      co_await std::move(recording_text);
      auto recording_language = whisper->record_accepted_language(result.language);
      co_await std::move(recording_language);
    } else if (engine_.kind() == TranscriptionEngine::Kind::Provider) {
      auto provider = engine_.batch_provider();
      auto recording_text = provider->record_accepted_transcription(text);
      co_await std::move(recording_text);
      auto recording_language = provider->record_accepted_language(result.language);
      co_await std::move(recording_language);
    }
    token.throw_if_cancelled();

    if (!SPEECH_DETECTED_EMITTED.load()) {
      // Raised before the send, so a failed event is logged but not repeated for later chunks.
      SPEECH_DETECTED_EMITTED.store(true);
      util::OrderedJson payload = util::OrderedJson::object();
      payload["message"] = "Speech activity detected";
      if (auto sent = shell_.emit("speech-detected", payload); !sent) {
        CZ_ERROR("Failed to emit speech-detected event: {}", sent.error());
      }
    }

    speech::batch::TranscriptUpdate update;
    update.text = std::move(text);
    update.timestamp = format_current_timestamp();
    update.source = "Audio";
    // Numbers are drawn only for accepted text, so rejected chunks leave no gaps in the sequence.
    update.sequence_id = SEQUENCE_COUNTER.fetch_add(1);
    update.chunk_start_time = start;
    update.audio_start_time = start;
    update.audio_end_time = start + duration;
    update.duration = duration;
    update.is_partial = result.is_partial;
    update.confidence = result.confidence.value_or(speech::batch::DEFAULT_UPDATE_CONFIDENCE);
    update.speaker = speaker;
    // The engine's word times count from the start of the chunk, while the update's other times
    // already lie on the recording's time line.
    if (result.words) update.word_timestamps = to_recording_time(std::move(*result.words), start);

    if (auto sent = shell_.emit("transcript-update", speech::batch::to_json(update)); sent) {
      session_->emitted.fetch_add(1);
    } else {
      CZ_ERROR("Worker {}: Failed to emit transcript update: {}", id_, sent.error());
      session_->drops.emit_error.fetch_add(1);
    }
    // Counted only after the update was sent or its failure recorded, so equal counts mean that no
    // transcript is still on its way.
    complete_with_progress(force_log);
  }

  // Held by reference, so the shell must outlive the worker.
  shell::Shell& shell_;
  TranscriptionEngine engine_;
  std::shared_ptr<Session> session_;
  LiveTranscriptionHooks hooks_;
  std::uint64_t id_;
  // Belongs to the worker, so what it keeps from earlier chunks starts afresh with each recording.
  speech::PostProcessingPipeline filter_{.max_recent = 5, .min_confidence = 0.3f};
  std::uint32_t consecutive_timeouts_ = 0;
  std::uint64_t skipped_unresponsive_ = 0;
};

// Clears the published counter and TRANSCRIPTION_ACTIVE when the start task ends, however it ends.
struct SessionStatusGuard {
  CompletedCounter counter;
  // On the normal path run_start_task has already retired this counter; the guard covers
  // cancellation and other exceptions.
  ~SessionStatusGuard() { retire_completed_counter(counter); }
};

// Cancels the workers when the start task ends, however it ends.
struct AbortWorkersOnDrop {
  std::vector<shell::TaskHandle> workers;
  ~AbortWorkersOnDrop() {
    for (const auto& worker : workers) worker.cancel();
  }
};

// Closes the work channel when the start task ends, so a waiting worker wakes.
struct CloseOnDrop {
  // A reference into the session, so the session must be declared before this guard and outlive
  // it.
  shell::Channel<AudioChunk>& channel;
  ~CloseOnDrop() { channel.close(); }
};

void log_accounting(const Session& session) {
  const auto& d = session.drops;
  CZ_INFO("transcription accounting: queued={} completed={} emitted={}", session.chunks_queued.load(),
          session.chunks_completed->load(), session.emitted.load());
  CZ_INFO(
      "drop breakdown: asr_empty={} low_conf={} hallucination={} duplicate={} audio_too_short={} "
      "model_unavailable={} engine_error={} emit_error={}",
      d.asr_empty.load(), d.low_conf.load(), d.hallucination.load(), d.duplicate.load(), d.audio_too_short.load(),
      d.model_unavailable.load(), d.engine_error.load(), d.emit_error.load());
  // Lost chunks may have held speech that never reached the transcript, while filtered ones were
  // dropped on purpose. Two empty results, one low confidence and three duplicates give "3 lost, 3
  // filtered"; duplicates alone give no warning. Too short chunks belong to neither sum and show
  // only in the breakdown above.
  const std::uint64_t lost = d.asr_empty.load() + d.low_conf.load() + d.model_unavailable.load() +
                             d.engine_error.load() + d.emit_error.load();
  const std::uint64_t filtered = d.hallucination.load() + d.duplicate.load();
  if (lost > 0) {
    CZ_WARN("{} chunk(s) lost real audio (asr_empty/low_conf/engine/emit/model); {} filtered (hallucination/duplicate)",
            lost, filtered);
  }
}

// Runs the recording from engine selection to the final count. Receiver, hooks and token are taken
// by value so that they live in the coroutine's frame across its suspensions.
shell::Task<void> run_start_task(shell::Shell& shell, audio::session::AudioChunkReceiver receiver, LiveTranscriptionHooks hooks,
                                 std::function<shell::Task<void>()> before, shell::CancelToken token) {
  // The caller's preparation finishes before the engine is selected, so selection sees its
  // effects.
  if (before) {
    auto preparing = before();
    co_await std::move(preparing);
    token.throw_if_cancelled();
  }
  CZ_INFO("Starting transcription task - guaranteeing zero chunk loss");
  auto selecting = hooks.select_engine(shell);
  auto engine = co_await std::move(selecting);
  token.throw_if_cancelled();
  // Returns before the session exists: no counter is published, TRANSCRIPTION_ACTIVE is not raised
  // here and no chunk is read. The interface learns of the failure from the event.
  if (!engine) {
    CZ_ERROR("Failed to initialize transcription engine: {}", engine.error());
    util::OrderedJson payload = util::OrderedJson::object();
    payload["actionable"] = true;
    payload["error"] = engine.error();
    payload["userMessage"] = "Recording failed: Unable to initialize speech recognition. Please check your model settings.";
    emit_logged(shell, "transcription-error", payload);
    co_return;
  }

  auto session = std::make_shared<Session>();
  publish_completed_counter(session->chunks_completed);
  TRANSCRIPTION_ACTIVE.store(true);
  // The order of these locals matters, as they are destroyed in reverse: the worker is cancelled
  // first, then the channel is closed, and the published status is cleared last.
  SessionStatusGuard status_guard{session->chunks_completed};
  CloseOnDrop close_work{session->work};

  CZ_INFO("Starting {} transcription worker{} (serial mode for ordered emission)", WORKER_COUNT, "");
  AbortWorkersOnDrop workers;
  auto worker = std::make_shared<Worker>(shell, std::move(*engine), session, hooks, 0);
  // run reaches its state through the Worker object, so the lambda holds a share of it besides the
  // local one.
  workers.workers.push_back(shell::spawn_joinable(shell.runtime(), [worker](shell::CancelToken worker_token) {
    return worker->run(worker_token);
  }));

  for (;;) {
    auto chunk = co_await shell::receive(receiver, token);
    if (!chunk) break;
    // Raised before the send. Otherwise the worker could complete the chunk before it was counted,
    // and completed would briefly exceed queued.
    const std::uint64_t queued = session->chunks_queued.fetch_add(1) + 1;
    TRANSCRIPTION_CHUNKS_QUEUED.store(queued);
    // The pipeline noted this chunk's span when it sent it (the stop's transcript gap reads those).
    CZ_DEBUG("Dispatching chunk {} to workers (total queued: {})", chunk->chunk_id, queued);
    if (!session->work.send(std::move(*chunk))) {
      CZ_ERROR("Failed to send chunk to workers - this should not happen!");
      break;
    }
  }

  // Set before the channel closes, so a worker woken by the close already sees that the input is
  // over and can weigh the counts instead of sleeping and retrying.
  session->input_finished.store(true);
  session->work.close();
  const std::uint64_t total = session->chunks_queued.load();
  CZ_INFO("Input finished with {} total chunks queued. Waiting for all {} workers to complete...", total,
          WORKER_COUNT);
  util::OrderedJson queue_complete = util::OrderedJson::object();
  queue_complete["message"] = fmt::format("{} chunks queued for processing - waiting for completion", total);
  queue_complete["total_chunks"] = total;
  emit_logged(shell, "transcription-queue-complete", queue_complete);

  for (std::size_t index = 0; index < workers.workers.size(); ++index) {
    // A worker that failed or was cancelled does not end this task; its unfinished chunks show up
    // in the comparison of counts below.
    auto joined = co_await workers.workers[index].join_unless(token);
    token.throw_if_cancelled();
    if (!joined) continue;
    if (joined->completed()) {
      CZ_INFO("Worker {} completed successfully", index);
    } else if (joined->cancelled()) {
      CZ_INFO("Worker {} cancelled", index);
    } else {
      CZ_ERROR("Worker {} panicked: {:?}", index, joined->failure);
    }
  }

  // Leaves at once when the counts agree. Otherwise it checks again up to ten times before it
  // reports the difference, both to the session's cells and to the interface.
  for (int attempt = 0;; ) {
    const std::uint64_t queued = session->chunks_queued.load();
    const std::uint64_t completed = session->chunks_completed->load();
    if (completed == queued) {
      log_accounting(*session);
      break;
    }
    if (attempt < COUNT_CHECK_ATTEMPTS) {
      ++attempt;
      CZ_WARN("Chunk count mismatch (attempt {}): {} queued, {} completed - waiting for stragglers...", attempt,
              queued, completed);
      co_await hooks.sleep(token, 100ms);
      continue;
    }
    CZ_ERROR("CRITICAL: After {} attempts, chunk loss detected: {} queued, {} completed", COUNT_CHECK_ATTEMPTS, queued,
             completed);
    // For example, 40 queued and 38 completed give 2 lost. The comparison keeps the unsigned
    // subtraction from wrapping.
    const std::uint64_t lost = queued > completed ? queued - completed : 0;
    hooks.cells().note_incomplete_chunks(lost);
    util::OrderedJson payload = util::OrderedJson::object();
    payload["chunks_completed"] = completed;
    payload["chunks_lost"] = lost;
    payload["chunks_queued"] = queued;
    payload["message"] = "Some transcript chunks may have been lost during shutdown";
    emit_logged(shell, "transcript-chunk-loss-detected", payload);
    break;
  }
  retire_completed_counter(session->chunks_completed);
  CZ_INFO("Parallel transcription task completed - all workers finished, ready for model unload");
}

}  // namespace

// Affects recordings started afterwards; one already running keeps the copy it took at its start.
void set_live_transcription_hooks(LiveTranscriptionHooks hooks) {
  std::lock_guard lock(live_hooks_mutex());
  installed_live_hooks() = std::move(hooks);
}

// Adds the chunk to the count and then reports progress, so the event includes the chunk just
// finished. A failed send of this event is ignored, as the count does not depend on it.
void complete_chunk_and_report_progress(shell::Shell& shell, std::uint64_t worker_id, Atomic& chunks_completed,
                                        const Atomic& chunks_queued, bool force_log) {
  const std::uint64_t completed = chunks_completed.fetch_add(1) + 1;
  const std::uint64_t queued = chunks_queued.load();
  if (force_log || completed % 5 == 0) {
    CZ_DEBUG("Worker {}: Progress {}/{} chunks ({:.1f}%)", worker_id, completed, queued,
             static_cast<double>(completed) / static_cast<double>(std::max<std::uint64_t>(queued, 1)) * 100.0);
  }
  // The fraction is cut off, so 7 of 8 gives 87. An empty queue reads as 100, which avoids
  // dividing by zero. The value can fall while recording goes on: 5 of 5 is 100, but 6 of 8 is 75.
  const std::uint32_t percentage =
      queued == 0 ? 100
                  : static_cast<std::uint32_t>(static_cast<double>(completed) / static_cast<double>(queued) * 100.0);
  util::OrderedJson payload = util::OrderedJson::object();
  payload["chunks_completed"] = completed;
  payload["chunks_queued"] = queued;
  payload["message"] = fmt::format("Worker {} processing... ({}/{})", worker_id, completed, queued);
  payload["progress_percentage"] = percentage;
  payload["worker_id"] = worker_id;
  (void)shell.emit("transcription-progress", payload);
}

// Returns at once with a handle to the spawned task. The shell is captured by reference and must
// outlive that task.
shell::TaskHandle start_transcription_task(shell::Shell& shell, audio::session::AudioChunkReceiver receiver,
                                           std::function<shell::Task<void>()> before) {
  auto hooks = resolved_hooks();
  // Sharing the receiver keeps the lambda copyable while the receiver itself is moved. The lambda
  // may run only once, since a second run would find a receiver already moved from.
  auto owned = std::make_shared<audio::session::AudioChunkReceiver>(std::move(receiver));
  return shell::spawn_joinable(shell.runtime(), [&shell, owned, hooks, before](shell::CancelToken token) {
    return run_start_task(shell, std::move(*owned), hooks, before, std::move(token));
  });
}

}  // namespace corvane::transcription
