// The rules around whisper.cpp's DTW token timestamps, judged without any model loaded:
//   - which alignment heads a model gets, from its name alone (none means: no DTW for this model);
//   - whether a text is mostly CJK (such transcripts get no word timings);
//   - how one transcription's tokens are grouped into words with start and end times (times in seconds from the
//     start of the audio handed to the engine; a token without a DTW time falls back to its t0, with one warning
//     per call naming how many did).
// Pure functions without state; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <whisper.h>

#include "speech/types.h"

namespace corvane::whisper_engine::dtw_preset {

using speech::WordTiming;

// The large-v3-turbo heads as (text layer, head): (2,4) (2,11) (3,3) (3,6) (3,11) (3,14).
std::span<const whisper_ahead> large_v3_turbo_heads();

// How a context is created with DTW: a preset of whisper.cpp, or WHISPER_AHEADS_CUSTOM with `heads` (which point
// at constant storage that lives as long as the program).
struct DtwMode {
  whisper_alignment_heads_preset preset = WHISPER_AHEADS_NONE;
  std::span<const whisper_ahead> heads;
};

// The first name row that the lower-cased name contains ("tiny.en" … "medium"); "distil"/"turbo" give none.
std::optional<whisper_alignment_heads_preset> dtw_preset_for_model(std::string_view model_name);
// "distil": none; "large-v3-turbo": the custom turbo heads; else the preset, or none.
std::optional<DtwMode> dtw_mode_for_model(std::string_view model_name);

// At least 30% of the scalar values lie in the Hangul, kana, CJK ideograph or compatibility ranges.
bool has_cjk_majority(std::string_view text);

// Tokens and their texts index for index (the shorter list decides); special tokens (id >= end_of_text, or a
// text beginning "<|") are skipped. A token whose text begins with ASCII white space starts a new word.
std::vector<WordTiming> group_whisper_tokens_into_words(std::span<const whisper_token_data> tokens,
                                                        std::span<const std::string> texts,
                                                        whisper_token end_of_text);

}  // namespace corvane::whisper_engine::dtw_preset

namespace corvane::whisper_engine {

// Brings the token-built word timings into line with the cleaned transcript text (split at white space), whose
// word count may differ after repetition clean-up: equal counts keep the timings; fewer cleaned words keep the
// first ones (own texts); more cleaned words take the cleaned texts and pad at the last end time; an empty text
// drops them all. Every mismatch logs one warning.
std::vector<speech::WordTiming> reconcile_word_timings_to_text(
    std::vector<speech::WordTiming> words, std::string_view cleaned_text);

}  // namespace corvane::whisper_engine
