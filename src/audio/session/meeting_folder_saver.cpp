/*
 * Writes a recording into its meeting folder with one thread per audio channel. start_accumulation
 * prepares the folder and the savers and opens the mixed channel; start_channel_accumulation then
 * opens the others from the same preparation. Chunks go from the returned senders through the
 * threads into the savers. stop_and_save waits for the threads, finalizes the audio when auto-save
 * is on, and writes transcripts and metadata. All copies of the senders must be dropped before the
 * stop or the destructor, because a thread ends only when its channel closes.
 */
#include "audio/session/meeting_folder_saver.h"

#include "audio/recording/meeting_metadata.h"
#include "util/log.h"
#include "util/thread_name.h"

namespace corvane::audio::session {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::session::saver";
}  // namespace

MeetingFolderSaver::~MeetingFolderSaver() {
  if (!stopped_) {
    for (const auto& saver : preparation_.savers()) saver->saver->abandon();
  }
  // Destroying a joinable std::thread terminates the process, so the threads are joined on the
  // abandon path too. After stop_and_save the list is empty and this does nothing.
  join_threads();
}

void MeetingFolderSaver::set_transcription(std::string provider, std::optional<std::string> model) {
  // start_accumulation copies both values into the start record, so a later call does not change
  // that record.
  provider_ = std::move(provider);
  model_ = std::move(model);
}

util::Result<AudioChunkSender> MeetingFolderSaver::start_accumulation(bool auto_save) {
  auto_save_ = auto_save;
  recording::PrepareRequest request;
  request.recordings_root = recordings_root_;
  request.meeting_name = meeting_name_.value_or("Meeting");
  request.auto_save = auto_save;
  request.meeting_id = meeting_id_;
  request.tools = tools_;
  if (start_snapshot_) {
    recording::StartRecord start;
    start.session_key = start_snapshot_->session_key;
    start.transcription.provider = provider_;
    start.transcription.model = model_;
    request.start = std::move(start);
  }
  // No channel or thread exists yet, so a failed preparation leaves nothing to join.
  if (auto prepared = recording::initialize_meeting_folder(request, preparation_); !prepared) {
    return util::fail(prepared.error());
  }
  sink_.folder = preparation_.meeting_folder;
  sink_.meeting_name = meeting_name_;
  if (preparation_.metadata) sink_.created_at = preparation_.metadata->created_at;
  auto [sender, receiver] = make_chunk_channel();
  spawn_channel("mixed", preparation_.mixed_saver, std::move(receiver));
  return sender;
}

ChannelSenders MeetingFolderSaver::start_channel_accumulation() {
  ChannelSenders out;
  auto start = [this](const char* name, const recording::SaverHandle& saver) -> std::optional<AudioChunkSender> {
    // A channel without a saver gets no sender, unlike the mixed channel, which gets one either
    // way.
    if (!saver) return std::nullopt;
    auto [sender, receiver] = make_chunk_channel();
    spawn_channel(name, saver, std::move(receiver));
    return sender;
  };
  out.mic = start("mic", preparation_.mic_saver);
  out.system = start("sys", preparation_.system_saver);
  out.aec = start("aec", preparation_.mic_post_aec_saver);
  return out;
}

void MeetingFolderSaver::spawn_channel(std::string name, recording::SaverHandle saver, AudioChunkReceiver receiver) {
  threads_.emplace_back([name = std::move(name), saver = std::move(saver), receiver = std::move(receiver)]() mutable {
    util::set_current_thread_name("corvane-save-" + name);
    while (auto chunk = receiver.blocking_receive()) {
      // Markers carry no samples. Without a saver the chunks are still received and discarded, so
      // they do not pile up in the unbounded channel.
      if (chunk->is_marker() || !saver) continue;
      // A failed checkpoint keeps the samples buffered and is retried by the saver itself.
      if (auto added = saver->saver->add_chunk(chunk->data); !added) {
        CZ_DEBUG("[SAVE] ch={} checkpoint failed: {}", name, added.error());
      }
    }
  });
}

void MeetingFolderSaver::join_threads() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void MeetingFolderSaver::set_device_info(std::optional<std::string> microphone, std::optional<std::string> system) {
  if (!preparation_.metadata) return;
  recording::set_device_info(*preparation_.metadata, preparation_.meeting_folder, std::move(microphone),
                             std::move(system));
}

std::vector<recording::TranscriptSegment> MeetingFolderSaver::get_transcript_segments() const {
  return recording::get_transcript_segments(*sink_.segments);
}

util::Result<std::optional<std::filesystem::path>> MeetingFolderSaver::stop_and_save(std::optional<double>) {
  // The join comes first so that the threads have handed over their last chunks, and no add_chunk
  // runs beside finalize.
  join_threads();
  stopped_ = true;
  std::optional<std::string> mixed_error;
  std::optional<std::filesystem::path> saved;
  if (auto_save_) {
    auto finalize = [](const recording::SaverHandle& saver) -> std::optional<util::Result<std::filesystem::path>> {
      if (!saver) return std::nullopt;
      return saver->saver->finalize();
    };
    if (auto mixed = finalize(preparation_.mixed_saver)) {
      if (*mixed) {
        saved = **mixed;
      } else {
        // The error is kept until the end, so the other channels, the transcripts and the metadata
        // are still written.
        mixed_error = mixed->error();
        preparation_.mixed_saver->saver->counters()->failed.store(true);
      }
    }
    for (const auto& saver : {preparation_.mic_saver, preparation_.system_saver, preparation_.mic_post_aec_saver}) {
      // A missing saver is skipped and a failed one only logs a warning; the returned result
      // depends on the mixed file alone.
      if (auto result = finalize(saver); result && !*result) {
        CZ_WARN("Failed to finalize a channel of the recording: {}", result->error());
      }
    }
  }
  if (auto written = recording::write_final_transcripts(sink_); !written) {
    CZ_WARN("Failed to write the final transcripts: {}", written.error());
  }
  if (preparation_.metadata && preparation_.meeting_folder) {
    preparation_.metadata->status = std::string(recording::STATUS_COMPLETED);
    if (auto written = recording::write_metadata(*preparation_.meeting_folder, *preparation_.metadata); !written) {
      CZ_WARN("Failed to mark metadata.json completed: {}", written.error());
    }
  }
  if (mixed_error) return util::fail(*mixed_error);
  // Empty when auto-save is off or there is no mixed saver; both count as success.
  return saved;
}

}  // namespace corvane::audio::session
