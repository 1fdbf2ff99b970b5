/*
 * Checks two path helpers with tables of input and expected text: redact_paths, which hides user
 * folders and parent folders inside free text, and basename, which takes a path's last component.
 * Failed rows are non-fatal and print their input, so one bad row does not hide those after it.
 */
#include <gtest/gtest.h>

#include "gateway/types/paths.h"

namespace corvane::gateway {
namespace {

struct Case {
  std::string_view input;
  std::string_view expected;
};

// The relative rec/a.wav stays whole, and that is also why My Documents/x.wav survives: the space
// splits it, and Documents/x.wav is then a relative piece.
TEST(RedactPaths, UserFoldersLoseTheUserAndOtherPathsTheirFolders) {
  const Case cases[] = {
      {"open /Users/u1/Music/a.wav failed", "open ~/Music/a.wav failed"},
      {"/home/u1", "~"},
      {"C:\\Users\\u1\\x.wav", "C:~\\x.wav"},
      {"file:///Users/u1/x", "file://~/x"},
      {"/Volumes/Disk/rec/a.wav", "a.wav"},
      {"/srv/dir/", "dir"},
      {"/", ""},
      {"x\\y\\z", "z"},
      {"a:b/c", "c"},
      {"D:file.wav", "D:file.wav"},
      {"rec/a.wav", "rec/a.wav"},
      {"see /home/u1/a and /Users/u2/b", "see ~/a and ~/b"},
      {"/Users/u1/My Documents/x.wav", "~/My Documents/x.wav"},
      // Only spaces split: the spacing is kept, and a path after a line feed or tab is not at a piece's start.
      {"  /srv/a  b ", "  a  b "},
      {"failed:\n/srv/a", "failed:\n/srv/a"},
      {"x\t/srv/a", "x\t/srv/a"},
      {"failed:\n/Users/u1/x", "failed:\n~/x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_paths(c.input), c.expected) << c.input;
}

// Trailing separators are dropped first, so a/b/ gives b, while /// has nothing left and gives an
// empty string.
TEST(Basename, LastComponentAfterTrailingSeparators) {
  const Case cases[] = {
      {"a/b/c.txt", "c.txt"}, {"a/b/", "b"}, {"///", ""}, {"name", "name"},
      {"C:\\rec\\Team sync\\", "Team sync"}, {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(basename(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace corvane::gateway
