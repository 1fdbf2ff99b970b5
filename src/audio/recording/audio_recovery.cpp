/*
 * Rebuilds a meeting's audio from its checkpoint chunks with ffmpeg, and deletes chunks only after
 * the durations show that a finished file covers them. Recovery test-decodes the chunks of
 * `.checkpoints`, joins them into `audio.mp4.partial`, measures the result and only then publishes
 * it as `audio.mp4`; it leaves the chunks in place. The sweep is a separate, later step: it brings
 * the per-channel track files up to length first, then compares `audio.mp4` with the longest
 * remaining source before it removes `.checkpoints`. The entry points that write or delete share
 * one merge lock, while the inner helpers rely on their caller holding it. Durations are compared
 * with a small tolerance, and a source that cannot be measured counts as not covered.
 */
#include "audio/recording/audio_recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "audio/ffmpeg/encode.h"
#include "audio/ffmpeg/ffmpeg_locator.h"
#include "audio/ffmpeg/ffmpeg_run.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/recording/incremental_saver.h"
#include "audio/recording/truth_files.h"
#include "audio/recording/truth_session.h"
#include "config/recording_preferences.h"
#include "shell/dispatcher.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"
#include "util/utf8.h"

namespace corvane::audio::recording {
namespace fs = std::filesystem;
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::incremental_saver";
constexpr std::string_view kNoFfmpeg = "FFmpeg not found. Please install FFmpeg to recover audio.";

// The name test has to come first: it guarantees the 12-character prefix and 4-character extension
// that the substr arithmetic cuts off, and on a shorter name the size subtraction would wrap. A
// leading '+' is stripped by hand because from_chars does not accept one.
std::optional<std::uint32_t> chunk_number(std::string_view name) {
  if (!is_checkpoint_chunk(name)) return std::nullopt;
  std::string_view digits = name.substr(12, name.size() - 12 - 4);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

// The duration is an estimate of 30 s per chunk, not a measurement: 4 chunks give 120.0. The
// braces fill the struct by position, so the order here must follow the order of its fields.
AudioRecoveryStatus status_of(std::string status, std::uint32_t count, std::string message,
                              std::optional<std::string> file = std::nullopt) {
  return {std::move(status), count, count * 30.0, std::move(file), std::move(message)};
}

std::string joined_names(const std::vector<std::uint32_t>& numbers) {
  std::string out;
  for (auto n : numbers) out += (out.empty() ? "" : ", ") + checkpoint_file_name(n);
  return out;
}

std::string one_decimal(double v) { return fmt::format("{:.1f}", v); }

// The per-channel checkpoint folders and the track file each is joined into. The main
// `.checkpoints` folder is not listed because it has its own recovery and its own removal check.
constexpr std::pair<std::string_view, std::string_view> kChannels[] = {
    {".checkpoints_mic", "audio_mic.mp4"},
    {".checkpoints_system", "audio_system.mp4"},
    {".checkpoints_mic_post_aec", "audio_mic_post_aec.mp4"}};

// Joins one channel's checkpoints into its track file when that file is missing, cut by a full disk, or shorter
// than they are by more than 1 s (a kill or a full disk during the stop's join). The file's length afterwards
// (0 when unreadable), and the checkpoints' (none without checkpoints; infinite when one is unreadable).
struct SideLengths {
  double file = 0.0;
  std::optional<double> checkpoints;
};
SideLengths rejoin_side_file(const fs::path& folder, std::string_view checkpoint_name, std::string_view output_name,
                             const RecoveryCanceller& canceller) {
  const fs::path dir = folder / checkpoint_name;
  const fs::path out = folder / output_name;
  std::error_code ec;
  // symlink_status does not follow links, so a link in place of the checkpoint folder is treated
  // as no folder at all.
  const auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(st)) return {};
  const std::uint32_t n = checkpoint_chunk_count(dir);
  if (n == 0) return {};
  // One unreadable chunk makes the wanted length infinite. The test below then always asks for a
  // join, and side_merge can never find the file long enough to drop the checkpoints.
  const double c = checkpoint_dir_secs(dir).value_or(std::numeric_limits<double>::infinity());
  double m = mp4_duration_secs(out).value_or(0.0);
  // Up to 1 s of shortfall is accepted. With 60 s of checkpoints, a 58.5 s file is joined again
  // (59.5 < 60) and a 59.2 s file is left as it is. A missing or unreadable file counts as 0 s.
  if (m + 1.0 < c) {
    auto merged = merge_checkpoint_files(dir, out, n, ffmpeg::ffmpeg_path(), {.canceller = canceller});
    if (!merged) {
      CZ_WARN("[RECOVER_AUDIO] {} was not merged ({}); its checkpoints are kept", output_name,
              util::redact_paths_in_text(merged.error()));
      // The old length is still more than 1 s short of the checkpoints, so side_merge, which
      // repeats the comparison, keeps them after a failed join.
      return {m, c};
    }
    CZ_INFO("[RECOVER_AUDIO] {} joined again from its checkpoints ({} s before)", output_name, one_decimal(m));
    // Measured from the new file instead of taken as c, since a join that reported success may
    // still have come out short.
    m = mp4_duration_secs(out).value_or(0.0);
  }
  return {m, c};
}

// Merges one channel's checkpoint folder (rejoin_side_file), then removes it once the file covers it; the removed
// and failed counts.
CleanupCounts side_merge(const fs::path& folder, std::string_view checkpoint_name, std::string_view output_name,
                         const RecoveryCanceller& canceller) {
  const fs::path dir = folder / checkpoint_name;
  std::error_code ec;
  const auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(st)) return {};
  if (checkpoint_chunk_count(dir) == 0) {
    // fs::remove deletes a directory only when it is empty. A folder without chunks but with
    // something else in it therefore stays and is counted as one failure.
    fs::remove(dir, ec);
    return ec ? CleanupCounts{0, 1} : CleanupCounts{};
  }
  // The join must come before the comparison below: it is what gives a short or missing track file
  // the chance to cover its checkpoints, so that they can go.
  const auto [m, checkpoints] = rejoin_side_file(folder, checkpoint_name, output_name, canceller);
  const double c = checkpoints.value_or(std::numeric_limits<double>::infinity());
  if (m + 1.0 < c) {
    CZ_WARN("[RECOVER_AUDIO] {} covers {} s of {} s of checkpoints ({} s short); its checkpoints are kept",
            output_name, one_decimal(m), one_decimal(c), one_decimal(c - m));
    // Keeping the checkpoints is a normal result and not a failed removal, so both counts stay
    // zero.
    return {};
  }
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) {
    CZ_WARN("[RECOVER_AUDIO] removing the {} checkpoints failed ({})", output_name, util::os_error_text(ec.value()));
    return {0, 1};
  }
  auto removed = remove_checkpoint_dir(canonical, dir);
  if (!removed) {
    CZ_WARN("[RECOVER_AUDIO] removing the {} checkpoints failed ({})", output_name,
            util::os_error_text(removed.error().value()));
    return {0, 1};
  }
  return *removed;
}
}  // namespace

// Serialises whatever writes merged audio or deletes its sources, so that a sweep cannot remove
// chunks that a recovery is still reading. The four functions here that take it do not call one
// another; a helper called under it, such as remove_sources_after_verified_merge, must not take it
// again.
shell::AsyncMutex& checkpoint_merge_lock() {
  // Never destroyed: a rebuild let go of at the exit may still take it while static destruction runs.
  static auto* lock = new shell::AsyncMutex;
  return *lock;
}

// The path key is present even without a file, with the value null, so a reader can tell the
// outcome without testing for a missing key.
util::OrderedJson AudioRecoveryStatus::to_json() const {
  util::OrderedJson j = util::OrderedJson::object();
  j["status"] = status;
  j["chunk_count"] = chunk_count;
  j["estimated_duration_seconds"] = estimated_duration_seconds;
  j["audio_file_path"] = audio_file_path ? util::OrderedJson(*audio_file_path) : util::OrderedJson(nullptr);
  j["message"] = message;
  return j;
}

// Decodes each chunk in full to the null output and returns positions in `chunks`, not chunk
// numbers. With `-v error` ffmpeg prints only errors, so a chunk passes only when the exit code is
// 0 and stderr is empty: ffmpeg can report damaged data and still exit 0. A run that could not
// start or was stopped also counts as unreadable.
std::vector<std::size_t> unreadable_chunks(const fs::path& ffmpeg, const std::vector<fs::path>& chunks,
                                           const RecoveryCanceller& canceller) {
  std::vector<std::size_t> bad;
  const ffmpeg::RunLimits limits{.canceller = canceller};
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::vector<std::string> argv{ffmpeg.string(), "-nostdin", "-v", "error", "-i", chunks[i].string(),
                                        "-f", "null", "-"};
    auto run = ffmpeg::run_bounded(argv, std::nullopt, limits);
    const bool ok = run && run->end == ffmpeg::RunOutcome::End::Exited && run->status.exited() &&
                    run->status.code() == 0 && run->stderr_data.empty();
    if (!ok) bad.push_back(i);
  }
  return bad;
}

// There are two ways to fail. An error is returned when the attempt could not be made, for example
// without ffmpeg or when the list cannot be written; a "failed" status is returned when the
// chunks, the merge or the publishing did not work out. A folder without chunks is "none", not a
// failure.
util::Result<AudioRecoveryStatus> recover_audio_from_checkpoints(const fs::path& folder,
                                                                 const RecoveryCanceller& canceller) {
  // Held until the function returns, so the chunks that were tested are the ones that are joined
  // and measured.
  auto held = checkpoint_merge_lock().blocking_lock();
  const fs::path dir = folder / ".checkpoints";
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec || !fs::exists(dir, ec)) return status_of("none", 0, "No checkpoint directory found");
  std::vector<std::uint32_t> numbers;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!util::is_valid_utf8(name)) continue;
    if (auto n = chunk_number(name)) numbers.push_back(*n);
  }
  if (numbers.empty()) return status_of("none", 0, "No checkpoint files found");
  // Directory order is unspecified. Sorting puts the join in recording order and makes back() the
  // highest number, which the gap test and the dropping of the last chunk both use.
  std::sort(numbers.begin(), numbers.end());
  const auto count = static_cast<std::uint32_t>(numbers.size());
  // Numbering starts at 0, so a full sequence has highest + 1 files: 0, 1, 3 is 3 files against 4,
  // a gap. The 64-bit cast keeps the + 1 from wrapping at the largest number.
  const bool gaps = count < static_cast<std::uint64_t>(numbers.back()) + 1;
  CZ_INFO("Found {} checkpoint files (max: {})", count, numbers.back());
  if (gaps) CZ_WARN("Checkpoint sequence has gaps - some chunks may be missing");

  const auto& ffmpeg = ffmpeg::ffmpeg_path();
  if (!ffmpeg) return util::fail(std::string(kNoFfmpeg));
  std::vector<fs::path> chunks;
  for (auto n : numbers) chunks.push_back(dir / checkpoint_file_name(n));
  const auto bad = unreadable_chunks(*ffmpeg, chunks, canceller);

  std::optional<std::uint32_t> dropped;
  // Only a single bad chunk at the very end is given up, because leaving it out shortens the audio
  // without closing up a hole in the middle. Of 5 chunks, bad index 4 is dropped, while 2 alone or
  // 3 and 4 together fail the recovery. A sole chunk is never dropped, as nothing would be left to
  // join.
  if (bad.size() == 1 && bad[0] == chunks.size() - 1 && count > 1) {
    dropped = numbers.back();
    numbers.pop_back();
    CZ_WARN("[RECOVER_AUDIO] dropping the unreadable last chunk {}", checkpoint_file_name(*dropped));
  } else if (!bad.empty()) {
    std::vector<std::uint32_t> bad_numbers;
    // The indexes still fit `numbers` because nothing was popped on this branch.
    for (auto i : bad) bad_numbers.push_back(numbers[i]);
    const std::string names = joined_names(bad_numbers);
    CZ_WARN("[RECOVER_AUDIO] unreadable checkpoint(s) {}; no merge", names);
    auto failed = status_of("failed", bad.size() == chunks.size() ? 0 : count, "Unreadable checkpoint file(s): " + names);
    // Set again because status_of derives it from the count it was given, which is 0 when no chunk
    // is readable. Three bad chunks out of three report a count of 0 and an estimate of 90.0 s.
    failed.estimated_duration_seconds = count * 30.0;
    return failed;
  }

  std::string list_text;
  double given_secs = 0.0;  // what the join must cover
  for (auto n : numbers) {
    const fs::path chunk = dir / checkpoint_file_name(n);
    std::error_code mec;
    (void)fs::status(chunk, mec);
    // A chunk that has gone since the listing is left out, and so is its length, so the coverage
    // test asks only for what was really put in the list.
    if (mec || !fs::exists(chunk, mec)) continue;
    const fs::path real = fs::canonical(chunk, mec);
    if (mec) return util::fail(util::os_error_text(mec.value()));
    list_text += concat_list_line(real);
    // A chunk whose duration cannot be read adds 0 s, which lowers what the join has to cover but
    // does not stop it.
    given_secs += mp4_duration_secs(real).value_or(0.0);
  }
  if (list_text.empty()) return status_of("failed", count, "No valid checkpoint files to merge");
  const fs::path list = dir / CONCAT_LIST_NAME;
  if (auto written = util::durable_atomic_write(list, ".concat_list.txt.tmp", list_text); !written) {
    return util::fail(written.error());
  }
  // ffmpeg writes beside the target, so an existing `audio.mp4` is untouched until the join has
  // been measured.
  const fs::path partial = folder / "audio.mp4.partial";
  const fs::path target = folder / "audio.mp4";
  // `-safe 0` is needed because the list holds absolute paths, which the concat demuxer otherwise
  // refuses. `-c copy` joins without encoding again, `-f mp4` names the format that the `.partial`
  // ending does not reveal, and `-y` overwrites a partial from an earlier attempt.
  const std::vector<std::string> argv{ffmpeg->string(), "-f", "concat", "-safe", "0", "-i", list.string(),
                                      "-c", "copy", "-f", "mp4", "-y", partial.string()};
  auto run = ffmpeg::run_bounded(argv, std::nullopt, {.canceller = canceller});
  if (!run) {
    CZ_ERROR("Failed to run FFmpeg: {}", run.error());
    return status_of("failed", count, "Failed to run FFmpeg: " + run.error());
  }
  if (run->end != ffmpeg::RunOutcome::End::Exited || !run->status.exited() || run->status.code() != 0) {
    const std::string err = util::utf8_lossy(run->stderr_data);
    std::error_code removed;
    fs::remove(partial, removed);  // our own half-written output (a killed merge leaves one)
    CZ_ERROR("FFmpeg recovery failed: {}", util::redact_paths_in_text(err));
    return status_of("failed", count, "FFmpeg merge failed: " + err);
  }
  ::chmod(partial.c_str(), 0600);
  // A full disk can cut the join while ffmpeg exits 0: only one that covers its checkpoints is published.
  const auto merged_secs = mp4_duration_secs(partial);
  // A partial without a readable duration is refused like one that is too short, and both are
  // deleted before the failure is reported.
  if (!merged_secs || *merged_secs + ffmpeg::WRITTEN_SLACK_SECONDS < given_secs) {
    std::error_code removed;
    fs::remove(partial, removed);
    const std::string short_text =
        fmt::format("the merged audio.mp4 covers {:.1f} s of the {:.1f} s of its checkpoints",
                    merged_secs.value_or(0.0), given_secs);
    CZ_ERROR("Audio recovery not published: {}", short_text);
    return status_of("failed", count, short_text);
  }
  if (auto published = publish_merged_audio(partial, target); !published) {
    CZ_ERROR("Audio recovery not published: {}", util::redact_paths_in_text(published.error()));
    return status_of("failed", count, published.error());
  }
  AudioRecoveryStatus done;
  // A dropped chunk takes precedence over gaps in the message. `count` still includes it: 5 files
  // found with the last one dropped give "partial", a count of 4 and an estimate of 120 s.
  if (dropped) {
    done = status_of("partial", count - 1,
                     fmt::format("Recovered {} of {} checkpoint files (dropped the unreadable last chunk {})",
                                 count - 1, count, checkpoint_file_name(*dropped)),
                     util::utf8_lossy_path(target));
  } else if (gaps) {
    done = status_of("partial", count, fmt::format("Recovered {} checkpoint files (some chunks missing)", count),
                     util::utf8_lossy_path(target));
  } else {
    done = status_of("success", count, fmt::format("Successfully recovered {} checkpoint files", count),
                     util::utf8_lossy_path(target));
  }
  CZ_INFO("Audio recovery successful: {}", done.message);
  return done;
}

shell::Task<util::Result<AudioRecoveryStatus>> recover_audio_from_checkpoints_async(shell::Runtime& runtime,
                                                                                     fs::path folder) {
  // The blocking work gets its own copy of the folder, so it does not depend on the coroutine's
  // parameter. No canceller is passed, so this form cannot be stopped through one.
  auto work = [folder] { return recover_audio_from_checkpoints(folder, nullptr); };
  co_return co_await runtime.spawn_blocking(std::move(work));
}

util::Result<util::OrderedJson> recover_audio_command(const fs::path& recordings_root,
                                                      const std::string& meeting_folder_path) {
  const fs::path given(meeting_folder_path);
  // A relative folder is taken from the recordings root and an absolute one is used as given; both
  // then go through the same guard.
  const fs::path folder = given.is_absolute() ? given : recordings_root / given;
  std::error_code ec;
  (void)fs::status(folder, ec);
  if (ec || !fs::exists(folder, ec)) return util::fail("Meeting folder does not exist: " + folder.string());
  // Recovery writes and moves files: only a meeting folder inside the recordings root is acted on.
  auto guarded = util::guard_meeting_folder(folder, recordings_root);
  if (!guarded) return util::fail("Failed to recover audio: " + guarded.error());
  // Works on the path the guard returned, not on the one that was passed in. A "failed" or "none"
  // status is still a successful command, so the caller has to read the status field.
  auto status = recover_audio_from_checkpoints(*guarded);
  if (!status) return util::fail("Failed to recover audio: " + status.error());
  return status->to_json();
}

std::vector<shell::CommandEntry> recovery_commands() {
  using ShellRef = std::reference_wrapper<shell::Shell>;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "recover_audio_from_checkpoints", shell::CommandMode::Task, 7,
      [](const std::string& folder_path, ShellRef shell) {
        // The recordings root is looked up on every call, not captured at registration.
        return recover_audio_command(config::get_recordings_root(shell.get().stores()), folder_path);
      },
      shell::Arg<std::string>{"meetingFolderPath"}, shell::AppParam{}));
  return out;
}

util::Result<SourceEntries> source_entries(const fs::path& folder) {
  SourceEntries out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return util::fail(util::os_error_text(ec.value()));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // Links are not followed, so a linked folder or track file lands in neither list and is
    // neither measured nor removed.
    const auto st = it->symlink_status(ec);
    if (ec) return util::fail(util::os_error_text(ec.value()));
    const std::string name = util::utf8_lossy(it->path().filename().string());
    // The prefix matches the main folder and the channel folders alike.
    if (fs::is_directory(st) && name.starts_with(".checkpoints")) {
      out.checkpoint_dirs.push_back(it->path());
    } else if (fs::is_regular_file(st) && is_track_file_name(name)) {
      out.track_files.push_back(it->path());
    }
  }
  return out;
}

namespace {
// The longest of the folder's sources in seconds, or why one of them cannot be measured.
std::variant<double, KeptSources> longest_source_secs(const SourceEntries& entries) {
  // Without sources the result is 0, which a readable `audio.mp4` of whatever length covers. The
  // first source that cannot be measured ends the search, since its length might be the longest.
  double longest = 0.0;
  for (const auto& dir : entries.checkpoint_dirs) {
    auto secs = checkpoint_dir_secs(dir);
    if (!secs) return KeptSources{"an unreadable checkpoint in " + dir.string()};
    longest = std::max(longest, *secs);
  }
  for (const auto& file : entries.track_files) {
    const std::string name = util::ascii_lower(file.filename().string());
    double secs = 0.0;
    // Anchor files count as 0 s, so they never hold back a removal.
    if (name.ends_with(".anchors")) {
      secs = 0.0;
    } else if (is_truth_audio_name(name) && name.ends_with(".wav")) {
      std::error_code ec;
      const auto size = fs::file_size(file, ec);
      if (ec) return KeptSources{"an unmeasurable source " + file.string()};
      // Taken from the file size at 32000 bytes per second: 320000 bytes after the header are 10
      // s. The size test keeps the unsigned subtraction from wrapping on a file shorter than its
      // header.
      secs = static_cast<double>(size > WAV_HEADER_BYTES ? size - WAV_HEADER_BYTES : 0) / 32000.0;
    } else if (name.ends_with(".mp4") || name.ends_with(".m4a")) {
      auto d = mp4_duration_secs(file);
      if (!d) return KeptSources{"an unmeasurable source " + file.string()};
      secs = *d;
    } else {
      // An unknown kind of track blocks the removal instead of being passed over.
      return KeptSources{"an unmeasurable source " + file.string()};
    }
    longest = std::max(longest, secs);
  }
  return longest;
}

}  // namespace

// Takes no lock itself; sweep_sources calls it with the merge lock held. The checks all come
// before the first deletion, and the first that fails returns its reason with nothing removed.
SweepOutcome remove_sources_after_verified_merge(const fs::path& folder) {
  const fs::path audio = folder / "audio.mp4";
  const auto m = mp4_duration_secs(audio);
  if (!m) return KeptSources{"audio.mp4 has no readable duration"};
  auto entries = source_entries(folder);
  if (!entries) return KeptSources{"listing the folder failed: " + entries.error()};
  auto measured = longest_source_secs(*entries);
  if (auto* kept = std::get_if<KeptSources>(&measured)) return std::move(*kept);
  const double longest = std::get<double>(measured);
  // With 600.0 s in `audio.mp4`, a source of 600.8 s is covered and one of 601.5 s is not. Of the
  // refusals here, only this one sets the second member to true.
  if (longest > *m + 1.0) {
    return KeptSources{fmt::format("audio.mp4 covers {} s but a source covers {} s", one_decimal(*m),
                                   one_decimal(longest)),
                       true};
  }
  // Once the chunks are gone the lookup has to land on this very file, so a folder where it would
  // pick another one keeps its sources. The paths are compared component by component.
  auto resolved = find_audio_file(folder);
  if (!resolved || !std::equal(resolved->begin(), resolved->end(), audio.begin(), audio.end())) {
    return KeptSources{"Retranscribe would not resolve audio.mp4"};
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(folder, ec);
  if (ec) return KeptSources{"resolving the folder failed: " + util::os_error_text(ec.value())};
  for (const auto& dir : entries->checkpoint_dirs) {
    // Only the main folder is removed here. Channel folders belong to side_merge, and the track
    // files are measured but stay.
    if (dir.filename() != ".checkpoints") continue;
    auto removed = remove_checkpoint_dir(canonical, dir);
    if (!removed) {
      return KeptSources{fmt::format("listing {} failed: {}", dir.string(), util::os_error_text(removed.error().value()))};
    }
    return *removed;
  }
  return CleanupCounts{};
}

// The channels go first because the main check measures their track files and any channel folder
// still left; joining them afterwards could make a source longer than the one that was compared.
SweepOutcome sweep_sources(const fs::path& folder, const RecoveryCanceller& canceller) {
  auto held = checkpoint_merge_lock().blocking_lock();
  CleanupCounts channels;
  for (const auto& [dir, out] : kChannels) {
    auto counts = side_merge(folder, dir, out, canceller);
    channels.removed += counts.removed;
    channels.failed += counts.failed;
  }
  auto main = remove_sources_after_verified_merge(folder);
  // Channel counts are added only to a result that is itself a count; a reason for keeping the
  // sources is passed on unchanged.
  if (auto* counts = std::get_if<CleanupCounts>(&main)) {
    counts->removed += channels.removed;
    counts->failed += channels.failed;
  }
  return main;
}

// Joins without removing anything. The lengths are ignored because a failed join is already logged
// and its checkpoints stay for a later sweep.
void merge_channel_checkpoints(const fs::path& folder, const RecoveryCanceller& canceller) {
  auto held = checkpoint_merge_lock().blocking_lock();
  for (const auto& [dir, out] : kChannels) (void)rejoin_side_file(folder, dir, out, canceller);
}

namespace {
// No audio file, no checkpoint, no track of any kind: nothing the rebuild could ever make audio from.
bool holds_no_source(const fs::path& folder, const SourceEntries& entries) {
  // The lookup is asked as well as the track list, so an audio file that is not a track name still
  // counts as a source.
  if (!entries.track_files.empty() || find_audio_file(folder)) return false;
  return std::all_of(entries.checkpoint_dirs.begin(), entries.checkpoint_dirs.end(),
                     [](const fs::path& dir) { return checkpoint_chunk_count(dir) == 0; });
}

bool leftover_name(std::string_view name) {
  return name.ends_with(".partial") || name == CONCAT_LIST_NAME || name == ".concat_list.txt.tmp";
}
}  // namespace

CleanupCounts remove_stale_partials(const fs::path& folder) {
  auto held = checkpoint_merge_lock().blocking_lock();
  auto entries = source_entries(folder);
  if (!entries) return {};
  // Leftovers go in two cases only: the folder has nothing to make audio from, or `audio.mp4`
  // covers its longest source to within 1 s. Otherwise zero counts are returned and nothing is
  // touched.
  if (!holds_no_source(folder, *entries)) {
    const auto m = mp4_duration_secs(folder / "audio.mp4");
    if (!m) return {};
    auto longest = longest_source_secs(*entries);
    if (!std::holds_alternative<double>(longest) || std::get<double>(longest) > *m + 1.0) return {};
  }
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return {};
  CleanupCounts counts;
  auto take = [&](const fs::path& path) {
    if (unlink_regular_inside(root, path)) {
      ++counts.removed;
    } else {
      ++counts.failed;
    }
  };
  const fs::path rendered = root / "audio.mp4.partial";
  // The link itself is tested, not its target, so a dangling link is also handed to `take`.
  if (std::error_code exists_ec; fs::exists(fs::symlink_status(rendered, exists_ec))) take(rendered);
  for (const auto& dir : entries->checkpoint_dirs) {
    const fs::path real_dir = root / dir.filename();
    std::vector<fs::path> partials;
    for (fs::directory_iterator it(real_dir, ec), end; !ec && it != end; it.increment(ec)) {
      // Paths are collected first and unlinked after the loop, because it is unspecified whether a
      // running directory iteration sees entries deleted meanwhile.
      if (leftover_name(it->path().filename().string())) partials.push_back(it->path());
    }
    for (const auto& partial : partials) take(partial);
    // A folder that held nothing but the cut encode and the merge's list goes with them; one with anything else
    // stays.
    if (!partials.empty()) ::rmdir(real_dir.c_str());
  }
  return counts;
}

shell::Task<SweepOutcome> sweep_sources_async(shell::Runtime& runtime, fs::path folder) {
  auto work = [folder] { return sweep_sources(folder); };
  co_return co_await runtime.spawn_blocking(std::move(work));
}

}  // namespace corvane::audio::recording
