/*
 * Converts report templates between Markdown, an in-memory record and JSON, and renders the record
 * as prompt text. Markdown is cut into lines, from which the title, the description and the
 * section bodies are taken; each body then goes to `process_section_content`, which chooses the
 * format. JSON passes the strict parser and is then read field by field, stopping at the first
 * error. Neither reader calls `validate`, so the caller does that, after
 * `normalize_legacy_formats` where old files may be involved. The only state kept between calls is
 * the compiled patterns.
 */
#include "summary/templates/template.h"

#include <fmt/format.h>

#include "util/json_fields.h"
#include "util/regex.h"
#include "util/utf8.h"

namespace corvane::summary::templates {
namespace {

// Each cell needs at least three dashes, with optional colons for alignment: "|---|:---:|"
// matches, "|--|" does not.
const util::Regex& table_separator_pattern() {
  static const util::Regex re(R"(^\|(\s*:?-{3,}:?\s*\|)+\s*$)");
  return re;
}
// Matches rows of nothing but pipes and blanks, such as "| | |".
const util::Regex& empty_table_row_pattern() {
  static const util::Regex re(R"(^\|(\s*\|)+\s*$)");
  return re;
}
// Each cell needs at least one character and a closing pipe: "| Owner | Due |" matches, "| Owner |
// Due" and "||" do not. Blank cells match too, so empty rows have to be skipped before this test.
const util::Regex& table_header_pattern() {
  static const util::Regex re(R"(^\|([^|]+\|)+\s*$)");
  return re;
}
// Whole words in any letter case: "Items" matches, "bullets" and "listing" do not.
const util::Regex& list_keywords_pattern() {
  static const util::Regex re(R"((?i)\b(list|bullet|items?)\b)");
  return re;
}

// Lines at line feeds; a carriage return before the feed is dropped and a final feed adds no empty line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    // On the last line `end` is the text size, so this steps past it and ends the loop.
    start = end + 1;
  }
  return lines;
}

// Joins the half-open range from `from` up to but not including `to`; equal bounds give an empty
// string.
std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

// Every leading repetition of `mark` removed, then trimmed.
std::string heading_text(std::string_view line, std::string_view mark) {
  while (line.starts_with(mark)) line.remove_prefix(mark.size());
  return std::string(util::utf8_trim(line));
}

// A search, not a full match, so the table patterns carry their own anchors. Invalid bytes are
// replaced before the pattern sees the line.
bool matches(const util::Regex& re, std::string_view line) { return re.contains(util::utf8_lossy(line)); }

}  // namespace

util::Result<Template> Template::from_markdown(std::string_view markdown) {
  const std::vector<std::string> lines = split_lines(markdown);

  // The line count stands for "no title found".
  std::size_t title_line = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // "## " can't match here, because its second character is not a space. The first match wins.
    if (lines[i].starts_with("# ")) {
      title_line = i;
      break;
    }
  }
  if (title_line == lines.size()) return util::fail("Template must have a title (# Title)");
  Template out;
  out.name = heading_text(lines[title_line], "# ");
  if (out.name.empty() || out.name == "Untitled Template") return util::fail("Template must have a valid title");

  std::string description;
  for (std::size_t i = title_line + 1; i < lines.size(); ++i) {
    // Blank lines are dropped and the rest joined with single spaces, so paragraphs "A" and "B"
    // become "A B".
    const std::string_view trimmed = util::utf8_trim(lines[i]);
    if (trimmed.starts_with("## ")) break;
    if (trimmed.empty()) continue;
    if (!description.empty()) description += ' ';
    description += trimmed;
  }
  out.description = description.empty() ? "No description provided." : std::move(description);

  std::optional<std::string> open_title;
  std::vector<std::string> body;
  // Stores the section collected so far, if one is open, and empties the body for the next. It
  // runs at each new heading and once more after the loop, since no heading follows the last
  // section.
  auto close = [&] {
    if (open_title) out.sections.push_back(process_section_content(*open_title, body));
    body.clear();
  };
  // Starts from the top rather than from the title, so a section standing above the title is kept
  // as well.
  for (const auto& line : lines) {
    if (line.starts_with("## ")) {
      close();
      open_title = heading_text(line, "## ");
    } else if (open_title) {
      body.push_back(line);
    }
  }
  close();
  if (out.sections.empty()) return util::fail("Template must have at least one section (## Section)");
  return out;
}

// Tries a table first, then the list words, then the length, and the first that fits decides. A
// table must therefore be found before its cell texts can be mistaken for list words.
TemplateSection Template::process_section_content(std::string_view title, const std::vector<std::string>& lines) {
  std::vector<std::string> trimmed;
  trimmed.reserve(lines.size());
  for (const auto& l : lines) trimmed.emplace_back(util::utf8_trim(l));
  // Trimming the joined text removes blank lines at both ends but keeps those between paragraphs.
  const std::string content(util::utf8_trim(join(trimmed, 0, trimmed.size(), "\n")));
  std::vector<std::string> rows = split_lines(content);
  if (rows.empty()) rows.emplace_back();
  for (auto& r : rows) r = std::string(util::utf8_trim(r));

  TemplateSection section;
  section.title = std::string(title);
  // The title stands in for a missing instruction, which `validate` would refuse; this happens for
  // an empty body or a table with no text above it.
  auto or_title = [&](std::string text) { return text.empty() ? section.title : text; };

  std::size_t sep = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (matches(table_separator_pattern(), rows[i])) {
      sep = i;
      break;
    }
  }
  // A separator in the first row has no header above it, so the body is treated as ordinary text.
  if (sep != rows.size() && sep > 0) {
    // Steps back over empty rows between header and separator. With "| Owner | Due |", "| | |",
    // "|---|---|", `sep` is 2 and `header` moves from 1 to 0.
    std::size_t header = sep - 1;
    while (header > 0 && matches(empty_table_row_pattern(), rows[header])) --header;
    if (matches(table_header_pattern(), rows[header])) {
      // `k` moves above empty rows that precede the header, so the instruction ends before the
      // table. For "Open tasks", "| Owner | Due |", "|---|---|", `header` and `k` are 1 and the
      // instruction is "Open tasks".
      std::size_t k = header;
      while (k > 0 && matches(empty_table_row_pattern(), rows[k - 1])) --k;
      section.instruction = or_title(std::string(util::utf8_trim(join(rows, 0, k, "\n"))));
      section.format = "list";
      // Only these two rows are kept; anything below the separator is dropped.
      section.item_format = rows[header] + "\n" + rows[sep];
      return section;
    }
  }
  // Only the body is searched, not the title. This comes before the length test, so a long text
  // that mentions "items" is still a list.
  if (matches(list_keywords_pattern(), content)) {
    section.format = "list";
    section.instruction = or_title(content);
  } else if (content.size() >= 50 || content.find('\n') != std::string::npos) {
    // The limit of 50 counts bytes, so accented text reaches it with fewer letters. The content
    // can't be empty here, so the title is not needed as a substitute.
    section.format = "paragraph";
    section.instruction = content;
  } else {
    section.format = "string";
    section.instruction = or_title(content);
  }
  return section;
}

// The format is not written out, so reading the text back guesses it anew: a "list" section with
// the instruction "Write short points" and no item format returns as "string".
std::string Template::to_markdown() const {
  std::string out = fmt::format("# {}\n\n{}\n\n", name, description);
  for (const auto& s : sections) {
    out += fmt::format("## {}\n{}\n", s.title, s.instruction);
    if (const auto& item = s.shown_item_format()) out += fmt::format("\n{}\n", *item);
    out += '\n';
  }
  return out;
}

std::string Template::to_markdown_structure() const {
  std::string out = "# <Add Title here>\n\n";
  for (const auto& s : sections) out += fmt::format("## {}\n\n", s.title);
  return out;
}

std::string Template::to_section_instructions() const {
  std::string out =
      "- **For the main title (`# [AI-Generated Title]`):** Analyze the entire transcript and create a concise, "
      "descriptive title for the meeting.\n";
  for (const auto& s : sections) {
    out += fmt::format("- **For the '{}' section:** {}.\n", s.title, s.instruction);
    if (const auto& item = s.shown_item_format()) {
      out += fmt::format("  - Items in this section should follow the format: `{}`.\n", *item);
    }
  }
  return out;
}

// Format names are compared exactly, so "List" is refused.
util::Status Template::validate() const {
  if (name.empty()) return util::fail("Template name cannot be empty");
  if (description.empty()) return util::fail("Template description cannot be empty");
  if (sections.empty()) return util::fail("Template must have at least one section");
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const auto& s = sections[i];
    // The index stands in for the missing title and counts from zero: an untitled second section
    // is reported as "Section 1".
    if (s.title.empty()) return util::fail(fmt::format("Section {} has empty title", i));
    if (s.instruction.empty()) return util::fail(fmt::format("Section '{}' has empty instruction", s.title));
    if (s.format != "paragraph" && s.format != "list" && s.format != "string") {
      return util::fail(fmt::format("Section '{}' has invalid format '{}'. Must be 'paragraph', 'list', or 'string'",
                                    s.title, s.format));
    }
  }
  return util::ok();
}

void Template::normalize_legacy_formats() {
  for (auto& s : sections) {
    if (s.format == "table") s.format = "list";
  }
}

// Absent optionals write no key, and `section_from_json` reads a missing key as absent, so they
// survive a round trip.
util::OrderedJson to_json(const TemplateSection& section) {
  util::OrderedJson out = util::OrderedJson::object();
  out["title"] = section.title;
  out["instruction"] = section.instruction;
  out["format"] = section.format;
  if (section.item_format) out["item_format"] = *section.item_format;
  if (section.example_item_format) out["example_item_format"] = *section.example_item_format;
  return out;
}

util::OrderedJson to_json(const Template& value) {
  util::OrderedJson out = util::OrderedJson::object();
  out["name"] = value.name;
  out["description"] = value.description;
  util::OrderedJson sections = util::OrderedJson::array();
  for (const auto& s : value.sections) sections.push_back(to_json(s));
  out["sections"] = std::move(sections);
  return out;
}

namespace {

util::Result<TemplateSection> section_from_json(const util::OrderedJson& value) {
  if (auto is_object = util::require_object(value, "struct TemplateSection"); !is_object) {
    return util::fail(is_object.error());
  }
  TemplateSection s;
  auto title = util::field_string(value, "title");
  if (!title) return util::fail(title.error());
  auto instruction = util::field_string(value, "instruction");
  if (!instruction) return util::fail(instruction.error());
  auto format = util::field_string(value, "format");
  if (!format) return util::fail(format.error());
  auto item = util::optional_string(value, "item_format");
  if (!item) return util::fail(item.error());
  auto example = util::optional_string(value, "example_item_format");
  if (!example) return util::fail(example.error());
  // The values must follow the member order of `TemplateSection`; the first three are all strings,
  // so a swap would still compile.
  return TemplateSection{std::move(*title), std::move(*instruction), std::move(*format), std::move(*item),
                         std::move(*example)};
}

}  // namespace

util::Result<Template> template_from_json(const util::OrderedJson& value) {
  if (auto is_object = util::require_object(value, "struct Template"); !is_object) return util::fail(is_object.error());
  Template out;
  auto name = util::field_string(value, "name");
  if (!name) return util::fail(name.error());
  auto description = util::field_string(value, "description");
  if (!description) return util::fail(description.error());
  auto sections = util::require_field(value, "sections");
  if (!sections) return util::fail(sections.error());
  // The first star opens the result and the second follows the pointer it holds to the array
  // inside `value`.
  if (!(*sections)->is_array()) return util::fail(util::invalid_type(**sections, "a sequence"));
  for (const auto& s : **sections) {
    auto section = section_from_json(s);
    // One bad section fails the whole template; no partial record is returned.
    if (!section) return util::fail(section.error());
    out.sections.push_back(std::move(*section));
  }
  out.name = std::move(*name);
  out.description = std::move(*description);
  return out;
}

// Formats come through as written, including "table", which is left to the caller to rewrite.
util::Result<Template> parse_template_json(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed) return util::fail(parsed.error());
  return template_from_json(*parsed);
}

}  // namespace corvane::summary::templates
