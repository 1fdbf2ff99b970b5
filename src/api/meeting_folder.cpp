/*
 * Answers questions about a meeting's folder by looking up its stored path, resolving it against
 * the recordings root and then inspecting the disk. The lookups return a result around an
 * optional: a failed query is an error, while a meeting without a folder is an ordinary empty
 * answer. The two path bodies also ask for a grant on the asset scope before they answer. The
 * opener is stricter and turns each missing piece into an error, whereas the degradation body
 * falls back to 0.0 once the query has succeeded.
 */
#include "api/meeting_folder.h"

#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "audio/recording/transcript_files.h"
#include "config/recording_preferences.h"
#include "database/meetings_repository.h"
#include "database/models.h"
#include "database/repository_sql.h"
#include "util/debug_format.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_path.h"
#include "util/utf8.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::api::meeting_folder";

constexpr std::array<std::string_view, 10> AUDIO_EXTENSIONS = {"mp4", "m4a", "wav",  "mp3",  "flac",
                                                               "ogg", "aac", "mkv", "webm", "wma"};

// A native path need not be valid UTF-8, but the answer to the interface is text, so the
// conversion may lose bytes. The result is for showing and answering; file-system calls here keep
// using the path itself.
std::string text_of(const fs::path& path) { return util::utf8_lossy(path.native()); }

util::ResolvedMeetingDir resolve(shell::Shell& shell, const std::string& stored) {
  return util::RawFolderPath{stored}.resolve(config::get_recordings_root(shell.stores()));
}

}  // namespace

std::optional<fs::path> find_meeting_audio_file_path(const fs::path& folder) {
  for (auto extension : AUDIO_EXTENSIONS) {
    fs::path candidate = folder / fmt::format("audio.{}", extension);
    // The error-code overload reports a missing entry through `ec` instead of throwing. A
    // candidate that cannot be examined for another reason sets `ec` too and is skipped in the
    // same way.
    std::error_code ec;
    fs::status(candidate, ec);
    if (!ec) return candidate;
  }
  return std::nullopt;
}

util::Result<std::vector<DegradationEntry>> read_segments_for_degradation(const fs::path& transcripts_path) {
  std::error_code ec;
  // This check comes before the reader so that a meeting without a transcript file yields an empty
  // list, and from it a rate of 0, instead of a read error.
  fs::status(transcripts_path, ec);
  if (ec) return std::vector<DegradationEntry>{};
  if (!transcripts_path.has_parent_path()) return util::fail("transcripts.json path has no parent");
  // The reader takes the folder, not the file, so the file name in `transcripts_path` matters only
  // to the check above. That is also why a path without a parent is refused first.
  auto segments = audio::recording::transcripts_json::read(transcripts_path.parent_path());
  if (!segments) return util::fail(segments.error());
  std::vector<DegradationEntry> out;
  out.reserve(segments->size());
  // A "words" list that is present but empty is treated like a missing one. Each segment becomes
  // one entry with `counted` set, so the list's size equals the number of segments.
  for (const auto& s : *segments) out.push_back({s.words.has_value() && !s.words->empty(), true});
  return out;
}

// Works in one pass over the entries. Four counted entries of which one lacks words give 1 / 4 =
// 0.25; an entry with `counted` false changes neither number.
float degradation_rate(const std::vector<DegradationEntry>& entries) {
  std::size_t counted = 0;
  std::size_t without = 0;
  for (const auto& e : entries) {
    if (!e.counted) continue;
    ++counted;
    if (!e.has_words) ++without;
  }
  // The zero test keeps an empty list from dividing 0 by 0, which would give NaN rather than a
  // rate.
  return counted == 0 ? 0.0f : static_cast<float>(without) / static_cast<float>(counted);
}

util::Result<std::optional<std::string>> get_meeting_folder_path(shell::Shell& shell, const database::Pool& pool,
                                                                 const std::string& meeting_id) {
  CZ_INFO("api_get_meeting_folder_path called for meeting_id: {}", meeting_id);
  auto stored = database::MeetingsRepository::get_meeting_folder_path(pool, meeting_id);
  if (!stored) {
    CZ_ERROR("Error getting folder_path for meeting {}: {}", meeting_id, stored.error());
    return util::fail(stored.error());
  }
  std::optional<util::ResolvedMeetingDir> folder;
  // `stored` has two layers: the result was checked above, and `*stored` is the optional path
  // inside it. `folder` stays empty when no path is stored, and the log line and the early return
  // below both rely on that.
  if (*stored) folder = resolve(shell, **stored);
  CZ_INFO("Successfully got folder_path for meeting {}: {}", meeting_id,
          folder ? "Some(" + util::ResolvedMeetingDir{util::redact_path(folder->path)}.debug_form() + ")"
                 : std::string("None"));
  if (!folder) return std::optional<std::string>{};
  const fs::path root = config::get_recordings_root(shell.stores());
  if (auto granted = shell::grant_meeting_folder(shell.asset_scope(), folder->path, root); !granted) {
    CZ_WARN("Failed to add {} to asset scope: {}", util::redact_path(folder->path), granted.error());
  }
  return folder->to_string_lossy_string();
}

util::Result<std::optional<std::string>> get_meeting_audio_path(shell::Shell& shell, const database::Pool& pool,
                                                                const std::string& meeting_id) {
  CZ_INFO("api_get_meeting_audio_path called for meeting_id: {}", meeting_id);
  auto stored = database::MeetingsRepository::get_meeting_folder_path(pool, meeting_id);
  if (!stored) {
    CZ_ERROR("Error getting folder_path for meeting {}: {}", meeting_id, stored.error());
    return util::fail(stored.error());
  }
  if (!*stored) {
    CZ_INFO("No folder_path found for meeting {}", meeting_id);
    return std::optional<std::string>{};
  }
  // The root is read once and used for both the resolving and the grant, so the two judge the file
  // by the same root even if the preference changes meanwhile.
  const fs::path root = config::get_recordings_root(shell.stores());
  const auto folder = util::RawFolderPath{**stored}.resolve(root);
  auto audio = find_meeting_audio_file_path(folder.path);
  if (!audio) {
    CZ_INFO("No audio file found in folder {} for meeting {}", util::redact_path(folder.path), meeting_id);
    return std::optional<std::string>{};
  }
  CZ_INFO("Found audio file for meeting {}: {}", meeting_id, util::redact_path(*audio));
  if (auto granted = shell::grant_meeting_file(shell.asset_scope(), *audio, folder.path, root); !granted) {
    CZ_WARN("Failed to add {} to asset scope: {}", util::redact_path(*audio), granted.error());
  }
  return text_of(*audio);
}

util::Status open_meeting_folder(shell::Shell& shell, const database::Pool& pool, const std::string& meeting_id) {
  CZ_INFO("open_meeting_folder called for meeting_id: {}", meeting_id);
  // Reads the whole row instead of using the folder lookup, because that lookup answers none both
  // for an unknown meeting and for one without a folder, and this body reports the two with
  // different texts.
  auto rows = database::repo_sql::with_connection(pool, [&](database::Connection& c) {
    return database::repo_sql::query<database::MeetingModel>(
        c, "SELECT id, title, created_at, updated_at, folder_path FROM meetings WHERE id = ?", {meeting_id},
        database::repo_sql::read_model<database::MeetingModel>);
  });
  if (!rows) return util::fail("Database error: " + rows.error());
  if (rows->empty()) {
    CZ_WARN("Meeting not found: {}", meeting_id);
    return util::fail("Meeting not found");
  }
  const auto& stored = rows->front().folder_path;
  if (!stored) {
    CZ_WARN("Meeting {} has no folder_path set", meeting_id);
    return util::fail("Recording folder path not available for this meeting");
  }
  const auto folder = resolve(shell, *stored);
  CZ_INFO("Opening meeting folder: {}", util::redact_path(folder.path));
  // Only a folder goes to the opener: handed a file, the desktop would start that file's program.
  std::error_code ec;
  // `status` follows links, so a link to a folder passes. A missing path sets `ec` without
  // throwing and yields a type that is not a directory, so it ends in the same refusal as a plain
  // file.
  if (!fs::is_directory(fs::status(folder.path, ec))) {
    CZ_WARN("Folder path does not exist: {}", util::redact_path(folder.path));
    // The answer carries the full path for the user to read, while the log line above has the
    // redacted form.
    return util::fail("Recording folder not found: " + folder.to_string_lossy_string());
  }
  if (auto opened = shell.open_path(folder.path); !opened) {
    return util::fail("Failed to open folder: " + opened.error());
  }
  CZ_INFO("Successfully opened folder: {}", util::redact_path(folder.path));
  return util::ok();
}

util::Result<float> get_meeting_degradation_rate(shell::Shell& shell, const database::Pool& pool,
                                                 const std::string& meeting_id) {
  CZ_INFO("api_get_meeting_degradation_rate called for meeting_id: {}", meeting_id);
  auto stored = database::MeetingsRepository::get_meeting_folder_path(pool, meeting_id);
  if (!stored) {
    CZ_ERROR("folder_path lookup failed for meeting {}: {}", meeting_id, stored.error());
    return util::fail(stored.error());
  }
  // The 0.0 given here equals the rate of a transcript in which every segment has words, so a
  // caller cannot tell the two cases apart from the number.
  if (!*stored) {
    CZ_INFO("No folder_path for meeting {}; returning 0.0", meeting_id);
    return 0.0f;
  }
  const fs::path transcripts = resolve(shell, **stored).path / audio::recording::TRANSCRIPTS_JSON;
  auto entries = read_segments_for_degradation(transcripts);
  // An unreadable transcript file costs only the rate, not the call. The reader's text may quote
  // paths, so it is redacted before it is logged.
  if (!entries) {
    CZ_WARN("transcripts.json read/parse failed for {}: {}; treating as 0.0", util::redact_path(transcripts),
            util::redact_paths_in_text(entries.error()));
    return 0.0f;
  }
  const float rate = degradation_rate(*entries);
  CZ_INFO("meeting {} degradation rate: {:.4f} ({} transcribed segments)", meeting_id, rate, entries->size());
  return rate;
}

}  // namespace corvane::api
