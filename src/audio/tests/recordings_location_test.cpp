// Guarded removal of meeting folders, the audio-only removal of a folder's files and the destructive-operation
// flag's claim, on real temporary folders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "audio/recordings_location/delete.h"
#include "audio/recordings_location/retention.h"
#include "audio/session/facade.h"
#include "audio/session/transfer_guard.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::audio::recordings_location {
namespace {

namespace fs = std::filesystem;
using util::testing::TempDir;
using util::testing::write_file;

// Lists one level only, folders included, so a leftover checkpoint folder would show up in a
// comparison. The set makes the unspecified order of directory_iterator irrelevant.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
  return out;
}

// None of these paths has to exist, as only the text is compared. Extra slashes are ignored, the
// root is not within itself, and an empty or relative root contains nothing.
TEST(IsWithinRoot, IsLexical) {
  EXPECT_TRUE(is_within_root("/r/rec/m", "/r/rec"));
  EXPECT_TRUE(is_within_root("/r/rec//a/b/", "/r/rec/"));
  EXPECT_FALSE(is_within_root("/r/rec", "/r/rec/"));
  // Refused although it resolves to a folder inside the root: a path with ".." is not worked out
  // first.
  EXPECT_FALSE(is_within_root("/r/rec/../rec/m", "/r/rec"));
  // Whole path components are compared, so a shared text prefix is not enough.
  EXPECT_FALSE(is_within_root("/r/recordings2/m", "/r/recordings"));
  EXPECT_FALSE(is_within_root("/R/rec/m", "/r/rec"));
  EXPECT_FALSE(is_within_root("/r/rec/m", ""));
  EXPECT_FALSE(is_within_root("rec/m", "rec"));
}

TEST(RemoveTreeChecked, RemovesGuardedFoldersAndNothingElse) {
  TempDir tmp("cz-remove");
  const fs::path root = tmp / "corvane-recordings";
  const fs::path meeting = root / "Standup_2025-01-02_03-04";
  fs::create_directories(meeting / ".checkpoints");
  write_file(meeting / ".checkpoints" / "chunk_0001.mp4", "a");
  write_file(meeting / "audio.mp4", "a");
  fs::create_directories(tmp / "outside");
  write_file(tmp / "outside" / "keep.txt", "k");
  fs::create_directory_symlink(tmp / "outside", meeting / "link-out");

  ASSERT_TRUE(remove_tree_checked(meeting, root, false));
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(meeting)));
  EXPECT_TRUE(fs::exists(tmp / "outside" / "keep.txt"));  // the link inside was removed as a link

  util::testing::LogCapture logs;
  // An absent target counts as success, so a delete can be repeated.
  EXPECT_TRUE(remove_tree_checked(root / "Gone_2025-01-02_03-04", root, false));
  EXPECT_TRUE(logs.any_starting_with(util::LogLevel::Info, "delete target already absent (no-op): "));
  // This folder was never created either, yet it is refused: the name is checked before the
  // absence.
  auto refused = remove_tree_checked(root / "notes", root, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "delete target basename \"notes\" does not match the meeting-folder pattern");
}

TEST(RemoveTreeChecked, ALinkSwappedInAfterTheGuardLeadsNowhere) {
  TempDir tmp("cz-swap");
  const fs::path root = tmp / "corvane-recordings";
  const fs::path meeting = root / "Standup_2025-01-02_03-04";
  fs::create_directories(meeting);
  fs::create_directories(tmp / "precious");
  write_file(tmp / "precious" / "thesis.txt", "t");

  // The hook runs between the check of the target and its removal. It puts a link to the precious
  // folder where the checked folder was, so a removal that followed the link would delete the
  // thesis.
  set_after_guard_hook_for_test([&](const fs::path& target) {
    fs::remove_all(target);
    fs::create_directory_symlink(tmp / "precious", target);
  });
  auto removed = remove_tree_checked(meeting, root, false);
  // The hook is set through a free function and refers to this test's tmp, so it must be cleared
  // before tmp goes out of scope.
  set_after_guard_hook_for_test({});
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("remove_dir_all(" + meeting.string() + ") failed: ")) << removed.error();
  EXPECT_TRUE(fs::exists(tmp / "precious" / "thesis.txt"));

  // The same swap under the whole-folder removal of the root.
  fs::remove(meeting);
  set_after_guard_hook_for_test([&](const fs::path& target) {
    fs::remove_all(target);
    fs::create_directory_symlink(tmp / "precious", target);
  });
  // The last argument allows the root itself as the target, which is otherwise not within the
  // root. The swap must fail here just the same.
  EXPECT_FALSE(remove_tree_checked(root, root, true));
  set_after_guard_hook_for_test({});
  EXPECT_TRUE(fs::exists(tmp / "precious" / "thesis.txt"));
}

TEST(ExplicitDelete, OutsideTheRootOnlyAMeetingFolderNameGoes) {
  TempDir tmp("cz-explicit");
  const fs::path root = tmp / "corvane-recordings";
  const fs::path old_meeting = tmp / "old" / "Standup_2025-01-02_03-04";
  fs::create_directories(old_meeting);
  fs::create_directories(tmp / "old" / "notes");
  // Outside the root the folder's name alone decides: this one fits the meeting pattern and goes,
  // while notes stays.
  EXPECT_TRUE(remove_meeting_tree_for_explicit_delete(old_meeting, root));
  EXPECT_FALSE(fs::exists(old_meeting));
  auto refused = remove_meeting_tree_for_explicit_delete(tmp / "old" / "notes", root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "delete target basename \"notes\" does not match the meeting-folder pattern");
  EXPECT_TRUE(fs::exists(tmp / "old" / "notes"));
  EXPECT_TRUE(remove_meeting_tree_for_explicit_delete(old_meeting, root));  // already gone
}

TEST(DeleteAudioArtifacts, RemovesTheAudioAndKeepsTheRest) {
  for (const char* root_name : {"corvane-recordings", "Recordings"}) {
    TempDir tmp("cz-audio");
    const fs::path root = tmp / root_name;
    const fs::path meeting = root / "Standup_2025-01-02_03-04";
    fs::create_directories(meeting / ".checkpoints");
    fs::create_directories(meeting / ".checkpoints_mic");
    write_file(meeting / ".checkpoints" / "chunk_0001.mp4", "a");
    // The three spellings of audio.mp4 are separate files only on a case-sensitive file system,
    // which the expected set below relies on.
    for (const char* name : {"audio.mp4", "audio_mic.mp4", "audio_truth_mic.wav", "truth-session.json", "audio.MP4",
                             "AUDIO.MP4", "audio.mp4.partial", "recording.mp4", "transcripts.json", "metadata.json"}) {
      write_file(meeting / name, "x");
    }
    auto complete = delete_audio_artifacts(meeting, root);
    ASSERT_TRUE(complete) << complete.error();
    // Two answers in one: the outer result says whether the purge was allowed and ran, the inner
    // one whether it got everything.
    EXPECT_TRUE(*complete);
    // The extension matches in either case but the stem does not, so audio.MP4 goes and AUDIO.MP4
    // stays. Both checkpoint folders are gone as well.
    EXPECT_EQ(names_in(meeting), (std::set<std::string>{"AUDIO.MP4", "audio.mp4.partial", "recording.mp4",
                                                        "transcripts.json", "metadata.json"}));
  }
}

TEST(DeleteAudioArtifacts, ANameThatIsNotUtf8LeavesThePurgeIncomplete) {
  TempDir tmp("cz-audio-bytes");
  const fs::path root = tmp / "corvane-recordings";
  const fs::path meeting = root / "Standup_2025-01-02_03-04";
  fs::create_directories(meeting);
  write_file(meeting / "audio.mp4", "x");
  // The byte 0xff never occurs in UTF-8. Such a name does not fail the call or keep audio.mp4 from
  // being removed; it only turns the inner answer to false.
  write_file(meeting / std::string("audio\xff.mp4"), "x");
  auto complete = delete_audio_artifacts(meeting, root);
  ASSERT_TRUE(complete);
  EXPECT_FALSE(*complete);
  EXPECT_FALSE(fs::exists(meeting / "audio.mp4"));

  // A linked root reaches the same folder; a folder outside the root is refused.
  fs::create_directory_symlink(root, tmp / "linked");
  auto again = delete_audio_artifacts(tmp / "linked" / "Standup_2025-01-02_03-04", tmp / "linked");
  ASSERT_TRUE(again);
  // The meeting exists, but not below this root, so the outer result itself is an error.
  auto outside = delete_audio_artifacts(meeting, tmp / "linked" / "elsewhere");
  EXPECT_FALSE(outside);
}

TEST(TransferInProgressGuard, ClaimsOnceAndReleasesTheKindFirst) {
  // Local variables stand in for the process-wide flag, so this test cannot collide with other
  // claims.
  std::atomic<bool> flag{false};
  std::atomic<std::uint8_t> kind{0};
  {
    auto first = session::TransferInProgressGuard::try_claim(session::TransferKind::DeleteAll, flag, kind);
    ASSERT_TRUE(first);
    EXPECT_TRUE(flag.load());
    EXPECT_EQ(kind.load(), 2);
    EXPECT_EQ(session::transfer_kind_name(kind.load()), "delete_all");
    EXPECT_FALSE(session::TransferInProgressGuard::try_claim(session::TransferKind::Retention, flag, kind));
    // A refused claim must not overwrite the holder's kind, or the flag would be reported under
    // the wrong operation.
    EXPECT_EQ(kind.load(), 2);
    auto moved = std::move(*first);
    // Destroys the guard that was moved from. Ownership now lies with moved, so the flag must stay
    // set until the block ends.
    first.reset();
    EXPECT_TRUE(flag.load());
  }
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(kind.load(), 0);
  EXPECT_EQ(session::transfer_kind_name(9), "other");
}

// The launch rebuild's meeting and a claim of the process-wide flag take turns: a claim waits for the meeting
// under way, and no meeting starts while the flag is held.
TEST(RebuildStepGuard, TakesTurnsWithTheDestructiveOperationFlag) {
  using namespace std::chrono_literals;
  std::atomic<bool> claimed{false};
  {
    auto step = session::RebuildStepGuard::enter({});
    ASSERT_TRUE(step);
    std::jthread claimer([&] {
      auto claim = session::TransferInProgressGuard::try_claim(session::TransferKind::Retention);
      claimed = true;
      std::this_thread::sleep_for(200ms);  // held while the next step tries to start
    });
    // Gives the other thread time to reach its claim; one that did not wait would have set claimed
    // by now.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(claimed.load()) << "the claim did not wait for the meeting under way";
    step.reset();
    while (!claimed.load()) std::this_thread::sleep_for(1ms);
    // The claim is held for 200 ms after claimed is set, so enter has to wait for most of that.
    // Asking for only 50 ms leaves room for scheduling delays.
    const auto asked = std::chrono::steady_clock::now();
    auto next = session::RebuildStepGuard::enter({});
    EXPECT_TRUE(next);
    EXPECT_FALSE(session::TRANSFER_IN_PROGRESS.load());
    EXPECT_GE(std::chrono::steady_clock::now() - asked, 50ms);
  }
  // Held flag and a stop request: the step gives up.
  auto held = session::TransferInProgressGuard::try_claim(session::TransferKind::Transfer);
  ASSERT_TRUE(held);
  // held stays in scope on this same thread, so the flag cannot clear during the call; only the
  // stop request ends the wait.
  EXPECT_FALSE(session::RebuildStepGuard::enter([] { return true; }));
}

}  // namespace
}  // namespace corvane::audio::recordings_location
