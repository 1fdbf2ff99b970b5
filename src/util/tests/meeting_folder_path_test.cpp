/*
 * Checks both directions of storing a meeting folder: an absolute path is cut down to the part
 * below the recordings root, and a stored path is later joined to whatever root is current. The
 * work is on text, with no folders created. Paths that can't be made relative are kept as they
 * are, with a warning that the log capture counts.
 */
#include "util/meeting_folder_path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/testing/log_capture.h"

namespace corvane::util {
namespace {

struct RelativizeCase {
  const char* path;
  const char* root;
  std::optional<std::string> expected;
};

TEST(RelativizeUnderRoot, ComponentRules) {
  // Matching goes by whole components and is case-sensitive, so `/r/recordings2` isn't under
  // `/r/recordings`. Any `..` below the root refuses the path, and the root itself has no relative
  // form. An empty root gives the path back unchanged.
  const RelativizeCase cases[] = {
      {"/r/rec/Standup_2025-03-01_09-30", "/r/rec", "Standup_2025-03-01_09-30"},
      {"/r/rec//a/b/", "/r/rec", "a/b"},
      {"/r/rec/a//b", "/r/rec/", "a//b"},  // the inner text stays as it was written
      {"/r//rec/./a", "/r/rec", "a"},
      {"/r/rec/../x", "/r/rec", std::nullopt},
      {"/r/rec/a/../../x", "/r/rec", std::nullopt},
      {"/r/recordings2/m", "/r/recordings", std::nullopt},
      {"/R/rec/m", "/r/rec", std::nullopt},
      {"/r/rec", "/r/rec", std::nullopt},
      {"/r/rec/", "/r/rec", std::nullopt},
      {"/r/rec/.", "/r/rec", std::nullopt},
      {"r/rec/x", "/r/rec", std::nullopt},
      {"/r/rec/x", "r/rec", std::nullopt},
      {"/r/x", "", "/r/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relativize_under_root(c.path, c.root), c.expected) << c.path << " under " << c.root;
  }
}

TEST(RelativizeMeetingFolder, StoresAbsoluteWithAWarningWhenNotUnderTheRoot) {
  testing::LogCapture logs;
  EXPECT_EQ(relativize_meeting_folder("/r/rec/m", "/r/rec"), "m");
  EXPECT_EQ(logs.count_containing("not under recordings_root"), 0u);

  EXPECT_EQ(relativize_meeting_folder("/r/rec", "/r/rec"), "/r/rec");
  EXPECT_EQ(relativize_meeting_folder("/elsewhere/m", "/r/rec"), "/elsewhere/m");
  EXPECT_EQ(relativize_meeting_folder("m", "/r/rec"), "m");
  // The byte 0xFF isn't valid UTF-8, so the stored text holds U+FFFD in its place.
  EXPECT_EQ(relativize_meeting_folder(std::string("/r/x\xff"), "/r/rec"), "/r/x\xEF\xBF\xBD");
  const std::string warning =
      "is not under recordings_root \"/r/rec\"; storing absolute folder_path (resolver handles absolute rows)";
  // One warning for each of the four calls that fell back, the already relative `m` included; the
  // first call added none.
  EXPECT_EQ(logs.count_containing(warning), 4u);
}

TEST(RawFolderPath, RelativeJoinsTheCurrentRootAbsoluteStaysUnchanged) {
  const RawFolderPath relative{"Standup_2025-03-01_09-30"};
  EXPECT_EQ(relative.resolve("/a/rec").path, "/a/rec/Standup_2025-03-01_09-30");
  // The same stored value follows the recordings to a new root, which is why the relative form is
  // preferred.
  EXPECT_EQ(relative.resolve("/b/moved").path, "/b/moved/Standup_2025-03-01_09-30");
  // The join doesn't normalise: `..` stays in the result.
  EXPECT_EQ(RawFolderPath{"../x"}.resolve("/a/rec").path, "/a/rec/../x");
  EXPECT_EQ(RawFolderPath{"/else/m"}.resolve("/a/rec").path, "/else/m");
  EXPECT_EQ(RawFolderPath{"/else/m"}.resolve("/a/rec").debug_form(), "ResolvedMeetingDir(\"/else/m\")");
  EXPECT_EQ((ResolvedMeetingDir{std::string("/m\xfe")}.to_string_lossy_string()), "/m\xEF\xBF\xBD");
}

}  // namespace
}  // namespace corvane::util
