// The recording manager's writer of the meeting folder, until the full recording saver takes its place: at the
// start of accumulation it prepares the folder (recording/meeting_preparation.h: folder, checkpoint folders,
// channel savers, the first metadata.json "recording"), then one "corvane-save-<ch>" thread per channel feeds the
// channel's chunks to its incremental saver. `stop_and_save` waits for those threads (their channels close when
// the pipeline ends), finalises every channel (audio.mp4, audio_mic.mp4, audio_system.mp4, ...), writes the final
// transcripts and marks metadata.json "completed".
//
// Without audio saving the folder still holds metadata and transcripts; the chunks are drained and dropped.
// Errors are texts; the mixed channel's counters carry the `failed` mark when its save failed.
//
// Thread use: configure and start from the start road, stop from the stop sequence; the transcript sink may be
// taken and used from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/recording/meeting_preparation.h"
#include "audio/recording/transcript_sink.h"
#include "audio/session/audio_chunk.h"
#include "audio/session/session_owner.h"

namespace corvane::audio::session {

struct ChannelSenders {
  std::optional<AudioChunkSender> mic;
  std::optional<AudioChunkSender> system;
  std::optional<AudioChunkSender> aec;
};

class MeetingFolderSaver {
 public:
  MeetingFolderSaver() = default;
  ~MeetingFolderSaver();  // abandons running saves and joins the threads
  MeetingFolderSaver(const MeetingFolderSaver&) = delete;
  MeetingFolderSaver& operator=(const MeetingFolderSaver&) = delete;

  void set_meeting_name(std::optional<std::string> name) { meeting_name_ = std::move(name); }
  const std::optional<std::string>& meeting_name() const { return meeting_name_; }
  void set_recordings_root(std::filesystem::path root) { recordings_root_ = std::move(root); }
  void set_meeting_id(std::optional<std::string> id) { meeting_id_ = std::move(id); }
  void set_truth_writer_on(bool on) { truth_writer_on_ = on; }
  bool truth_writer_on() const { return truth_writer_on_; }
  void set_start_snapshot(std::shared_ptr<const StartSnapshot> snapshot) { start_snapshot_ = std::move(snapshot); }
  const std::shared_ptr<const StartSnapshot>& start_snapshot() const { return start_snapshot_; }
  void set_tools(recording::SaverTools tools) { tools_ = std::move(tools); }
  // The transcription provider and model written into the start record of metadata.json.
  void set_transcription(std::string provider, std::optional<std::string> model);

  // Prepares the folder and starts the mixed channel; the sender of mixed audio.
  util::Result<AudioChunkSender> start_accumulation(bool auto_save);
  // Starts the channels the preparation made (only with audio saving on).
  ChannelSenders start_channel_accumulation();
  void set_device_info(std::optional<std::string> microphone, std::optional<std::string> system_audio);

  std::optional<std::filesystem::path> meeting_folder() const { return preparation_.meeting_folder; }
  // A sink sharing the recording's live segment list (with the folder once there is one).
  recording::TranscriptSink transcript_sink() const { return sink_; }
  std::vector<recording::TranscriptSegment> get_transcript_segments() const;
  const recording::LedgerList& ledger_channels() const { return preparation_.ledger_channels; }

  // The saved mixed file, none when nothing was saved (audio saving off, no audio), or the mixed channel's error.
  util::Result<std::optional<std::filesystem::path>> stop_and_save(std::optional<double> duration_s);

 private:
  void spawn_channel(std::string name, recording::SaverHandle saver, AudioChunkReceiver receiver);
  void join_threads();

  std::optional<std::string> meeting_name_;
  std::filesystem::path recordings_root_;
  std::optional<std::string> meeting_id_;
  bool truth_writer_on_ = false;
  bool auto_save_ = true;
  std::shared_ptr<const StartSnapshot> start_snapshot_;
  recording::SaverTools tools_;
  std::string provider_ = "localWhisper";
  std::optional<std::string> model_;
  recording::Preparation preparation_;
  recording::TranscriptSink sink_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace corvane::audio::session
