/*
 * Exercises two path checks on real folders and symlinks in a temporary directory.
 * is_meeting_folder_name looks at the text of a name alone, guard_meeting_folder answers with the
 * canonical path of an existing meeting folder, and verify_delete_target judges a target against a
 * recordings root before a delete. The folders and links must exist before the checks run, because
 * several verdicts depend on what the disk holds. Refusals are compared as whole strings, so a
 * change of wording in the guards shows up here.
 */
#include "util/meeting_folder_guard.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/testing/temp_dir.h"

namespace corvane::util {
namespace {

namespace fs = std::filesystem;

TEST(MeetingFolderName, Pattern) {
  // The date and time are matched by shape, not by range: month 13 and hour 99 pass. The title
  // before the last underscore may be empty or hold underscores itself.
  for (auto yes : {"Weekly sync_2025-03-04_10-30", "_2025-03-04_10-30", "Standup (2)_2025-03-04_10-30",
                   "Q1_Q2_ plan__2025-03-04_10-30", "x_2025-13-45_99-99", "_2025-01-02_03-04"}) {
    EXPECT_TRUE(is_meeting_folder_name(yes)) << yes;
  }
  // Near misses: no underscore before the date, a wrong separator, a slash in the title, a letter
  // or a missing digit in the minutes, and text after the time.
  for (auto no : {"notes", "2025-03-04_10-30", "x_2025-03-04_10:30", "x_2025-03-04-10-30", "a/b_2025-03-04_10-30",
                  "x_2025-03-04_10-3a", "Standup_2025-01-02_03-4", "Standup_2025-01-02 03-04",
                  "Standup_2025-01-02_03-04.bak"}) {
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
  // The link's own name fits the pattern and it sits directly in the root, so it must be refused
  // for being a link that leads outside.
  fs::create_directory_symlink(tmp / "elsewhere" / "Other_2025-03-04_10-30", root / "Link_2025-03-04_10-30");

  auto ok = guard_meeting_folder(meeting, root);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, fs::canonical(meeting));

  // The `..` entry names the very folder accepted above, yet its spelling alone gets it refused.
  // The others are a wrong name, the root itself, a relative path, a link, a missing folder and a
  // folder outside the root.
  const fs::path refused[] = {root / "notes", root, fs::path("Standup_2025-03-04_10-30"),
                              root / "notes" / ".." / "Standup_2025-03-04_10-30",
                              root / "Link_2025-03-04_10-30", root / "Missing_2025-03-04_10-30",
                              tmp / "elsewhere" / "Other_2025-03-04_10-30"};
  for (const auto& folder : refused) {
    auto r = guard_meeting_folder(folder, root);
    ASSERT_FALSE(r) << folder;
    EXPECT_EQ(r.error(), folder.string() + " is not a meeting folder");
  }
}

TEST(DeleteGuard, RefusesWithTheFirstFailingRule) {
  testing::TempDir tmp("cz-delete-guard");
  const fs::path root = tmp / "corvane-recordings";
  const fs::path meeting = root / "Standup_2025-01-02_03-04";
  fs::create_directories(meeting);
  fs::create_directories(tmp / "Recordings");
  fs::create_directories(tmp / "outside" / "Other_2025-01-02_03-04");
  fs::create_directory_symlink(tmp / "outside" / "Other_2025-01-02_03-04", root / "Link_2025-01-02_03-04");
  // Here the link is a parent of the target, not the target itself. A check of the last component
  // finds a plain folder, and the escape shows only once the path is resolved.
  fs::create_directory_symlink(tmp / "outside", root / "via_2025-01-02_03-04");
  fs::create_directory_symlink(root, tmp / "linked-root");

  struct Case {
    fs::path target, root;
    bool whole;
    std::string refusal;  // empty: accepted
  };
  const std::string r = root.string();
  // Rows follow the order of the rules, and a target that breaks several must report the earliest:
  // `/nowhere/../x_2025-01-02_03-04` also lies outside `/elsewhere`, but the `..` message wins. A
  // missing meeting folder is accepted, as is a root reached through a link, since target and root
  // resolve to the same place. With `whole` set, the target must be the root itself, a trailing
  // slash aside, and the root must have the expected basename.
  const Case cases[] = {
      {"", root, false, "resolved delete target is blank/empty"},
      {meeting, "", false, "recordings_root is blank/empty"},
      {"Standup_2025-01-02_03-04", root, false, "delete target is not absolute: Standup_2025-01-02_03-04"},
      {meeting, "rec", false, "recordings_root is not absolute: rec"},
      {"/nowhere/../x_2025-01-02_03-04", "/elsewhere", false,
       "delete target contains a `..` escape: /nowhere/../x_2025-01-02_03-04"},
      {root / ".." / "corvane-recordings" / "Meeting_2025-01-02_03-04", root, false,
       "delete target contains a `..` escape: " + (root / ".." / "corvane-recordings" / "Meeting_2025-01-02_03-04").string()},
      {root, root, false, "meeting delete target " + r + " is not a strict descendant of recordings_root " + r},
      {tmp / "outside" / "Other_2025-01-02_03-04", root, false,
       "meeting delete target " + (tmp / "outside" / "Other_2025-01-02_03-04").string() +
           " is not a strict descendant of recordings_root " + r},
      {root / "notes", root, false, "delete target basename \"notes\" does not match the meeting-folder pattern"},
      {root / "Link_2025-01-02_03-04", root, false,
       "delete target is a symlink: " + (root / "Link_2025-01-02_03-04").string()},
      {root / "via_2025-01-02_03-04" / "Other_2025-01-02_03-04", root, false,
       "canonical delete target " + (tmp / "outside" / "Other_2025-01-02_03-04").string() +
           " escapes recordings_root " + fs::canonical(root).string()},
      {meeting, root, false, ""},
      {meeting.string() + "/", root.string() + "/", false, ""},
      {root / "Missing_2025-01-02_03-04", root, false, ""},
      {tmp / "linked-root" / "Standup_2025-01-02_03-04", tmp / "linked-root", false, ""},
      {meeting, root, true, "whole-folder delete target " + meeting.string() + " is not exactly recordings_root " + r},
      {tmp / "Recordings", tmp / "Recordings", true,
       "recordings_root basename Some(\"Recordings\") is not \"corvane-recordings\"; refusing whole-folder delete"},
      {root, root, true, ""},
      {root.string() + "/", root, true, ""},
  };
  for (const auto& c : cases) {
    auto verdict = verify_delete_target(c.target, c.root, c.whole);
    if (c.refusal.empty()) {
      EXPECT_TRUE(verdict) << c.target << ": " << verdict.error();
    } else {
      ASSERT_FALSE(verdict) << c.target;
      EXPECT_EQ(verdict.error(), c.refusal);
    }
  }
}

}  // namespace
}  // namespace corvane::util
