/*
 * Prepares a meeting folder from a table with one row per channel, which ties together the
 * checkpoint folder, the output file, the ledger channel and the handle to fill. The order is
 * folder, savers, metadata, because the savers work inside the folder. The folder path and the
 * record are handed over last, after the metadata is on disk.
 */
#include "audio/recording/meeting_preparation.h"

#include "audio/recording/meeting_folder.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::audio::meeting_preparation";

struct ChannelPlan {
  std::string_view checkpoint_folder;
  std::string_view output;
  SaveChannel channel;
  // A pointer to member lets one loop fill and read the four handles, so a new channel needs a row
  // here and a field in Preparation.
  SaverHandle Preparation::*field;
  std::string_view failure;   // warning format for a channel saver; empty: fatal (the whole-meeting mix)
  std::string_view ready;
};

// Row order matters: savers() returns the handles in it, and the one fatal row comes first, so its
// failure returns before this call has put anything into the result.
constexpr ChannelPlan kPlans[] = {
    {".checkpoints", "audio.mp4", SaveChannel::Mixed, &Preparation::mixed_saver, "", ""},
    {".checkpoints_mic", "audio_mic.mp4", SaveChannel::Mic, &Preparation::mic_saver,
     "Failed to init mic channel saver: {} (will skip separate mic recording)", "Mic channel saver initialized"},
    {".checkpoints_system", "audio_system.mp4", SaveChannel::Sys, &Preparation::system_saver,
     "Failed to init system channel saver: {} (will skip separate system recording)",
     "System channel saver initialized"},
    {".checkpoints_mic_post_aec", "audio_mic_post_aec.mp4", SaveChannel::Aec, &Preparation::mic_post_aec_saver,
     "Failed to init mic post-AEC channel saver: {} (will skip post-AEC recording)",
     "Mic post-AEC channel saver initialized"},
};

}  // namespace

std::vector<SaverHandle> Preparation::savers() const {
  std::vector<SaverHandle> out;
  for (const auto& plan : kPlans) {
    if (this->*plan.field) out.push_back(this->*plan.field);
  }
  return out;
}

util::Status initialize_meeting_folder(const PrepareRequest& request, Preparation& into) {
  // The time is read once, so the stamp in the folder name and created_at cannot fall into
  // different minutes.
  const util::TimePoint now = request.now.value_or(util::now_utc());
  auto folder = create_meeting_folder(request.recordings_root, request.meeting_name, request.auto_save, now);
  if (!folder) return util::fail(folder.error());

  if (request.auto_save) {
    // A copy, because the request is const and the root has to be set for the savers.
    SaverTools tools = request.tools;
    tools.recordings_root = request.recordings_root;
    for (const auto& plan : kPlans) {
      auto saver = IncrementalAudioSaver::new_with_paths(*folder, 16000, plan.checkpoint_folder, plan.output, tools);
      if (!saver) {
        if (plan.failure.empty()) return util::fail(saver.error());
        // The format comes from the table and is not checked at compile time, so each failure text
        // may use only the one argument given here.
        CZ_WARN("{}", fmt::format(fmt::runtime(plan.failure), saver.error()));
        continue;
      }
      // The counters must be fetched before the next line moves the saver away.
      into.ledger_channels.emplace_back(plan.channel, (*saver)->counters());
      into.*plan.field = std::make_shared<GuardedSaver>(std::move(*saver));
      if (!plan.ready.empty()) CZ_INFO("{}", plan.ready);
    }
    // Logs only the length of the title, so the meeting name stays out of the log.
    CZ_INFO("Incremental audio savers initialized for meeting: <title:{} chars>",
            util::utf8_scalar_count(request.meeting_name));
  } else {
    CZ_INFO("Skipped incremental audio saver (auto-save disabled)");
  }

  MeetingMetadata metadata;
  metadata.meeting_id = request.meeting_id;
  metadata.meeting_name = request.meeting_name;
  metadata.created_at = util::rfc3339(now);
  metadata.audio_file = request.auto_save ? "audio.mp4" : "";
  if (request.start) metadata.set_start_record(*request.start);
  if (auto written = write_metadata(*folder, metadata); !written) return written;
  into.meeting_folder = *folder;
  into.metadata = std::move(metadata);
  return util::ok();
}

}  // namespace corvane::audio::recording
