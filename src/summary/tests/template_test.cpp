/*
 * Runs the summary templates from Markdown to their other forms and back. Built-in texts are
 * parsed and checked against a table of expected shapes, and small handwritten texts pin down how
 * headings, tables and section formats are read. Parsing and validation are separate steps here: a
 * template can parse and still be refused by validate(). The written forms are compared with
 * golden files or literal JSON, so a change in wording or spacing shows up as a failure.
 */
#include "summary/templates/template.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "summary/templates/defaults.h"
#include "util/testing/temp_dir.h"

namespace corvane::summary::templates {
namespace {

// Reads the expected text from the source tree named by CORVANE_SOURCE_DIR, so the tests need that
// tree at run time, and a deliberate change of output needs the golden file changed with it.
std::string golden(std::string_view name) {
  return util::testing::read_file(std::filesystem::path(CORVANE_SOURCE_DIR) / "src/summary/tests/golden" /
                                  std::string(name));
}

// The id must be a built-in one, because the looked-up text is dereferenced unchecked. A parse
// failure is recorded without stopping the test, and the caller goes on with an empty Template.
Template builtin(std::string_view id) {
  auto parsed = Template::from_markdown(*get_default_template_markdown(id));
  EXPECT_TRUE(parsed) << id << ": " << parsed.error();
  return parsed.value_or(Template{});
}

TEST(BuiltinTemplates, LoadWithTheirSectionsAndFormats) {
  struct Case {
    std::string_view id;
    std::string_view name;
    std::string_view formats;  // one letter per section: p(aragraph), l(ist), s(tring)
    std::size_t tables;
  };
  const Case cases[] = {
      {"daily_standup", "Daily Standup", "slllls", 3},
      {"standard_meeting", "Standard Meeting Notes", "pplll", 1},
      {"standard_meeting_lean", "Standard Meeting Notes (Lean)", "pllp", 1},
      {"project_sync", "Project Sync / Status Update", "sllpllll", 5},
      {"retrospective", "Retrospective (Agile)", "sllllll", 4},
      {"sales_marketing_client_call", "Client / Sales Meeting", "sspllll", 3},
      {"psychiatric_session", "Psychiatric Session Note (SOAP + AI Hybrid)", "ppppplllpsp", 3},
  };
  // Compared before the loop because the loop indexes DEFAULT_TEMPLATES by the row number. A
  // built-in template added without a row here fails at this point, and the rows must keep the
  // table's order.
  ASSERT_EQ(std::size(cases), DEFAULT_TEMPLATE_COUNT);
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    EXPECT_EQ(DEFAULT_TEMPLATES[n].id, c.id);
    const Template t = builtin(c.id);
    EXPECT_EQ(t.name, c.name);
    EXPECT_TRUE(t.validate()) << c.id;
    std::string formats;
    // The three formats differ in their first letter, so one letter each is enough: "slllls" means
    // a string, four lists and a string.
    for (const auto& s : t.sections) formats += s.format.substr(0, 1);
    EXPECT_EQ(formats, c.formats) << c.id;
    std::size_t tables = 0;
    for (const auto& s : t.sections) tables += s.item_format.has_value();
    EXPECT_EQ(tables, c.tables) << c.id;
    const std::string_view text = *get_default_template_markdown(c.id);
    // The text must end in exactly one line feed, and the check after it refuses a blank before
    // any line feed.
    EXPECT_TRUE(text.ends_with("\n") && !text.ends_with("\n\n")) << c.id;
    EXPECT_EQ(text.find(" \n"), std::string_view::npos) << c.id;
  }
  const Template sm = builtin("standard_meeting");
  EXPECT_EQ(sm.sections[2].title, "Action Items");
  // An item format is the header line and the separator line, joined by a line feed with none at
  // the end.
  EXPECT_EQ(sm.sections[2].item_format, "| # | Topic | Action Item | Owner |\n| --- | ----- | ----------- | ----- |");
  EXPECT_EQ(builtin("daily_standup").sections[4].item_format,
            "| **Owner** | **Blocker** | Impact |\n| --- | --- | --- |");
  EXPECT_FALSE(is_default_template("Daily_Standup"));
  EXPECT_FALSE(get_default_template_markdown("custom").has_value());
}

TEST(TemplateMarkdown, ReadsTitleDescriptionAndGuessesSectionFormats) {
  // The line under the title becomes the description, and the word "List" in the body is what
  // makes the section a list.
  auto weekly = Template::from_markdown("# Weekly Sync\nWhat the team agreed.\n\n## Decisions\nList every decision\n");
  ASSERT_TRUE(weekly) << weekly.error();
  EXPECT_EQ(weekly->name, "Weekly Sync");
  EXPECT_EQ(weekly->description, "What the team agreed.");
  ASSERT_EQ(weekly->sections.size(), 1u);
  EXPECT_EQ(weekly->sections[0], (TemplateSection{"Decisions", "List every decision", "list", {}, {}}));

  struct Case {
    std::string_view body;
    TemplateSection want;
  };
  // The two lengths straddle the limit for plain one-line text: 49 characters give a string, 50 a
  // paragraph.
  const std::string line49(49, 'x');
  const std::string line50(50, 'x');
  // The first row shows several rules at once: the carriage return goes, the table's header and
  // separator become the item format, and the rows and text below them are dropped. With no text
  // before the table, or no body at all, the title "S" serves as the instruction. Keywords match
  // in any case but as whole words, so "ITEMS" gives a list and "Listing" does not.
  const Case cases[] = {
      {"Write the points\r\n| A | B |\n| --- | --- |\n| | |\nrow text",
       {"S", "Write the points", "list", "| A | B |\n| --- | --- |", {}}},
      {"| A | B |\n|:---|---:|\n| 1 | 2 |", {"S", "S", "list", "| A | B |\n|:---|---:|", {}}},
      // Empty rows between the text and the header, and between the header and separator, are skipped.
      {"Intro\n| |\n| A |\n| |\n| --- |", {"S", "Intro", "list", "| A |\n| --- |", {}}},
      // A separator on the first body line makes no table, and no later separator is tried.
      {"| --- |\n| A |\n| --- |", {"S", "| --- |\n| A |\n| --- |", "paragraph", {}, {}}},
      {"Bullet points here", {"S", "Bullet points here", "list", {}, {}}},
      {"Some ITEMS", {"S", "Some ITEMS", "list", {}, {}}},
      {"Listing the risks", {"S", "Listing the risks", "string", {}, {}}},
      {line49, {"S", line49, "string", {}, {}}},
      {line50, {"S", line50, "paragraph", {}, {}}},
      {"  two\n  lines  ", {"S", "two\nlines", "paragraph", {}, {}}},
      {"", {"S", "S", "string", {}, {}}},
      {"### Sub\n# Top", {"S", "### Sub\n# Top", "paragraph", {}, {}}},
  };
  for (const auto& c : cases) {
    auto t = Template::from_markdown("# T\n\n## S\n" + std::string(c.body) + "\n");
    ASSERT_TRUE(t) << c.body;
    ASSERT_EQ(t->sections.size(), 1u) << c.body;
    EXPECT_EQ(t->sections[0], c.want) << c.body;
  }
}

TEST(TemplateMarkdown, HeadingsAndFailures) {
  // Text before the title is skipped. The title loses one marker, leaving "# Name", while the
  // section heading loses both of its markers. An indented "##" opens no section and stays in the
  // instruction, trimmed of its blanks.
  auto t = Template::from_markdown("intro\n#  # Name \n\n## ## Twice\ntext\n  ## Indented\n## \nx\n");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->name, "# Name");
  EXPECT_EQ(t->description, "No description provided.");
  ASSERT_EQ(t->sections.size(), 2u);
  EXPECT_EQ(t->sections[0].title, "Twice");
  EXPECT_EQ(t->sections[0].instruction, "text\n## Indented");
  EXPECT_EQ(t->sections[1].title, "");  // passes here, refused by validate
  // Sections are counted from zero in this message, so "Section 1" is the second one.
  EXPECT_EQ(t->validate().error(), "Section 1 has empty title");

  // A "#" without a blank after it is no title at all, whereas "#   " is a title with nothing in
  // it, hence the two messages. "### Deep" does not open a section, so the last text has none.
  const std::pair<std::string_view, std::string_view> failures[] = {
      {"no title\n## S\nx", "Template must have a title (# Title)"},
      {"#Tight\n## S\nx", "Template must have a title (# Title)"},
      {"# Untitled Template\n## S\nx", "Template must have a valid title"},
      {"#   \n## S\nx", "Template must have a valid title"},
      {"# Name\nOnly a description\n### Deep\n", "Template must have at least one section (## Section)"},
  };
  for (const auto& [text, message] : failures) {
    auto r = Template::from_markdown(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), message) << text;
  }
}

TEST(TemplateValidate, ChecksInOrderAndTableOnlyOnceNormalised) {
  const TemplateSection ok{"Title", "Do it", "list", {}, {}};
  struct Case {
    Template t;
    std::string_view message;
  };
  // Rows leave later faults in place to fix the order of the checks: the first lacks a description
  // and sections too, yet only the name is reported. Formats are compared with case, so "List" is
  // refused.
  const Case cases[] = {
      {{"", "", {}}, "Template name cannot be empty"},
      {{"N", "", {}}, "Template description cannot be empty"},
      {{"N", "D", {}}, "Template must have at least one section"},
      {{"N", "D", {ok, {"", "", "bad", {}, {}}}}, "Section 1 has empty title"},
      {{"N", "D", {{"A", "", "bad", {}, {}}}}, "Section 'A' has empty instruction"},
      {{"N", "D", {ok, {"B", "x", "bullets", {}, {}}}},
       "Section 'B' has invalid format 'bullets'. Must be 'paragraph', 'list', or 'string'"},
      {{"N", "D", {{"C", "x", "List", {}, {}}}},
       "Section 'C' has invalid format 'List'. Must be 'paragraph', 'list', or 'string'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.t.validate().error(), c.message);
  // Emptiness is tested without trimming, so strings of one blank pass.
  EXPECT_TRUE((Template{" ", " ", {{" ", " ", "string", {}, {}}}}.validate()));

  // The old "table" format is refused until normalize_legacy_formats() has turned it into "list",
  // so old templates need that call before validate().
  Template legacy{"N", "D", {ok, {"T", "x", "table", "| a |\n| --- |", {}}}};
  EXPECT_EQ(legacy.validate().error(),
            "Section 'T' has invalid format 'table'. Must be 'paragraph', 'list', or 'string'");
  legacy.normalize_legacy_formats();
  EXPECT_EQ(legacy.sections[1].format, "list");
  EXPECT_TRUE(legacy.validate());
}

TEST(TemplateText, GoldenMarkdownStructureAndInstructions) {
  Template t = builtin("daily_standup");
  // Both item formats set: only the item format shows; only the example: it shows instead.
  t.sections[0].example_item_format = "2024-01-31";
  t.sections[2].example_item_format = "| Ann | Fixed the build |";
  EXPECT_EQ(t.to_markdown(), golden("daily_standup.md"));
  EXPECT_EQ(t.to_markdown_structure(), golden("daily_standup_structure.md"));
  EXPECT_EQ(t.to_section_instructions(), golden("daily_standup_instructions.txt"));
  // The Markdown form reads back as the same sections (the example becomes part of the instruction there).
  auto back = Template::from_markdown(builtin("retrospective").to_markdown());
  ASSERT_TRUE(back);
  // The round trip uses an unedited built-in template, since an example added to a section would
  // come back inside its instruction.
  EXPECT_EQ(*back, builtin("retrospective"));
}

TEST(TemplateJson, StrictFieldsOrderAndAbsentItemFormats) {
  // The unknown field "extra" is ignored, the fields may come in any order, and a null item format
  // counts as absent. Writing restores the fixed order and leaves absent item formats out.
  auto t = parse_template_json(
      R"({"name":"N","extra":1,"description":"D","sections":[{"format":"list","title":"T","instruction":"I",)"
      R"("item_format":null}]})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(t->sections[0].item_format.has_value());
  EXPECT_EQ(util::to_compact(to_json(*t)),
            R"({"name":"N","description":"D","sections":[{"title":"T","instruction":"I","format":"list"}]})");
  t->sections[0].item_format = "a";
  t->sections[0].example_item_format = "b";
  EXPECT_EQ(util::to_compact(to_json(t->sections[0])),
            R"({"title":"T","instruction":"I","format":"list","item_format":"a","example_item_format":"b"})");

  const std::pair<std::string_view, std::string_view> failures[] = {
      {R"({"name":"N","sections":[]})", "missing field `description`"},
      {R"({"name":"N","description":"D","sections":[{"title":"T","format":"list"}]})", "missing field `instruction`"},
      {R"({"name":"N","name":"M","description":"D","sections":[]})", "duplicate field `name`"},
      {R"({"name":5,"description":"D","sections":[]})", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [text, message] : failures) {
    auto r = parse_template_json(text);
    ASSERT_FALSE(r) << text;
    // The expected message is searched for inside the error, so the parser may add text around it,
    // such as a position.
    EXPECT_NE(r.error().find(message), std::string::npos) << r.error();
  }
  EXPECT_FALSE(parse_template_json("[]"));
  EXPECT_FALSE(parse_template_json(R"({"name":"N","description":"D","sections":{}})"));
}

}  // namespace
}  // namespace corvane::summary::templates
