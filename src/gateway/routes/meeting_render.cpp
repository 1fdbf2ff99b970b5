/*
 * Turns a transcript reply and an optional summary into one export string. `render` writes both
 * formats, with the differences passed in as a `Layout`, and calls `summary_to_human_text` for the
 * summary's JSON. No state is kept between calls.
 */
#include "gateway/routes/meeting_render.h"

#include <array>
#include <string_view>

namespace corvane::gateway {
namespace {

// Compared exactly, and only with the keys of the object being listed; a nested object is written
// as compact JSON with these keys still in it.
constexpr std::array<std::string_view, 3> HIDDEN_MEMBERS = {"MeetingName", "_section_order", "summary_json"};

bool hidden(std::string_view key) {
  for (auto name : HIDDEN_MEMBERS) {
    if (key == name) return true;
  }
  return false;
}

std::string label_of(const TranscriptSegmentDto& segment) {
  if (segment.speaker_display_name) return *segment.speaker_display_name;
  return segment.segment.speaker.value_or("unknown");
}

// The two layouts differ only in their headings and the mark before each segment.
struct Layout {
  std::string_view title_mark;       // before the title
  std::string_view summary_heading;  // with its line feeds
  std::string_view transcript_heading;
  std::string_view segment_mark;
};

std::string render(const Layout& layout, const TranscriptResponse& transcript,
                   const std::optional<SummaryDto>& summary) {
  std::string out;
  out += layout.title_mark;
  out += transcript.title;
  out += "\n\n";
  // A summary row without a result drops the heading as well, so no empty section appears.
  if (summary && summary->result) {
    out += layout.summary_heading;
    out += summary_to_human_text(*summary->result);
    out += "\n\n";
  }
  out += layout.transcript_heading;
  for (const auto& segment : transcript.segments) {
    out += layout.segment_mark;
    out += '[';
    out += segment.segment.timestamp;
    out += "] ";
    out += label_of(segment);
    out += ": ";
    out += segment.segment.text;
    out += '\n';
  }
  return out;
}

}  // namespace

std::string summary_to_human_text(const util::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += '\n';
      // Recursion gives each element the full rules: ["a", {"markdown": "b"}] becomes "a\nb".
      out += summary_to_human_text(value[i]);
    }
    return out;
  }
  if (value.is_object()) {
    const auto markdown = value.find("markdown");
    // A "markdown" that is not a string is listed like any other member: {"markdown": 5, "a": "x"}
    // gives "a: x\nmarkdown: 5".
    if (markdown != value.end() && markdown->is_string()) return markdown->get<std::string>();
    std::string out;
    bool first = true;
    for (const auto& [key, member] : value.items()) {  // util::Json keeps its keys in byte order
      if (hidden(key)) continue;
      // A flag rather than an index, so a hidden key in first place leaves no blank line.
      if (!first) out += '\n';
      first = false;
      out += key;
      out += ": ";
      out += member.is_string() ? member.get<std::string>() : util::to_compact(member);
    }
    return out;
  }
  return util::to_compact(value);
}

std::string render_text(const TranscriptResponse& transcript, const std::optional<SummaryDto>& summary) {
  // The braces fill `Layout` by position; reordering its fields changes both exports.
  return render({"", "SUMMARY\n", "TRANSCRIPT\n", ""}, transcript, summary);
}

std::string render_markdown(const TranscriptResponse& transcript, const std::optional<SummaryDto>& summary) {
  return render({"# ", "## Summary\n\n", "## Transcript\n\n", "- "}, transcript, summary);
}

}  // namespace corvane::gateway
