// The human-readable exports of one meeting, built from its transcript reply and its summary.
//
// Text ("txt"): the title and two line feeds; when the summary has a result, "SUMMARY", a line feed, the
// summary text and two line feeds; "TRANSCRIPT" and a line feed; then "[{timestamp}] {label}: {text}" and a
// line feed per segment. Markdown ("md"): "# {title}", "## Summary" and "## Transcript" each followed by two
// line feeds, the summary text followed by two, and "- [{timestamp}] {label}: {text}" per segment. A segment's
// label is its display name, else its speaker, else "unknown". Nothing is escaped.
//
// Summary text of a JSON value: a string itself; an array its elements' texts, one per line; an object with a
// string "markdown" that string; any other object one "{key}: {value}" line per member in key order (strings as
// they are, anything else compact JSON), leaving out "MeetingName", "_section_order" and "summary_json"; null, a
// boolean or a number its compact JSON.
//
// Pure functions; they cannot fail.
#pragma once

#include <optional>
#include <string>

#include "gateway/types/responses.h"
#include "util/json.h"

namespace corvane::gateway {

std::string summary_to_human_text(const util::Json& value);
std::string render_text(const TranscriptResponse& transcript, const std::optional<SummaryDto>& summary);
std::string render_markdown(const TranscriptResponse& transcript, const std::optional<SummaryDto>& summary);

}  // namespace corvane::gateway
