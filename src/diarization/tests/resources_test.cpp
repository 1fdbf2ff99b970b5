/*
 * Runs the installer of bundled models on temporary folders, through first starts, later starts,
 * bad shipped files, unusable manifests and a process killed mid-copy. A fixture writes a shipped
 * set with a manifest of names, sizes and hashes, and the tests then change one side and install
 * again. They rely on the installed manifest being replaced only after the files are in place. An
 * old manifest therefore marks an unfinished install, which the next call redoes.
 */
#include "diarization/resources.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "util/hash.h"
#include "util/json.h"
#include "util/process.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using util::testing::read_file;
using util::testing::TempDir;
using util::testing::write_file;

// A resource folder with a shipped set of `files` (name, bytes) and the app-data folder to install into.
struct Shipped {
  // Members are initialised in declaration order, so the temporary folder must stay ahead of the
  // paths built from it, and `resources` and `app_data` ahead of `source` and `target`.
  TempDir tmp{"cz-diar-install"};
  fs::path resources = tmp.path() / "app";
  fs::path source = resources / BUNDLED_MODELS_FOLDER;
  fs::path app_data = tmp.path() / "data";
  fs::path target = app_data / INSTALLED_MODELS_FOLDER;
  BundledDiarizationManifest manifest;

  // Keeps the manifest in memory as well as on disk, so a test can raise the version and write it
  // again without touching the files. For "plda bytes" it records size 10 and the hash of those
  // bytes. Files from an earlier call that are not listed again stay in the folder.
  void ship(std::uint32_t version, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(source);
    manifest = {version, {}};
    for (const auto& [name, bytes] : files) {
      write_file(source / name, bytes);
      manifest.files.push_back({name, bytes.size(), util::sha256_hex(bytes)});
    }
    write_manifest(manifest);
  }
  // Writes the manifest alone, which lets a test make it disagree with the files beside it.
  void write_manifest(const BundledDiarizationManifest& m) {
    write_file(source / DIARIZATION_MANIFEST_FILE, util::to_pretty(to_json(m)));
  }
  util::Status install() { return ensure_bundled_diarization_models(app_data, resources); }
  std::string installed_manifest() { return read_file(target / DIARIZATION_MANIFEST_FILE); }
};

// Both contents are ten bytes long. "PLDA BYTES" is ten bytes too, so swapping it in changes the
// hash but not the size.
const std::vector<std::pair<std::string, std::string>> kSet = {{"plda.npz", "plda bytes"},
                                                               {"wespeaker-fc.npz", "fc weights"}};

TEST(ModelInstall, FirstStartCopiesEveryFileAndWritesTheManifest) {
  Shipped s;
  s.ship(1, kSet);
  ASSERT_TRUE(s.install());
  EXPECT_EQ(read_file(s.target / "plda.npz"), "plda bytes");
  EXPECT_EQ(read_file(s.target / "wespeaker-fc.npz"), "fc weights");
  // The whole text is compared, which fixes the key order, the two-space indent and the absence of
  // a final newline.
  EXPECT_EQ(s.installed_manifest(),
            "{\n  \"version\": 1,\n  \"files\": [\n    {\n      \"name\": \"plda.npz\",\n      \"size_bytes\": 10,\n"
            "      \"sha256\": \"" +
                util::sha256_hex("plda bytes") +
                "\"\n    },\n    {\n      \"name\": \"wespeaker-fc.npz\",\n      \"size_bytes\": 10,\n"
                "      \"sha256\": \"" +
                util::sha256_hex("fc weights") + "\"\n    }\n  ]\n}");
  // The mask drops bits beyond the ordinary permissions, leaving read and write for the owner and
  // nothing for others.
  EXPECT_EQ(fs::status(s.target / "plda.npz").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(s.target / ".plda.npz.tmp"));
}

// What a later start does to an installed set, given what changed since the first install.
TEST(ModelInstall, ALaterStartCopiesOnlyWhenTheInstalledSetDiffers) {
  struct Case {
    const char* name;
    std::function<void(Shipped&)> change;
    bool copies;
  };
  const std::vector<Case> cases = {
      // Same size, other bytes: a current install is not hashed, so nothing is written over it.
      {"current", [](Shipped& s) { write_file(s.target / "plda.npz", "PLDA BYTES"); }, false},
      {"one file truncated",
       [](Shipped& s) {
         // The same-size edit alone would not cause a copy, as the first case shows. Its
         // disappearance proves that a refresh rewrites the whole set and not just the truncated
         // file.
         write_file(s.target / "plda.npz", "PLDA BYTES");
         write_file(s.target / "wespeaker-fc.npz", "fc");
       },
       true},
      {"one file deleted",
       [](Shipped& s) {
         write_file(s.target / "plda.npz", "PLDA BYTES");
         fs::remove(s.target / "wespeaker-fc.npz");
       },
       true},
      {"a new version of the same files",
       [](Shipped& s) {
         write_file(s.target / "plda.npz", "PLDA BYTES");
         // Sizes and hashes still match the installed files here, so the version number alone has
         // to trigger the copy.
         s.manifest.version = 2;
         s.write_manifest(s.manifest);
       },
       true},
      {"an installed manifest that is not JSON",
       [](Shipped& s) {
         write_file(s.target / "plda.npz", "PLDA BYTES");
         write_file(s.target / DIARIZATION_MANIFEST_FILE, "{not json");
       },
       true},
      {"an installed manifest without its files",
       [](Shipped& s) {
         write_file(s.target / "plda.npz", "PLDA BYTES");
         write_file(s.target / DIARIZATION_MANIFEST_FILE, "{\"version\": 1}");
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shipped s;
    s.ship(1, kSet);
    ASSERT_TRUE(s.install());
    c.change(s);
    // Capturing starts after the first install, so the counts below cover the second one only.
    util::testing::LogCapture logs;
    auto done = s.install();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file(s.target / "plda.npz"), c.copies ? "plda bytes" : "PLDA BYTES");
    if (c.copies) EXPECT_EQ(read_file(s.target / "wespeaker-fc.npz"), "fc weights");
    EXPECT_EQ(s.installed_manifest(), util::to_pretty(to_json(s.manifest)));
    EXPECT_EQ(logs.count_containing("Refreshing bundled diarization resources"), c.copies ? 1u : 0u);
    // The case name decides which log line is expected, so a new case with an unusable installed
    // manifest must begin with the same words.
    const bool unusable = std::string(c.name).starts_with("an installed manifest");
    EXPECT_EQ(logs.count_containing("reinstalling the bundled models"), unusable ? 1u : 0u);
  }
}

TEST(ModelInstall, AShippedFileThatFailsItsCheckLeavesTheInstalledManifestAsItWas) {
  struct Case {
    const char* name;
    std::string bytes;  // what plda.npz holds in the new version
    std::string error;
  };
  const std::vector<Case> cases = {
      {"right size, other bytes", "PLDA BYTES", "Bundled diarization resource 'plda.npz' failed SHA-256 validation"},
      {"another size", "plda", "Bundled diarization resource 'plda.npz' has size 4, expected 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shipped s;
    s.ship(1, kSet);
    ASSERT_TRUE(s.install());
    const std::string before = s.installed_manifest();
    // Without the new version the installed set would count as current, and the altered shipped
    // file would not be noticed.
    s.manifest.version = 2;
    s.write_manifest(s.manifest);
    write_file(s.source / "plda.npz", c.bytes);
    auto done = s.install();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error);
    EXPECT_EQ(s.installed_manifest(), before);
  }
}

TEST(ModelInstall, MissingOrUnusableShippedManifestsAreNamed) {
  Shipped s;
  // Having no resource folder at all gives a different message from a folder that lacks its
  // manifest, which is tried next.
  auto none = ensure_bundled_diarization_models(s.app_data, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "Failed to resolve bundled diarization resource 'manifest.json'");

  auto missing = s.install();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Bundled diarization resource 'manifest.json' was not found in " + s.source.string() +
                                 " (expected manifest.json and the six model files). Packaging may be missing "
                                 "resources.");
  // The shipped manifest is read before the target folder is created, so a failure here leaves
  // nothing behind.
  EXPECT_FALSE(fs::exists(s.target));

  fs::create_directories(s.source);
  // All three texts parse as JSON. A name that climbs out of the folder, a negative version and a
  // root that is not an object are reported under the same prefix as a syntax error.
  for (const std::string text : {"{\"version\": 1, \"files\": [{\"name\": \"../escape\", \"size_bytes\": 1, "
                                 "\"sha256\": \"\"}]}",
                                 "{\"version\": -1, \"files\": []}", "[]"}) {
    SCOPED_TRACE(text);
    write_file(s.source / DIARIZATION_MANIFEST_FILE, text);
    auto bad = s.install();
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("Bundled diarization manifest is invalid JSON: ")) << bad.error();
  }
  EXPECT_FALSE(fs::exists(s.tmp.path() / "escape"));

  // An empty set installs only its manifest.
  s.ship(3, {});
  ASSERT_TRUE(s.install());
  EXPECT_EQ(s.installed_manifest(), "{\n  \"version\": 3,\n  \"files\": []\n}");
}

// Run by the test below in a child process: installs the set its environment names, then is killed mid-copy.
TEST(ModelInstallChild, InstallsUntilKilled) {
  const char* app_data = std::getenv("CZ_INSTALL_APP_DATA");
  const char* resources = std::getenv("CZ_INSTALL_RESOURCES");
  // The parent sets both variables for the child. An ordinary run of the suite sets neither and
  // skips this test.
  if (app_data == nullptr || resources == nullptr) GTEST_SKIP() << "only run by the kill test";
  EXPECT_TRUE(ensure_bundled_diarization_models(app_data, fs::path(resources)));
}

TEST(ModelInstall, AnInstallKilledMidCopyIsRedoneByTheNextCall) {
  Shipped s;
  std::vector<std::pair<std::string, std::string>> old_set, new_set;
  // The 120 files of 128 KiB make 15 MiB, which gives the copy a span in which to be interrupted.
  // Old and new files have equal sizes, so the first byte tells which set a file came from.
  for (int i = 0; i < 120; ++i) {
    old_set.push_back({"part" + std::to_string(i) + ".bin", std::string(128 * 1024, 'a')});
    new_set.push_back({"part" + std::to_string(i) + ".bin", std::string(128 * 1024, 'b')});
  }
  s.ship(1, old_set);
  ASSERT_TRUE(s.install());
  const std::string old_manifest = s.installed_manifest();
  s.ship(2, new_set);

  // Starts this same test binary again through /proc, filtered to the single child test, so the
  // kill hits a separate process. This ties the test to Linux.
  auto child = util::ChildGuard::spawn(
      {"/usr/bin/env", "CZ_INSTALL_APP_DATA=" + s.app_data.string(), "CZ_INSTALL_RESOURCES=" + s.resources.string(),
       fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=ModelInstallChild.InstallsUntilKilled"},
      {.pipe_stdout = true, .pipe_stderr = true});
  ASSERT_TRUE(child) << child.error();
  // Killed once the copy has begun: the first file holds the new bytes.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The deadline keeps the test from hanging if the child never starts copying; the assertion
  // after the kill then reports it.
  while (std::chrono::steady_clock::now() < until && read_file(s.target / "part0.bin")[0] != 'b') {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(child->pid(), SIGKILL);
  (void)std::move(*child).wait_with_output();
  ASSERT_EQ(read_file(s.target / "part0.bin")[0], 'b');
  // If the last file is already new, the child may have gone on to write the manifest before it
  // died, so the old manifest is only required when that file is still old.
  if (read_file(s.target / "part119.bin")[0] == 'a') {
    EXPECT_EQ(s.installed_manifest(), old_manifest) << "killed mid-copy: the old manifest stays";
  }

  // If the manifest still says version 1, it differs from the shipped version 2 and the set is
  // copied again, including files that had already arrived.
  ASSERT_TRUE(s.install());
  for (const auto& [name, bytes] : new_set) ASSERT_EQ(read_file(s.target / name), bytes) << name;
  EXPECT_EQ(s.installed_manifest(), util::to_pretty(to_json(s.manifest)));
}

}  // namespace
}  // namespace corvane::diarization
