// Transcript gaps: the stretch at the end of a recording whose speech chunks were dispatched to live
// transcription but never transcribed, because the stop's wait for them was ended by the user or timed out.
//
// At stop, `untranscribed_tail` computes the gap from the dispatched spans and the completed count, `logged`
// writes its "[TX_GAP]" line and `persist` stores it as the single entry of `transcript_gaps` in the meeting's
// `metadata.json` (through the metadata updater, under the file's metadata lock). For the interface,
// `get_transcript_gaps` answers the stored gaps with the recording's transcription engine and the time the user
// dismissed the notice, and `dismiss_transcript_gap` records that dismissal (the first time stays).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "database/pool.h"
#include "shell/dispatcher.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::audio::common {

// One chunk handed to live transcription: start and end in seconds on the recording's timeline.
struct DispatchedSpan {
  double start_s = 0.0;
  double end_s = 0.0;
};

struct TranscriptGap {
  double start_s = 0.0;   // earliest start of the untranscribed chunks
  double end_s = 0.0;     // latest end
  double speech_s = 0.0;  // summed chunk lengths (overlaps not merged)
  std::uint64_t chunks = 0;
  bool operator==(const TranscriptGap&) const = default;
};

struct LoggedGap {
  TranscriptGap gap;
  std::string reason;  // "ended_by_user" or "timed_out"
};

// The gap of the chunks after the first `completed` ones; none when every chunk was transcribed. NaN bounds
// never win against a number.
std::optional<TranscriptGap> untranscribed_tail(std::span<const DispatchedSpan> spans, std::uint64_t completed);

// Logs "[TX_GAP] start_s={:.2} end_s={:.2} speech_s={:.1} chunks={}" at Info and pairs the gap with its reason.
LoggedGap logged(const TranscriptGap& gap, std::string reason);

// The stored entry: start_s, end_s, speech_s, chunks, reason, clock ("player"), at.
util::Json gap_entry(const LoggedGap& gap, const std::string& at);

// Stores the gap as the only entry of `transcript_gaps` and sets `version` "1.1", under the metadata lock.
// False (nothing written) when the folder has no `metadata.json`. Errors: "read {}: {}", "parse {}: {}",
// "{} is not a JSON object", "serialize {}: {}", "write {}: {}" (the file path, then the error).
util::Result<bool> persist(const std::filesystem::path& folder, const LoggedGap& gap, const std::string& at);

// One stored gap as the interface receives it.
struct GapView {
  double start_s = 0.0;
  double end_s = 0.0;
  double speech_s = 0.0;
  std::uint64_t chunks = 0;
  std::string reason;
  bool operator==(const GapView&) const = default;
};

struct TranscriptionView {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> language;
  // Whether the recording asked its engine for word timings (`decode.word_timings`); none when not recorded. The
  // interface says nothing about segments without timings when none were asked for.
  std::optional<bool> word_timings;
  bool operator==(const TranscriptionView&) const = default;
};

struct TranscriptGapView {
  std::vector<GapView> gaps;
  std::optional<TranscriptionView> transcription;
  std::optional<std::string> dismissed_at;
};
// {"gaps": [{"startS","endS","speechS","chunks","reason"}], "transcription": {"provider","model","language",
// "wordTimings"} or null, "dismissedAt"}
util::OrderedJson to_json(const TranscriptGapView& view);

// A stored entry as a view: an object with numbers `start_s`, `end_s`, `speech_s`, a non-negative integer
// `chunks` and a text `reason`; anything else gives none.
std::optional<GapView> gap_view(const util::OrderedJson& entry);

// The gaps and the transcription record of the folder's `metadata.json` (dismissal absent). A missing,
// unreadable or invalid file gives the empty view.
TranscriptGapView gaps_view(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------------------------
// Commands of the interface (blocking)
// ---------------------------------------------------------------------------------------------------------------

// get_transcript_gaps (meetingId): the view; the empty view for a meeting without a row or folder path. Errors:
// the repository's text, "Meeting {} folder_path lies outside the recordings root".
util::Result<TranscriptGapView> get_transcript_gaps(const database::Pool& pool,
                                                    const std::filesystem::path& recordings_root,
                                                    const std::string& meeting_id);

// dismiss_transcript_gap (meetingId): null. Errors: "Failed to dismiss the notice: {}", "No meeting found with
// id {}".
util::Status dismiss_transcript_gap(const database::Pool& pool, const std::string& meeting_id);

// The two commands as table entries (task mode, area 2).
std::vector<shell::CommandEntry> transcript_gap_commands();

}  // namespace corvane::audio::common
