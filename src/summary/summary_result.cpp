/*
 * Judges and reshapes finished summaries with pure functions over text and timestamps; the two
 * compiled title patterns are the only state kept between calls. In a run, `has_real_content` is
 * asked first, then `body_after_title_strip` cuts the title when the summary has one, and
 * `build_summary_result_json` wraps what that step returned.
 */
#include "summary/summary_result.h"

#include <vector>

#include "summary/summary_prompts.h"
#include "util/regex.h"
#include "util/time_format.h"
#include "util/utf8.h"

namespace corvane::summary {
namespace {

// `\z` rather than `$`: a title with a trailing line feed is not a default title.
const util::Regex& default_title_regex() {
  static const util::Regex re(R"(^Meeting \d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\z)");
  return re;
}
const util::Regex& new_default_title_regex() {
  static const util::Regex re("^New Meeting \u00B7 \\d{1,2}:\\d{2} (AM|PM)\\z");
  return re;
}

bool is_underline(std::string_view line) {
  // Both searches below answer `npos` for an empty line, so without this check a blank line would
  // count as an underline and make the text above it a heading.
  if (line.empty()) return false;
  return line.find_first_not_of('=') == std::string_view::npos ||
         line.find_first_not_of('-') == std::string_view::npos;
}

}  // namespace

util::Json build_summary_result_json(std::string_view markdown, std::int64_t done, std::int64_t total,
                                     bool truncated) {
  util::Json record = util::Json::object();
  record["markdown"] = std::string(markdown);
  if (done < total) record["partial"] = util::Json{{"done", done}, {"total", total}};
  if (truncated) record["truncated"] = true;
  return record;
}

bool has_real_content(std::string_view markdown) {
  auto lines = split_lines(markdown);
  for (auto& line : lines) line = util::utf8_trim(line);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (line.empty() || line.front() == '#' || line.front() == '>') continue;
    // For "Decisions" followed by "---" both lines are passed over; without the extra step of `i`
    // the dashes would be taken for real text on the next turn.
    if (i + 1 < lines.size() && is_underline(lines[i + 1])) {
      ++i;
      continue;
    }
    return true;
  }
  return false;
}

bool is_default_title(std::string_view title) {
  return default_title_regex().contains(title) || new_default_title_regex().contains(title);
}

util::Result<std::string> body_after_title_strip(std::string_view markdown) {
  const std::size_t hash = markdown.find('#');
  if (hash == std::string_view::npos) return util::fail(std::string(NO_CONTENT_AFTER_TITLE));
  const std::size_t line_end = markdown.find('\n', hash);
  if (line_end == std::string_view::npos) return util::fail(std::string(NO_CONTENT_AFTER_TITLE));
  const std::string_view body = util::utf8_trim_start(markdown.substr(line_end + 1));
  if (body.empty()) return util::fail(std::string(NO_CONTENT_AFTER_TITLE));
  return std::string(body);
}

std::optional<std::string> date_in_local(std::string_view timestamp) {
  auto instant = util::parse_rfc3339(timestamp);
  if (!instant) return std::nullopt;
  return util::format_time(*instant, "%Y-%m-%d", util::TimeZone::Local);
}

}  // namespace corvane::summary
