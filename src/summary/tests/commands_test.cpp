/*
 * Runs the template commands by name through a headless shell, the way a caller would invoke them,
 * and checks their answers, their error texts and the files they leave. The fixture points the
 * template store at a temporary folder, fills a command table and hands its dispatcher to the
 * shell, with a clock that stands still. Files picked or saved by the user come from dialog
 * answers that a test scripts before the call. Successful answers are also matched against the
 * answer schema of their command. The id cleaning and export file names are tested directly,
 * without a shell.
 */
#include "summary/commands.h"

#include <gtest/gtest.h>

#include "shell/headless/headless_shell.h"
#include "summary/templates/defaults.h"
#include "summary/templates/loader.h"
#include "summary/tests/templates_support.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"

namespace corvane::summary {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;

// The "table" format is deliberate input: saving keeps it in the file, while reading the template
// back turns it into "list".
constexpr std::string_view VALID =
    R"({"name":"Board","description":"Minutes","sections":[{"title":"T","instruction":"I","format":"table"}]})";

class TemplateCommandsTest : public testing::TemplatesFolderTest {
 protected:
  void SetUp() override {
    // The base fixture goes first, because the store and the shell hooks below use the folder it
    // prepares.
    TemplatesFolderTest::SetUp();
    point_store_at_folder();
    auto table = std::make_shared<shell::CommandTable>();
    // The clock reads now_ through the fixture at each call, so the ids of imported templates are
    // predictable.
    for (auto& entry : template_commands({.now_ms = [this] { return now_; }})) {
      ASSERT_TRUE(table->add(std::move(entry)));
    }
    shell::ShellHooks hooks;
    // The path is copied into the hook, so the hook does not depend on the fixture's tmp_ member.
    hooks.app_data_dir = [dir = tmp_.app_data()] { return util::Result<fs::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }
  void TearDown() override {
    // The shell is dropped before the base fixture tears down the folder its commands work on.
    shell_.reset();
    TemplatesFolderTest::TearDown();
  }
  shell::InvokeOutcome call(const std::string& name, OrderedJson args = OrderedJson::object()) {
    return shell_->invoke(name, std::move(args));
  }
  // Returns the error text, or an empty string after recording a failure. The message may
  // dereference the answer because gtest evaluates it only when the expectation fails, which is
  // when there is an answer.
  std::string error_of(const std::string& name, OrderedJson args = OrderedJson::object()) {
    auto answer = call(name, std::move(args));
    EXPECT_FALSE(answer) << name << " answered " << answer->dump();
    return answer ? std::string() : answer.error().get<std::string>();
  }

  std::int64_t now_ = 1718000000000;
  std::unique_ptr<shell::HeadlessShell> shell_;
};

TEST(TemplateIds, SanitizeKeepsLettersDigitsDashAndUnderscore) {
  // Letters and digits of other scripts survive; spaces, slashes, dots and the NUL are dropped.
  // The NUL case passes its length of 3, since a view built from the bare literal would end after
  // "x".
  const std::pair<std::string_view, std::string_view> kept[] = {
      {"my notes/draft", "mynotesdraft"}, {"standard_meeting!", "standard_meeting"},
      {"standard meeting", "standardmeeting"}, {"../../etc/x", "etcx"},
      {"Réunion_été-2", "Réunion_été-2"}, {"会議メモ", "会議メモ"}, {std::string_view("x\0y", 3), "xy"}, {"٣", "٣"},
  };
  for (const auto& [in, out] : kept) EXPECT_EQ(sanitize_template_id(in).value(), out) << in;
  // Dashes and underscores are kept characters but do not make an id on their own, so "-_-" is
  // refused even though cleaning leaves it unchanged.
  for (std::string_view bad : {"-_-", "", " . / !", "__"}) {
    EXPECT_EQ(sanitize_template_id(bad).error(),
              "Invalid template ID: must contain at least one alphanumeric character")
        << bad;
  }
  // Here an unwanted character becomes an underscore instead of vanishing, one for one: " / "
  // gives three, and " (" gives two.
  EXPECT_EQ(default_export_file_name("Project Sync / Status Update"), "Project_Sync___Status_Update.md");
  EXPECT_EQ(default_export_file_name("Retrospective (Agile)"), "Retrospective__Agile_.md");
  // Outer blanks are trimmed before the replacement, otherwise the name would start and end with
  // an underscore. The inner tab becomes one.
  EXPECT_EQ(default_export_file_name(" Été\tnotes "), "Été_notes.md");
}

// Seven built-in templates and the one written here make eight. Sorting by id puts the custom one
// between "daily_standup" and "project_sync", so built-ins are not grouped first.
TEST_F(TemplateCommandsTest, ListMarksBuiltInsAndTheRecommendedOneInByteOrder) {
  write("imported_1718000000000.json", std::string(VALID));
  auto list = call("api_list_templates");
  ASSERT_TRUE(list) << list.error();
  EXPECT_ANSWER_MATCHES_SCHEMA("api_list_templates", *list);
  ASSERT_EQ(list->size(), 8u);
  int builtin = 0, recommended = 0;
  for (const auto& e : *list) {
    builtin += e["is_builtin"].get<bool>();
    recommended += e["is_recommended"].get<bool>();
  }
  EXPECT_EQ(builtin, 7);
  EXPECT_EQ(recommended, 1);
  EXPECT_EQ((*list)[0]["id"], "daily_standup");
  // Comparing the dumped text also pins the order of the keys, which a comparison by field would
  // miss.
  EXPECT_EQ((*list)[1].dump(),
            R"({"id":"imported_1718000000000","name":"Board","description":"Minutes","is_builtin":false,)"
            R"("is_recommended":false})");
  EXPECT_EQ((*list)[2]["id"], "project_sync");
  EXPECT_EQ((*list)[6]["id"], "standard_meeting");
  EXPECT_TRUE((*list)[6]["is_recommended"].get<bool>());
}

// The answer carries the cleaned id, not the one sent, and the not-found text does the same: "no
// such" is reported as 'nosuch'.
TEST_F(TemplateCommandsTest, DetailsCopyTheSectionsUnderTheCleanedId) {
  auto details = call("api_get_template_details", {{"templateId", "standard_meeting!"}});
  ASSERT_TRUE(details) << details.error();
  EXPECT_ANSWER_MATCHES_SCHEMA("api_get_template_details", *details);
  EXPECT_EQ((*details)["id"], "standard_meeting");
  ASSERT_EQ((*details)["sections"].size(), 5u);
  EXPECT_EQ((*details)["sections"][0].dump(),
            R"({"title":"Meeting Focus","instruction":"Provide a concise two to three sentence executive summary )"
            R"(of what dominated the agenda and the overall outcome, concluding with how many actions were )"
            R"(assigned in total.","format":"paragraph"})");
  EXPECT_EQ((*details)["sections"][2]["item_format"],
            "| # | Topic | Action Item | Owner |\n| --- | ----- | ----------- | ----- |");
  EXPECT_TRUE(error_of("api_get_template_details", {{"templateId", "no such"}})
                  .starts_with("Template 'nosuch' not found. Available templates: daily_standup, "));
  EXPECT_EQ(error_of("api_get_template_details", {{"templateId", "-_-"}}),
            "Invalid template ID: must contain at least one alphanumeric character");
}

TEST_F(TemplateCommandsTest, SaveValidateAndDeleteCustomTemplates) {
  // The built-in check works on the cleaned id, so the added "!" does not turn a built-in name
  // into a free one.
  EXPECT_EQ(error_of("api_save_custom_template", {{"templateId", "standard_meeting!"}, {"templateJson", VALID}}),
            "Cannot overwrite built-in template 'standard_meeting'");
  EXPECT_EQ(error_of("api_delete_custom_template", {{"templateId", "retrospective"}}),
            "Cannot delete built-in template 'retrospective'");
  EXPECT_TRUE(error_of("api_save_custom_template", {{"templateId", "bad"}, {"templateJson", "{"}})
                  .starts_with("Failed to parse template JSON: "));
  // The JSON is parsed before anything is written, so a refused save leaves no file behind.
  EXPECT_FALSE(fs::exists(folder() / "bad.json"));

  auto saved = call("api_save_custom_template", {{"templateId", "my notes/draft"}, {"templateJson", VALID}});
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, "Board");
  EXPECT_ANSWER_MATCHES_SCHEMA("api_save_custom_template", *saved);
  EXPECT_EQ(read("mynotesdraft.json"), VALID);  // stored as given, "table" and all
  // The format is normalised on reading, not on saving: the file still says "table" while the
  // details say "list".
  EXPECT_EQ(call("api_get_template_details", {{"templateId", "mynotesdraft"}})->at("sections")[0]["format"], "list");

  const auto valid = call("api_validate_template", {{"templateJson", VALID}});
  EXPECT_EQ(*valid, "Board");
  EXPECT_ANSWER_MATCHES_SCHEMA("api_validate_template", *valid);
  EXPECT_EQ(error_of("api_validate_template",
                     {{"templateJson", R"({"name":"N","description":"D","sections":[]})"}}),
            "Template must have at least one section");

  // A successful delete answers JSON null. The repeat shows the file is gone, since deleting a
  // missing template is an error.
  EXPECT_EQ(*call("api_delete_custom_template", {{"templateId", "mynotesdraft"}}), nullptr);
  EXPECT_EQ(error_of("api_delete_custom_template", {{"templateId", "mynotesdraft"}}),
            "Template 'mynotesdraft' not found");
}

TEST_F(TemplateCommandsTest, ExportWritesTheMarkdownWhereTheUserChose) {
  // With no answer scripted the dialog counts as dismissed, which gives an empty string and not an
  // error. The request is still recorded and can be inspected.
  EXPECT_EQ(*call("api_export_template", {{"templateId", "retrospective"}}), "");
  ASSERT_EQ(shell_->dialogs().size(), 1u);
  const auto dialog = shell_->dialogs()[0];
  EXPECT_EQ(dialog.kind, shell::DialogKind::SaveFile);
  EXPECT_EQ(dialog.file.title, "Export Template");
  EXPECT_EQ(dialog.file.file_name, "Retrospective__Agile_.md");
  ASSERT_EQ(dialog.file.filters.size(), 1u);
  EXPECT_EQ(dialog.file.filters[0].name, "Markdown");
  EXPECT_EQ(dialog.file.filters[0].extensions, std::vector<std::string>{"md"});

  const fs::path target = tmp_.path() / "retro";  // no extension is added
  shell_->script_dialog(target);
  const auto exported = call("api_export_template", {{"templateId", "retrospective"}});
  EXPECT_EQ(*exported, target.string());
  EXPECT_ANSWER_MATCHES_SCHEMA("api_export_template", *exported);
  EXPECT_EQ(util::testing::read_file(target), templates::get_template("retrospective")->to_markdown());

  // The parent folder does not exist, so opening the target fails and the command has to report
  // it.
  shell_->script_dialog(tmp_.path() / "missing" / "x.md");
  EXPECT_TRUE(error_of("api_export_template", {{"templateId", "retrospective"}})
                  .starts_with("Failed to write template file: "));
}

TEST_F(TemplateCommandsTest, ImportStoresEachFileUnderANewId) {
  EXPECT_EQ(*call("api_import_template"), "");
  ASSERT_EQ(shell_->dialogs().size(), 1u);
  EXPECT_EQ(shell_->dialogs()[0].kind, shell::DialogKind::PickFile);
  EXPECT_EQ(shell_->dialogs()[0].file.title, "Import Template");
  EXPECT_EQ(shell_->dialogs()[0].file.filters[0].name, "Markdown");

  // A file without any "## " heading parses to no sections. The next one has the heading but no
  // title, which is a different error, and its section is counted from 0.
  const fs::path no_sections = tmp_.path() / "flat.md";
  util::testing::write_file(no_sections, "# Flat\n\nJust text\n");
  shell_->script_dialog(no_sections);
  EXPECT_EQ(error_of("api_import_template"), "Template must have at least one section (## Section)");
  const fs::path empty_title = tmp_.path() / "empty.md";
  util::testing::write_file(empty_title, "# Name\n\n## \nx\n");
  shell_->script_dialog(empty_title);
  EXPECT_EQ(error_of("api_import_template"), "Section 0 has empty title");
  shell_->script_dialog(tmp_.path() / "absent.md");
  EXPECT_EQ(error_of("api_import_template"), "Failed to read template file: No such file or directory (os error 2)");
  // The three refused imports stop before storing, so not even the template folder has been
  // created.
  EXPECT_FALSE(fs::exists(folder()));

  const fs::path file = tmp_.path() / "weekly.md";
  util::testing::write_file(file, "# Weekly Sync\nWhat we agreed.\n\n## Decisions\nList every decision\n");
  // Two answers are queued, one for each import below; a single one would leave the second import
  // with a dismissed dialog.
  shell_->script_dialog(file);
  shell_->script_dialog(file);
  const auto imported = call("api_import_template");
  EXPECT_EQ(*imported, "imported_1718000000000");
  EXPECT_ANSWER_MATCHES_SCHEMA("api_import_template", *imported);
  // The clock has not moved: the second import takes the next millisecond instead of replacing the first.
  EXPECT_EQ(*call("api_import_template"), "imported_1718000000001");
  // The id lives only in the file name, so two imports of one source have identical contents.
  EXPECT_EQ(read("imported_1718000000000.json"), read("imported_1718000000001.json"));
  // The line under the title becomes the description and the text under the heading becomes the
  // instruction. The format defaults to "list", and the JSON is indented by two spaces with no
  // final newline.
  EXPECT_EQ(read("imported_1718000000000.json"),
            "{\n  \"name\": \"Weekly Sync\",\n  \"description\": \"What we agreed.\",\n  \"sections\": [\n"
            "    {\n      \"title\": \"Decisions\",\n      \"instruction\": \"List every decision\",\n"
            "      \"format\": \"list\"\n    }\n  ]\n}");
}

}  // namespace
}  // namespace corvane::summary
