#include "util/meeting_folder_guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/testing/temp_dir.h"

namespace corvane::util {
namespace {

namespace fs = std::filesystem;

TEST(MeetingFolderName, Pattern) {
  for (auto yes : {"Weekly sync_2025-03-04_10-30", "_2025-03-04_10-30", "Standup (2)_2025-03-04_10-30",
                   "Q1_Q2_ plan__2025-03-04_10-30", "x_2025-13-45_99-99"}) {
    EXPECT_TRUE(is_meeting_folder_name(yes)) << yes;
  }
  for (auto no : {"notes", "2025-03-04_10-30", "x_2025-03-04_10:30", "x_2025-03-04-10-30", "a/b_2025-03-04_10-30",
                  "x_2025-03-04_10-3a"}) {
    EXPECT_FALSE(is_meeting_folder_name(no)) << no;
  }
}

TEST(MeetingFolderGuard, AcceptsOnlyCanonicalMeetingFoldersInsideTheRoot) {
  testing::TempDir tmp("cz-guard");
  const fs::path root = tmp / "root";
  const fs::path meeting = root / "Standup_2025-03-04_10-30";
  fs::create_directories(meeting);
  fs::create_directories(root / "notes");
  fs::create_directories(tmp / "elsewhere" / "Other_2025-03-04_10-30");
  fs::create_directory_symlink(tmp / "elsewhere" / "Other_2025-03-04_10-30", root / "Link_2025-03-04_10-30");

  auto ok = guard_meeting_folder(meeting, root);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, fs::canonical(meeting));
  EXPECT_TRUE(guard_meeting_folder(root / "notes" / ".." / "Standup_2025-03-04_10-30", root));

  const fs::path refused[] = {root / "notes", root, fs::path("Standup_2025-03-04_10-30"),
                              root / "Link_2025-03-04_10-30", root / "Missing_2025-03-04_10-30",
                              tmp / "elsewhere" / "Other_2025-03-04_10-30"};
  for (const auto& folder : refused) {
    auto r = guard_meeting_folder(folder, root);
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error(), folder.string() + " is not a meeting folder");
  }
}

}  // namespace
}  // namespace corvane::util
