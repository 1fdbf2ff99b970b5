/*
 * Settles, at launch, the meeting rows still listed as recording, then starts the audio rebuild in
 * the background. Each row becomes a candidate with a resolved folder, a refusal or neither, and
 * is finalised from its folder or marked interrupted. This database work runs in sequence on the
 * calling thread, while the next meeting's transcript is read ahead on another. Titles are
 * backfilled next, and the rebuild starts last, because it works on rows the earlier steps may
 * have just made interrupted. Rebuild threads sit in a process-wide list under a mutex until the
 * exit stops them.
 */
#include "finalize/reconcile.h"

#include <algorithm>
#include <future>
#include <optional>
#include <utility>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "audio/common/meeting_metadata_lock.h"
#include "audio/ffmpeg/ffmpeg_run.h"
#include "config/feature_flags.h"
#include "finalize/rebuild.h"
#include "database/meetings_repository.h"
#include "util/log.h"
#include "util/let_go.h"

namespace corvane::finalize {
namespace {

constexpr const char* kLogTarget = "corvane::database::finalize";
namespace fs = std::filesystem;
namespace flags = config::feature_flags;

// Only an explicit boolean false switches the feature off; a missing flag or a value of another
// type leaves it on.
bool core_finalize_off() {
  auto set = flags::load();
  const auto* entry = set.effective.find(flags::FlagName::CoreFinalize);
  return entry && std::holds_alternative<bool>(entry->value) && !std::get<bool>(entry->value);
}

// A launch rebuild under way: its canceller (which also stops the loop) and its thread.
struct RunningRebuild {
  // Shared with the thread's lambda and its tools, so cancelling from here reaches the rebuild
  // even after this entry has moved to another list.
  std::shared_ptr<audio::ffmpeg::RunCanceller> canceller;
  util::BoundedThread thread;
};

// Guards the list below; stopping holds it only for the swap, never while waiting for a thread.
std::mutex running_mutex;
std::vector<RunningRebuild>& running_rebuilds() {
  // Allocated on the heap and never deleted, so static destruction at process exit does not touch
  // threads that may still be running.
  static auto* running = new std::vector<RunningRebuild>();  // joined or let go by stop_launch_rebuilds
  return *running;
}

// The thread gets its own copies of the pool handle and the root, since it goes on after this
// function and its caller have returned. A failed start is only logged: the launch continues
// without a rebuild.
void start_rebuild_thread(const database::Pool& pool, const fs::path& root) {
  auto canceller = std::make_shared<audio::ffmpeg::RunCanceller>();
  auto started = util::BoundedThread::start("rebuild-audio", [copy = database::Pool(pool), root_copy = fs::path(root), canceller] {
    RebuildOptions options;
    options.tools = default_rebuild_tools(canceller);
    options.stopped = [canceller] { return canceller->cancelled(); };
    RebuildReport report = rebuild_interrupted_audio(copy, root_copy, options);
    CZ_INFO("[RECOVER_AUDIO] launch {}", debug_text(report));
  });
  if (!started) {
    CZ_WARN("[RECOVER_AUDIO] the rebuild could not start ({})", started.error());
    return;
  }
  std::lock_guard lock(running_mutex);
  auto& running = running_rebuilds();
  // Rebuilds of earlier launches in this process that have ended are joined here.
  std::erase_if(running, [](RunningRebuild& r) { return r.thread.finished() && r.thread.join_within({}); });
  // Moving the canceller is fine here because the running lambda holds its own reference to it.
  running.push_back(RunningRebuild{std::move(canceller), std::move(*started)});
}

}  // namespace

// Returns true when every rebuild ended in time, which includes the case that none was running.
// The list is taken over under the lock, so a second call finds it empty and returns true at once,
// even if the first gave up on a thread.
bool stop_launch_rebuilds(std::chrono::milliseconds limit) {
  std::vector<RunningRebuild> stopping;
  {
    std::lock_guard lock(running_mutex);
    stopping.swap(running_rebuilds());
  }
  // One deadline covers all the threads together: with a limit of 3000 ms, if the first takes 2000
  // ms to end, the second has 1000 ms left.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // All are cancelled before the first join, so they wind down side by side within the shared
  // deadline.
  for (auto& r : stopping) r.canceller->cancel();
  bool all = true;
  // The join stands left of the `&&` so that it still runs for the remaining threads after one has
  // missed the deadline.
  for (auto& r : stopping) all = r.thread.join_until(deadline) && all;
  if (!stopping.empty()) {
    if (all) {
      CZ_INFO("[RECOVER_AUDIO] launch rebuild stopped for the exit");
    } else {
      CZ_WARN("[RECOVER_AUDIO] launch rebuild did not stop within {} ms; exiting without waiting", limit.count());
    }
  }
  return all;
}

std::string debug_text(const ReconcileReport& r) {
  return fmt::format("ReconcileReport {{ finalized: {}, marked_interrupted: {}, skipped: {} }}", r.finalized,
                     r.marked_interrupted, r.skipped);
}

// Gives one of three shapes: no stored path leaves `folder` and `refused` both empty, a path that
// does not resolve sets only `refused`, and a resolved one sets only `folder`. Whether the folder
// exists is checked later, in `reconcile_one`.
ReconcileCandidate candidate_for(const fs::path& recordings_root, std::string id,
                                 const std::optional<std::string>& stored_folder_path) {
  ReconcileCandidate candidate{std::move(id), std::nullopt, std::nullopt};
  if (!stored_folder_path) return candidate;
  auto path = audio::common::resolve_meeting_folder(recordings_root, *stored_folder_path,
                                                    audio::common::FolderAccess::Read);
  if (!path) {
    candidate.refused = path.error();
  } else {
    candidate.folder = MeetingFolder{std::move(*path), *stored_folder_path};
  }
  return candidate;
}

util::Result<ReconcileStep> reconcile_one(const database::Pool& pool, const ReconcileCandidate& candidate, const LiveTest& live,
                                          const FinalizeEnv& env) {
  // A candidate without a path, with a refused path or whose path is no existing directory falls
  // through to the marking below.
  if (candidate.folder && is_existing_directory(candidate.folder->path)) {
    auto metadata = read_metadata(candidate.folder->path, env.pause);
    if (const auto* unreadable = std::get_if<MetadataUnreadable>(&metadata)) {
      // Metadata that cannot be read is a failure, unlike metadata that is absent: the row stays
      // as it is instead of being given a guessed status.
      return util::fail(unreadable->reason);
    }
    const auto* present = present_metadata(metadata);
    if (present && has_tombstone(*present)) return step::Skipped{"tombstoned"};
    // Without metadata the status is "interrupted". The live test is handed on to
    // `finalize_unless_live`, so this branch does not ask it itself.
    const std::string status(present ? status_from(*present) : std::string_view("interrupted"));
    return finalize_unless_live(pool, candidate.id, *candidate.folder, status, live, env);
  }
  // This branch has no finalisation to apply the live test, so it is asked here, before the row is
  // changed. An empty `live` counts as nothing being live.
  if (live && live(candidate.id)) return step::Skipped{"live_session"};
  if (candidate.refused) {
    CZ_WARN("[RECONCILE] meeting={} folder_path refused ({}); row marked interrupted", candidate.id,
            *candidate.refused);
  }
  if (auto r = database::MeetingsRepository::set_status(pool, candidate.id, "interrupted"); !r) {
    return std::unexpected(r.error());
  }
  CZ_INFO("[RECONCILE] meeting={} folder gone, row marked interrupted", candidate.id);
  return step::MarkedInterrupted{};
}

// The transcript file of the next candidate, read and parsed on a thread of its own while the current one is
// written (the database work stays one meeting after the other). Only reading happens ahead: what a candidate's
// finalisation decides still depends on its own guards, and a result it does not use is dropped.
class SegmentsAhead {
 public:
  using Read = util::Result<std::vector<TranscriptSegment>>;
  explicit SegmentsAhead(RetryPause pause) : pause_(std::move(pause)) {}
  ~SegmentsAhead() {
    if (pending_.valid()) pending_.wait();
  }

  // `count` is the capped number of candidates, so nothing is read for a meeting this run will not
  // reach. The previous read must have been taken first: assigning over a pending `std::async`
  // future would block until it ended.
  void start(const std::vector<ReconcileCandidate>& candidates, std::size_t index, std::size_t count) {
    if (index >= count || !candidates[index].folder) return;
    folder_ = candidates[index].folder->path;
    pending_ = std::async(std::launch::async, [folder = folder_, pause = pause_] { return read_segments(folder, pause); });
  }
  // The read started for this candidate's folder, if any.
  std::optional<std::pair<std::filesystem::path, Read>> take(const ReconcileCandidate& candidate) {
    // `get` waits for a read still running and leaves `pending_` invalid, so a result is handed
    // out once and the next `start` finds the slot free.
    if (!pending_.valid() || !candidate.folder || candidate.folder->path != folder_) return std::nullopt;
    return std::pair{folder_, pending_.get()};
  }

 private:
  RetryPause pause_;
  std::filesystem::path folder_;
  std::future<Read> pending_;
};

ReconcileReport reconcile_unfinished_folders(const database::Pool& pool, const std::vector<ReconcileCandidate>& candidates,
                                             const LiveTest& live, const FinalizeEnv& env) {
  ReconcileReport report;
  // The meetings' commits leave the WAL to one checkpoint after the last: pages that every meeting's rows touch
  // (the indexes of `transcripts`) are copied into the database once, not once per meeting.
  FinalizeEnv batch = env;
  // Affects only this batch's copy of the environment; the caller's `env` keeps its own checkpoint
  // setting.
  batch.checkpoint = database::BulkWrite::Checkpoint::Deferred;
  // Candidates beyond the limit are neither changed nor counted in the report.
  const std::size_t count = std::min(candidates.size(), RECONCILE_LIMIT);
  SegmentsAhead ahead(env.pause);
  ahead.start(candidates, 0, count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& candidate = candidates[i];
    // This meeting's segments were read while the previous one was written; the next one's are read now.
    auto mine = ahead.take(candidate);
    // Must follow `take`, since it overwrites the remembered folder and the pending read.
    ahead.start(candidates, i + 1, count);
    // Captures `mine` by reference, which holds because the function is replaced in each iteration
    // before `reconcile_one` can call it. The read-ahead result serves one call for the same
    // folder; a further call, or another folder, reads from disk.
    batch.segments = [&mine, pause = env.pause](const std::filesystem::path& folder) {
      if (mine && mine->first == folder) {
        auto read = std::move(mine->second);
        mine.reset();
        return read;
      }
      return read_segments(folder, pause);
    };
    auto result = reconcile_one(pool, candidate, live, batch);
    if (!result) {
      // A failure costs only this meeting: it is counted as skipped and the loop goes on.
      CZ_WARN("[RECONCILE] skipped after a failure: {}", result.error());
      ++report.skipped;
    } else if (const auto* skipped = std::get_if<step::Skipped>(&*result)) {
      CZ_DEBUG("[RECONCILE] skipped ({})", skipped->reason);
      ++report.skipped;
    } else if (std::holds_alternative<step::MarkedInterrupted>(*result)) {
      ++report.marked_interrupted;
    } else {
      ++report.finalized;
    }
  }
  if (report.finalized > 0) {
    // A passive checkpoint does not wait for readers or writers, so it may copy only part of the
    // WAL. The rows are already committed, so a failure is only logged.
    if (auto done = pool.execute_script("PRAGMA wal_checkpoint(PASSIVE)"); !done) {
      CZ_WARN("[RECONCILE] checkpoint after the finalisations failed ({})", done.error().text());
    }
  }
  return report;
}

void backfill_default_titles(const database::Pool& pool) {
  auto rows = database::MeetingsRepository::interrupted_titles(pool);
  if (!rows) {
    CZ_WARN("[FINALIZE] listing interrupted titles failed ({}); title backfill skipped", rows.error());
    return;
  }
  for (const auto& [id, title] : *rows) {
    auto readable = default_display_title(title);
    if (!readable) continue;
    // Writes only if the title is still the one listed above, so a rename made in between wins;
    // zero changed rows is therefore no error.
    auto changed = database::MeetingsRepository::replace_title_if_unchanged(pool, id, *readable, title);
    if (!changed) {
      CZ_WARN("[FINALIZE] title backfill failed meeting={} ({})", id, changed.error());
    } else if (*changed > 0) {
      CZ_INFO("[FINALIZE] default title backfilled meeting={}", id);
    }
  }
}

// With the feature off, or when the rows cannot be listed, the title backfill and the audio
// rebuild are left out too, and the report is all zeros.
ReconcileReport reconcile_recording_rows_at_launch(const database::Pool& pool, const fs::path& recordings_root,
                                                   const ReconcileOptions& options) {
  if (core_finalize_off()) {
    CZ_INFO("[RECONCILE] core_finalize off: launch reconcile skipped");
    return {};
  }
  auto rows = database::MeetingsRepository::recording_rows(pool);
  if (!rows) {
    CZ_WARN("[RECONCILE] listing recording rows failed ({}); launch reconcile skipped", rows.error());
    return {};
  }
  std::vector<ReconcileCandidate> candidates;
  candidates.reserve(rows->size());
  for (auto& [id, folder_path] : *rows) candidates.push_back(candidate_for(recordings_root, std::move(id), folder_path));

  LiveTest live = options.live;
  // Filled in here because `reconcile_one` takes an empty test to mean that no meeting is live.
  if (!live) live = [](const std::string& id) { return live_session_holds(id); };
  ReconcileReport report = reconcile_unfinished_folders(pool, candidates, live, options.env);
  CZ_INFO("[RECONCILE] launch kind=c {}", debug_text(report));
  backfill_default_titles(pool);
  // A supplied `start_rebuild` takes the place of the thread and runs on this one. The returned
  // report covers the rows only, since the rebuild thread logs its own result.
  if (options.start_rebuild) {
    options.start_rebuild(pool, recordings_root);
  } else {
    start_rebuild_thread(pool, recordings_root);
  }
  return report;
}

}  // namespace corvane::finalize
