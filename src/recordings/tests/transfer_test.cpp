// The recordings transfer on real temporary trees: the command's refusals and answers, the staging copy and its
// verification, resuming an interrupted staging folder, the commit, and a move that switches the root and follows
// the meeting rows. Free space, volume identity and the clocks are injected where a case needs them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>

#include "audio/session/facade.h"
#include "audio/session/transfer_guard.h"
#include "config/batch_audio_slot.h"
#include "recordings/leftover.h"
#include "recordings/tests/recordings_test_support.h"
#include "recordings/transfer.h"
#include "recordings/transfer_commands.h"
#include "recordings/transfer_names.h"
#include "util/path_within.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
namespace session = audio::session;
using testing::RecordingsTest;
using util::testing::read_file;
using util::testing::write_file;

// Regular files below `dir` (links not followed) with their bytes.
std::map<std::string, std::string> files_below(const fs::path& dir) {
  // Keys are paths relative to `dir`, so two trees compare equal when their names and bytes match.
  // Folders add no entry: an empty or unexpected folder stays unseen and needs a check of its own.
  // A missing `dir` throws from the iterator and fails the test.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // `is_regular_file` follows a link to its target, so without the second test a link to a file
    // would be listed as if its bytes had been copied.
    if (it->is_regular_file() && !it->is_symlink()) {
      out[it->path().lexically_relative(dir).string()] = read_file(it->path());
    }
  }
  return out;
}

// Tells a file that was kept from one written anew under the same name. 0 stands for a path that
// cannot be read, so take the first inode while the file is known to exist, or two missing files
// would compare equal.
ino_t inode_of(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The failure's text, or a note that the step succeeded.
template <class T>
std::string message_of(const std::expected<T, TransferError>& outcome) {
  // The placeholder text makes an unexpected success fail the string comparison with a readable
  // message, where calling `error()` on a value would be undefined.
  return outcome ? std::string("<succeeded>") : outcome.error().message;
}

// Extending an empty file with `truncate` leaves a hole: the file has its full size and reads as
// zeros, but has no data blocks. The assertion returns from this helper alone, so the calling test
// carries on after a failure here.
void make_sparse(const fs::path& file, off_t size) {
  fs::create_directories(file.parent_path());
  write_file(file, "");
  ASSERT_EQ(::truncate(file.c_str(), size), 0);
}

// Cases enter at two levels. `transfer` goes through the shell command, which also switches the
// root, updates rows and sends events; `stage_and_commit` with `context()` runs the copy and
// commit alone and leaves the root setting as it is. Probes for the first are set through
// `set_transfer_command_probes`, for the second in the context itself.
class TransferTest : public RecordingsTest {
 protected:
  void SetUp() override {
    RecordingsTest::SetUp();
    dst_ = tmp_ / "dst";
    fs::create_directories(dst_);
    set_transfer_command_probes({});
  }
  void TearDown() override {
    // Probes are installed outside the fixture and may hold references to locals of the test body,
    // so they are dropped here, before the base fixture is taken down. The same reset in `SetUp`
    // gives a case default probes whatever ran before it.
    set_transfer_command_probes({});
    RecordingsTest::TearDown();
  }

  // The answer as compact JSON, or the refusal's text after "error: ".
  std::string transfer(const std::string& mode, const fs::path& destination, std::optional<bool> overwrite = {}) {
    // The `overwrite` key is left out unless the caller passes a value, so plain calls exercise
    // the command's own default.
    util::OrderedJson args = {{"mode", mode}, {"destination", destination.string()}};
    if (overwrite) args["overwrite"] = *overwrite;
    auto answer = shell_->invoke("transfer_recordings", args);
    if (answer) return util::to_compact(*answer);
    return "error: " + (answer.error().is_string() ? answer.error().get<std::string>() : answer.error().dump());
  }

  // Collects the payloads of every progress event the shell still holds, which may span several
  // transfers in one test. A case that counts events must therefore run a single transfer, or look
  // at the end of the list.
  std::vector<util::OrderedJson> progress() {
    std::vector<util::OrderedJson> out;
    for (const auto& e : shell_->events_named(TRANSFER_PROGRESS_EVENT)) out.push_back(e.payload);
    return out;
  }

  // Returned by value, so a test can replace a probe or add a progress callback without affecting
  // its other contexts. Just the recording check is answered here; the other probes stay as
  // constructed.
  TransferContext context() {
    TransferContext c;
    c.stores = &stores();
    c.pool = &pool();
    c.probes.recording_blocks = [] { return false; };
    return c;
  }

  // The folder the user would pick, not the final one: the tree lands in a child of it, such as
  // `dst_/corvane-recordings`.
  fs::path dst_;
};

// Walks the refusals in the order the command meets them: the mode, the transfer flag, then
// running jobs or a recording. The flag is checked between steps, because a refusal that kept it
// would turn every later answer into "already in progress".
TEST_F(TransferTest, RefusalsComeBeforeAnyWorkAndReleaseTheFlag) {
  write_file(root_ / "A_2025-01-01_10-00" / "audio.mp4", "a");
  {
    // Claimed for this block; the guard's destructor gives the flag back at the closing brace,
    // which the check after the block relies on.
    auto held = session::TransferInProgressGuard::try_claim(session::TransferKind::Retention);
    ASSERT_TRUE(held);
    // The mode is read before the flag, so an unknown one never meets the held flag.
    EXPECT_EQ(transfer("Move", dst_), "error: unknown transfer mode: Move");
    EXPECT_EQ(transfer("copy", dst_), "error: A recordings transfer is already in progress");
    // The refused copy must not touch the holder's claim: the kind still reads 3, as set by the
    // retention claim, and not the kind of the copy or 0.
    EXPECT_EQ(session::TRANSFER_KIND.load(), 3);
  }
  EXPECT_FALSE(session::TRANSFER_IN_PROGRESS.load());

  // Overrides the import answer alone; the idle base class keeps reporting that no other batch job
  // runs.
  struct ImportRunning : config::IdleBatchAudioEnvironment {
    config::BatchJobFlags import_flags() const override { return {.in_progress = true}; }
  };
  config::install_batch_audio_environment(std::make_shared<ImportRunning>());
  // The running import stops a move but not a copy: the same environment lets the next transfer
  // through with its one file of one byte.
  EXPECT_EQ(transfer("move", dst_),
            "error: Cannot move recordings while a background import, re-transcription or diarization is running. Try "
            "again once it finishes.");
  EXPECT_FALSE(session::TRANSFER_IN_PROGRESS.load());
  EXPECT_EQ(transfer("copy", dst_), R"({"bytes":1,"files":1,"finalDir":")" + (dst_ / "corvane-recordings").string() + "\"}");
  // The environment is installed globally, so the idle one has to go back in before the remaining
  // cases.
  config::install_batch_audio_environment(std::make_shared<config::IdleBatchAudioEnvironment>());
  EXPECT_FALSE(session::TRANSFER_IN_PROGRESS.load());
  EXPECT_EQ(session::TRANSFER_KIND.load(), 0);

  // A recording is checked twice, by the command and again by `stage_and_commit`. The two refusals
  // have different texts, which shows which layer answered.
  TransferCommandProbes recording;
  recording.transfer.recording_blocks = [] { return true; };
  set_transfer_command_probes(recording);
  EXPECT_EQ(transfer("copy", dst_), "error: Cannot transfer recordings while a recording is in progress");
  TransferContext c = context();
  c.probes.recording_blocks = [] { return true; };
  EXPECT_EQ(message_of(stage_and_commit(root_, dst_, "x", c)), "refusing transfer: a recording is in progress");
  // A destination that does not exist cannot be resolved.
  EXPECT_TRUE(message_of(stage_and_commit(root_, tmp_ / "nowhere", "x", context()))
                  .starts_with("could not resolve src/dst paths: "));
}

// Four files count: 3000 bytes of audio, 4 of notes, 1 of `.hidden` and 2 of metadata make the
// 3007 in the answer and in the progress events. The link, the marker and the temporary file add
// nothing to either number.
TEST_F(TransferTest, CopyMakesAByteIdenticalPrivateTreeWithThrottledProgress) {
  write_file(root_ / "A_2025-01-01_10-00" / "audio.mp4", std::string(3000, 'a'));
  write_file(root_ / "A_2025-01-01_10-00" / "sub" / "deep" / "notes.txt", "deep");
  write_file(root_ / ".hidden", "h");
  write_file(root_ / "B_2025-01-02_10-00" / "metadata.json", "{}");
  // Never copied: a link, the marker and a temporary file of an earlier run.
  fs::create_symlink(root_ / ".hidden", root_ / "A_2025-01-01_10-00" / "link");
  write_file(root_ / INTENT_MARKER_NAME, "{}");
  write_file(root_ / "B_2025-01-02_10-00" / "x.corvane-transfer.tmp", "tmp");

  // The progress clock reads 0, 100, 249 and 250 ms after the four files.
  TransferCommandProbes probes;
  // Shared with the probe by value, so the counter lives as long as the installed probe does. It
  // first counts clock reads; further down the same number serves as the time in milliseconds.
  auto calls = std::make_shared<std::atomic<int>>(0);
  probes.steady_now = [calls] {
    static constexpr int kAt[] = {0, 100, 249, 250};
    // Reads past the fourth stay at 250 ms, which keeps the index inside the table.
    const int i = std::min(calls->fetch_add(1), 3);
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(kAt[i]));
  };
  set_transfer_command_probes(probes);

  util::testing::LogCapture logs;
  const fs::path target = dst_ / "corvane-recordings";
  EXPECT_EQ(transfer("copy", dst_), R"({"bytes":3007,"files":4,"finalDir":")" + target.string() + "\"}");
  // The source tree is the reference, less what must not be copied. Its link needs no erasing,
  // since `files_below` leaves links out.
  auto expected = files_below(root_);
  expected.erase(INTENT_MARKER_NAME.data());
  expected.erase("B_2025-01-02_10-00/x.corvane-transfer.tmp");
  EXPECT_EQ(files_below(target), expected);
  // `symlink_status` looks at the link itself; a plain `exists` would follow it and miss a copied
  // link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "A_2025-01-01_10-00" / "link")));
  EXPECT_FALSE(fs::exists(target / INTENT_MARKER_NAME));
  EXPECT_FALSE(fs::exists(dst_ / STAGING_FOLDER_NAME));
  EXPECT_EQ(logs.count_containing("manifest: skipping symlink (not copied) "), 1u);
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    EXPECT_EQ(util::testing::mode_of(it->path()), it->is_directory() ? 0700u : 0600u) << it->path();
  }
  // The iterator yields what lies below the target and never the target itself, so its mode is
  // checked apart.
  EXPECT_EQ(util::testing::mode_of(target), 0700u);

  const auto events = progress();
  // Start, two staging events and done. The first file, `.hidden`, passes at 0 ms with 1 byte
  // copied; the reads at 100 and 249 ms are held back; the last file passes at 250 ms with the
  // full 3007.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], util::OrderedJson::parse(R"({"phase":"start"})"));
  EXPECT_EQ(events[1], util::OrderedJson::parse(R"({"bytesCopied":1,"bytesTotal":3007,"phase":"staging"})"));
  EXPECT_EQ(events[2], util::OrderedJson::parse(R"({"bytesCopied":3007,"bytesTotal":3007,"phase":"staging"})"));
  EXPECT_EQ(events[3], util::OrderedJson::parse(R"({"phase":"done"})"));
  EXPECT_EQ(util::to_compact(events[1]), R"({"bytesCopied":1,"bytesTotal":3007,"phase":"staging"})");

  // The interval runs from the last call that passed, not from the last call made: 250 passes
  // after 0, 499 is 249 ms after that and is held back, and 500 passes again.
  ProgressThrottle throttle([calls] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*calls)); });
  std::vector<bool> passed;
  for (int at : {0, 100, 249, 250, 499, 500}) {
    *calls = at;
    passed.push_back(throttle.pass());
  }
  EXPECT_EQ(passed, (std::vector<bool>{true, false, false, true, false, true}));
}

TEST_F(TransferTest, BackupsExistingTargetsAndNesting) {
  write_file(root_ / "A_2025-01-01_10-00" / "audio.mp4", "new");
  TransferCommandProbes probes;
  // This second is 2025-03-14 09:30:05 UTC, which gives the `20250314T093005Z` in the backup's
  // name. With a fixed clock the full path can be compared.
  probes.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1741944605)); };
  set_transfer_command_probes(probes);

  // A backup may sit beside the root.
  const fs::path beside = root_.parent_path();
  const fs::path backup = beside / "corvane-recordings-backup-20250314T093005Z";
  // Beside the root is allowed here because the dated name differs from the root's own. A plain
  // copy into the same parent would end at the root itself, as the end of this test shows.
  EXPECT_EQ(transfer("backup", beside), R"({"bytes":3,"files":1,"finalDir":")" + backup.string() + "\"}");
  EXPECT_EQ(read_file(backup / "A_2025-01-01_10-00" / "audio.mp4"), "new");

  // A non-empty target is reported; an empty one is no obstacle; overwrite replaces a full one.
  write_file(dst_ / "corvane-recordings" / "old.txt", "old");
  EXPECT_EQ(transfer("copy", dst_), "error: DESTINATION_EXISTS:" + (dst_ / "corvane-recordings").string());
  const fs::path empty_dst = tmp_ / "empty-dst";
  fs::create_directories(empty_dst / "corvane-recordings");
  EXPECT_TRUE(transfer("move", empty_dst).starts_with("{")) << "an empty target folder is no obstacle";
  ASSERT_EQ(config::get_recordings_root(stores()), empty_dst / "corvane-recordings");
  // The move has switched the stored root and the old tree is gone, so the fixture's member must
  // follow for the later steps to name the live tree.
  root_ = empty_dst / "corvane-recordings";

  EXPECT_TRUE(transfer("copy", dst_, true).starts_with("{"));
  // `old.txt` is missing from the result: overwrite replaces the whole target and does not merge
  // into it.
  EXPECT_EQ(files_below(dst_ / "corvane-recordings"),
            (std::map<std::string, std::string>{{"A_2025-01-01_10-00/audio.mp4", "new"}}));
  for (const auto& entry : fs::directory_iterator(dst_)) {
    EXPECT_EQ(entry.path().filename().string().find(".old-"), std::string::npos) << entry.path();
  }

  // Overwriting into the folder that holds the root would replace the root with itself.
  const fs::path canonical_root = fs::canonical(root_);
  EXPECT_EQ(transfer("copy", root_.parent_path(), true),
            "error: refusing transfer: destination " + canonical_root.string() + " is inside source " +
                canonical_root.string());
  EXPECT_EQ(transfer("copy", root_, true),
            "error: refusing transfer: destination " + (canonical_root / "corvane-recordings").string() +
                " is inside source " + canonical_root.string());
}

// Needs a file system that tells case apart: elsewhere the second write would land in the first
// file and there would be no collision to find.
TEST_F(TransferTest, CaseCollisionsAndFreeSpaceAreRefusedBeforeStaging) {
  write_file(root_ / "Meeting" / "a.txt", "1");
  write_file(root_ / "meeting" / "A.TXT", "2");
  EXPECT_EQ(message_of(stage_and_commit(root_, dst_, "corvane-recordings", context())),
            "source has a case-folding collision that cannot be copied safely: Meeting/a.txt vs meeting/A.TXT");
  fs::remove_all(root_ / "meeting");

  // One byte of recordings plus the margin. The limit is inclusive: `kNeed - 1` is refused and
  // exactly `kNeed` commits. Being static, it can be used in the probes without a capture.
  static constexpr std::uint64_t kNeed = 1 + SPACE_MARGIN_BYTES;
  TransferContext short_by_one = context();
  short_by_one.probes.available_space = [](const fs::path&) { return std::optional<std::uint64_t>(kNeed - 1); };
  EXPECT_EQ(message_of(stage_and_commit(root_, dst_, "corvane-recordings", short_by_one)),
            "insufficient free space at destination: need " + std::to_string(kNeed) + " bytes, have " +
                std::to_string(kNeed - 1));
  // Neither refusal has created the staging folder, so both checks ran before any copying.
  EXPECT_FALSE(fs::exists(dst_ / STAGING_FOLDER_NAME));

  TransferContext exact = context();
  exact.probes.available_space = [](const fs::path&) { return std::optional<std::uint64_t>(kNeed); };
  auto committed = stage_and_commit(root_, dst_, "corvane-recordings", exact);
  ASSERT_TRUE(committed) << committed.error().message;
  EXPECT_EQ(committed->verified_files, 1u);

  // Unknown free space is only a warning.
  util::testing::LogCapture logs;
  TransferContext unknown = context();
  unknown.probes.available_space = [](const fs::path&) { return std::optional<std::uint64_t>(); };
  // Another final name, because the previous commit already filled `corvane-recordings` in this
  // destination.
  EXPECT_TRUE(stage_and_commit(root_, dst_, "other", unknown));
  EXPECT_EQ(logs.count_containing("transfer: could not determine free space at "), 1u);
  // Still the one byte of the original root: committing through `stage_and_commit` did not move
  // the root setting. The default of -1 lets a missing key fail the comparison.
  EXPECT_EQ(recordings_location_info(stores()).value("totalSizeBytes", -1), 1);
}

TEST_F(TransferTest, PlaceholdersAndCrossDeviceCommitsAreRefused) {
  // Both sparse: the bytes match, so the staged copy of an interrupted run is kept and then caught as holding
  // no local data.
  make_sparse(root_ / "A_2025-01-01_10-00" / "audio.mp4", 1 << 20);
  make_sparse(dst_ / STAGING_FOLDER_NAME / "A_2025-01-01_10-00" / "audio.mp4", 1 << 20);
  EXPECT_EQ(message_of(stage_and_commit(root_, dst_, "corvane-recordings", context())),
            "staged tree failed verification: staged file is a cloud/offline placeholder (bytes not local): "
            "A_2025-01-01_10-00/audio.mp4");
  EXPECT_FALSE(fs::exists(dst_ / "corvane-recordings"));

  // Copied anew, the file holds real blocks; a commit across volumes is still refused, nothing renamed.
  fs::remove_all(dst_ / STAGING_FOLDER_NAME);
  TransferContext other_volume = context();
  const fs::path staging = dst_ / STAGING_FOLDER_NAME;
  // Puts the staging folder alone on volume 2 and all other paths on volume 1, so the commit sees
  // two volumes although both folders share one real file system.
  other_volume.probes.device = [staging](const fs::path& p) -> util::Result<dev_t> {
    return util::same_path_components(p, staging) ? 2 : 1;
  };
  EXPECT_EQ(message_of(stage_and_commit(root_, dst_, "corvane-recordings", other_volume)),
            "commit failed (source intact): refusing cross-device commit (never copy at commit): staging " +
                staging.string() + " and final " + (dst_ / "corvane-recordings").string() +
                " are on different volumes");
  // The failed transfer takes its staging folder with it.
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(dst_ / "corvane-recordings"));
  // Staged again on one volume, the copy verifies and commits.
  EXPECT_TRUE(stage_and_commit(root_, dst_, "corvane-recordings", context()));
}

TEST_F(TransferTest, AFailedTransferTakesItsStagingWithItAndAMissingRootIsAnEmptyOne) {
  write_file(root_ / "A_2025-01-01_10-00" / "audio.mp4", "a");
  const fs::path staging = dst_ / STAGING_FOLDER_NAME;
  // Filled from inside the device probe, the one point where the test can look at the stored
  // record while the transfer is still running. The probe holds these locals by reference and is
  // replaced further down, before they go out of scope.
  std::optional<fs::path> recorded_at_commit;
  TransferCommandProbes other_volume;
  other_volume.transfer.recording_blocks = [] { return false; };
  other_volume.transfer.device = [&](const fs::path& p) -> util::Result<dev_t> {
    recorded_at_commit = load_unfinished_staging(stores());
    return util::same_path_components(p, staging) ? 2 : 1;
  };
  set_transfer_command_probes(other_volume);
  EXPECT_TRUE(transfer("copy", dst_).starts_with("error: commit failed (source intact): refusing cross-device"));
  // While it ran the staging folder was on record; after the failure neither it nor the record is left.
  EXPECT_EQ(recorded_at_commit, staging);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(load_unfinished_staging(stores()), std::nullopt);
  EXPECT_TRUE(fs::exists(root_ / "A_2025-01-01_10-00" / "audio.mp4"));

  // Nothing recorded yet, so no recordings folder: a move of it is a move of an empty tree.
  set_transfer_command_probes({});
  // With the root missing, the move answers zero files and zero bytes, yet still creates the
  // switch: the stored root becomes the new target.
  fs::remove_all(root_);
  const fs::path target = dst_ / "corvane-recordings";
  EXPECT_EQ(transfer("move", dst_), R"({"bytes":0,"files":0,"finalDir":")" + target.string() + "\"}");
  EXPECT_EQ(config::get_recordings_root(stores()), target);
  EXPECT_FALSE(fs::exists(staging));
}

// The staging folder mixes what a resumed run can meet: an equal file, a stale one of the same
// size, a half-written temporary file, a folder the source no longer has, and a link.
TEST_F(TransferTest, ResumeKeepsEqualFilesAndPrunesWhatTheManifestDoesNotName) {
  write_file(root_ / "A_2025-01-01_10-00" / "audio.mp4", "same bytes");
  write_file(root_ / "A_2025-01-01_10-00" / "notes.txt", "fresh");
  write_file(root_ / "B_2025-01-02_10-00" / "audio.mp4", "b");
  const fs::path staging = dst_ / STAGING_FOLDER_NAME;
  write_file(staging / "A_2025-01-01_10-00" / "audio.mp4", "same bytes");
  // "stale" and "fresh" are both 5 bytes long, so comparing sizes alone would wrongly keep this
  // file.
  write_file(staging / "A_2025-01-01_10-00" / "notes.txt", "stale");  // rewritten at its size since
  write_file(staging / "A_2025-01-01_10-00" / "audio.mp4.corvane-transfer.tmp", "half");
  write_file(staging / "Gone_2024-01-01_10-00" / "audio.mp4", "other tree");
  fs::create_symlink(root_ / "B_2025-01-02_10-00" / "audio.mp4", staging / "A_2025-01-01_10-00" / "link.mp4");
  // Taken before the run. The commit renames the staging folder, which preserves inodes, so an
  // unchanged number in the target proves the file was reused and a different one that it was
  // written anew.
  const ino_t kept = inode_of(staging / "A_2025-01-01_10-00" / "audio.mp4");
  const ino_t rewritten = inode_of(staging / "A_2025-01-01_10-00" / "notes.txt");

  TransferContext c = context();
  std::vector<std::uint64_t> copied;
  c.progress = [&](std::uint64_t done, std::uint64_t total) {
    copied.push_back(done);
    EXPECT_EQ(total, 16u);
  };
  auto committed = stage_and_commit(root_, dst_, "corvane-recordings", c);
  ASSERT_TRUE(committed) << committed.error().message;
  // Running totals after 10, 5 and 1 bytes. The kept file counts as done as well, so a resumed
  // transfer still ends at its full total of 16.
  EXPECT_EQ(copied, (std::vector<std::uint64_t>{10, 15, 16}));
  const fs::path target = dst_ / "corvane-recordings";
  EXPECT_EQ(inode_of(target / "A_2025-01-01_10-00" / "audio.mp4"), kept);
  EXPECT_NE(inode_of(target / "A_2025-01-01_10-00" / "notes.txt"), rewritten);
  // The marker is still there because `stage_and_commit` was called directly. Its content is read
  // from the target to fill the map and is checked on its own below.
  EXPECT_EQ(files_below(target), (std::map<std::string, std::string>{{INTENT_MARKER_NAME.data(), read_file(target / INTENT_MARKER_NAME)},
                                                                      {"A_2025-01-01_10-00/audio.mp4", "same bytes"},
                                                                      {"A_2025-01-01_10-00/notes.txt", "fresh"},
                                                                      {"B_2025-01-02_10-00/audio.mp4", "b"}}));
  // `files_below` skips links and empty folders, so leftovers of either kind would not show in the
  // map above and are looked for directly.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target / "A_2025-01-01_10-00" / "link.mp4")));
  EXPECT_FALSE(fs::exists(target / "Gone_2024-01-01_10-00"));
  // The marker names the target; the transfer's own step removes it after the commit.
  EXPECT_EQ(read_file(target / INTENT_MARKER_NAME),
            R"({"target_root":")" + target.string() + R"(","written_by":"recordings_transfer::stage_and_commit"})");
  EXPECT_EQ(util::testing::mode_of(target / INTENT_MARKER_NAME), 0600u);
}

TEST_F(TransferTest, MoveSwitchesTheRootAndTheRowsFollowTheCopy) {
  write_file(root_ / "A_2025-01-01_10-00" / "audio.mp4", "a");
  write_file(root_ / "B_2025-01-02_10-00" / "audio.mp4", "b");
  // One row holds an absolute path into the old root, the other just the folder name. After the
  // move both read as the bare name, which stays valid under the new root.
  add_meeting("a", (root_ / "A_2025-01-01_10-00").string());
  add_meeting("b", "B_2025-01-02_10-00");
  const fs::path old_root = root_;
  const fs::path target = dst_ / "corvane-recordings";
  EXPECT_EQ(transfer("move", dst_), R"({"bytes":2,"files":2,"finalDir":")" + target.string() + "\"}");
  EXPECT_EQ(config::get_recordings_root(stores()), target);
  EXPECT_FALSE(fs::exists(old_root));
  EXPECT_EQ(folder_of("a"), "A_2025-01-01_10-00");
  EXPECT_EQ(folder_of("b"), "B_2025-01-02_10-00");
  EXPECT_FALSE(fs::exists(target / INTENT_MARKER_NAME));
  // The old tree was removed, so nothing is left to offer for clean-up.
  EXPECT_TRUE(load_leftover_sources(stores()).empty());
  EXPECT_EQ(progress().back(), util::OrderedJson::parse(R"({"phase":"done"})"));
}

TEST_F(TransferTest, MoveKeepsTheOldTreeWhenRowsStillNameItOrItIsNotARecordingsFolder) {
  // A row whose rewrite fails would point into the old tree: the tree stays as a leftover.
  write_file(root_ / "A_2025-01-01_10-00" / "audio.mp4", "a");
  add_meeting("a", (root_ / "A_2025-01-01_10-00").string());
  // Makes any update of row `a` fail inside SQLite, so its path cannot be rewritten while the rest
  // of the move goes through.
  exec("CREATE TRIGGER refuse_a BEFORE UPDATE ON meetings WHEN NEW.id = 'a' BEGIN SELECT RAISE(ABORT, 'no'); END");
  const fs::path first = root_;
  // The failed row does not fail the move: the root is switched and the answer is a success. The
  // row keeps its absolute path, and the audio it names still exists because the old tree was left
  // alone.
  EXPECT_TRUE(transfer("move", dst_).starts_with("{"));
  EXPECT_EQ(config::get_recordings_root(stores()), dst_ / "corvane-recordings");
  EXPECT_EQ(read_file(first / "A_2025-01-01_10-00" / "audio.mp4"), "a");
  EXPECT_EQ(folder_of("a"), (first / "A_2025-01-01_10-00").string());
  EXPECT_EQ(load_leftover_sources(stores()), std::vector<fs::path>{first});
  exec("DROP TRIGGER refuse_a");

  // A root of another name is never removed by the guard; it is recorded instead.
  const fs::path named = tmp_ / "r2" / "Recordings";
  write_file(named / "C_2025-01-03_10-00" / "audio.mp4", "c");
  ASSERT_TRUE(config::set_recordings_root(stores(), named));
  const fs::path dst2 = tmp_ / "dst2";
  fs::create_directories(dst2);
  EXPECT_EQ(transfer("move", dst2), R"({"bytes":1,"files":1,"finalDir":")" + (dst2 / "corvane-recordings").string() + "\"}");
  EXPECT_EQ(config::get_recordings_root(stores()), dst2 / "corvane-recordings");
  EXPECT_TRUE(fs::exists(named / "C_2025-01-03_10-00" / "audio.mp4"));
  // The second leftover is added after the first; a later move does not drop what an earlier one
  // recorded.
  EXPECT_EQ(load_leftover_sources(stores()), (std::vector<fs::path>{first, named}));
}

TEST_F(TransferTest, LocationInfoReportsSizeAndFreeSpace) {
  write_file(root_ / "A_2025-01-01_10-00" / "audio.mp4", "12345");
  const auto info = util::OrderedJson::parse(call("get_recordings_location_info"));
  EXPECT_ANSWER_MATCHES_SCHEMA("get_recordings_location_info", info);
  EXPECT_EQ(info["path"], root_.string());
  EXPECT_EQ(info["totalSizeBytes"], 5);
  // The real free space varies from machine to machine, so just its type is checked.
  EXPECT_TRUE(info["freeSpaceBytes"].is_number_unsigned());

  ASSERT_TRUE(config::set_recordings_root(stores(), tmp_ / "missing" / "corvane-recordings"));
  // Ensures the folder is absent, whether or not setting the root created it. A missing root is
  // not an error: the size is 0 and the free space is null.
  fs::remove_all(tmp_ / "missing");
  EXPECT_EQ(call("get_recordings_location_info"),
            R"({"freeSpaceBytes":null,"path":")" + (tmp_ / "missing" / "corvane-recordings").string() +
                R"(","totalSizeBytes":0})");
}

}  // namespace
}  // namespace corvane::recordings
