/*
 * Produces a speaker result for a meeting, from the staged take or else from the cold path, and
 * then stores it. The coroutine does the choosing and awaiting; Finish holds the rest as one
 * synchronous job for a blocking worker. Inside that job the speakers are bound to profiles, the
 * rows are planned, the cancel flag is read a last time, and the artifact is written before the
 * database. The two stores are not one transaction, so the job tracks whether the file was written
 * and tidies up after the database has committed.
 */
#include "diarization/service/batch_run.h"

#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "audio/common/meeting_metadata_lock.h"
#include "diarization/artifact.h"
#include "diarization/artifact_lock.h"
#include "diarization/row_plan.h"
#include "diarization/service.h"
#include "diarization/service/persist.h"
#include "diarization/service/profile_match.h"
#include "diarization/staged_take.h"
#include "shell/blocking_work.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/meeting_folder_guard.h"

namespace corvane::diarization::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLogTarget = "corvane::diarization::service";

RunError run_error(std::string message) { return RunError{std::move(message), std::nullopt}; }

// A lookup that fails counts as absent, so an outcome does not claim a file that could not be
// seen.
bool artifact_present(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// Everything after the engine: binding, planning, the cancel check, the artifact and the database write.
struct Finish {
  // Borrowed, unlike the other members, which are owned values; the job therefore needs nothing
  // from the coroutine's frame.
  const database::Pool* pool;
  std::string meeting_id;
  fs::path meeting_folder;
  CancelFlag cancel;
  std::vector<speech::WordTiming> words;
  std::optional<ProgressSender> progress;
  RunOptions options;
  BatchDiarizationResult result;

  // The folder is tested before the write starts. A refusal comes back as a Status like a failed
  // write, so the caller treats both alike.
  util::Status write_artifact_file(const fs::path& path) const {
    if (options.recordings_root && !audio::common::is_within_root(*options.recordings_root, meeting_folder)) {
      return util::fail("the meeting folder lies outside the recordings root");
    }
    return write_artifact(path, with_source_audio_hash(result.artifact, meeting_folder));
  }

  RunResult operator()() const {
    const fs::path artifact_path = meeting_folder / ARTIFACT_FILE_NAME;
    // Returning here, before the database is touched, keeps the speakers of an earlier run. The
    // embedding counters are still passed on. With an artifact left by an earlier run, the outcome
    // has speaker count 0, persisted false and artifact_exists true.
    if (result.planned_speakers.empty()) {
      CZ_WARN(
          "[diarization-dispatch] empty engine result for {}; skipping artifact write and persist to preserve any "
          "prior roster",
          meeting_id);
      return BatchDiarizationOutcome{artifact_path, 0, 0, result.rejected_embeddings, result.total_embeddings, false,
                                     artifact_present(artifact_path)};
    }
    auto profiles = load_profile_embeddings(*pool);
    if (!profiles) return std::unexpected(run_error(profiles.error()));
    // The same bound list goes to the planner and to persist_diarization. Persisting looks up the
    // local speaker ids named in the plans among these speakers and fails on one it does not find,
    // so the two must not diverge.
    const auto planned = match_clusters_to_profiles(result.planned_speakers, *profiles);
    offer_progress(progress, DiarizationStage::align());

    std::vector<RowSplitPlan> plans;
    // The caller's words take precedence; without them each row is planned from the words stored
    // with it.
    if (!words.empty()) {
      auto rows = load_transcript_rows(*pool, meeting_id);
      if (!rows) return std::unexpected(run_error(rows.error()));
      plans = split_rows_to_clusters(*rows, result.segments, planned, words);
    } else {
      auto rows = load_transcript_rows_with_words(*pool, meeting_id);
      if (!rows) {
        return std::unexpected(RunError{
            fmt::format("run_batch_diarization_with_words: load_transcript_rows_with_words failed for {}", meeting_id),
            rows.error()});
      }
      plans = split_rows_to_clusters_with_row_words(*rows, result.segments, planned);
    }
    // Counts rows, not spans: the break stops at a row's first named span. Plans with the spans
    // [none, 2], [none] and [0, 1] give 2.
    std::uint64_t assigned = 0;
    for (const auto& plan : plans) {
      for (const auto& span : plan.spans) {
        if (span.local_speaker_id) {
          ++assigned;
          break;
        }
      }
    }
    if (options.after_planning) options.after_planning();
    // Nothing has been written up to this point. Stopping any later could leave a new artifact
    // beside the old speakers.
    if (cancel_requested(cancel)) return std::unexpected(run_error(DiarizationError::cancelled().text()));

    // The artifact keeps the speakers as the engine gave them, before binding.
    bool written = false;
    // A returned error and a thrown std::exception both leave `written` false, and the database
    // step follows either way.
    try {
      if (auto done = write_artifact_file(artifact_path); !done) {
        CZ_WARN("diarization artifact write failed for {} (persist still proceeds): {}", meeting_id, done.error());
      } else {
        written = true;
      }
    } catch (const std::exception& e) {
      CZ_WARN("diarization artifact write task failed for {} (persist still proceeds): {}", meeting_id, e.what());
    }
    offer_progress(progress, DiarizationStage::persist());
    // The empty last argument carries no assignments over: the children of a split row get no
    // assigned speaker, while a row that stays whole keeps its own.
    auto stored = persist_diarization(*pool, meeting_id, planned, plans, result.segments, {});
    if (!stored) return std::unexpected(run_error(stored.error()));
    // Only now: a failed persist leaves the earlier speakers, which the earlier artifact still agrees with.
    if (!written) remove_earlier_artifact();
    // The last field is `written`, not a look at the disk, so an earlier artifact that could not
    // be removed still gives false.
    return BatchDiarizationOutcome{artifact_path,           planned.size(), assigned, result.rejected_embeddings,
                                   result.total_embeddings, true,           written};
  }

  // An earlier run's artifact left beside the speakers this run stores would be re-applied by the next
  // transcript save over them; it goes, through the meeting-folder guard, when the recordings root is known.
  void remove_earlier_artifact() const {
    // lstat does not follow links, so a symbolic link under the artifact's name is not a regular
    // file and is left alone.
    auto regular_file = [](const fs::path& path) {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    if (!regular_file(meeting_folder / ARTIFACT_FILE_NAME)) return;
    auto stays = [&](std::string_view why) {
      CZ_WARN("the earlier diarization artifact of {} stays and disagrees with its stored speakers: {}", meeting_id,
              why);
    };
    if (!options.recordings_root) return stays("no recordings root to guard its removal");
    auto folder = util::guard_meeting_folder(meeting_folder, *options.recordings_root);
    if (!folder) return stays("the meeting folder does not pass the meeting-folder guard");
    // The path is rebuilt from the folder the guard returned and tested again, so that the unlink
    // acts on the checked folder and not on the path first given.
    const fs::path earlier = *folder / ARTIFACT_FILE_NAME;
    if (!regular_file(earlier)) return;
    // errno has to be read straight after the failed unlink, before another call can change it.
    if (::unlink(earlier.c_str()) != 0) return stays(util::os_error_text(errno));
    CZ_WARN("removed the earlier diarization artifact of {}: it no longer matches the stored speakers", meeting_id);
  }
};

}  // namespace

shell::Task<RunResult> run_batch_diarization_with_words(shell::Runtime& runtime,
                                                        std::optional<std::uint32_t> forced_speaker_count,
                                                        const database::Pool& pool, std::string meeting_id,
                                                        fs::path app_data_dir, fs::path meeting_folder,
                                                        CancelFlag cancel, std::vector<speech::WordTiming> words,
                                                        std::optional<ProgressSender> progress, bool pausable,
                                                        RunOptions options) {
  // The references point at coroutine parameters, which live in the frame during the await. Both
  // are needed again below, so they are not moved here.
  std::function<util::Result<StagedTakeResult>()> take = [&meeting_folder,
                                                          &cancel]() -> util::Result<StagedTakeResult> {
    return take_staged_diarization_result(meeting_folder, cancel);
  };
  auto staged = co_await shell::on_blocking_pool<StagedTakeResult>(runtime, std::move(take));
  // A run cancelled while it waited for the recording's precompute ends here, before decoding the meeting.
  if (cancel_requested(cancel)) co_return std::unexpected(run_error(DiarizationError::cancelled().text()));
  std::optional<BatchDiarizationResult> result;
  // Each test opens one layer: first the worker task and the take itself, then whether an entry
  // was there. Only the last branch can reach the staged value through three dereferences. The
  // other branches leave `result` empty, which is what starts the cold path.
  if (!staged || !*staged) {
    CZ_WARN("[diarization-dispatch] staged path errored for {} ({}); falling back to cold-batch", meeting_id,
            staged ? staged->error() : staged.error());
  } else if (!**staged) {
    CZ_DEBUG("[diarization-dispatch] no staged precompute entry for {}; running cold-batch", meeting_id);
  } else if (forced_speaker_count) {
    CZ_INFO("[diarization-dispatch] ignoring staged precompute for {}: a forced speaker count requires a fresh run",
            meeting_id);
  } else {
    CZ_INFO("[diarization-dispatch] using staged precompute result for {}", meeting_id);
    result = staged_to_batch_result(***staged);
  }
  if (!result) {
    // The builder is copied because `options` is moved as a whole into Finish later; folder, flag
    // and progress are passed as copies for the same reason.
    ColdPathOptions cold_options{options.engine_builder};
    auto cold = co_await run_cold_batch_diarize(runtime, forced_speaker_count, app_data_dir, meeting_folder, cancel,
                                                progress, pausable, std::move(cold_options));
    if (!cold) {
      RunError error{cold.error().message, std::nullopt};
      if (cold.error().cause) error.cause = cold.error().cause->text();
      co_return std::unexpected(std::move(error));
    }
    result = std::move(*cold);
  }

  // The fields are filled by position, so this list must follow the member order of Finish.
  // std::function needs a copyable callable, and with the shared pointer a copy of the lambda does
  // not copy the words and segments. The moved locals must not be read after this.
  auto finish = std::make_shared<Finish>(Finish{&pool, std::move(meeting_id), std::move(meeting_folder),
                                                std::move(cancel), std::move(words), std::move(progress),
                                                std::move(options), std::move(*result)});
  std::function<util::Result<RunResult>()> work = [finish]() -> util::Result<RunResult> { return (*finish)(); };
  auto finished = co_await shell::on_blocking_pool<RunResult>(runtime, std::move(work));
  // This layer fails when the job did not return at all; an error the job returned itself is
  // inside *finished and passes through unchanged.
  if (!finished) co_return std::unexpected(run_error("diarization worker task failed: " + finished.error()));
  co_return std::move(*finished);
}

}  // namespace corvane::diarization::service
