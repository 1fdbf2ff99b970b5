// The summary template record: which sections a meeting report has and what goes into each. A template is kept
// as JSON (the store's files), written by people in a small Markdown dialect (the built-ins, imports, exports),
// and turned into the two texts the report prompt is built from.
//
// Promise: `from_markdown` guesses each section's format from its body (a Markdown table gives a "list" section
// whose item format is the table's header and separator rows; the words list/bullet/item(s) give "list"; a long
// or multi-line body gives "paragraph"; anything else "string"). It does not validate: callers run `validate`
// (after `normalize_legacy_formats` for JSON read from older files, where "table" was a format of its own).
// Errors are message texts shown to the user unchanged. Pure functions on values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane::summary::templates {

struct TemplateSection {
  std::string title;
  std::string instruction;
  std::string format;  // "paragraph", "list" or "string" ("table" in older files)
  std::optional<std::string> item_format;
  std::optional<std::string> example_item_format;  // used where the item format is absent

  // The item format, else the example item format, else none.
  const std::optional<std::string>& shown_item_format() const {
    return item_format ? item_format : example_item_format;
  }
  bool operator==(const TemplateSection&) const = default;
};

struct Template {
  std::string name;
  std::string description;
  std::vector<TemplateSection> sections;
  bool operator==(const Template&) const = default;

  // Markdown in, record out. Errors: "Template must have a title (# Title)", "Template must have a valid title",
  // "Template must have at least one section (## Section)".
  static util::Result<Template> from_markdown(std::string_view markdown);
  // One section from its title and its raw (untrimmed) body lines.
  static TemplateSection process_section_content(std::string_view title, const std::vector<std::string>& lines);

  std::string to_markdown() const;
  // The report skeleton for the model: "# <Add Title here>" and one "## " heading per section.
  std::string to_markdown_structure() const;
  // The per-section instructions for the model.
  std::string to_section_instructions() const;

  // The first failing check: empty name, empty description, no sections, then per section in order its empty
  // title ("Section {index} has empty title"), empty instruction, format outside paragraph/list/string.
  util::Status validate() const;
  // Older files name table sections' format "table"; they are lists now.
  void normalize_legacy_formats();
};

// JSON form: keys in record order, absent item formats left out.
util::OrderedJson to_json(const TemplateSection& section);
util::OrderedJson to_json(const Template& value);
// Strict reading: "missing field `x`", "duplicate field `x`" (from the strict parser), wrong types named; other
// keys ignored; item formats may be missing or null.
util::Result<Template> template_from_json(const util::OrderedJson& value);
util::Result<Template> parse_template_json(std::string_view text);

}  // namespace corvane::summary::templates
