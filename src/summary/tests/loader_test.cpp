/*
 * Checks the template store's load, list, save and delete functions against a folder supplied by
 * the fixture. The first test leaves the store without a folder; the others call
 * point_store_at_folder() first, then put files in place with write() and compare the results of
 * the calls with what is on disk. Two rules run through the tests: a built-in id means the
 * built-in template whatever the folder holds, and a file under another id is custom and survives
 * a later start.
 */
#include "summary/templates/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "summary/templates/defaults.h"
#include "summary/tests/templates_support.h"
#include "util/json.h"
#include "util/testing/log_capture.h"

namespace corvane::summary::templates {
namespace {

namespace fs = std::filesystem;
using StoreTest = testing::TemplatesFolderTest;

// Compared whole with list_template_ids(), so the order counts: sorted, with a prefix such as
// standard_meeting before standard_meeting_lean. A new built-in also changes the counts of 7 and 8
// below and the not-found message.
const std::vector<std::string> BUILTIN_ID_LIST = {"daily_standup",    "project_sync",
                                                  "psychiatric_session", "retrospective",
                                                  "sales_marketing_client_call", "standard_meeting",
                                                  "standard_meeting_lean"};

// The format "table" is chosen because loading turns it into "list". The view covers a whole
// literal, so data() is a terminated string and can be handed to write().
constexpr std::string_view CUSTOM =
    R"({"name":"Custom","description":"Mine","sections":[{"title":"T","instruction":"I","format":"table"}]})";

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits, so a regular file's 0100600 compares equal to 0600.
  return st.st_mode & 07777;
}

TEST_F(StoreTest, WithoutAFolderOnlyBuiltInsAnswer) {
  EXPECT_FALSE(get_templates_dir().has_value());
  auto standup = get_template("daily_standup");
  ASSERT_TRUE(standup) << standup.error();
  EXPECT_EQ(standup->sections.size(), 6u);
  // The ids here must not be built-in ones: a built-in such as daily_standup is answered even
  // without a folder and would give no error.
  for (auto failing : {get_template("custom").error(), initialize_templates().error(),
                       save_custom_template("x", "{}").error(), delete_custom_template("x").error()}) {
    EXPECT_EQ(failing, NO_TEMPLATES_DIR);
  }
  EXPECT_EQ(list_template_ids(), BUILTIN_ID_LIST);
  EXPECT_EQ(list_templates_with_metadata().size(), 7u);
}

TEST_F(StoreTest, FirstStartWritesTheBuiltInsPrivatelyAndALaterStartRewritesOnlyThem) {
  point_store_at_folder();
  ASSERT_TRUE(initialize_templates());
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(folder())) {
    ++files;
    EXPECT_EQ(mode_of(e.path()), 0600u) << e.path();
  }
  // Counts whatever the directory holds, not just .json files, so a leftover temporary file would
  // fail here too.
  EXPECT_EQ(files, 7u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  const std::string written = read("standard_meeting.json");
  EXPECT_EQ(written, util::to_pretty(to_json(*Template::from_markdown(*get_default_template_markdown("standard_meeting")))));
  EXPECT_FALSE(written.ends_with('\n'));

  // Neither text is JSON. The first is replaced because its id is built in, the second is kept
  // because its id is not; the content plays no part.
  write("retrospective.json", "stale");
  write("mine.json", "custom text");
  ASSERT_TRUE(initialize_templates());
  // The expected text does not come from the file being checked, since a built-in id resolves to
  // the built-in even when a file has its name.
  EXPECT_EQ(read("retrospective.json"), util::to_pretty(to_json(*get_template("retrospective"))));
  EXPECT_EQ(read("mine.json"), "custom text");
}

TEST_F(StoreTest, AFolderWithoutJsonFilesIsAFirstStart) {
  point_store_at_folder();
  write("notes.txt", "x");
  ASSERT_TRUE(initialize_templates());
  EXPECT_TRUE(fs::exists(folder() / "psychiatric_session.json"));
  EXPECT_EQ(read("notes.txt"), "x");
}

TEST_F(StoreTest, BuiltInIdsAlwaysMeanTheBuiltInAndCustomIdsSortAmongThem) {
  point_store_at_folder();
  // This file neither replaces the built-in nor adds an entry, and the .txt is no template, so the
  // list holds 7 built-ins plus the imported one: 8.
  write("standard_meeting.json", CUSTOM.data());
  write("imported_1718000000000.json", CUSTOM.data());
  write("Daily_Standup.txt", "x");
  EXPECT_EQ(get_template("standard_meeting")->name, "Standard Meeting Notes");
  auto ids = list_template_ids();
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids[0], "daily_standup");
  EXPECT_EQ(ids[1], "imported_1718000000000");
  EXPECT_EQ(ids[2], "project_sync");
  // Ids are case-sensitive, and the message names the available ids in listing order.
  EXPECT_EQ(get_template("Daily_Standup").error(),
            "Template 'Daily_Standup' not found. Available templates: daily_standup, imported_1718000000000, "
            "project_sync, psychiatric_session, retrospective, sales_marketing_client_call, standard_meeting, "
            "standard_meeting_lean");
}

TEST_F(StoreTest, CustomFilesLoadNormalisedAndBrokenOnesAreLeftOut) {
  point_store_at_folder();
  write("legacy.json", CUSTOM.data());
  write("broken.json", "{not json");
  write("invalid.json", R"({"name":"","description":"D","sections":[]})");
  // The capture spans the direct loads as well as the listing; between them the line about
  // 'broken' may appear once.
  util::testing::LogCapture logs;
  auto legacy = get_template("legacy");
  ASSERT_TRUE(legacy) << legacy.error();
  EXPECT_EQ(legacy->sections[0].format, "list");
  // Normalising happens in memory; the file still says "table".
  EXPECT_EQ(read("legacy.json"), CUSTOM);
  EXPECT_TRUE(get_template("broken").error().starts_with("Failed to parse template JSON: ")) << get_template("broken").error();
  EXPECT_EQ(get_template("invalid").error(), "Template name cannot be empty");

  auto listed = list_templates_with_metadata();
  // Seven built-ins plus legacy. The two files that fail to load are skipped without failing the
  // listing.
  ASSERT_EQ(listed.size(), 8u);
  EXPECT_EQ(listed[1].id, "legacy");
  EXPECT_EQ(listed[1].name, "Custom");
  EXPECT_FALSE(listed[1].is_builtin);
  EXPECT_TRUE(listed[0].is_builtin);
  EXPECT_EQ(logs.count_containing("Failed to load template 'broken': Failed to parse template JSON: "), 1u);
}

TEST_F(StoreTest, SaveAndDelete) {
  point_store_at_folder();
  // Saving does not parse the text, so a file that cannot be loaded later can still be stored.
  ASSERT_TRUE(save_custom_template("mine", "any text at all"));
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(mode_of(folder() / "mine.json"), 0600u);
  EXPECT_EQ(read("mine.json"), "any text at all");
  EXPECT_TRUE(custom_template_exists("mine"));
  ASSERT_TRUE(delete_custom_template("mine"));
  EXPECT_FALSE(fs::exists(folder() / "mine.json"));
  EXPECT_EQ(delete_custom_template("mine").error(), "Template 'mine' not found");
}

TEST_F(StoreTest, IdsThatAreNoPlainFileNameTouchNoFile) {
  point_store_at_folder();
  write("inside.json", CUSTOM.data());
  // A template file one folder up, which "../x" would reach.
  util::testing::write_file(folder().parent_path() / "outside.json", std::string(CUSTOM));
  // The explicit length of 8 keeps the NUL and the x after "inside". Handed on as a C string, that
  // id would end at the NUL and reach inside.json.
  for (std::string id : {std::string(""), std::string("."), std::string(".."), std::string("../outside"),
                         std::string("a/b"), std::string("inside\0x", 8)}) {
    EXPECT_TRUE(get_template(id).error().starts_with("Template '")) << id;
    EXPECT_FALSE(custom_template_exists(id)) << id;
    EXPECT_FALSE(save_custom_template(id, "x")) << id;
    EXPECT_FALSE(delete_custom_template(id)) << id;
  }
  EXPECT_TRUE(fs::exists(folder().parent_path() / "outside.json"));
  // Save was called with "x" and delete after it for the NUL id, so unchanged content rules out
  // both having hit this file.
  EXPECT_EQ(read("inside.json"), CUSTOM);
  EXPECT_FALSE(fs::exists(folder().parent_path() / ".json"));
}

}  // namespace
}  // namespace corvane::summary::templates
