// The launch folder-path backfill and stale-path repair on a migrated database: the backfill's rewrite rules and
// its failing row, the repair's planning on a scripted audio probe, the real probe on real folders, and the two
// steps run by the start-up repair sequence.
#include <gtest/gtest.h>

#include <map>

#include "database/launch_repair.h"
#include "recordings/backfill.h"
#include "recordings/repair.h"
#include "recordings/telemetry.h"
#include "recordings/tests/recordings_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
using testing::RecordingsTest;
using util::LogLevel;
constexpr std::string_view kBackfillTarget = "corvane::recordings::backfill";

class FolderPathsTest : public RecordingsTest {};

// Of the eight rows only a and b may change: c is refused by the trigger, and the others are not
// absolute paths to a folder below the root.
TEST_F(FolderPathsTest, BackfillRelativizesRowsUnderTheRootAndLogsFailures) {
  const fs::path root = "/r/corvane-recordings";
  add_meeting("a", "/r/corvane-recordings/A_2025-01-01_10-00");
  // The doubled and the trailing slash must both vanish, leaving the bare folder name.
  add_meeting("b", "/r/corvane-recordings//B_2025-01-01_10-00/");
  add_meeting("c", "/r/corvane-recordings/C_2025-01-01_10-00");
  add_meeting("root", "/r/corvane-recordings");
  // Begins with the root's text but is a different folder; a plain string prefix test would
  // wrongly rewrite it.
  add_meeting("sibling", "/r/corvane-recordings2/x");
  add_meeting("rel", "R_2025-01-01_10-00");
  // Starts with the root's components yet leads out of it through the parent step, so it has to
  // stay as stored.
  add_meeting("up", "/r/corvane-recordings/../x");
  add_meeting("none", std::nullopt);
  // Aborts the update of c alone, which shows that one failing row neither fails the call nor
  // undoes the rewrites of a and b.
  exec("CREATE TRIGGER refuse_c BEFORE UPDATE ON meetings WHEN NEW.id = 'c' BEGIN SELECT RAISE(ABORT, 'no'); END");

  util::testing::LogCapture logs;
  auto n = backfill_relativize_folder_paths(pool(), root);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(folder_of("a"), "A_2025-01-01_10-00");
  EXPECT_EQ(folder_of("b"), "B_2025-01-01_10-00");
  EXPECT_EQ(folder_of("c"), "/r/corvane-recordings/C_2025-01-01_10-00");
  EXPECT_EQ(folder_of("root"), "/r/corvane-recordings");
  EXPECT_EQ(folder_of("sibling"), "/r/corvane-recordings2/x");
  EXPECT_EQ(folder_of("rel"), "R_2025-01-01_10-00");
  EXPECT_EQ(folder_of("up"), "/r/corvane-recordings/../x");
  EXPECT_EQ(logs.count_from(kBackfillTarget, "folder_path backfill: failed to relativize meeting c (left absolute): "),
            1u);
  EXPECT_EQ(logs.messages(LogLevel::Info, kBackfillTarget),
            std::vector<std::string>{"folder_path backfill: relativized 2 row(s) under recordings_root"});

  logs.clear();
  exec("DROP TRIGGER refuse_c");
  // With c made relative by hand, no row is left to rewrite, so the next run must return 0.
  exec("UPDATE meetings SET folder_path = 'C_2025-01-01_10-00' WHERE id = 'c'");
  EXPECT_EQ(backfill_relativize_folder_paths(pool(), root), 0u);
  add_meeting("d", "/r/corvane-recordings/D_2025-01-01_10-00");
  // Row d would qualify under the real root; an empty root must turn the backfill off instead of
  // matching every path.
  EXPECT_EQ(backfill_relativize_folder_paths(pool(), fs::path()), 0u);
  EXPECT_EQ(folder_of("d"), "/r/corvane-recordings/D_2025-01-01_10-00");
  // The capture was cleared before both runs, so this covers the run with nothing to do and the
  // run with the empty root.
  EXPECT_TRUE(logs.messages(LogLevel::Info, kBackfillTarget).empty());
}

// Folder states by path; anything unlisted has no audio.
struct ScriptedProbe : AudioProbe {
  std::map<std::string, DirAudioState> states;
  DirAudioState dir_audio_state(const fs::path& folder) const override {
    auto it = states.find(folder.string());
    return it == states.end() ? DirAudioState::NoAudio : it->second;
  }
};

// In the expected lists a leaf means the row is rewritten, and an empty value means it was
// examined but stays absolute. A row that is missing from the list was not examined.
TEST(StalePathPlan, RepairsOnlyAnUnclaimedLeafWithAudioUnderTheRoot) {
  const fs::path root = "/new/corvane-recordings";
  const std::string leaf = "Standup_2025-03-01_09-30";
  ScriptedProbe probe;
  probe.states[(root / leaf).string()] = DirAudioState::HasAudio;
  probe.states[(root / "Other_2025-03-01_09-30").string()] = DirAudioState::HasAudio;
  // Kept and Locked have audio under the root too, so only the state of their old folders can
  // block the repair.
  probe.states[(root / "Kept_2025-03-01_09-30").string()] = DirAudioState::HasAudio;
  probe.states[(root / "Locked_2025-03-01_09-30").string()] = DirAudioState::HasAudio;
  probe.states["/old/Kept_2025-03-01_09-30"] = DirAudioState::HasAudio;
  probe.states["/old/Locked_2025-03-01_09-30"] = DirAudioState::Unreadable;

  struct Case {
    std::string name;
    std::vector<FolderPathRow> rows;
    std::vector<RepairDecision> expected;
  };
  // Each case after the first breaks one condition of the repair. With two rows claiming one leaf,
  // both are left alone, as nothing tells which of them owns the folder. In the two cases after
  // that, n holds the folder already and is not examined, so only m gets a decision.
  const std::vector<Case> cases = {
      {"repaired", {{"m", "/old/" + leaf}}, {{"m", leaf}}},
      {"two rows one leaf", {{"m", "/old/" + leaf}, {"n", "/elsewhere/" + leaf}}, {{"m", {}}, {"n", {}}}},
      {"candidate is another row's folder", {{"m", "/old/" + leaf}, {"n", leaf}}, {{"m", {}}}},
      {"candidate is another row's absolute folder", {{"m", "/old/" + leaf}, {"n", (root / leaf).string()}}, {{"m", {}}}},
      {"old folder still has audio", {{"m", "/old/Kept_2025-03-01_09-30"}}, {{"m", {}}}},
      {"old folder unreadable", {{"m", "/old/Locked_2025-03-01_09-30"}}, {{"m", {}}}},
      {"no audio under the root", {{"m", "/old/Silent_2025-03-01_09-30"}}, {{"m", {}}}},
      {"leaf without the pattern", {{"m", "/old/Standup"}}, {{"m", {}}}},
      {"relative and under-root rows not examined", {{"r", "X_2025-03-01_09-30"}, {"u", (root / "Y").string()}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plan_stale_path_repairs(c.rows, root, probe), c.expected) << c.name;
  }
  // The same row is repaired in the first case; without a root it does not even get a decision.
  EXPECT_TRUE(plan_stale_path_repairs({{"m", "/old/" + leaf}}, fs::path(), probe).empty());
}

TEST_F(FolderPathsTest, FsAudioProbeLooksAtNonEmptyAudioFilesOnly) {
  struct Case {
    std::map<std::string, std::string> files;
    DirAudioState expected;
  };
  // The name match ignores case, as AUDIO.M4A shows. An empty audio.mp4 does not count, nor does a
  // partial file or a name outside the known set, such as recording.mp4 or a plain audio.flac.
  const std::vector<Case> cases = {
      {{{"AUDIO.M4A", "x"}}, DirAudioState::HasAudio},
      {{{"audio.flac", "x"}}, DirAudioState::NoAudio},
      {{{"audio_truth_mic.flac", "x"}}, DirAudioState::HasAudio},
      {{{"audio.mp4", ""}, {"transcripts.json", "{}"}}, DirAudioState::NoAudio},
      {{{"audio.mp4.partial", "x"}}, DirAudioState::NoAudio},
      {{{"recording.mp4", "x"}}, DirAudioState::NoAudio},
      {{{"audio_system.wav", "x"}}, DirAudioState::HasAudio},
  };
  FsAudioProbe probe;
  int i = 0;
  for (const auto& c : cases) {
    // The running number gives each case its own folder, so files from one case cannot affect the
    // next.
    const fs::path dir = folder("Case" + std::to_string(i++) + "_2025-01-01_10-00", c.files, tmp_ / "probe");
    EXPECT_EQ(probe.dir_audio_state(dir), c.expected) << dir;
  }
  // A missing folder reads as having no audio, not as unreadable. The difference matters to the
  // plan, where an unreadable old folder blocks the repair.
  EXPECT_EQ(probe.dir_audio_state(tmp_ / "missing"), DirAudioState::NoAudio);
  // Audio inside a checkpoint folder does not count.
  const fs::path nested = folder("Nested_2025-01-01_10-00", {{".checkpoints/audio_0.mp4", "x"}}, tmp_ / "probe");
  EXPECT_EQ(probe.dir_audio_state(nested), DirAudioState::NoAudio);
}

// The services as start-up installs them, run by the repair sequence on the stored root.
database::LaunchRepairServices location_services() {
  database::LaunchRepairServices services;
  services.backfill_relativize_folder_paths = backfill_relativize_folder_paths;
  services.repair_stale_folder_paths = repair_stale_folder_paths;
  services.emit_stale_path_repair_outcome = emit_stale_path_repair_outcome;
  return services;
}

TEST_F(FolderPathsTest, LaunchSequenceRepairsMovedFoldersAndReportsTheOutcome) {
  const fs::path old_place = tmp_ / "old";
  // The audio is under the root while the old place keeps only a transcript file, so this meeting
  // meets all conditions for a repair.
  folder("Moved_2025-01-01_10-00", {{"audio.mp4", "sound"}});
  folder("Moved_2025-01-01_10-00", {{"transcripts.json", "{}"}}, old_place);
  // Audio in both places: the old folder is still in use, so the stored path must not change.
  folder("Stays_2025-01-01_10-00", {{"audio.mp4", "sound"}});
  folder("Stays_2025-01-01_10-00", {{"audio.mp4", "still here"}}, old_place);
  add_meeting("moved", (old_place / "Moved_2025-01-01_10-00").string());
  add_meeting("stays", (old_place / "Stays_2025-01-01_10-00").string());
  // Handled by the backfill, not the repair. That is why the repair examines 4 of the 5 rows:
  // moved is repaired, while stays, gone and other are left absolute.
  add_meeting("under", (root_ / "Under_2025-01-01_10-00").string());
  add_meeting("gone", (old_place / "Gone_2025-01-01_10-00").string());  // nothing under the root either
  // The leaf lacks the date and time pattern, so it is examined but cannot be matched to a folder
  // under the root.
  add_meeting("other", (old_place / "Other").string());

  testing::EventRecorder events;
  util::testing::LogCapture logs;
  database::run_launch_repair(*shell_, pool(), location_services());
  EXPECT_EQ(folder_of("moved"), "Moved_2025-01-01_10-00");
  EXPECT_EQ(folder_of("stays"), (old_place / "Stays_2025-01-01_10-00").string());
  EXPECT_EQ(folder_of("under"), "Under_2025-01-01_10-00");
  EXPECT_EQ(folder_of("gone"), (old_place / "Gone_2025-01-01_10-00").string());
  EXPECT_EQ(logs.count_containing("stale-path repair: examined 4 candidate row(s), repaired 1, left absolute 3"), 1u);
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "recordings_stale_path_repair");
  EXPECT_EQ(events.events()[0].properties,
            (finalize::EventProperties{{"examined", "4"}, {"leftAbsolute", "3"}, {"repaired", "1"}}));

  // A second launch finds nothing stale: no info line, the event with zeros.
  exec("DELETE FROM meetings WHERE id IN ('stays', 'gone', 'other')");
  logs.clear();
  testing::EventRecorder again;
  database::run_launch_repair(*shell_, pool(), location_services());
  EXPECT_EQ(logs.count_containing("stale-path repair: examined"), 0u);
  ASSERT_EQ(again.events().size(), 1u);
  EXPECT_EQ(again.events()[0].properties,
            (finalize::EventProperties{{"examined", "0"}, {"leftAbsolute", "0"}, {"repaired", "0"}}));
}

TEST_F(FolderPathsTest, ApplyCountsAFailedRewriteAsLeftAbsolute) {
  add_meeting("m", "/old/A_2025-01-01_10-00");
  add_meeting("n", "/old/B_2025-01-01_10-00");
  exec("CREATE TRIGGER refuse_n BEFORE UPDATE ON meetings WHEN NEW.id = 'n' BEGIN SELECT RAISE(ABORT, 'no'); END");
  util::testing::LogCapture logs;
  // The decisions are passed in directly, so no folders are needed on disk. The three cover a
  // rewrite that works, one the trigger refuses, and one with no new path.
  auto outcome = apply_stale_path_repairs(
      pool(), {{"m", "A_2025-01-01_10-00"}, {"n", "B_2025-01-01_10-00"}, {"o", std::nullopt}});
  EXPECT_EQ(outcome.examined, 3u);
  EXPECT_EQ(outcome.repaired, 1u);
  // Made up of n, whose update failed, and o, which had nothing to write; with the one repaired
  // row this adds up to the 3 examined.
  EXPECT_EQ(outcome.left_absolute, 2u);
  EXPECT_EQ(folder_of("m"), "A_2025-01-01_10-00");
  EXPECT_EQ(logs.count_containing("stale-path repair: failed to update meeting n (left absolute): "), 1u);
}

}  // namespace
}  // namespace corvane::recordings
