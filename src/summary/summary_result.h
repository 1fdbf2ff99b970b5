// What a finished summary run leaves behind, as pure rules: the result record stored for a successful run, the
// test that a summary says something beyond headings and notes, which meeting titles are still the default ones
// (and so may take the summary's title), how the title line is cut off the summary, and the meeting's local date
// that grounds the prompts.
//
// The title patterns are compiled once on first use (thread-safe) and kept for the process; they match the whole
// title, and their digits are any Unicode decimal digits. Everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvane::summary {

inline constexpr std::string_view NO_CONTENT_AFTER_TITLE =
    "Summary generation failed: no content after title extraction";

// {"markdown"}, plus "partial" {"done", "total"} when done < total and "truncated": true when truncated.
util::Json build_summary_result_json(std::string_view markdown, std::int64_t done, std::int64_t total,
                                     bool truncated);

// True when some line is real text: not blank, not a "#" heading or ">" note, and not underlined by a following
// line of only "=" or only "-" (such a pair is a heading).
bool has_real_content(std::string_view markdown);

// "Meeting YYYY-MM-DD_HH-MM-SS" or "New Meeting · H:MM AM|PM", the title exactly as stored.
bool is_default_title(std::string_view title);

// The Markdown after the line holding its first "#" (wherever it stands), leading white space removed; error
// NO_CONTENT_AFTER_TITLE when there is no "#", that line is the last, or only white space follows.
util::Result<std::string> body_after_title_strip(std::string_view markdown);

// The local calendar date ("YYYY-MM-DD") of an RFC 3339 timestamp; none when the text is not one.
std::optional<std::string> date_in_local(std::string_view timestamp);

}  // namespace corvane::summary
