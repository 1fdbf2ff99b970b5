// Support of the template tests: a private temporary home whose templates folder the store is pointed at, and
// the store's folder forgotten again at the end (it is process-wide).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "summary/templates/loader.h"
#include "util/testing/temp_dir.h"

namespace corvane::summary::testing {

class TemplatesFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { templates::clear_templates_dir_for_testing(); }
  void TearDown() override { templates::clear_templates_dir_for_testing(); }

  std::filesystem::path folder() const { return tmp_.app_data() / "templates"; }
  void point_store_at_folder() { templates::set_templates_dir(folder()); }
  void write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(folder());
    util::testing::write_file(folder() / name, text);
  }
  std::string read(const std::string& name) const { return util::testing::read_file(folder() / name); }

  util::testing::TempDir tmp_{"corvane-templates", util::testing::TempDir::Home::Isolate};
};

inline constexpr const char* BUILTIN_IDS =
    "daily_standup, project_sync, psychiatric_session, retrospective, sales_marketing_client_call, "
    "standard_meeting, standard_meeting_lean";

}  // namespace corvane::summary::testing
