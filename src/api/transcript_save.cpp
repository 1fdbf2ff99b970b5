/*
 * Saves the interface's copy of a transcript through finalisation and then restores its speaker
 * labels. `save_transcript` drives the helpers, which share a recordings root read once and a
 * lazily filled lookup of the meeting's stored folder. The checks that can refuse a save run
 * before finalisation, and after finalisation succeeds a problem is only logged. The folder
 * travels in two forms: the text kept in the database and the resolved path used for file access.
 */
#include "api/transcript_save.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "audio/session/meeting_name.h"
#include "config/recording_preferences.h"
#include "database/meetings_repository.h"
#include "diarization/service/reattribute.h"
#include "finalize/folder_reading.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_path.h"
#include "util/path_within.h"
#include "util/utf8.h"

namespace corvane::api {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::api::api";

// The meeting's stored `folder_path`, asked of the database at most once per save.
class StoredFolder {
 public:
  // Both arguments are kept by reference and must outlive this object.
  StoredFolder(const database::Pool& pool, const std::string& meeting_id) : pool_(pool), meeting_id_(meeting_id) {}

  const util::Result<std::optional<std::string>>& get() {
    // A failed lookup is remembered like a successful one, so it is not retried within the same
    // save.
    if (!value_) value_ = database::MeetingsRepository::get_meeting_folder_path(pool_, meeting_id_);
    return *value_;
  }

 private:
  const database::Pool& pool_;
  const std::string& meeting_id_;
  // Three layers: the outer optional is empty until the first `get`, the result tells whether the
  // lookup failed, and the inner optional is empty when the meeting has no folder.
  std::optional<util::Result<std::optional<std::string>>> value_;
};

// The path without "." parts and without a trailing separator, for comparing two spellings of one folder.
fs::path comparable(const fs::path& path) {
  // "/rec/./m1/" normalises to "/rec/m1/", whose filename is empty, so its parent "/rec/m1" is
  // taken; without that step it would compare unequal to "/rec/m1". The work is purely lexical:
  // links are not followed and the disk is not read.
  fs::path normal = path.lexically_normal();
  if (normal.has_parent_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// The stored form of the interface's folder when it may be used: absolute and inside the root (stored relative to
// it), or the meeting's own stored folder (kept as stored).
std::optional<std::string> usable_interface_folder(const std::string& given, const fs::path& root,
                                                   StoredFolder& stored) {
  const fs::path path(given);
  if (path.is_absolute()) {
    // Tested first because it needs no database query; the stored folder is asked for only when
    // this fails.
    if (!root.empty() && root.is_absolute() && util::is_within_root(root, path)) {
      return util::relativize_meeting_folder(path, root);
    }
    // The stored text may be relative, so it is resolved against the same root before comparing.
    // The stored spelling is returned, not the given one, so a match does not alter what the
    // meeting has on record. A failed lookup or a meeting without a folder falls through to the
    // warning.
    const auto& own = stored.get();
    if (own && *own && comparable(util::RawFolderPath{**own}.resolve(root).path) == comparable(path)) return **own;
  }
  CZ_WARN("api_save_transcript: folderPath {} is neither inside the recordings root {} nor the stored folder of "
          "this meeting; saving as if no folder was given",
          util::redact_path(path), util::redact_path(root));
  return std::nullopt;
}

// The meeting id the rows were written under; a skip reports none, so the given id stands.
std::string written_meeting_id(const finalize::FinalizeOutcome& outcome, const std::string& given) {
  // `if constexpr` is needed because the branch reading `meeting_id` must not be compiled for
  // `Skipped`. Any other alternative has to carry that member, so adding one without it fails to
  // build here.
  return std::visit(
      [&](const auto& o) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<decltype(o)>, finalize::outcome::Skipped>) {
          return given;
        } else {
          return o.meeting_id;
        }
      },
      outcome);
}

void reattribute_after_save(const database::Pool& pool, const std::string& meeting_id,
                            const std::optional<finalize::MeetingFolder>& folder,
                            const PostSaveReattribution& reattribute) {
  if (!folder) {
    CZ_WARN("[REATTRIBUTE] post-save re-attribution SKIPPED for meeting {} \u2014 folder_path resolved to None via "
            "the interface argument and the meetings table. Older meeting without a stored folder. Transcripts "
            "persisted WITHOUT speaker attribution.",
            meeting_id);
    return;
  }
  // An empty function tests false, in which case the default is built on `pool` for this one call.
  auto assigned = reattribute ? reattribute(meeting_id, folder->path)
                              : diarization::service::post_save_reattribution(pool)(meeting_id, folder->path);
  if (!assigned) {
    CZ_WARN("post-save re-attribution failed for meeting {} ({}); chips will fall back until next diarization run",
            meeting_id, util::redact_paths_in_text(assigned.error()));
  } else if (*assigned > 0) {
    CZ_INFO("post-save re-attribution wrote {} transcript assignments for meeting {}", *assigned, meeting_id);
  } else {
    CZ_DEBUG("post-save re-attribution no-op for meeting {} (artifact absent or empty)", meeting_id);
  }
}

}  // namespace


util::OrderedJson to_json(const SaveTranscriptReply& reply) {
  // Keys are written in insertion order, so the order of these assignments is the order in the
  // answer.
  util::OrderedJson j = util::OrderedJson::object();
  j["status"] = "success";
  j["message"] = "Transcript saved successfully";
  j["meeting_id"] = reply.meeting_id;
  return j;
}

util::Status refuse_live_meeting_save(const std::string& meeting_id, const LiveSessionTest& live) {
  const bool held = live ? live(meeting_id) : finalize::live_session_holds(meeting_id);
  if (!held) return util::ok();
  CZ_WARN("api_save_transcript refused for {}: the live session is recording it", meeting_id);
  return util::fail("refused: meeting is recording");
}

util::Result<std::vector<finalize::TranscriptSegment>> read_interface_segments(
    const std::vector<util::OrderedJson>& elements) {
  std::vector<finalize::TranscriptSegment> segments;
  segments.reserve(elements.size());
  for (const auto& element : elements) {
    // All or nothing: if the second of three elements fails, the first is discarded and the third
    // is never read.
    auto segment = database::transcript_segment_from_json(element);
    if (!segment) {
      CZ_ERROR("Failed to parse transcript segments: {}", segment.error());
      return util::fail("Invalid transcript data format: " + segment.error() + ". Please check the data structure.");
    }
    segments.push_back(std::move(*segment));
  }
  return segments;
}

util::Result<SaveTranscriptReply> save_transcript(const database::Pool& pool, shell::KvStores& stores,
                                                  SaveTranscriptRequest request, const TranscriptSaveDeps& deps) {
  // This reference and `stored` below both point into `request`, so its id must not be moved out
  // before the function returns.
  const std::string& meeting_id = request.meeting_id;
  if (auto refused = refuse_live_meeting_save(meeting_id, deps.live); !refused) return util::fail(refused.error());
  // Counts characters, not bytes: "é" counts as 1 although it takes two bytes in UTF-8. The
  // failure log below uses it too.
  const std::size_t title_chars = util::utf8_scalar_count(request.meeting_title);
  CZ_INFO("api_save_transcript called for meeting_id: {}, title_chars: {}, transcripts: {}, folder_path_set: {}, "
          "auth_token: {}",
          meeting_id, title_chars, request.transcripts.size(), request.folder_path.has_value(),
          request.auth_token_given);

  auto segments = read_interface_segments(request.transcripts);
  if (!segments) return util::fail(segments.error());

  // The root is read once: the folder checks, the stored form and the absolute folder all follow the same one.
  const fs::path root = config::get_recordings_root(stores);
  StoredFolder stored(pool, meeting_id);
  std::optional<std::string> stored_form;
  // Kept apart from `stored_form`, which both routes can fill and which therefore cannot tell
  // whose folder it is.
  bool from_interface = false;
  if (request.folder_path && !database::is_blank(*request.folder_path)) {
    stored_form = usable_interface_folder(*request.folder_path, root, stored);
    from_interface = stored_form.has_value();
  }
  // Also reached when a given folder was turned down. If that check already queried the database,
  // `get` answers from memory. A meeting without a stored folder passes silently here and leaves
  // `folder` empty, which the re-attribution step reports.
  if (!from_interface) {
    const auto& looked_up = stored.get();
    if (!looked_up) {
      CZ_WARN("[REATTRIBUTE] DB lookup for folder_path failed for {} ({}); continuing without reattribute",
              meeting_id, looked_up.error());
    } else if (*looked_up) {
      CZ_INFO("[REATTRIBUTE] folder_path recovered from meetings table for {}: {}", meeting_id,
              util::redact_paths_in_text(**looked_up));
      stored_form = **looked_up;
    }
  }
  std::optional<finalize::MeetingFolder> folder;
  // With root "/rec" and stored form "m1", the path is "/rec/m1" while "m1" is kept beside it as
  // the text to store.
  if (stored_form) folder = finalize::MeetingFolder{util::RawFolderPath{*stored_form}.resolve(root).path, *stored_form};

  // The title follows the one rule of every title that enters (a blank result keeps the stored title).
  finalize::source::WebviewSave save{audio::session::clean_meeting_name(request.meeting_title), std::move(*segments),
                                     !from_interface};
  // The last member of `save` is true when no interface folder was accepted, so a rejected
  // `folderPath` also asks for the folder's missing segments. The parsed segments have been moved
  // into `save` and must not be used after this point.
  auto outcome = finalize::finalize_meeting_from_folder(std::move(save), pool, meeting_id, folder, deps.env);
  if (!outcome) {
    CZ_ERROR("Error saving transcript (title_chars={}): {}", title_chars, outcome.error());
    return util::fail("Failed to save transcript: " + outcome.error());
  }
  SaveTranscriptReply reply{written_meeting_id(*outcome, meeting_id)};
  CZ_INFO("Successfully saved transcript and created meeting with id: {}", reply.meeting_id);
  // Must follow finalisation, since the labels go onto the rows it wrote, and must use the
  // answered id, which can differ from the requested one.
  reattribute_after_save(pool, reply.meeting_id, folder, deps.reattribute);
  return reply;
}

}  // namespace corvane::api
