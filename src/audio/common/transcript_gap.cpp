/*
 * Keeps a gap in two places: the gap itself goes into the metadata file of the meeting's folder,
 * its dismissal into the database, and the read command joins the two. On the way in, a gap is
 * computed, logged and written with snake_case keys. On the way out, the same keys are parsed
 * leniently into a view, which is then written with camelCase keys for the interface. Damaged
 * metadata counts as no data, while a failed database query or an unresolvable folder is returned
 * as an error.
 */
#include "audio/common/transcript_gap.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "audio/common/meeting_metadata_lock.h"
#include "config/config_files.h"
#include "util/bounded_read.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/meetings_repository.h"
#include "audio/common/meeting_row_query.h"
#include "audio/recording/metadata_writer.h"
#include "util/log.h"

namespace corvane::audio::common {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::audio::transcript_gap";

// An absent value becomes an explicit null, so the key is present in the answer either way.
util::OrderedJson optional_text(const std::optional<std::string>& value) {
  return value ? util::OrderedJson(*value) : util::OrderedJson(nullptr);
}

// A missing key and a value of another type both give none, so a damaged field cannot make `get`
// throw.
std::optional<std::string> text_at(const util::OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> number_at(const util::OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Takes whole, non-negative numbers only. The signed branch is for values held as signed integers:
// 3 passes, while -1 and 2.5 give none.
std::optional<std::uint64_t> count_at(const util::OrderedJson& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

util::Result<std::optional<std::string>> dismissed_at(const database::Pool& pool, const std::string& meeting_id) {
  auto rows = query_meeting_text(pool, "SELECT transcript_gap_dismissed_at FROM meetings WHERE id = ?", meeting_id);
  if (!rows) return util::fail(rows.error());
  // No row for the id is not an error here: an unknown meeting simply reads as not dismissed.
  if (rows->empty()) return std::optional<std::string>();
  return rows->front();
}

}  // namespace

std::optional<TranscriptGap> untranscribed_tail(std::span<const DispatchedSpan> spans, std::uint64_t completed) {
  // The count says how many chunks were finished, not which, so the first `completed` spans are
  // taken as done. With 5 spans and a count of 3, the spans at index 3 and 4 form the gap. This
  // check also keeps the subspan offset within the span.
  if (completed >= spans.size()) return std::nullopt;
  TranscriptGap gap;
  // Opposite infinities let the first numeric bound replace them. Spans 10 to 12 and 11 to 15 give
  // start 10, end 15 and 6 seconds of speech, more than the 5 seconds between the bounds.
  gap.start_s = std::numeric_limits<double>::infinity();
  gap.end_s = -std::numeric_limits<double>::infinity();
  for (const auto& span : spans.subspan(static_cast<std::size_t>(completed))) {
    gap.start_s = std::fmin(gap.start_s, span.start_s);  // fmin/fmax let a number win over NaN
    gap.end_s = std::fmax(gap.end_s, span.end_s);
    gap.speech_s += span.end_s - span.start_s;
    ++gap.chunks;
  }
  return gap;
}

LoggedGap logged(const TranscriptGap& gap, std::string reason) {
  CZ_INFO("[TX_GAP] start_s={:.2f} end_s={:.2f} speech_s={:.1f} chunks={}", gap.start_s, gap.end_s, gap.speech_s,
          gap.chunks);
  return LoggedGap{gap, std::move(reason)};
}

util::Json gap_entry(const LoggedGap& logged_gap, const std::string& at) {
  util::Json entry = util::Json::object();
  entry["start_s"] = logged_gap.gap.start_s;
  entry["end_s"] = logged_gap.gap.end_s;
  entry["speech_s"] = logged_gap.gap.speech_s;
  entry["chunks"] = logged_gap.gap.chunks;
  entry["reason"] = logged_gap.reason;
  entry["clock"] = "player";
  entry["at"] = at;
  return entry;
}

util::Result<bool> persist(const fs::path& folder, const LoggedGap& gap, const std::string& at) {
  const util::Json entry = gap_entry(gap, at);
  // Assigning a fresh array drops an entry stored earlier for the same folder; the lambda touches
  // no other key of the document.
  return recording::metadata_writer::update(
      folder, [&entry](util::Json& doc) { doc["transcript_gaps"] = util::Json::array({entry}); });
}

util::OrderedJson to_json(const TranscriptGapView& view) {
  util::OrderedJson gaps = util::OrderedJson::array();
  for (const auto& gap : view.gaps) {
    util::OrderedJson g = util::OrderedJson::object();
    g["startS"] = gap.start_s;
    g["endS"] = gap.end_s;
    g["speechS"] = gap.speech_s;
    g["chunks"] = gap.chunks;
    g["reason"] = gap.reason;
    gaps.push_back(std::move(g));
  }
  util::OrderedJson out = util::OrderedJson::object();
  out["gaps"] = std::move(gaps);
  if (view.transcription) {
    util::OrderedJson t = util::OrderedJson::object();
    t["provider"] = view.transcription->provider;
    t["model"] = optional_text(view.transcription->model);
    t["language"] = optional_text(view.transcription->language);
    // Three states reach the interface: true, false, and null when the metadata does not say.
    t["wordTimings"] = view.transcription->word_timings ? util::OrderedJson(*view.transcription->word_timings)
                                                        : util::OrderedJson(nullptr);
    out["transcription"] = std::move(t);
  } else {
    out["transcription"] = nullptr;
  }
  out["dismissedAt"] = optional_text(view.dismissed_at);
  return out;
}

std::optional<GapView> gap_view(const util::OrderedJson& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto start = number_at(entry, "start_s");
  auto end = number_at(entry, "end_s");
  auto speech = number_at(entry, "speech_s");
  auto chunks = count_at(entry, "chunks");
  auto reason = text_at(entry, "reason");
  // One missing or mistyped field discards the whole entry, so a half-read gap is not shown with
  // zeros in place of its numbers.
  if (!start || !end || !speech || !chunks || !reason) return std::nullopt;
  return GapView{*start, *end, *speech, *chunks, std::move(*reason)};
}

TranscriptGapView gaps_view(const fs::path& folder) {
  TranscriptGapView view;
  auto text = util::read_meeting_file(folder / METADATA_FILE_NAME);
  // The outer check is for a failed read, the inner one for a read that gave no text.
  if (!text || !*text) return view;
  auto doc = config::parse_config_value(**text);
  if (!doc || !doc->is_object()) return view;

  // The gaps and the transcription record are looked up independently, so a malformed array does
  // not hide the engine, and one bad entry does not hide its neighbours.
  if (auto gaps = doc->find("transcript_gaps"); gaps != doc->end() && gaps->is_array()) {
    for (const auto& entry : *gaps) {
      if (auto gap = gap_view(entry)) view.gaps.push_back(std::move(*gap));
    }
  }
  if (auto record = doc->find("transcription"); record != doc->end() && record->is_object()) {
    // Without a provider the whole record is left out; model, language and word timings may each
    // be absent on their own.
    if (auto provider = text_at(*record, "provider")) {
      std::optional<bool> word_timings;
      if (auto decode = record->find("decode"); decode != record->end() && decode->is_object()) {
        if (auto asked = decode->find("word_timings"); asked != decode->end() && asked->is_boolean())
          word_timings = asked->get<bool>();
      }
      view.transcription = TranscriptionView{std::move(*provider), text_at(*record, "model"),
                                             text_at(*record, "language"), word_timings};
    }
  }
  return view;
}

util::Result<TranscriptGapView> get_transcript_gaps(const database::Pool& pool, const fs::path& recordings_root,
                                                    const std::string& meeting_id) {
  auto stored = database::MeetingsRepository::get_meeting_folder_path(pool, meeting_id);
  if (!stored) return util::fail(stored.error());
  // Without a folder there is no metadata to read, so the answer is given before the dismissal is
  // queried.
  if (!*stored || database::is_blank(**stored)) return TranscriptGapView{};

  auto folder = resolve_meeting_folder(recordings_root, **stored, FolderAccess::Read);
  // The resolver's error is worded as the rest of a sentence that starts with the meeting's id.
  if (!folder) return util::fail(fmt::format("Meeting {} {}", meeting_id, folder.error()));
  TranscriptGapView view = gaps_view(*folder);

  auto dismissed = dismissed_at(pool, meeting_id);
  // A failed query fails the whole call although the gaps were already read, because a view
  // without the dismissal would look like a notice still open.
  if (!dismissed) return util::fail(dismissed.error());
  view.dismissed_at = std::move(*dismissed);
  return view;
}

util::Status dismiss_transcript_gap(const database::Pool& pool, const std::string& meeting_id) {
  auto updated = database::MeetingsRepository::dismiss_transcript_gap(pool, meeting_id);
  if (!updated) {
    CZ_ERROR("Failed to dismiss the transcript gap notice of {}: {}", meeting_id, updated.error());
    return util::fail("Failed to dismiss the notice: " + updated.error());
  }
  // Zero updated rows is turned into an error, so dismissing an unknown meeting does not pass as
  // success.
  if (*updated == 0) return util::fail(fmt::format("No meeting found with id {}", meeting_id));
  return util::ok();
}

std::vector<shell::CommandEntry> transcript_gap_commands() {
  using shell::CommandMode;
  using AppStatePtr = std::shared_ptr<database::AppState>;
  using ShellRef = std::reference_wrapper<shell::Shell>;
  std::vector<shell::CommandEntry> out;

  // The descriptors after the handler stand in the order of its parameters: the id, the shell,
  // then the application state. Changing one list means changing the other.
  out.push_back(shell::command(
      "get_transcript_gaps", CommandMode::Task, 2,
      [](const std::string& meeting_id, ShellRef shell, const AppStatePtr& app) -> util::Result<util::OrderedJson> {
        auto view = get_transcript_gaps(app->database_manager.pool(),
                                        config::get_recordings_root(shell.get().stores()), meeting_id);
        if (!view) return util::fail(view.error());
        return to_json(*view);
      },
      shell::Arg<std::string>{"meetingId"}, shell::AppParam{}, shell::StateParam<database::AppState>{"state"}));

  out.push_back(shell::command(
      "dismiss_transcript_gap", CommandMode::Task, 2,
      [](const std::string& meeting_id, const AppStatePtr& app) {
        return dismiss_transcript_gap(app->database_manager.pool(), meeting_id);
      },
      shell::Arg<std::string>{"meetingId"}, shell::StateParam<database::AppState>{"state"}));
  return out;
}

}  // namespace corvane::audio::common
