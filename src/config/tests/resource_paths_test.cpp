/*
 * Checks that each resource path is chosen on its own: an environment override beats an installed
 * file, which beats the build tree's path. One test walks a temporary install prefix through these
 * stages, adding files and then variables, and resolves again after each change. The order
 * matters, since every stage builds on the files left by the one before.
 */
#include "config/resource_paths.h"

#include <gtest/gtest.h>

#include "util/testing/temp_dir.h"

namespace corvane::config {
namespace {

TEST(ResourcePaths, InstalledFilesBesideTheProgramWinThenTheBuildTreeThenTheOverrides) {
  util::testing::TempDir tmp("cz-resources");
  // A variable set in the developer's shell would beat the paths expected below.
  tmp.env().unset("CORVANE_UI_DIR").unset("CORVANE_VAD_MODEL").unset("CORVANE_RESOURCE_DIR");
  const auto prefix = tmp.path();
  const ResourcePaths build_tree{"/src/ui", "/deps/silero_vad_v5.onnx", "/src/packaging/com.corvane.zyle.svg",
                                 "/src/packaging"};
  // No file is created here; the share folder is found from this path alone, as bin's sibling.
  const auto program = prefix / "bin" / "CorvaneZyle";

  // Nothing installed: the build tree's paths.
  auto paths = resolve_resource_paths(program, build_tree);
  EXPECT_EQ(paths.page_folder, build_tree.page_folder);
  EXPECT_EQ(paths.vad_model, build_tree.vad_model);
  EXPECT_EQ(paths.icon, build_tree.icon);
  EXPECT_EQ(paths.resource_folder, build_tree.resource_folder);

  // An installed page folder counts only with its page in it.
  std::filesystem::create_directories(prefix / "share/corvane-zyle/ui");
  // The ui folder is still empty, so the page stays with the build tree, while the resource folder
  // already moves to the installed one.
  EXPECT_EQ(resolve_resource_paths(program, build_tree).page_folder, build_tree.page_folder);
  EXPECT_EQ(resolve_resource_paths(program, build_tree).resource_folder, prefix / "share/corvane-zyle");
  util::testing::write_file(prefix / "share/corvane-zyle/ui/index.html", "<p>");
  util::testing::write_file(prefix / "share/corvane-zyle/models/silero_vad_v5.onnx", "m");
  util::testing::write_file(prefix / "share/icons/hicolor/scalable/apps/com.corvane.zyle.svg", "<svg/>");
  paths = resolve_resource_paths(program, build_tree);
  EXPECT_EQ(paths.page_folder, prefix / "share/corvane-zyle/ui");
  EXPECT_EQ(paths.vad_model, prefix / "share/corvane-zyle/models/silero_vad_v5.onnx");
  EXPECT_EQ(paths.icon, prefix / "share/icons/hicolor/scalable/apps/com.corvane.zyle.svg");

  // Nothing creates /elsewhere/ui, so an override is taken without the index.html check that an
  // installed folder must pass.
  tmp.env().set("CORVANE_UI_DIR", "/elsewhere/ui").set("CORVANE_VAD_MODEL", "").set("CORVANE_RESOURCE_DIR", "/res");
  paths = resolve_resource_paths(program, build_tree);
  EXPECT_EQ(paths.page_folder, "/elsewhere/ui");
  EXPECT_EQ(paths.resource_folder, "/res");
  EXPECT_EQ(paths.vad_model, prefix / "share/corvane-zyle/models/silero_vad_v5.onnx") << "an empty override is none";
}

}  // namespace
}  // namespace corvane::config
