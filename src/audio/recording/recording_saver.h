// The writer of one recording's meeting folder, from the start of accumulation until the save at stop returns.
// Exactly one per recording; the recording manager holds it and drops it with the recording.
//
// Start: the start road fills the meeting name, recordings root, meeting id, transcription and start snapshot and
// installs the notice emitter; then `start_accumulation` prepares the folder (meeting_preparation.h: folder,
// checkpoint folders, channel savers, the first metadata.json "recording") and returns the sender of the mixed
// queue, and `start_channel_accumulation` the senders of the microphone, system-audio and post-echo-cancelling
// queues (present exactly when that channel's saver exists). Each queue is unbounded and drained by one
// accumulation task on the shared runtime, which hands the chunks to its channel's incremental saver under the
// saver's asynchronous lock. While saving to the meeting folder's own volume (no raw backup tracks), the mixed
// task probes its free space at most once per 60 s on a short-lived "corvane-disk-probe" thread (low disk:
// `DiskWatch`). A failing mixed, microphone or system-audio saver raises "audio_save_failing" once per recording:
// an error notice that says what is kept, which the start road also sends as the recording's error event.
//
// A folder that cannot be prepared does not stop the recording: with audio saving on, the mixed channel enters
// the ledger as failed, `folder_error` is kept, chunks are dropped and the stop reports "audio not saved: the
// recordings folder could not be created". With audio saving off the folder holds metadata and transcripts only.
//
// Stop: `stop_and_save_async` ends the tasks (each saves the chunk it receives next and everything queued behind
// it, waited for at most 5 s each), finalises the channel files and audio.mp4, writes the final transcripts, marks
// metadata.json "completed" (other writers' keys, a tombstone among them, are kept) and emits "recording-saved".
// Its result: the audio.mp4 path, nothing for a transcripts-only recording, or the failure text. When the mix
// could not be finished for want of space, the audio still held is kept (`final_save_held`) and
// `retry_final_save` finishes the folder once the volume has room (the stop's held finish calls it).
//
// `abandon()` (any thread; the stop's overall limit) kills the running ffmpeg children and ends the tasks; a save
// in progress then fails with "save abandoned" and marks nothing completed. Dropping a saver whose save did not
// finish abandons it.
//
// Thread use: configure and start from the start road (start_accumulation must not run on a runtime worker when
// the folder preparation would block it for long; it only blocks for the folder creation); `stop_and_save` blocks
// its caller and must not be called on one of the runtime's worker threads. The transcript sink may be taken and
// used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "audio/recording/meeting_preparation.h"
#include "audio/recording/transcript_sink.h"
#include "audio/session/audio_chunk.h"
#include "audio/session/notices.h"
#include "audio/session/session_owner.h"
#include "shell/shell.h"

namespace corvane::audio::recording {

inline constexpr std::string_view RECORDING_SAVED_EVENT = "recording-saved";
inline constexpr std::string_view SAVE_FAILING_CODE = "audio_save_failing";
inline constexpr std::string_view SAVE_FAILING_REASON =
    "Corvane can't write the audio file. Check the recordings folder and free space.";
inline constexpr std::string_view FOLDER_NOT_CREATED = "audio not saved: the recordings folder could not be created";
inline constexpr std::string_view SAVE_ABANDONED = "save abandoned";
inline constexpr std::chrono::seconds PROBE_INTERVAL{60};
inline constexpr std::chrono::seconds TASK_END_LIMIT{5};

using NoticeEmitter = std::function<void(const session::RecordingNotice&)>;
// Free bytes of the volume holding a folder; none when unknown.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

struct ChannelSenders {
  std::optional<session::AudioChunkSender> mic;
  std::optional<session::AudioChunkSender> system;
  std::optional<session::AudioChunkSender> aec;
};

// The emitter slot and the once-per-recording flag the tasks share.
struct NoticeSlot {
  std::mutex mutex;
  std::optional<NoticeEmitter> emitter;
  std::atomic<bool> save_failing_raised{false};
  std::optional<NoticeEmitter> current();
};

// What a failing save keeps: the detail of "audio_save_failing". The cause is the log's alone: it names the
// folder, and what ffmpeg printed, which the window has no words for.
inline constexpr std::string_view SAVE_FAILING_KEPT =
    "Until the audio can be written again, the newest 5 minutes are kept in memory and saved as soon as it can; "
    "older audio is lost. The transcript continues.";

// Raises "audio_save_failing" (an error notice whose detail says what is kept) once per slot and logs its cause;
// with no emitter installed nothing happens and the flag stays clear.
void raise_save_failing(NoticeSlot& slot, std::string_view cause);

// Runs `probe` once on a "corvane-disk-probe" thread; the receiver yields its reading, or closes without one when
// the thread could not be started.
shell::Receiver<std::optional<std::uint64_t>> spawn_disk_probe(FreeSpaceProbe probe, std::filesystem::path folder);

// Whether a save's failure comes from a full volume: its error says so, or `free_space` (asked only then) reads
// less room than `held_samples` of 16 kHz audio take encoded, plus a megabyte.
bool for_lack_of_space(std::string_view error, std::uint64_t held_samples,
                       const std::function<std::optional<std::uint64_t>()>& free_space);
// The room `held_samples` of 16 kHz audio need on the volume: encoded, plus a megabyte.
std::uint64_t room_needed(std::uint64_t held_samples);

// "recording-saved": {audio_file, meeting_folder, meeting_name, transcript_file}, keys in sorted order.
util::OrderedJson recording_saved_payload(const std::filesystem::path& audio_file,
                                          const std::optional<std::filesystem::path>& folder,
                                          const std::optional<std::string>& meeting_name);

class RecordingSaver {
 public:
  // The tasks run on `runtime`; without one the saver runs a small runtime of its own.
  explicit RecordingSaver(shell::Runtime* runtime = nullptr);
  ~RecordingSaver();
  RecordingSaver(const RecordingSaver&) = delete;
  RecordingSaver& operator=(const RecordingSaver&) = delete;

  // Also a rename of the running recording: the live transcript files and the completed metadata.json carry it.
  void set_meeting_name(std::optional<std::string> name);
  const std::optional<std::string>& meeting_name() const { return meeting_name_; }
  void set_recordings_root(std::filesystem::path root) { recordings_root_ = std::move(root); }
  void set_meeting_id(std::optional<std::string> id) { meeting_id_ = std::move(id); }
  void set_truth_writer_on(bool on) { truth_writer_on_ = on; }
  bool truth_writer_on() const { return truth_writer_on_; }
  void set_start_snapshot(std::shared_ptr<const session::StartSnapshot> snapshot) {
    start_snapshot_ = std::move(snapshot);
  }
  const std::shared_ptr<const session::StartSnapshot>& start_snapshot() const { return start_snapshot_; }
  void set_tools(SaverTools tools) { tools_ = std::move(tools); }
  // The transcription provider and model written into the start record of metadata.json.
  void set_transcription(std::string provider, std::optional<std::string> model);
  // Tasks already running use the new emitter from their next notice on.
  void set_notice_emitter(NoticeEmitter emitter);
  void set_free_space_probe(FreeSpaceProbe probe) { free_space_probe_ = std::move(probe); }

  // Prepares the folder (when a meeting name is set) and starts the mixed task; the mixed queue's sender.
  session::AudioChunkSender start_accumulation(bool auto_save);
  // Starts a task per channel saver the preparation made (after start_accumulation).
  ChannelSenders start_channel_accumulation();
  void set_device_info(std::optional<std::string> microphone, std::optional<std::string> system_audio);
  // The output the system tap follows now becomes the record's system device (metadata.json rewritten) while the
  // recording runs; once the save took the record for its completion, nothing changes. Any thread.
  void set_system_device_info(std::string system_audio);

  const std::optional<std::filesystem::path>& meeting_folder() const { return preparation_.meeting_folder; }
  const std::optional<MeetingMetadata>& metadata() const { return preparation_.metadata; }
  const std::optional<std::string>& folder_error() const { return folder_error_; }
  // A sink sharing the recording's live segment list (with the folder once there is one).
  TranscriptSink transcript_sink() const { return sink_; }
  std::vector<TranscriptSegment> get_transcript_segments() const;
  const LedgerList& ledger_channels() const { return preparation_.ledger_channels; }
  // Whether the meeting folder holds a part the audio can be made from: a checkpoint some channel saved, or a raw
  // track with samples in it. Reads the folder (blocking).
  bool holds_recorded_parts() const;

  // The save at stop (see above); `app` receives "recording-saved" (none: the event is not emitted).
  shell::Task<util::Result<std::optional<std::filesystem::path>>> stop_and_save_async(
      shell::EventEmitter* app, std::optional<double> duration_s);
  // The same, run on the runtime while the caller waits.
  util::Result<std::optional<std::filesystem::path>> stop_and_save(shell::EventEmitter* app,
                                                                   std::optional<double> duration_s);
  void abandon();
  bool abandoned() const { return abandoned_->load(); }
  // Whether this recording raised "audio_save_failing".
  bool save_failing_raised() const { return notices_->save_failing_raised.load(); }

  // The exit's keep of the audio when no stop will save it (the exit stopped the capture itself): ends the tasks
  // as the save does (each takes what is queued behind it) and writes every channel's buffered samples as a
  // checkpoint (no merge, metadata.json untouched), so that the next launch's repair rebuilds the meeting up to
  // the quit. Blocks at most `limit` (not on a runtime worker); past it the save is abandoned (its ffmpeg
  // children killed) and the error says so. `keep` (what owns this saver) is held by the work until it ends, so
  // the work may outlive the wait.
  // Past `limit` what is still buffered is written raw (`keep_held_audio_raw`).
  util::Status checkpoint_held_audio(std::chrono::milliseconds limit, std::shared_ptr<const void> keep);

  // The exit's last keep when it cannot wait for a save (a stop still saving past the exit's wait, a capture that
  // did not stop): abandons the save (its ffmpeg children killed, a save in progress fails "save abandoned") and
  // writes what each channel's saver still buffers as a raw checkpoint (raw_checkpoint.h), no encoder involved,
  // for the next launch's rebuild. Any thread, also while a save or a checkpoint runs; blocks only for the file
  // writes. The first write error, after every channel was tried.
  util::Status keep_held_audio_raw();

  // Whether the last save failed for want of room on the folder's volume with something still to write: audio of
  // the mix not yet in a checkpoint or not yet merged (kept, at most the newest 300 s), or the final transcripts
  // or metadata.json after audio.mp4 was written. `retry_final_save` may then finish the folder later.
  bool final_save_held() const { return held_; }
  // Whether what is held includes the mix's audio (audio.mp4 not yet written), and about the room its write needs.
  bool final_audio_held() const { return held_ && !mixed_file_; }
  // Whether an attempt has written the mix's audio.mp4.
  bool mixed_written() const { return mixed_file_.has_value(); }
  std::uint64_t held_room_needed() const { return held_room_needed_; }
  // How many seconds of the held mix are only in memory (no checkpoint holds them); 0 when all of it is on disk.
  double held_in_memory_secs() const {
    return final_audio_held() ? static_cast<double>(held_samples_) / session::CHUNK_SAMPLE_RATE : 0.0;
  }
  // Runs the save's file steps again (the last checkpoints and merges still owed, the transcripts, metadata.json
  // "completed", "recording-saved"): the audio.mp4 path or the failure, after which the save may be held again.
  // Blocks like `stop_and_save`; error "no final save is held" when there is nothing to retry.
  util::Result<std::optional<std::filesystem::path>> retry_final_save(shell::EventEmitter* app);

  // How one accumulation task ended; shared with the task.
  struct TaskEnd {
    std::mutex mutex;
    bool done = false;
    std::optional<std::string> failure;
    void finish(std::optional<std::string> failure_text);
  };
  struct Accumulating {
    std::mutex mutex;
    bool value = false;
    bool get();
    void set(bool v);
  };

 private:
  using Queue = shell::Channel<session::AudioChunk>;
  struct TaskSlot {
    std::shared_ptr<TaskEnd> end;
    std::weak_ptr<Queue> queue;
  };
  // Makes a queue the abandon can close, whichever task handles the stop has already taken.
  std::shared_ptr<Queue> new_queue();
  using SaveResult = util::Result<std::optional<std::filesystem::path>>;
  shell::Task<SaveResult> stop_steps(shell::EventEmitter* app, std::optional<double> duration_s);
  // Ends the accumulation tasks, each after what is queued behind it.
  shell::Task<void> end_tasks();
  shell::Task<util::Status> checkpoint_steps();
  // The save's steps after the accumulation tasks ended: the channel files, audio.mp4, transcripts, metadata.
  shell::Task<SaveResult> finish_files(shell::EventEmitter* app);
  // Runs `work` on the runtime while the caller waits.
  SaveResult wait_for_save(std::function<shell::Task<SaveResult>()> work);
  shell::Task<void> wait_task(std::optional<TaskSlot>& slot, std::string_view name);
  std::optional<TaskSlot> spawn_channel(SaveChannel channel, SaverHandle saver, bool raises);
  shell::Runtime& runtime() { return *runtime_; }

  std::unique_ptr<shell::Runtime> own_runtime_;
  shell::Runtime* runtime_ = nullptr;
  std::optional<std::string> meeting_name_;
  std::filesystem::path recordings_root_;
  std::optional<std::string> meeting_id_;
  bool truth_writer_on_ = false;
  std::shared_ptr<const session::StartSnapshot> start_snapshot_;
  SaverTools tools_;
  std::string provider_ = "localWhisper";
  std::optional<std::string> model_;
  Preparation preparation_;
  TranscriptSink sink_;
  std::optional<std::string> folder_error_;
  std::optional<TaskSlot> mixed_task_;
  std::optional<TaskSlot> mic_task_;
  std::optional<TaskSlot> system_task_;
  std::optional<TaskSlot> mic_post_aec_task_;
  std::shared_ptr<Accumulating> accumulating_ = std::make_shared<Accumulating>();
  std::shared_ptr<NoticeSlot> notices_ = std::make_shared<NoticeSlot>();
  FreeSpaceProbe free_space_probe_;
  std::shared_ptr<std::atomic<bool>> abandoned_ = std::make_shared<std::atomic<bool>>(false);
  bool saved_ = false;
  // What the file steps know across attempts: the recording's duration, each channel's finished output, whether
  // the last attempt's failure holds the audio for a retry.
  struct ChannelDone {
    bool finished = false;
    std::optional<std::string> file;
  };
  std::optional<double> duration_s_;
  ChannelDone mic_done_;
  ChannelDone system_done_;
  ChannelDone aec_done_;
  std::optional<std::filesystem::path> mixed_file_;
  bool held_ = false;
  std::uint64_t held_room_needed_ = 0;
  std::uint64_t held_samples_ = 0;
  // The record's devices against a follow from the audio side; final once the completion copied the record.
  std::mutex metadata_mutex_;
  bool metadata_final_ = false;
  std::mutex queues_mutex_;
  std::vector<std::weak_ptr<Queue>> queues_;
};

}  // namespace corvane::audio::recording
