/*
 * Takes the audio of one recording from its queues into the channel savers and turns the result
 * into a finished meeting folder. `start_accumulation` prepares the folder and the savers and
 * starts the mixed task; the side channels can start only after it. The stop lowers the shared
 * accumulating flag, waits for the tasks to drain, then finalises side channels, mixed audio and
 * metadata before it announces the file. A shared abandoned flag ends all of this early, and held
 * audio can then still be written raw. Progress is remembered per channel, so a held final save
 * can be retried.
 */
#include "audio/recording/recording_saver.h"

#include <future>
#include <system_error>
#include <thread>

#include "audio/recording/metrics_time.h"
#include "audio/recording/queue_gauges.h"
#include "audio/recording/truth_files.h"
#include "audio/recording/truth_render.h"
#include "audio/recording/truth_session.h"
#include "audio/session/start/start_settings.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/thread_name.h"
#include "util/time_format.h"
#include "util/utf8.h"

namespace corvane::audio::recording {
namespace {

// What the meeting folder records of the start: the session key, the provider and model this saver was given, and
// the language, custom words and non-default flags the snapshot froze (a snapshot without decode options, as in
// tests of other parts, leaves those at their defaults).
StartRecord start_record_of(const session::StartSnapshot& snapshot, const std::string& provider,
                            const std::optional<std::string>& model) {
  StartRecord start;
  start.session_key = snapshot.session_key;
  start.transcription.provider = provider;
  start.transcription.model = model;
  if (const auto* decode = std::any_cast<session::DecodeOptions>(&snapshot.decode_options)) {
    // An empty language leaves the record's default in place instead of storing an empty text.
    if (!decode->language.empty()) start.transcription.language = decode->language;
    start.transcription.decode.custom_words = {decode->custom_words_enabled, decode->custom_words};
  }
  start.capture.flags = flags_at_start(config::feature_flags::EffectiveFlags(snapshot.flags));
  return start;
}
constexpr std::string_view kLogTarget = "corvane::audio::recording::saver";
namespace fs = std::filesystem;
using session::AudioChunk;
using session::AudioChunkReceiver;
using session::AudioChunkSender;

// What differs between the four accumulation tasks: their log texts, gauge and whether they raise the notice.
struct TaskTexts {
  std::string_view started;
  std::string_view ended;
  std::string_view add_failed;
  std::string_view trailing_failed;
  std::string_view drain_failed;
};

constexpr TaskTexts MIXED_TEXTS{"Recording saver accumulation task started (save_audio: {})",
                                "Recording saver accumulation task ended",
                                "Failed to add chunk to incremental saver: {}",
                                "Failed to add trailing chunk on shutdown: {}",
                                "Failed to drain chunk on shutdown: {}"};
constexpr TaskTexts MIC_TEXTS{"Mic channel accumulation task started", "Mic channel accumulation task ended",
                              "Failed to add chunk to mic saver: {}",
                              "Failed to add trailing mic chunk on shutdown: {}",
                              "Failed to drain mic chunk on shutdown: {}"};
constexpr TaskTexts SYS_TEXTS{"System channel accumulation task started", "System channel accumulation task ended",
                              "Failed to add chunk to system saver: {}",
                              "Failed to add trailing system chunk on shutdown: {}",
                              "Failed to drain system chunk on shutdown: {}"};
constexpr TaskTexts AEC_TEXTS{"Mic post-AEC channel accumulation task started",
                              "Mic post-AEC channel accumulation task ended",
                              "Failed to add chunk to mic-post-AEC saver (recording continues): {}",
                              "Failed to add trailing mic-post-AEC chunk on shutdown: {}",
                              "Failed to drain mic-post-AEC chunk on shutdown: {}"};

// The pattern is picked at run time from the task's texts, so the compiler cannot check it. Each
// failure text has one placeholder for the error; a second one would throw.
std::string with_error(std::string_view pattern, std::string_view error) {
  return fmt::format(fmt::runtime(pattern), error);
}

// Everything one accumulation task holds; shared handles only, so the task may outlive the saver.
struct TaskContext {
  TaskTexts texts;
  std::size_t gauge = SV_MIXED;
  bool mixed = false;
  // False for the post-AEC channel: its failed writes are logged but raise no notice.
  bool raises = true;
  bool save_audio = true;
  std::optional<fs::path> probe_folder;
  FreeSpaceProbe probe;
  AudioChunkReceiver receiver;
  std::shared_ptr<RecordingSaver::Accumulating> accumulating;
  SaverHandle saver;
  std::shared_ptr<NoticeSlot> notices;
  std::shared_ptr<std::atomic<bool>> abandoned;
  std::shared_ptr<RecordingSaver::TaskEnd> end;
  shell::Runtime* runtime = nullptr;
  // The mixed task's own state.
  std::optional<std::chrono::steady_clock::time_point> last_probe;
  // At most one probe is in flight; while this is set, `schedule_probe` starts no other.
  std::optional<shell::Receiver<std::optional<std::uint64_t>>> pending_probe;
  DiskWatch disk_watch;
  bool missing_reported = false;
};

// Must run before the chunk's samples are moved into the saver, since it reads their count. The
// depth is what still waits behind this chunk.
void observe(TaskContext& ctx, const AudioChunk& chunk) {
  queue_gauges()[ctx.gauge].observe(ctx.receiver.depth(), chunk.data.size(), chunk.sample_rate, 0, metrics_ms());
}

// Hands a finished probe to the disk watch; false while it is still running.
bool take_probe(TaskContext& ctx) {
  if (!ctx.pending_probe) return false;
  // Read the closed mark first: the thread sends before it closes, so a closed queue holds its value if any.
  bool closed = ctx.pending_probe->closed();
  std::optional<std::uint64_t> reading;
  if (auto sent = ctx.pending_probe->try_receive()) {
    // The reading stays empty when the queue closed without a value, as when the probe thread
    // could not be started; the watch is still told.
    reading = *sent;
  } else if (!closed) {
    return false;
  }
  ctx.pending_probe.reset();
  auto emitter = ctx.notices->current();
  ctx.disk_watch.check(reading, emitter ? &*emitter : nullptr);
  return true;
}

void schedule_probe(TaskContext& ctx) {
  if (!ctx.probe_folder || ctx.pending_probe) return;
  auto now = std::chrono::steady_clock::now();
  // The interval runs from one start to the next, not from a probe's end, so a slow probe does not
  // push the following one further back.
  if (ctx.last_probe && now - *ctx.last_probe < PROBE_INTERVAL) return;
  ctx.last_probe = now;
  ctx.pending_probe = spawn_disk_probe(ctx.probe, *ctx.probe_folder);
}

void report_add_failure(TaskContext& ctx, std::string_view pattern, const std::string& error) {
  CZ_ERROR("{}", with_error(pattern, error));
  if (ctx.raises) raise_save_failing(*ctx.notices, error);
}

// Takes no lock itself: the caller holds the saver's lock across this call. The samples are moved
// out of the chunk, so they must not be read afterwards. Markers and empty chunks carry nothing to
// save.
shell::Task<void> add_one(TaskContext& ctx, AudioChunk& chunk, std::string_view failure_pattern) {
  if (chunk.is_marker() || chunk.data.empty()) co_return;
  auto added = co_await ctx.saver->saver->add_chunk_async(*ctx.runtime, std::move(chunk.data));
  if (!added) report_add_failure(ctx, failure_pattern, added.error());
}

// One loop serves all four channels. The context is taken by value as a shared handle, so it stays
// in the coroutine's frame across every suspension even if the saver is gone by then.
shell::Task<void> accumulate(std::shared_ptr<TaskContext> context) {
  auto& ctx = *context;
  if (ctx.mixed) {
    CZ_INFO("{}", fmt::format(fmt::runtime(ctx.texts.started), ctx.save_audio));
  } else {
    CZ_INFO("{}", ctx.texts.started);
  }
  std::optional<std::string> failure;
  try {
    for (;;) {
      take_probe(ctx);
      auto next = co_await ctx.receiver.receive();
      // Abandoning sets the flag and then closes the queue; testing both here drops a chunk that
      // was still queued instead of writing it.
      if (!next || ctx.abandoned->load()) break;
      // A probe that finished while this chunk was on its way is handled before the chunk.
      take_probe(ctx);
      AudioChunk chunk = std::move(*next);
      observe(ctx, chunk);
      if (ctx.mixed) schedule_probe(ctx);
      // Without a saver the task keeps taking chunks, so the queue does not fill up. The missing
      // saver is logged once and not per chunk.
      bool write = ctx.save_audio && ctx.saver;
      if (ctx.save_audio && !ctx.saver) {
        if (!ctx.missing_reported) CZ_ERROR("Incremental saver not available while accumulating");
        ctx.missing_reported = true;
      }
      // The flag is looked at only after an item has arrived. On a quiet queue the stop is
      // therefore noticed when `receive` next returns, and `wait_task` bounds how long the stop
      // waits for that.
      if (ctx.accumulating->get()) {
        if (write) {
          auto guard = co_await ctx.saver->lock.lock();
          co_await add_one(ctx, chunk, ctx.texts.add_failed);
        }
        continue;
      }
      // The stop has begun: this chunk and whatever is already queued, then the end.
      if (write) {
        auto guard = co_await ctx.saver->lock.lock();
        co_await add_one(ctx, chunk, ctx.texts.trailing_failed);
        // The drain does not suspend to wait for new chunks: it ends at the first empty look at
        // the queue. The lock is held throughout, so a finalise cannot slip in between two drained
        // chunks.
        while (auto more = ctx.receiver.try_receive()) {
          if (ctx.abandoned->load()) break;
          co_await add_one(ctx, *more, ctx.texts.drain_failed);
        }
      }
      break;
    }
  } catch (const std::exception& e) {
    // A thrown error is kept as text so that `finish` below still runs; without it `wait_task`
    // would sit out its whole limit.
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  CZ_INFO("{}", ctx.texts.ended);
  // The probe thread is detached and owns its copies, so dropping the receiver does not wait for
  // it.
  ctx.pending_probe.reset();
  ctx.end->finish(std::move(failure));
}

}  // namespace

// Decides whether a failed write is worth holding for a retry. The error text is tried first
// because a quota can refuse a write while the volume itself has room. Otherwise the free space is
// measured, and an unknown reading counts as no lack of space.
bool for_lack_of_space(std::string_view error, std::uint64_t held_samples,
                       const std::function<std::optional<std::uint64_t>()>& free_space) {
  if (error.find("No space left on device") != std::string_view::npos ||
      error.find("Disk quota exceeded") != std::string_view::npos) {
    return true;
  }
  const auto free_bytes = free_space();
  return free_bytes && *free_bytes < room_needed(held_samples);
}

// Whole seconds count, a started one is dropped. 60 s of held audio need 60 x 24,000 + 1,000,000 =
// 2,440,000 bytes; with nothing held the megabyte remains.
std::uint64_t room_needed(std::uint64_t held_samples) {
  // The held audio as AAC at 192 kbit/s, and a megabyte for the merge's list and the files' ends.
  return held_samples / session::CHUNK_SAMPLE_RATE * 24'000 + 1'000'000;
}

// Hands out a copy, so the emitter is called without the mutex held and may be replaced meanwhile.
std::optional<NoticeEmitter> NoticeSlot::current() {
  std::lock_guard lock(mutex);
  return emitter;
}

void raise_save_failing(NoticeSlot& slot, std::string_view cause) {
  auto emitter = slot.current();
  if (!emitter || !*emitter) return;
  // The exchange lets one of several failing channels raise the notice. It comes after the emitter
  // test, so a failure before an emitter is installed does not use up the single notice.
  if (slot.save_failing_raised.exchange(true)) return;
  session::RecordingNotice notice;
  notice.code = SAVE_FAILING_CODE;
  // An error, not a warning: the audio is being lost while the recording looks fine.
  notice.severity = session::NoticeSeverity::Error;
  notice.reason = std::string(SAVE_FAILING_REASON);
  notice.detail = std::string(SAVE_FAILING_KEPT);
  CZ_WARN("[NOTICE] code={} cause: {}", SAVE_FAILING_CODE, util::redact_paths_in_text(cause));
  (*emitter)(notice);
}

// Measures on a thread of its own, so a volume that is slow to answer holds up neither the
// accumulation task nor the runtime.
shell::Receiver<std::optional<std::uint64_t>> spawn_disk_probe(FreeSpaceProbe probe, fs::path folder) {
  auto [sender, receiver] = shell::make_channel<std::optional<std::uint64_t>>();
  try {
    std::thread([sender, probe = std::move(probe), folder = std::move(folder)]() mutable {
      util::set_current_thread_name("corvane-disk-probe");
      (void)sender.send(probe ? probe(folder) : std::nullopt);
    }).detach();
  } catch (const std::system_error& e) {
    // Not fatal: no value was sent, so the task sees a queue that ended without a reading and goes
    // on recording.
    CZ_WARN("Free-space probe not started: {}", e.what());
  }
  return std::move(receiver);
}

// Absent values are written as null, so all four keys are there even without a folder or a name.
util::OrderedJson recording_saved_payload(const fs::path& audio_file, const std::optional<fs::path>& folder,
                                          const std::optional<std::string>& meeting_name) {
  util::OrderedJson payload = util::OrderedJson::object();
  payload["audio_file"] = util::utf8_lossy_path(audio_file);
  payload["meeting_folder"] = folder ? util::OrderedJson(util::utf8_lossy_path(*folder)) : util::OrderedJson(nullptr);
  payload["meeting_name"] = meeting_name ? util::OrderedJson(*meeting_name) : util::OrderedJson(nullptr);
  payload["transcript_file"] =
      folder ? util::OrderedJson(util::utf8_lossy_path(*folder / "transcripts.json")) : util::OrderedJson(nullptr);
  return payload;
}

// Both fields change under one lock, so whoever sees `done` also sees the failure that belongs to
// it.
void RecordingSaver::TaskEnd::finish(std::optional<std::string> failure_text) {
  std::lock_guard lock(mutex);
  done = true;
  failure = std::move(failure_text);
}

bool RecordingSaver::Accumulating::get() {
  std::lock_guard lock(mutex);
  return value;
}

void RecordingSaver::Accumulating::set(bool v) {
  std::lock_guard lock(mutex);
  value = v;
}

// A saver built without a runtime makes and owns one, so the tasks have somewhere to run either
// way.
RecordingSaver::RecordingSaver(shell::Runtime* runtime) : runtime_(runtime) {
  if (!runtime_) {
    own_runtime_ = std::make_unique<shell::Runtime>(1, 2);
    runtime_ = own_runtime_.get();
  }
  free_space_probe_ = [](const fs::path& folder) { return available_space_at(folder); };
}

RecordingSaver::~RecordingSaver() {
  // `saved_` is set once the stop has run to its end, whatever its outcome. A saver dropped before
  // that still has tasks and perhaps encodes running, which are stopped here.
  if (!saved_) abandon();
}

// Repeated calls do nothing after the first. The flag goes up before the queues close: a task
// woken by the closing then leaves its loop instead of writing what it received.
void RecordingSaver::abandon() {
  if (abandoned_->exchange(true)) return;
  CZ_WARN("Abandoning the recording save: stopping its ffmpeg children and accumulation tasks");
  for (const auto& saver : preparation_.savers()) saver->saver->abandon();
  std::vector<std::weak_ptr<Queue>> queues;
  {
    std::lock_guard lock(queues_mutex_);
    // The list is copied so that the queues are closed without `queues_mutex_` held.
    queues = queues_;
  }
  for (const auto& weak : queues)
    if (auto queue = weak.lock()) queue->close();
}

// Registers the queue weakly, which lets `abandon` close it without keeping it alive after its
// sender and task are gone.
std::shared_ptr<RecordingSaver::Queue> RecordingSaver::new_queue() {
  auto queue = std::make_shared<Queue>();
  std::lock_guard lock(queues_mutex_);
  queues_.push_back(queue);
  return queue;
}

void RecordingSaver::set_meeting_name(std::optional<std::string> name) {
  meeting_name_ = name;
  // The transcript file's title line follows (sink copies taken later carry it).
  sink_.meeting_name = std::move(name);
}

void RecordingSaver::set_transcription(std::string provider, std::optional<std::string> model) {
  provider_ = std::move(provider);
  model_ = std::move(model);
}

void RecordingSaver::set_notice_emitter(NoticeEmitter emitter) {
  std::lock_guard lock(notices_->mutex);
  notices_->emitter = std::move(emitter);
}

// Prepares the meeting folder, starts the mixed task and returns the sender for its audio. A
// folder that cannot be made does not stop the recording: the task runs without a saver and the
// error comes back at the stop.
session::AudioChunkSender RecordingSaver::start_accumulation(bool auto_save) {
  if (auto_save) {
    CZ_INFO("Initializing incremental audio saver for recording (auto-save ENABLED)");
  } else {
    CZ_INFO("Starting recording without audio saving (auto-save DISABLED - transcripts only)");
  }
  reset_save_warnings();
  auto channel = new_queue();
  AudioChunkSender sender(channel);
  AudioChunkReceiver receiver(channel);
  // Without a meeting name no folder is prepared here, so this call creates no savers either.
  if (meeting_name_) {
    PrepareRequest request;
    request.recordings_root = recordings_root_;
    request.meeting_name = *meeting_name_;
    request.auto_save = auto_save;
    request.meeting_id = meeting_id_;
    request.tools = tools_;
    if (start_snapshot_) request.start = start_record_of(*start_snapshot_, provider_, model_);
    if (auto prepared = initialize_meeting_folder(request, preparation_); prepared) {
      if (auto_save) {
        CZ_INFO("Successfully initialized meeting folder with checkpoints");
      } else {
        CZ_INFO("Successfully initialized meeting folder (transcripts only)");
      }
    } else {
      CZ_ERROR("Failed to initialize meeting folder: {}", prepared.error());
      if (auto_save) {
        // No saver exists to count the loss, so a failed mixed entry is put in the ledger by hand.
        // The kept error makes `stop_steps` report the missing folder instead of a save that was
        // merely switched off.
        auto counters = SaverCounters::create(SaveChannel::Mixed);
        counters->sample_rate.store(session::CHUNK_SAMPLE_RATE);
        counters->failed.store(true);
        preparation_.ledger_channels.emplace_back(SaveChannel::Mixed, std::move(counters));
        folder_error_ = prepared.error();
      }
    }
  }
  // The sink takes its folder, name and creation time after the preparation, which is what fills
  // them in.
  sink_.folder = preparation_.meeting_folder;
  sink_.meeting_name = meeting_name_;
  if (preparation_.metadata) sink_.created_at = preparation_.metadata->created_at;

  auto ctx = std::make_shared<TaskContext>();
  ctx->texts = MIXED_TEXTS;
  ctx->gauge = SV_MIXED;
  ctx->mixed = true;
  ctx->save_audio = auto_save;
  // Free space is probed only when audio is being saved into an existing folder and the truth
  // writer is off.
  if (auto_save && preparation_.meeting_folder && !truth_writer_on_) ctx->probe_folder = preparation_.meeting_folder;
  ctx->probe = free_space_probe_;
  ctx->receiver = std::move(receiver);
  ctx->accumulating = accumulating_;
  ctx->saver = preparation_.mixed_saver;
  ctx->notices = notices_;
  ctx->abandoned = abandoned_;
  ctx->end = std::make_shared<TaskEnd>();
  ctx->runtime = runtime_;
  mixed_task_ = TaskSlot{ctx->end, channel};
  runtime().spawn_task([ctx] { return accumulate(ctx); });
  // Raised before the sender leaves this method. Were the sender out first, a chunk could reach
  // the task while the flag is still down and be taken for the trailing one, which would end the
  // task at once.
  accumulating_->set(true);
  return sender;
}

// Starts the same loop for a side channel. `mixed` stays false and no probe folder is set, so disk
// checks remain the mixed task's work.
std::optional<RecordingSaver::TaskSlot> RecordingSaver::spawn_channel(SaveChannel channel, SaverHandle saver,
                                                                      bool raises) {
  auto queue = new_queue();
  auto ctx = std::make_shared<TaskContext>();
  ctx->texts = channel == SaveChannel::Mic ? MIC_TEXTS : channel == SaveChannel::Sys ? SYS_TEXTS : AEC_TEXTS;
  ctx->gauge = channel == SaveChannel::Mic ? SV_MIC : channel == SaveChannel::Sys ? SV_SYS : SV_AEC;
  ctx->raises = raises;
  ctx->receiver = AudioChunkReceiver(queue);
  ctx->accumulating = accumulating_;
  ctx->saver = std::move(saver);
  ctx->notices = notices_;
  ctx->abandoned = abandoned_;
  ctx->end = std::make_shared<TaskEnd>();
  ctx->runtime = runtime_;
  runtime().spawn_task([ctx] { return accumulate(ctx); });
  return TaskSlot{ctx->end, queue};
}

// Needs `start_accumulation` to have run: that fills the savers looked up here and raises the flag
// the new tasks share. A channel without a saver gives no sender and starts no task.
ChannelSenders RecordingSaver::start_channel_accumulation() {
  ChannelSenders out;
  auto start = [this](SaveChannel channel, const SaverHandle& saver, bool raises, std::optional<TaskSlot>& slot)
      -> std::optional<AudioChunkSender> {
    if (!saver) return std::nullopt;
    slot = spawn_channel(channel, saver, raises);
    auto queue = slot->queue.lock();
    return AudioChunkSender(queue);
  };
  out.mic = start(SaveChannel::Mic, preparation_.mic_saver, true, mic_task_);
  if (!out.mic) CZ_WARN("Mic channel saver not initialized — separate mic recording will be skipped");
  out.system = start(SaveChannel::Sys, preparation_.system_saver, true, system_task_);
  if (!out.system) CZ_WARN("System channel saver not initialized — separate system recording will be skipped");
  out.aec = start(SaveChannel::Aec, preparation_.mic_post_aec_saver, false, mic_post_aec_task_);
  if (!out.aec) {
    CZ_DEBUG("Mic post-AEC saver not initialized - post-AEC recording will be skipped (channel mode inactive or "
             "AEC unavailable)");
  }
  return out;
}

void RecordingSaver::set_device_info(std::optional<std::string> microphone, std::optional<std::string> system) {
  std::lock_guard lock(metadata_mutex_);
  // Once `finish_files` has copied the metadata for completion, a late device change is dropped,
  // as it could no longer reach that copy.
  if (!preparation_.metadata || metadata_final_) return;
  recording::set_device_info(*preparation_.metadata, preparation_.meeting_folder, std::move(microphone),
                             std::move(system));
}

void RecordingSaver::set_system_device_info(std::string system) {
  std::lock_guard lock(metadata_mutex_);
  if (!preparation_.metadata || metadata_final_) return;
  // The shared helper takes both names, so the present microphone is passed along to keep it.
  auto microphone = preparation_.metadata->devices.microphone;
  recording::set_device_info(*preparation_.metadata, preparation_.meeting_folder, std::move(microphone),
                             std::move(system));
}

// True when a channel's counters show a saved checkpoint or the folder holds truth inputs.
bool RecordingSaver::holds_recorded_parts() const {
  if (!preparation_.meeting_folder) return false;
  for (const auto& [channel, counters] : preparation_.ledger_channels) {
    if (counters->checkpoints_saved.load() > 0) return true;
  }
  return !truth_inputs(*preparation_.meeting_folder).empty();
}

std::vector<TranscriptSegment> RecordingSaver::get_transcript_segments() const {
  return recording::get_transcript_segments(*sink_.segments);
}

shell::Task<void> RecordingSaver::wait_task(std::optional<TaskSlot>& slot, std::string_view name) {
  // The slot is emptied first, so a second stop or a checkpoint run after a stop returns at once
  // for this task.
  auto taken = std::exchange(slot, std::nullopt);
  if (!taken) co_return;
  auto deadline = std::chrono::steady_clock::now() + TASK_END_LIMIT;
  for (;;) {
    {
      // This lock ends with its block, before the sleep below; held across the suspension it would
      // block `finish` and with it the very end waited for.
      std::lock_guard lock(taken->end->mutex);
      if (taken->end->done) {
        if (taken->end->failure) {
          CZ_WARN("{} accumulation task panicked: {}", name, *taken->end->failure);
        } else {
          CZ_INFO("{} accumulation task completed cleanly", name);
        }
        co_return;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // The post-AEC line has always been written with a plain hyphen.
      CZ_WARN("{} accumulation task timed out after 5s {} proceeding with finalize", name,
              name == "Mic post-AEC" ? "-" : "—");
      // The task is left running, not killed. Its shared handles keep what it uses alive, and the
      // saver's lock keeps its writes apart from the finalise that follows.
      co_return;
    }
    co_await shell::sleep_for(std::chrono::milliseconds(5));
  }
}

shell::Task<util::Result<std::optional<fs::path>>> RecordingSaver::stop_and_save_async(
    shell::EventEmitter* app, std::optional<double> duration_s) {
  auto outcome = co_await stop_steps(app, duration_s);
  // Says that the stop ran to its end, not that it succeeded. After it the destructor no longer
  // abandons the saver, and `checkpoint_held_audio` has nothing to do.
  saved_ = true;
  co_return outcome;
}

shell::Task<util::Result<std::optional<fs::path>>> RecordingSaver::stop_steps(shell::EventEmitter* app,
                                                                             std::optional<double> duration_s) {
  using Outcome = util::Result<std::optional<fs::path>>;
  CZ_INFO("Stopping recording saver");
  co_await end_tasks();
  if (abandoned_->load()) co_return Outcome(util::fail(std::string(SAVE_ABANDONED)));

  // There is no mixed saver when saving was off or the folder could not be made. Transcripts are
  // still written if there is a folder, and a failure there is only logged.
  if (!preparation_.mixed_saver) {
    if (preparation_.meeting_folder) {
      auto folder = *preparation_.meeting_folder;
      auto sink = sink_;
      auto written = co_await write_final_transcripts_off_runtime(runtime(), std::move(sink), std::move(folder));
      if (!written) CZ_ERROR("Final transcripts not saved (auto-save off): {}", written.error());
    }
    if (folder_error_) co_return Outcome(util::fail(std::string(FOLDER_NOT_CREATED)));
    CZ_INFO("No audio saver initialized (auto-save was disabled) - skipping audio finalization");
    CZ_INFO("Transcripts and metadata already saved incrementally");
    co_return Outcome(std::optional<fs::path>{});
  }

  // Kept in the object because `retry_final_save` calls `finish_files` later without a duration of
  // its own.
  duration_s_ = duration_s;
  co_return co_await finish_files(app);
}

// The flag drops before the first wait, so all tasks wind down side by side. The waits themselves
// follow one another, and in the worst case their limits add up.
shell::Task<void> RecordingSaver::end_tasks() {
  accumulating_->set(false);
  co_await wait_task(mixed_task_, "Main");
  co_await wait_task(mic_task_, "Mic");
  co_await wait_task(system_task_, "System");
  co_await wait_task(mic_post_aec_task_, "Mic post-AEC");
}

// Ends the accumulation, then has each saver write what it still buffers, without merging
// anything. One channel's failure does not keep the others from being written; the first error is
// the one returned.
shell::Task<util::Status> RecordingSaver::checkpoint_steps() {
  CZ_INFO("Writing the audio the recording still holds as checkpoints");
  co_await end_tasks();
  std::optional<std::string> failure;
  for (const auto& saver : preparation_.savers()) {
    if (abandoned_->load()) co_return util::fail(std::string(SAVE_ABANDONED));
    // Keeps a task that outlived its wait from adding samples while the pending ones are written.
    // The write runs on a blocking thread, so the runtime's workers stay free meanwhile.
    auto guard = co_await saver->lock.lock();
    IncrementalAudioSaver* incremental = saver->saver.get();
    auto writing = runtime().spawn_blocking([incremental] { return incremental->checkpoint_pending(); });
    util::Status written = co_await std::move(writing);
    guard.release();
    if (!written) {
      CZ_ERROR("The held audio of {} was not written: {}", incremental->checkpoint_dir().filename().string(),
               util::redact_paths_in_text(written.error()));
      if (!failure) failure = written.error();
    }
  }
  if (failure) co_return util::fail(*failure);
  co_return util::ok();
}

// Blocks the calling thread for up to about `limit`, then falls back to raw files. `keep` is
// carried by the task's closure because the caller may return, and let go of its own handle, while
// the task still uses this object.
util::Status RecordingSaver::checkpoint_held_audio(std::chrono::milliseconds limit, std::shared_ptr<const void> keep) {
  if (saved_) return util::ok();
  auto promise = std::make_shared<std::promise<util::Status>>();
  auto done = promise->get_future();
  runtime().spawn_task([this, keep = std::move(keep), promise]() -> shell::Task<void> {
    try {
      auto writing = checkpoint_steps();
      promise->set_value(co_await std::move(writing));
    } catch (const std::exception& e) {
      promise->set_value(util::fail(std::string("the checkpoint task failed: ") + e.what()));
    }
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Waits in steps of 50 ms because a stopped runtime would not resume the task, and a plain wait
  // would then not end.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    const bool stopped = runtime().stopped();
    if (stopped || std::chrono::steady_clock::now() >= deadline) {
      // Both ways out try the raw copy. The result is still an error, and its text says whether
      // that copy was written.
      const auto kept = keep_held_audio_raw();
      if (stopped) {
        return util::fail(std::string("the application's tasks stopped before the audio was written") +
                          (kept ? "; it was written raw" : ""));
      }
      return util::fail(fmt::format("the held audio was not written within {} s{}",
                                    std::chrono::duration<double>(limit).count(), kept ? "; it was written raw" : ""));
    }
  }
  return done.get();
}

util::Status RecordingSaver::keep_held_audio_raw() {
  // Abandoned first: an encode still running is killed before its samples are copied, so it cannot publish
  // them as a checkpoint beside their raw copy (and if it did, the rebuild drops the copy).
  abandon();
  std::optional<std::string> failure;
  // A failing channel does not keep the others from being copied; the first error is returned.
  // Channels with nothing pending are passed over silently, and 40,000 samples are logged as 2.50
  // s.
  for (const auto& saver : preparation_.savers()) {
    const IncrementalAudioSaver& channel = *saver->saver;
    auto written = channel.write_pending_raw();
    const std::string name = channel.checkpoint_dir().filename().string();
    if (!written) {
      CZ_ERROR("[SAVE] the held audio of {} was not written raw: {}", name, util::redact_paths_in_text(written.error()));
      if (!failure) failure = written.error();
    } else if (*written > 0) {
      CZ_WARN("[SAVE] held audio written raw folder={} secs={:.2f}", name, static_cast<double>(*written) / 16000.0);
    }
  }
  if (failure) return util::fail(*failure);
  return util::ok();
}

// Serves the first stop and its retries alike. Side channels already finished and a mixed file
// already made are skipped, while transcripts, metadata and the event are done again on each
// attempt.
shell::Task<util::Result<std::optional<fs::path>>> RecordingSaver::finish_files(shell::EventEmitter* app) {
  using Outcome = util::Result<std::optional<fs::path>>;
  const std::optional<double> duration_s = duration_s_;
  // Each attempt starts as not held; only failures below that more disk space could cure set it
  // again.
  held_ = false;
  // Written first but judged after the audio: a failed transcript must not keep the recording from
  // being finalised.
  auto transcripts = write_final_transcripts(sink_);

  struct ChannelFinal {
    SaverHandle saver;
    std::string_view label;
    std::string_view file;
    ChannelDone* done;
  };
  const ChannelFinal finals[] = {
      {preparation_.mic_saver, "mic", "audio_mic.mp4", &mic_done_},
      {preparation_.system_saver, "system", "audio_system.mp4", &system_done_},
      {preparation_.mic_post_aec_saver, "mic post-AEC", "audio_mic_post_aec.mp4", &aec_done_},
  };
  for (const auto& channel : finals) {
    // A channel finished by an earlier attempt has merged and swept its checkpoints: it is not finalised again.
    if (!channel.saver || channel.done->finished) continue;
    auto guard = co_await channel.saver->lock.lock();
    auto out = co_await channel.saver->saver->finalize_async(runtime());
    guard.release();
    if (out) {
      CZ_INFO("Successfully finalized {} recording: {}", channel.label,
              util::redact_paths_in_text(util::utf8_lossy_path(*out)));
      channel.done->file = std::string(channel.file);
      channel.done->finished = true;
      continue;
    }
    // Told apart by the error text. A channel without audio counts as finished with no file name,
    // so a retry leaves it alone. Other failures are logged and tried again on a retry, but do not
    // fail the save.
    bool no_audio = out.error().find("No audio checkpoints") != std::string::npos;
    std::string_view who = channel.file == "audio_mic.mp4"      ? "Mic channel saver"
                           : channel.file == "audio_system.mp4" ? "System channel saver"
                                                                : "Mic post-AEC saver";
    if (no_audio) {
      CZ_DEBUG("{}: no audio captured: {}", who, out.error());
      channel.done->finished = true;
    } else {
      CZ_WARN("{}: finalize failed: {}", who, out.error());
    }
  }

  // Whether a failure of this attempt leaves something a volume with room could still write.
  auto for_space = [this](const std::string& error, std::uint64_t held_samples) {
    return preparation_.meeting_folder &&
           for_lack_of_space(error, held_samples,
                             [&folder = *preparation_.meeting_folder] { return available_space_at(folder); });
  };
  if (!mixed_file_) {
    auto mixed_guard = co_await preparation_.mixed_saver->lock.lock();
    auto mixed = co_await preparation_.mixed_saver->saver->finalize_async(runtime());
    // Both figures are read before the lock is released, so a task that is still running cannot
    // change them between the finalise and the decision to hold.
    const std::uint64_t held_samples = preparation_.mixed_saver->saver->pending_samples();
    const std::uint32_t saved_checkpoints = preparation_.mixed_saver->saver->checkpoint_count();
    mixed_guard.release();
    if (abandoned_->load()) co_return Outcome(util::fail(std::string(SAVE_ABANDONED)));
    if (!mixed) {
      CZ_ERROR("Failed to finalize incremental saver: {}", mixed.error());
      // Audio still in memory, or checkpoints not merged yet, can be written once the volume has room again.
      held_ = (held_samples > 0 || saved_checkpoints > 0) && for_space(mixed.error(), held_samples);
      held_room_needed_ = room_needed(held_samples);
      held_samples_ = held_samples;
      co_return Outcome(util::fail("Failed to finalize audio: " + mixed.error()));
    }
    // Remembered before the later steps, so a retry after a metadata failure does not merge the
    // audio a second time.
    mixed_file_ = *mixed;
    CZ_INFO("Successfully finalized audio: {}", util::redact_paths_in_text(util::utf8_lossy_path(*mixed_file_)));
  }
  fs::path audio = *mixed_file_;
  if (!transcripts) {
    held_ = for_space(transcripts.error(), 0);
    co_return Outcome(util::fail(transcripts.error()));
  }

  if (preparation_.meeting_folder && preparation_.metadata) {
    MeetingMetadata completed = [this] {
      // The copy and the final mark are made under one lock: a device change either gets into the
      // copy or is refused. The lock ends here and is not held while the file is written.
      std::lock_guard lock(metadata_mutex_);
      metadata_final_ = true;
      return *preparation_.metadata;
    }();
    // A rename during the recording: the folder keeps the name the row has.
    if (meeting_name_) completed.meeting_name = meeting_name_;
    completed.status = std::string(STATUS_COMPLETED);
    completed.completed_at = util::rfc3339(util::now_utc());
    completed.audio_mic_file = mic_done_.file;
    completed.audio_system_file = system_done_.file;
    completed.audio_mic_post_aec_file = aec_done_.file;
    completed.duration_seconds = duration_s;
    // Without a given duration the end of the last transcript segment stands in; with no segments
    // either, the duration keeps the value the metadata had.
    if (!duration_s) {
      auto segments = get_transcript_segments();
      if (!segments.empty()) completed.duration_seconds = segments.back().audio_end_time;
    }
    auto folder = *preparation_.meeting_folder;
    auto written = co_await write_metadata_off_runtime(runtime(), folder, completed);
    if (!written) {
      CZ_ERROR("Failed to update metadata to completed: {}", written.error());
      held_ = for_space(written.error(), 0);
      co_return Outcome(util::fail("Failed to update metadata: " + written.error()));
    }
    CZ_INFO("Metadata updated with duration: {}s",
            completed.duration_seconds ? fmt::format("Some({})", *completed.duration_seconds) : "None");
  }

  // Announced last, once audio, transcripts and metadata are written. A listener that cannot be
  // reached causes a warning and not a failed save.
  if (app) {
    auto payload = recording_saved_payload(audio, preparation_.meeting_folder, meeting_name_);
    if (auto emitted = app->emit(RECORDING_SAVED_EVENT, payload); !emitted) {
      CZ_WARN("Failed to emit recording-saved event: {}", emitted.error());
    }
  }
  co_return Outcome(std::optional<fs::path>(std::move(audio)));
}

namespace {
using SaveOutcome = util::Result<std::optional<fs::path>>;

// Turns an exception into a failed outcome, so the waiting thread gets an answer. `work` is a
// by-value parameter because its coroutine reads the closure's captures, which must last until it
// ends.
shell::Task<void> deliver(std::function<shell::Task<SaveOutcome>()> work,
                          std::shared_ptr<std::promise<SaveOutcome>> promise) {
  try {
    auto outcome = co_await work();
    promise->set_value(std::move(outcome));
  } catch (const std::exception& e) {
    promise->set_value(SaveOutcome(util::fail(std::string("the save task failed: ") + e.what())));
  }
}
}  // namespace

util::Result<std::optional<fs::path>> RecordingSaver::stop_and_save(shell::EventEmitter* app,
                                                                   std::optional<double> duration_s) {
  return wait_for_save([this, app, duration_s] { return stop_and_save_async(app, duration_s); });
}

util::Result<std::optional<fs::path>> RecordingSaver::retry_final_save(shell::EventEmitter* app) {
  // Refused unless the last attempt failed for lack of space with something left to write. The
  // accumulation tasks are not waited for again.
  if (!held_) return util::fail(std::string("no final save is held"));
  CZ_INFO("Retrying the held final save of the meeting folder");
  return wait_for_save([this, app] { return finish_files(app); });
}

util::Result<std::optional<fs::path>> RecordingSaver::wait_for_save(std::function<shell::Task<SaveOutcome>()> work) {
  // Shared because the waiter may give up while the task still holds the promise; setting it later
  // must not touch a dead object.
  auto promise = std::make_shared<std::promise<SaveOutcome>>();
  auto done = promise->get_future();
  runtime().spawn_task([work = std::move(work), promise] { return deliver(work, promise); });
  // Callers wait on a blocking thread; once the runtime stops, the save task never resumes, and waiting on would
  // keep the runtime's own shutdown (which joins the blocking threads) from ending.
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (runtime().stopped()) {
      CZ_WARN("The recording save did not finish before the application's tasks stopped");
      return util::fail(std::string("the save did not finish: the application is shutting down"));
    }
  }
  return done.get();
}

}  // namespace corvane::audio::recording
