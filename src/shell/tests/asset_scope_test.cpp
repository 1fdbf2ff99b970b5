/*
 * Checks which paths an asset scope serves, using a temporary tree with real files and symbolic
 * links running both into and out of the granted directory. Grants come first and queries follow,
 * so an answer depends on the grants made so far. A path is judged by the file it finally names,
 * not by how it is spelled.
 */
#include "shell/asset_scope.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "util/testing/temp_dir.h"

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;

TEST(AssetScope, ServesOnlyRegularFilesThatAGrantCoversAfterLinksResolve) {
  util::testing::TempDir tmp("cz-assets");
  const fs::path granted = tmp / "granted";
  fs::create_directories(granted / "sub");
  util::testing::write_file(granted / "sub" / "a.mp4", "a");
  util::testing::write_file(tmp / "outside.mp4", "o");
  util::testing::write_file(tmp / "single.wav", "s");
  fs::create_symlink(tmp / "outside.mp4", granted / "out.mp4");
  fs::create_symlink(granted / "sub" / "a.mp4", tmp / "in.mp4");

  AssetScope scope;
  // With no grants yet, even an existing regular file is refused.
  EXPECT_FALSE(scope.allows(granted / "sub" / "a.mp4"));
  ASSERT_TRUE(scope.allow_directory(granted, true));
  ASSERT_TRUE(scope.allow_file(tmp / "single.wav"));
  ASSERT_TRUE(scope.allow_directory(granted, true));  // kept once
  EXPECT_EQ(scope.grants().size(), 2u);

  EXPECT_TRUE(scope.allows(granted / "sub" / "a.mp4"));
  EXPECT_TRUE(scope.allows(tmp / "in.mp4"));  // a link into the scope names a granted file
  EXPECT_TRUE(scope.allows(tmp / "single.wav"));
  EXPECT_FALSE(scope.allows(granted / "out.mp4"));
  EXPECT_FALSE(scope.allows(granted / "sub"));
  // The text starts inside the grant, but two steps up from sub reach outside.mp4 beside it.
  EXPECT_FALSE(scope.allows(granted / "sub" / ".." / ".." / "outside.mp4"));
  EXPECT_FALSE(scope.allows(granted / "missing.mp4"));

  EXPECT_FALSE(scope.allow_file(granted));
  EXPECT_FALSE(scope.allow_directory(tmp / "single.wav", true));

  AssetScope flat;
  ASSERT_TRUE(flat.allow_directory(granted / "sub", false));
  EXPECT_TRUE(flat.allows(granted / "sub" / "a.mp4"));
  ASSERT_TRUE(flat.allow_directory(granted, false));
  // This link sits directly in the granted directory, so its outside target, not its depth, causes
  // the refusal.
  EXPECT_FALSE(flat.allows(granted / "out.mp4"));
}

}  // namespace
}  // namespace corvane::shell
