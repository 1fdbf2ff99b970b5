// The speaker records of the diarization service: how a speaker came to its voice-profile binding
// (`BindingSource`), the outcome of matching it against stored profiles (`MatchState`) and the speaker a run plans
// to store (`PlannedMeetingSpeaker`). A diarization run fills the planned speakers from the engine result, profile
// matching binds them, row planning names them by `local_speaker_id` and persistence stores them as the meeting's
// engine speakers (`source_cluster_key` = `speaker_key`, `placeholder_label` = `default_label`).
//
// Both enumerations are stored as text, in the database and in `diarization.json`:
//   BindingSource: "auto", "manual"            MatchState: "strong_match", "ambiguous_match", "no_match"
// Reading a MatchState accepts the text, or an object whose only key is one of the texts with a null value
// ({"strong_match": null}); anything else is refused with "unknown variant `<text>`, expected one of
// `strong_match`, `ambiguous_match`, `no_match`" or a type message.
//
// Plain values and pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane::diarization {

enum class BindingSource { Auto, Manual };
enum class MatchState { StrongMatch, AmbiguousMatch, NoMatch };

std::string_view binding_source_text(BindingSource source);
// "manual" gives Manual; every other text (another case, a trailing blank) gives Auto, as stored rows are read.
BindingSource binding_source_from_stored(std::string_view text);

std::string_view match_state_text(MatchState state);
std::optional<MatchState> match_state_from_text(std::string_view text);
util::Result<MatchState> match_state_from_json(const util::OrderedJson& value);

// One speaker a run will store for the meeting.
struct PlannedMeetingSpeaker {
  // The engine's label of the speaker ("Speaker 1", …): the speaker's cluster key, kept across runs.
  std::string speaker_key;
  // The label shown until a person names the speaker; the engine's label as well.
  std::string default_label;
  // The number by which row plans name the speaker, unique within one list: the position in the planned list in
  // a diarization run, the `meeting_speakers` id in a re-attribution.
  std::uint64_t local_speaker_id = 0;
  // Order in the interface's speaker list; equal to local_speaker_id in a diarization run.
  std::int64_t display_order = 0;
  // The engine's embedding of the speaker; empty when the engine gave none.
  std::vector<float> embedding;
  std::optional<std::int64_t> bound_profile_id;
  BindingSource binding_source = BindingSource::Auto;
  MatchState match_state = MatchState::NoMatch;
  // Cosine similarity of the bound profile, and the profile matching proposed (equal to the bound one when set).
  std::optional<double> match_confidence;
  std::optional<std::int64_t> candidate_profile_id;

  bool operator==(const PlannedMeetingSpeaker&) const = default;
};

}  // namespace corvane::diarization
