/*
 * Keeps and checks the user's confirmation of a meeting's speaker roster. Marking resolves the
 * metadata file from the stored folder, locks the folder, loads the JSON, sets one member and
 * replaces the file. Asking goes the other way: it computes the key of the current speakers from
 * the database, reads the stored key and compares the two. Failures travel up as texts, with the
 * failing step named in front where the cause comes from a lower layer.
 */
#include "diarization/review_state.h"

#include <fmt/format.h>

#include <exception>

#include "config/config_files.h"
#include "database/meetings_repository.h"
#include "database/speakers_repository.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using audio::common::FolderAccess;
using Speakers = database::MeetingSpeakersRepository;

constexpr std::string_view kSection = "speaker_diarization";
constexpr std::string_view kReviewedKey = "reviewed_key";

// The file's object, or a new one for a folder without the file.
util::Result<util::Json> load_metadata_object(const fs::path& file, const std::string& meeting_id) {
  // The result has two layers: a failed outer one means the file could not be read, an empty inner
  // one means there is no file. A file that exists but holds no text is not treated as absent and
  // goes to the parser.
  auto text = util::read_meeting_file(file);
  if (!text) return util::fail("failed to read metadata.json: " + text.error());
  if (!*text) return util::Json{{"version", "1.0"}, {"meeting_id", meeting_id}};
  auto parsed = config::parse_config_value(**text);
  if (!parsed) return util::fail("failed to parse metadata.json: " + parsed.error());
  // Reading tolerates such a root, but a write would have to replace it and lose its content, so
  // it is refused here.
  if (!parsed->is_object()) return util::fail("metadata.json root is not an object");
  // Parentheses matter: with braces the JSON library may choose its initializer-list constructor
  // and wrap the object in an array.
  return util::Json(*parsed);
}

}  // namespace

util::Result<std::vector<database::MeetingSpeaker>> current_review_speakers(const database::Pool& pool,
                                                                            const std::string& meeting_id) {
  auto rows = Speakers::list_by_meeting(pool, meeting_id);
  if (!rows) return util::fail("failed to list meeting speakers: " + rows.error());
  // A meeting without speakers is a normal, empty answer and saves the second query.
  if (rows->empty()) return std::vector<database::MeetingSpeaker>{};
  auto counts = Speakers::aggregate_counts_by_meeting(pool, meeting_id);
  if (!counts) return util::fail("failed to aggregate speaker counts: " + counts.error());
  return review_speakers_of(*rows, *counts);
}

util::Result<fs::path> meeting_metadata_path(const database::Pool& pool, const fs::path& recordings_root,
                                             const std::string& meeting_id, FolderAccess access) {
  if (database::is_blank(meeting_id)) return util::fail("meeting_id cannot be empty");
  auto stored = database::MeetingsRepository::get_meeting_folder_path(pool, meeting_id);
  if (!stored) return util::fail("failed to query meeting folder: " + stored.error());
  // A query that worked but found no folder is reported apart from a failed query.
  if (!*stored) return util::fail(fmt::format("meeting {} has no folder_path", meeting_id));
  auto folder = audio::common::resolve_meeting_folder(recordings_root, **stored, access);
  // The resolver's error is worded as the rest of a sentence that starts with the meeting.
  if (!folder) return util::fail(fmt::format("meeting {} {}", meeting_id, folder.error()));
  return *folder / audio::common::METADATA_FILE_NAME;
}

util::Result<std::optional<std::string>> read_reviewed_key(const fs::path& metadata_path) {
  auto text = util::read_meeting_file(metadata_path);
  if (!text) return util::fail("failed to read metadata.json: " + text.error());
  if (!*text) return std::optional<std::string>{};
  auto doc = config::parse_config_value(**text);
  if (!doc) return util::fail("failed to parse metadata.json: " + doc.error());
  // From here on an unexpected shape counts as "nothing confirmed". For example
  // {"speaker_diarization": 5} gives no key, while {"speaker_diarization": {"reviewed_key": "k"}}
  // gives "k".
  if (!doc->is_object()) return std::optional<std::string>{};
  auto section = doc->find(kSection);
  if (section == doc->end() || !section->is_object()) return std::optional<std::string>{};
  auto key = section->find(kReviewedKey);
  if (key == section->end() || !key->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(key->get<std::string>());
}

util::Status mark_speaker_reviewed(const database::Pool& pool, const fs::path& recordings_root,
                                   const std::string& meeting_id, const std::string& review_key) {
  if (database::is_blank(review_key)) return util::fail("review_key cannot be empty");
  auto file = meeting_metadata_path(pool, recordings_root, meeting_id, FolderAccess::Write);
  if (!file) return util::fail(file.error());
  // Must be taken before the file is loaded and held in a named variable until the function
  // returns. Otherwise another writer could change the file between the load and the write, and
  // the stale copy would overwrite its keys.
  auto lock = audio::common::lock_meeting_metadata(file->parent_path());

  auto doc = load_metadata_object(*file, meeting_id);
  if (!doc) return util::fail(doc.error());
  // Creates the section just when it is missing, so an existing one keeps its other members and
  // one of the wrong type is caught below.
  if (!doc->contains(kSection)) (*doc)[std::string(kSection)] = util::Json::object();
  auto& section = (*doc)[std::string(kSection)];
  if (!section.is_object()) return util::fail("metadata.json speaker_diarization is not an object");
  section[std::string(kReviewedKey)] = review_key;

  std::string out;
  // Serializing can throw, for instance on text that is not valid UTF-8, and the key is stored as
  // sent. Catching it here turns it into a status before the file is touched.
  try {
    out = util::to_pretty(*doc);
  } catch (const std::exception& e) {
    return util::fail(std::string("failed to serialize metadata.json: ") + e.what());
  }
  if (auto written = util::durable_atomic_write_retrying(*file, audio::common::METADATA_TEMP_NAME, out); !written) {
    return util::fail("failed to write metadata.json: " + written.error());
  }
  return util::ok();
}

util::Result<SpeakerReviewStateResponse> get_speaker_review_state(const database::Pool& pool,
                                                                  const fs::path& recordings_root,
                                                                  const std::string& meeting_id) {
  auto speakers = current_review_speakers(pool, meeting_id);
  if (!speakers) return util::fail(speakers.error());
  auto key = review_key_for_rows(*speakers);
  // Returning before the path is resolved lets a meeting without a folder answer normally as long
  // as it has no speakers to review.
  if (!key) return SpeakerReviewStateResponse{};
  auto file = meeting_metadata_path(pool, recordings_root, meeting_id, FolderAccess::Read);
  if (!file) return util::fail(file.error());
  auto stored = read_reviewed_key(*file);
  if (!stored) return util::fail(stored.error());
  // Both sides are optionals and `key` is set here, so a missing stored key compares unequal and
  // reads as not reviewed.
  return SpeakerReviewStateResponse{key, *stored == key, speakers->size()};
}

}  // namespace corvane::diarization
