#include "finalize/rebuild.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "audio/common/meeting_metadata_lock.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/recording/truth_render.h"
#include "audio/recording/truth_session.h"
#include "audio/session/transfer_guard.h"
#include "database/meetings_repository.h"
#include "finalize/transcript_rewrite.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::finalize {
namespace {

constexpr const char* kLogTarget = "corvane::database::finalize";
namespace fs = std::filesystem;

constexpr std::string_view NO_READABLE_CHECKPOINT = "(no readable checkpoint)";

SourceOutcome as_source_outcome(const SweepOutcome& outcome) {
  if (const auto* removed = std::get_if<audio::recording::CleanupCounts>(&outcome)) {
    return sources::Removed{removed->removed, removed->failed};
  }
  return sources::Kept{std::get<audio::recording::KeptSources>(outcome).message};
}

bool rebuilt(const AudioRecoveryStatus& status) { return status.status == "success" || status.status == "partial"; }

// A merge that stands short of the truth tracks gives way to their render when the render succeeds.
AudioRecoveryStatus prefer_longer_truth(const fs::path& folder, AudioRecoveryStatus merged, const RebuildTools& tools) {
  if (!tools.truth_estimate_secs || !tools.render_truth_audio) return merged;
  auto estimate = tools.truth_estimate_secs(folder);
  if (!estimate || !(*estimate > merged.estimated_duration_seconds + TRUTH_LONGER_BY_SECONDS)) return merged;
  const double shorter_by = *estimate - merged.estimated_duration_seconds;
  auto rendered = tools.render_truth_audio(folder);
  if (!rendered) {
    CZ_WARN("[RECOVER_AUDIO] the truth tracks are {:.1f} s longer but their render failed ({}); the merge stands",
            shorter_by, util::redact_paths_in_text(rendered.error()));
    return merged;
  }
  if (rendered->status != "success") return merged;
  AudioRecoveryStatus out = std::move(*rendered);
  const std::string longer = fmt::format("(checkpoints {:.1f} s shorter)", shorter_by);
  if (out.message.ends_with(NO_READABLE_CHECKPOINT)) {
    out.message.replace(out.message.size() - NO_READABLE_CHECKPOINT.size(), NO_READABLE_CHECKPOINT.size(), longer);
  } else {
    out.message += " " + longer;
  }
  // The render logged its own reason; this line says why the rebuild took it over the merge.
  CZ_INFO("[RECOVER_AUDIO] {} (the merge of {} checkpoint(s) was replaced)", out.message, merged.chunk_count);
  return out;
}

}  // namespace

// The truth tracks' length once lined up: the largest duration plus start delay.
std::optional<double> truth_estimate_secs(const fs::path& folder) {
  const auto inputs = audio::recording::truth_inputs(folder);
  if (inputs.empty()) return std::nullopt;
  const auto delays = audio::recording::start_delays_ms(inputs);
  double estimate = 0;
  for (std::size_t i = 0; i < std::min(inputs.size(), delays.size()); ++i) {
    estimate = std::max(estimate, inputs[i].duration_secs + static_cast<double>(delays[i]) / 1000.0);
  }
  return estimate;
}

RebuildTools default_rebuild_tools(audio::recording::RecoveryCanceller canceller) {
  RebuildTools tools;
  tools.find_audio_file = [](const fs::path& folder) -> std::optional<fs::path> {
    auto found = audio::recording::find_audio_file(folder);
    if (!found) return std::nullopt;
    return *found;
  };
  tools.mp4_duration_secs = audio::recording::mp4_playable_secs;
  tools.checkpoint_folder_count = [](const fs::path& folder) -> util::Result<std::size_t> {
    auto entries = audio::recording::source_entries(folder);
    if (!entries) return std::unexpected(entries.error());
    return entries->checkpoint_dirs.size();
  };
  tools.sweep_sources = [canceller](const fs::path& folder) { return audio::recording::sweep_sources(folder, canceller); };
  tools.recover_from_checkpoints = [canceller](const fs::path& folder) {
    return audio::recording::recover_audio_from_checkpoints(folder, canceller);
  };
  tools.truth_estimate_secs = truth_estimate_secs;
  tools.render_truth_audio = [canceller](const fs::path& folder) {
    return audio::recording::render_truth_audio(folder, canceller);
  };
  tools.side_secs = [](const fs::path& folder) {
    std::vector<double> sides;
    for (const auto& input : audio::recording::side_inputs(folder)) {
      sides.resize(std::max<std::size_t>(sides.size(), 2), 0.0);
      sides[input.track] = input.duration_secs;
    }
    return sides;
  };
  tools.mix_track_files = [canceller](const fs::path& folder, double after_secs) {
    return audio::recording::mix_track_files(folder, after_secs, canceller);
  };
  tools.merge_channel_checkpoints = [canceller](const fs::path& folder) {
    audio::recording::merge_channel_checkpoints(folder, canceller);
  };
  tools.rebuild_side_files = [canceller](const fs::path& folder) {
    (void)audio::recording::rebuild_side_files(folder, canceller);
  };
  tools.encode_raw_checkpoints = [canceller](const fs::path& folder) {
    return audio::recording::encode_raw_checkpoints(folder, canceller);
  };
  tools.remove_stale_partials = audio::recording::remove_stale_partials;
  return tools;
}

namespace {

// What the folder keeps or the rebuild makes from the checkpoints and truth tracks, before the track files are
// weighed against it.
struct Made {
  AudioRecoveryStatus result;
  // A checkpoint merge that failed: whatever stands in its place, the checkpoints stay.
  std::optional<AudioRecoveryStatus> checkpoint_failure;
  // The length of an audio.mp4 that was already there.
  std::optional<double> present_secs;
};

util::Result<Made> kept_or_rebuilt(const fs::path& folder, const RebuildTools& tools) {
  // 1. Audio already there (an audio.mp4 without a readable duration counts as missing).
  if (auto found = tools.find_audio_file(folder)) {
    const bool mp4 = *found == folder / "audio.mp4";
    const auto secs = mp4 ? tools.mp4_duration_secs(*found) : std::nullopt;
    if (!mp4 || secs) {
      return Made{{"present", 0, 0.0, found->string(), "The folder already has its whole-meeting audio"},
                  std::nullopt,
                  secs};
    }
  }
  // 2. Checkpoints.
  auto merged = tools.recover_from_checkpoints(folder);
  if (!merged) return std::unexpected(merged.error());
  if (merged->status == "none" || (merged->status == "failed" && merged->chunk_count == 0)) {
    std::optional<AudioRecoveryStatus> failure;
    if (merged->status == "failed") failure = *merged;
    // 3. Truth tracks.
    auto rendered = tools.render_truth_audio(folder);
    if (!rendered) return std::unexpected(rendered.error());
    if (rendered->status == "none" && failure) return Made{*failure, failure, std::nullopt};
    return Made{std::move(*rendered), failure, std::nullopt};
  }
  if (!rebuilt(*merged)) return Made{*merged, *merged, std::nullopt};
  return Made{prefer_longer_truth(folder, std::move(*merged), tools), std::nullopt, std::nullopt};
}

// A kill or a full disk during the stop's final save leaves the sides' sources longer than the mix of audio.mp4,
// which stops at its last checkpoint, or never starts: sides longer than what the folder would otherwise get are
// mixed in its place. Where a side falls short of that audio (its voice lies in the audio's mix alone), the audio
// is kept up to its end and the sides are added after it. A mix that fails leaves the other result standing,
// unless there is none.
util::Result<AudioRecoveryStatus> weigh_track_files(const fs::path& folder, const Made& made,
                                                    const RebuildTools& tools) {
  const AudioRecoveryStatus& result = made.result;
  const bool present = result.status == "present";
  // Only an audio.mp4 is the rebuild's to replace; another whole-meeting file (audio.m4a, …) is kept as found.
  if (present && !made.present_secs) return result;
  if (!tools.side_secs || !tools.mix_track_files) return result;
  const bool stands = present || rebuilt(result);
  double covered = 0.0;
  if (present) {
    covered = *made.present_secs;
  } else if (stands) {
    covered = tools.mp4_duration_secs(folder / "audio.mp4").value_or(result.estimated_duration_seconds);
  }
  const auto sides = tools.side_secs(folder);
  const double longest = sides.empty() ? 0.0 : *std::max_element(sides.begin(), sides.end());
  if (!(longest > covered + TRACKS_LONGER_BY_SECONDS)) return result;
  const bool every_voice = sides.size() >= 2 && std::all_of(sides.begin(), sides.end(), [&](double side) {
                             return side + TRACKS_LONGER_BY_SECONDS >= covered;
                           });
  const double after = stands && !every_voice ? covered : 0.0;
  auto mixed = tools.mix_track_files(folder, after);
  if (mixed && mixed->status == "success") {
    if (stands) {
      const std::string_view what = present ? "audio.mp4" : result.chunk_count > 0 ? "checkpoints" : "truth tracks";
      mixed->message += fmt::format(" ({} {:.1f} s shorter)", what, longest - covered);
      CZ_INFO("[RECOVER_AUDIO] {} (took the place of: {})", mixed->message,
              util::redact_paths_in_text(result.message));
    }
    return mixed;
  }
  if (!stands && result.status != "failed") return mixed;
  CZ_WARN("[RECOVER_AUDIO] the track files cover {:.1f} s more but their mix failed ({}); the other result stands",
          longest - covered, util::redact_paths_in_text(mixed ? mixed->message : mixed.error()));
  return result;
}

}  // namespace

util::Result<MissingAudioResult> rebuild_missing_audio(const fs::path& folder, const RebuildTools& tools) {
  // What an exit wrote raw (a stop it could not wait for) counts as the checkpoints it stands in for.
  if (tools.encode_raw_checkpoints) {
    const auto raw = tools.encode_raw_checkpoints(folder);
    if (raw.encoded > 0 || raw.redundant > 0 || raw.failed > 0) {
      CZ_INFO("[RECOVER_AUDIO] raw checkpoints encoded={} redundant={} kept={}", raw.encoded, raw.redundant,
              raw.failed);
    }
  }
  auto made = kept_or_rebuilt(folder, tools);
  if (!made) return std::unexpected(made.error());
  // A kill or a full disk during the stop's join leaves a channel's checkpoints without their track file, or
  // beside a cut or short one: the file is joined again, so the weighing below finds all the audio there is.
  if (tools.merge_channel_checkpoints) tools.merge_channel_checkpoints(folder);
  // A kill during the stop's final save leaves the raw tracks longer than the side files the stop had not finished.
  if (tools.rebuild_side_files) tools.rebuild_side_files(folder);
  auto weighed = weigh_track_files(folder, *made, tools);
  if (!weighed) return std::unexpected(weighed.error());
  AudioRecoveryStatus result = std::move(*weighed);
  // 4. Sources.
  MissingAudioResult out;
  if (result.status == "present") {
    auto count = tools.checkpoint_folder_count(folder);
    if (count && *count > 0) out.sources = as_source_outcome(tools.sweep_sources(folder));
  } else if (rebuilt(result)) {
    if (made->checkpoint_failure) {
      out.sources = sources::Kept{made->checkpoint_failure->message + " (kept)"};
    } else {
      SweepOutcome swept = tools.sweep_sources(folder);
      if (const auto* kept = std::get_if<audio::recording::KeptSources>(&swept); kept && kept->short_case) {
        result.status = "partial";
        result.message = fmt::format("{}; {}, so the mixed checkpoints are kept", result.message, kept->message);
      }
      out.sources = as_source_outcome(swept);
    }
  }
  // A folder with nothing to rebuild from ("none") keeps no cut encode either: the partials cleaner itself checks
  // that no source is left.
  if ((result.status == "present" || result.status == "none" || rebuilt(result)) && tools.remove_stale_partials) {
    const auto partials = tools.remove_stale_partials(folder);
    if (partials.removed > 0 || partials.failed > 0) {
      CZ_INFO("[RECOVER_AUDIO] stale partial files removed={} failed={}", partials.removed, partials.failed);
    }
  }
  out.status = std::move(result);
  return out;
}

std::string debug_text(const RebuildReport& r) {
  return fmt::format("RebuildReport {{ listed: {}, rebuilt: {}, skipped: {}, failed: {} }}", r.listed, r.rebuilt,
                     r.skipped, r.failed);
}

RebuildReport rebuild_interrupted_audio(const database::Pool& pool, const fs::path& recordings_root,
                                        const RebuildOptions& options) {
  RebuildReport report;
  auto rows = database::MeetingsRepository::interrupted_rows(pool, REBUILD_LIMIT);
  if (!rows) {
    CZ_WARN("[RECOVER_AUDIO] listing interrupted rows failed ({}); rebuild skipped", rows.error());
    return report;
  }
  report.listed = rows->size();
  for (const auto& [id, stored] : *rows) {
    if (options.stopped && options.stopped()) {
      CZ_INFO("[RECOVER_AUDIO] stopped by the exit; the next launch takes up what is left");
      break;
    }
    // Held for the whole meeting: a purge, delete-all or transfer waits for it, and this waits for them, so the
    // folder checked below is still the one written to.
    auto step = audio::session::RebuildStepGuard::enter(options.stopped);
    if (!step) {
      CZ_INFO("[RECOVER_AUDIO] stopped by the exit; the next launch takes up what is left");
      break;
    }
    if (!stored) {
      ++report.skipped;
      continue;
    }
    auto folder = audio::common::resolve_meeting_folder(recordings_root, *stored, audio::common::FolderAccess::Read);
    if (!folder) {
      CZ_WARN("[RECOVER_AUDIO] meeting={} folder_path refused ({}); rebuild skipped", id, folder.error());
      ++report.skipped;
      continue;
    }
    if (!is_existing_directory(*folder) || is_tombstoned(read_metadata(*folder, options.env.pause))) {
      ++report.skipped;
      continue;
    }
    const bool live = options.live ? options.live(id) : live_session_holds(id);
    const bool wait = options.must_wait ? options.must_wait() : rebuild_must_wait();
    if (live || wait) {
      ++report.skipped;
      continue;
    }
    auto finalized = finalize_meeting_from_folder(source::Relaunch{}, pool, id, MeetingFolder{*folder, *stored},
                                                  options.env);
    if (!finalized) {
      CZ_WARN("[RECOVER_AUDIO] meeting={} finalize failed ({}); the audio rebuild still runs", id, finalized.error());
    }
    // The rebuild writes and removes files in the folder: only inside the recordings root.
    if (!audio::common::resolve_meeting_folder(recordings_root, *stored, audio::common::FolderAccess::Write)) {
      CZ_INFO("[RECOVER_AUDIO] meeting={} folder lies outside the recordings root; finalised, not rebuilt", id);
      ++report.skipped;
      continue;
    }
    // A stop on a full disk put segments into the rows that the folder's transcript file still lacks.
    if (finalized) {
      if (auto rewritten = write_transcripts_from_rows(pool, id, *folder); !rewritten) {
        CZ_WARN("[RECOVER_AUDIO] meeting={} transcript file not brought in line with the rows ({})", id,
                util::redact_paths_in_text(rewritten.error()));
      }
    }
    const auto started = std::chrono::steady_clock::now();
    auto result = rebuild_missing_audio(*folder, options.tools);
    if (!result) {
      ++report.failed;
      CZ_WARN("[RECOVER_AUDIO] meeting={} rebuild failed ({})", id, util::redact_paths_in_text(result.error()));
      continue;
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    const auto& status = result->status;
    CZ_INFO("[RECOVER_AUDIO] meeting={} status={} chunks={} ms={}", id, status.status, status.chunk_count, ms);
    if (status.status == "failed") {
      ++report.failed;
      CZ_WARN("[RECOVER_AUDIO] meeting={} rebuild failed ({})", id, util::redact_paths_in_text(status.message));
    } else if (rebuilt(status)) {
      ++report.rebuilt;
      if (result->sources) {
        if (const auto* removed = std::get_if<sources::Removed>(&*result->sources)) {
          CZ_INFO("[RECOVER_AUDIO] meeting={} sources removed={} failed={}", id, removed->removed, removed->failed);
        } else {
          CZ_WARN("[RECOVER_AUDIO] meeting={} kept every source ({})", id,
                  util::redact_paths_in_text(std::get<sources::Kept>(*result->sources).reason));
        }
      }
    }
  }
  return report;
}

}  // namespace corvane::finalize
