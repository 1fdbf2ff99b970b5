// Retention on a migrated database and real meeting folders under a temporary "corvane-recordings" root: the
// settings commands, the preview at an injected time, the confirmed sweep with its refusals and the launch sweep
// with its usage events. The destructive-operation flag, the batch-audio environment and the session owner are
// the process-wide ones; every test leaves them as it found them.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "audio/recordings_location/delete.h"
#include "audio/session/facade.h"
#include "audio/session/transfer_guard.h"
#include "config/batch_audio_slot.h"
#include "database/models.h"
#include "recordings/retention_candidates.h"
#include "recordings/retention_preview.h"
#include "recordings/retention_settings.h"
#include "recordings/retention_sweep.h"
#include "recordings/tests/recordings_test_support.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"

namespace corvane::recordings {
namespace {

namespace fs = std::filesystem;
namespace session = audio::session;
using namespace std::chrono_literals;
using testing::RecordingsTest;

// Also the first half of the setting key: 30 days with audio only gives "30:audio_only", which the
// tests spell out. Changing the value means changing those strings.
constexpr std::uint32_t kDays = 30;
// A fixed clock makes every age below exact. It must stay above kOld and kNew, which are computed
// from it in order of definition when the program starts.
const database::UtcInstant kNow = *database::parse_utc_datetime_text("2025-06-01T00:00:00Z");

// A negative distance gives a time after kNow, as `created(-1h)` does.
std::string created(std::chrono::nanoseconds before_now) { return database::format_rfc3339_utc(kNow - before_now); }
// The LL suffix makes the product 64 bits wide: 30 * 86'400 = 2'592'000 seconds.
constexpr auto kThreshold = std::chrono::seconds(kDays * 86'400LL);
// One second past the limit, 2025-05-01 23:59:59 UTC: the youngest whole-second age that still
// counts as old.
const std::string kOld = created(kThreshold + 1s);
// Exactly at the limit, 2025-05-02 00:00:00 UTC. It does not count as old, which pins the
// comparison as a strict one.
const std::string kNew = created(kThreshold);

class RetentionTest : public RecordingsTest {
 protected:
  void TearDown() override {
    // Both checks run after each test of this fixture, since the flag and the kind belong to the
    // process: a claim left behind would make sweeps in later tests refuse.
    EXPECT_FALSE(session::TRANSFER_IN_PROGRESS.load());
    EXPECT_EQ(session::TRANSFER_KIND.load(), 0);
    RecordingsTest::TearDown();
  }

  config::RecordingPreferences preferences() { return config::load_recording_preferences(stores()); }

  // Stores days, mode and (when given) the confirmed key directly.
  void store_retention(std::optional<std::uint32_t> days, config::RetentionMode mode,
                       std::optional<std::string> ack = std::nullopt) {
    auto done = config::update_recording_preferences(stores(), [&](config::RecordingPreferences p) {
      p.audio_retention_days = days;
      p.retention_mode = mode;
      // Leaving `ack` out clears a key stored earlier and does not keep it, so a test that wants
      // confirmed settings must pass the key on each call.
      p.retention_ack = ack;
      return p;
    });
    ASSERT_TRUE(done) << done.error();
  }

  // Calls the function and not the command, so ages are measured against kNow. Errors come out
  // without the JSON quotes that `call` prints.
  std::string preview() {
    auto answer = compute_retention_preview(stores(), pool(), kNow);
    return answer ? answer->dump() : "error: " + answer.error();
  }
  // Takes the time from kNow like `preview`, and likewise prints errors unquoted. On success the
  // text holds all six counters, so an unexpected change in any of them fails the comparison.
  std::string confirm(bool yes, const std::string& key) {
    auto counts = confirm_retention_sweep(stores(), pool(), yes, key, kNow);
    return counts ? retention_sweep_counts_json(*counts).dump() : "error: " + counts.error();
  }

  // An old meeting under the root whose folder holds audio, checkpoints and the files that stay.
  fs::path old_meeting(const std::string& id, std::string_view name) {
    // AUDIO.MP3 and audio.mp4.partial are near misses: they resemble recordings, yet an audio-only
    // sweep must leave them. truth-session.json is the opposite case, a JSON file that goes with
    // the audio.
    const fs::path dir = folder(name, {{"audio.mp4", "a"},
                                       {"audio_mic.mp4", "a"},
                                       {"AUDIO.MP3", "a"},
                                       {"audio.mp4.partial", "a"},
                                       {"audio_truth_mic.wav", "a"},
                                       {"truth-session.json", "{}"},
                                       {".checkpoints/audio_0.mp4", "a"},
                                       {"transcripts.json", "{}"},
                                       {"metadata.json", "{}"}});
    // The row stores the bare folder name, which is resolved against the recordings root.
    add_meeting(id, std::string(name), kOld);
    return dir;
  }
};

// `needsPreview` results from comparing the current "days:mode" key with the stored ack, so the
// steps build on each other and their order matters.
TEST_F(RetentionTest, SettingsCommandsSwitchRetentionOnOffAndAskForAPreview) {
  // With retention off there is nothing to confirm, so no preview is asked for although no ack
  // exists.
  EXPECT_EQ(call("get_retention_config"), R"({"enabledDays":null,"mode":"audio_only","needsPreview":false})");
  const std::string set = call("set_retention_config", {{"days", 30}, {"mode", "audio_only"}});
  EXPECT_EQ(set, R"({"enabledDays":30,"mode":"audio_only","needsPreview":true})");
  EXPECT_ANSWER_MATCHES_SCHEMA("set_retention_config", set);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_retention_config", call("get_retention_config"));
  // Writes the key directly, standing in for a confirmed sweep, which is what stores it in normal
  // use.
  store_retention(30, config::RetentionMode::AudioOnly, "30:audio_only");
  EXPECT_EQ(call("get_retention_config"), R"({"enabledDays":30,"mode":"audio_only","needsPreview":false})");
  // Another mode while on: the key no longer matches the ack.
  EXPECT_EQ(call("set_retention_config", {{"days", 30}, {"mode", "whole_meeting"}}),
            R"({"enabledDays":30,"mode":"whole_meeting","needsPreview":true})");
  // Going back to the confirmed mode needs no new preview: the detour through whole_meeting left
  // the ack at "30:audio_only", and the keys match again.
  EXPECT_EQ(call("set_retention_config", {{"days", 30}, {"mode", "audio_only"}}),
            R"({"enabledDays":30,"mode":"audio_only","needsPreview":false})");
  // Off (no days) keeps the ack; on again with the same values still needs a preview.
  EXPECT_EQ(call("set_retention_config", {{"mode", "audio_only"}}),
            R"({"enabledDays":null,"mode":"audio_only","needsPreview":false})");
  EXPECT_EQ(preferences().retention_ack, "30:audio_only");
  // Switching on from off clears the ack, even though it equals the new key. Turning retention on
  // again thus cannot start sweeping on an old confirmation.
  EXPECT_EQ(call("set_retention_config", {{"days", 30}, {"mode", "audio_only"}}),
            R"({"enabledDays":30,"mode":"audio_only","needsPreview":true})");
  EXPECT_EQ(preferences().retention_ack, std::nullopt);
  // Zero days is a real setting and not another way to say off: `enabledDays` is 0, not null, and
  // a preview is required.
  EXPECT_EQ(call("set_retention_config", {{"days", 0}, {"mode", "audio_only"}}),
            R"({"enabledDays":0,"mode":"audio_only","needsPreview":true})");

  // In turn: no mode, an unknown mode, a negative day count, and 4294967296, which is one more
  // than a 32-bit unsigned value can hold.
  for (const auto& bad : {util::OrderedJson{{"days", 30}}, util::OrderedJson{{"days", 30}, {"mode", "forever"}},
                          util::OrderedJson{{"days", -1}, {"mode", "audio_only"}},
                          util::OrderedJson{{"days", 4294967296LL}, {"mode", "audio_only"}}}) {
    EXPECT_TRUE(call("set_retention_config", bad).starts_with("error: \"invalid args `")) << bad.dump();
  }
  // Still the 0 days of the last accepted call, so the rejected ones stored nothing.
  EXPECT_EQ(preferences().audio_retention_days, 0u);
}

// No folder is created for these rows. The preview judges a meeting by its stored path and dates,
// and needs only the root itself to exist.
TEST_F(RetentionTest, PreviewListsOldMeetingsUnderTheRootOnly) {
  EXPECT_EQ(call("compute_retention_preview_command"), R"(error: "retention is not enabled")");
  store_retention(kDays, config::RetentionMode::AudioOnly);
  add_meeting("old", "Old_2025-01-01_10-00", kOld, "Old one");
  add_transcript("old", "t1", "hello");
  add_meeting("blank", "Blank_2025-01-01_10-00", kOld, "Blank");
  // A transcript of nothing but white space counts as no transcript, which makes this the one
  // untranscribed meeting.
  add_transcript("blank", "t2", "  \n\t ");
  add_meeting("exact", "Exact_2025-01-01_10-00", kNew);
  // An hour after kNow: a creation time in the future must not be taken for a great age.
  add_meeting("future", "Future_2025-01-01_10-00", created(-1h));
  add_meeting("purged", "Purged_2025-01-01_10-00", kOld);
  exec("UPDATE meetings SET audio_purged_at = '2025-05-01T00:00:00Z' WHERE id = 'purged'");
  add_meeting("outside", (tmp_ / "elsewhere" / "Out_2025-01-01_10-00").string(), kOld);
  add_meeting("nofolder", std::nullopt, kOld);
  {
    // A creation time that is no date-time is never taken as old.
    add_meeting("baddate", "Bad_2025-01-01_10-00", "yesterday");
    util::testing::LogCapture logs;
    auto candidates = fetch_candidates(pool(), false);
    ASSERT_TRUE(candidates) << candidates.error();
    // Eight rows less the purged one. Age and location are not filtered at this stage, so "exact",
    // "future", "outside", "nofolder" and even "baddate" are among the seven.
    EXPECT_EQ(candidates->size(), 7u);
    EXPECT_EQ(logs.count_containing(
                  "retention: meeting baddate has a missing/unparseable created_at; skipping (never over-purge)"),
              1u);
    exec("DELETE FROM meetings WHERE id = 'baddate'");
  }

  const std::string old_at = database::format_rfc3339_utc(kNow - kThreshold - 1s);
  // Listed are "old" and "blank". The two skipped ones are "outside" and "nofolder", as a meeting
  // without a folder is counted as outside the root. "exact" and "future" are too young, and
  // "purged" has no audio left to remove.
  EXPECT_EQ(preview(),
            R"({"count":2,"days":30,"meetings":[{"createdAt":")" + old_at +
                R"(","hasTranscriptOrSummary":true,"id":"old","title":"Old one"},{"createdAt":")" + old_at +
                R"(","hasTranscriptOrSummary":false,"id":"blank","title":"Blank"}],"mode":"audio_only",)"
                R"("settingKey":"30:audio_only","skippedOutsideRootCount":2,"untranscribedCount":1})");

  // Whole-meeting mode lists the purged meeting too.
  store_retention(kDays, config::RetentionMode::WholeMeeting);
  auto whole = compute_retention_preview(stores(), pool(), kNow);
  ASSERT_TRUE(whole) << whole.error();
  // "old", "blank" and "purged": its audio is gone, but the rest of that meeting can still be
  // removed.
  EXPECT_EQ((*whole)["count"], 3);
  EXPECT_EQ((*whole)["settingKey"], "30:whole_meeting");

  // The largest day count: nothing is that old, and nothing overflows.
  store_retention(4294967295u, config::RetentionMode::AudioOnly);
  // 4294967295 days are about 3.7e14 seconds, or 3.7e23 nanoseconds, far above the 9.2e18 a signed
  // 64-bit count can hold. The limit therefore cannot be computed plainly in nanoseconds.
  auto none = compute_retention_preview(stores(), pool(), kNow);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)["count"], 0);
  // Meetings outside the root are counted only once they are old enough, so this falls to 0 as
  // well.
  EXPECT_EQ((*none)["skippedOutsideRootCount"], 0);
  EXPECT_EQ((*none)["settingKey"], "4294967295:audio_only");
}

TEST_F(RetentionTest, PreviewRefusesAMissingRootThatHoldsMeetings) {
  store_retention(kDays, config::RetentionMode::AudioOnly);
  add_meeting("outside", (tmp_ / "elsewhere" / "Out_2025-01-01_10-00").string(), kOld);
  // The root was created and stored by the set-up; removing it now leaves a preference that points
  // at a missing folder, as with an unplugged drive.
  fs::remove_all(root_);
  // Nothing lives under the missing root: an empty preview.
  auto empty = compute_retention_preview(stores(), pool(), kNow);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)["count"], 0);
  EXPECT_EQ((*empty)["skippedOutsideRootCount"], 1);

  // One old meeting under the missing root is enough to turn the empty preview into an error.
  // Without that refusal, an offline drive would look like a root whose folders had all been
  // deleted.
  add_meeting("under", "Under_2025-01-01_10-00", kOld);
  EXPECT_EQ(preview(), "error: The recordings folder is not available (offline or moved). Reconnect it and try again.");
  EXPECT_EQ(confirm(true, "30:audio_only"),
            "error: The recordings folder is not available (offline or moved). Reconnect it and try again.");
}

// Goes through the refusals one at a time, each with the other conditions met as far as possible,
// and checks at the end that none of them left a trace on disk, in the rows or in the preferences.
TEST_F(RetentionTest, ConfirmRefusesWithoutTouchingAnything) {
  const fs::path dir = old_meeting("m", "Old_2025-01-01_10-00");
  EXPECT_EQ(call("confirm_retention_sweep", {{"confirm", true}, {"settingKey", "30:audio_only"}}),
            R"(error: "retention is not enabled")");
  store_retention(kDays, config::RetentionMode::AudioOnly);
  // The key is right here, so the missing confirmation alone causes the refusal.
  EXPECT_EQ(confirm(false, "30:audio_only"), "error: retention sweep requires explicit confirmation");
  // The key names the settings the user saw. 14 days against the stored 30 means the list shown
  // was another one, so nothing may be deleted on its strength.
  EXPECT_EQ(confirm(true, "14:audio_only"),
            "error: Retention settings changed since the preview. Review the preview again.");
  {
    // The guard holds the process-wide claim until the end of this block.
    auto transfer = session::TransferInProgressGuard::try_claim(session::TransferKind::Transfer);
    ASSERT_TRUE(transfer);
    EXPECT_EQ(confirm(true, "30:audio_only"), "error: A recordings transfer is in progress. Try again in a moment.");
    // A refused sweep must leave the claim with its holder: the kind is still the one set by the
    // guard above.
    EXPECT_EQ(session::TRANSFER_KIND.load(), 1);
  }
  // Overrides the import flags alone; the other jobs keep reporting idle, so the refusal can come
  // from the import only.
  struct ImportRunning : config::IdleBatchAudioEnvironment {
    config::BatchJobFlags import_flags() const override { return {.in_progress = true}; }
  };
  config::install_batch_audio_environment(std::make_shared<ImportRunning>());
  EXPECT_EQ(confirm(true, "30:audio_only"),
            "error: Cannot delete recordings while a background import, re-transcription or diarization is running. "
            "Try again once it finishes.");
  // The environment is process-wide, so the idle one has to be put back before other tests run.
  config::install_batch_audio_environment(std::make_shared<config::IdleBatchAudioEnvironment>());
  // Refusing because of a batch job must leave the transfer flag free, or the next sweep would be
  // refused for a transfer that does not exist.
  EXPECT_FALSE(session::TRANSFER_IN_PROGRESS.load());

  EXPECT_TRUE(fs::exists(dir / "audio.mp4"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE audio_purged_at IS NOT NULL"), 0);
  // The key is stored by a sweep that was carried out, not by an attempt; otherwise a refused
  // confirmation would license the launch sweep.
  EXPECT_EQ(preferences().retention_ack, std::nullopt);
}

TEST_F(RetentionTest, ConfirmedAudioOnlySweepPurgesAudioStampsRowsAndStoresTheKey) {
  store_retention(kDays, config::RetentionMode::AudioOnly);
  const fs::path dir = old_meeting("m", "Old_2025-01-01_10-00");
  const fs::path young = folder("New_2025-01-01_10-00", {{"audio.mp4", "a"}});
  add_meeting("young", "New_2025-01-01_10-00", kNew);
  add_meeting("outside", (tmp_ / "elsewhere" / "Out_2025-01-01_10-00").string(), kOld);
  // A row whose folder was never created: it is counted as absent, neither purged nor failed.
  add_meeting("gone", "Gone_2025-01-01_10-00", kOld);

  // The command takes no time from the test, so only the key and the shape of the answer are
  // checked, not the meetings listed.
  const std::string preview = call("compute_retention_preview_command");
  EXPECT_NE(preview.find(R"("settingKey":"30:audio_only")"), std::string::npos);
  EXPECT_ANSWER_MATCHES_SCHEMA("compute_retention_preview_command", preview);
  const std::string swept = confirm(true, "30:audio_only");
  // "m" is purged, "gone" is absent and "outside" lies elsewhere; "young" is not old enough to
  // appear in any counter.
  EXPECT_EQ(swept, R"({"audioPurgeFailed":0,"audioPurged":1,"meetingsRemoved":0,"skippedAbsent":1,"skippedOutsideRoot":1,)"
                   R"("wholeMeetingFailed":0})");
  EXPECT_ANSWER_MATCHES_SCHEMA("confirm_retention_sweep", swept);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, hence the sort; capitals come before small letters.
  // Dot names are listed too, so the comparison also proves that .checkpoints is gone.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"AUDIO.MP3", "audio.mp4.partial", "metadata.json", "transcripts.json"}));
  EXPECT_TRUE(fs::exists(young / "audio.mp4"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE id = 'm' AND audio_purged_at IS NOT NULL"), 1);
  // Only "m" carries the stamp. Stamping "gone" would drop it from later audio-only sweeps even if
  // its folder came back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE audio_purged_at IS NOT NULL"), 1);
  // The confirmed sweep stores its key, which is what turns `needsPreview` off and lets the launch
  // sweep run on these settings.
  EXPECT_EQ(preferences().retention_ack, "30:audio_only");
  EXPECT_EQ(call("get_retention_config"), R"({"enabledDays":30,"mode":"audio_only","needsPreview":false})");

  // A purged meeting is no candidate of the next audio-only sweep.
  EXPECT_EQ(confirm(true, "30:audio_only"),
            R"({"audioPurgeFailed":0,"audioPurged":0,"meetingsRemoved":0,"skippedAbsent":1,"skippedOutsideRoot":1,)"
            R"("wholeMeetingFailed":0})");
}

TEST_F(RetentionTest, ConfirmedWholeMeetingSweepRemovesFoldersAndRows) {
  store_retention(kDays, config::RetentionMode::WholeMeeting);
  const fs::path a = old_meeting("a", "A_2025-01-01_10-00");
  const fs::path b = old_meeting("b", "B_2025-01-01_10-00");
  add_transcript("a", "t1", "hello");
  const fs::path by_hand = old_meeting("c", "C_2025-01-01_10-00");
  // The folder disappears after its row was written, as when a user deletes it by hand. The sweep
  // skips such a meeting and keeps the row.
  fs::remove_all(by_hand);
  // The name lacks the date and time ending of the other folders. The sweep refuses to remove it,
  // so it ends up in `wholeMeetingFailed` with both folder and row intact.
  const fs::path unnamed = folder("NoPattern", {{"audio.mp4", "a"}});
  add_meeting("d", "NoPattern", kOld);

  std::vector<std::string> cancelled;
  // The callback holds a reference to the local `cancelled`, so it must be uninstalled before the
  // test returns.
  audio::recordings_location::install_summary_canceller([&](const std::string& id) {
    cancelled.push_back(id);
    return false;
  });
  util::testing::LogCapture logs;
  EXPECT_EQ(confirm(true, "30:whole_meeting"),
            R"({"audioPurgeFailed":0,"audioPurged":0,"meetingsRemoved":2,"skippedAbsent":1,"skippedOutsideRoot":0,)"
            R"("wholeMeetingFailed":1})");
  audio::recordings_location::install_summary_canceller({});
  // A purged meeting goes the way of a delete: its summary run stopped and its id marked deleted, so no later
  // save or finalisation writes it back.
  EXPECT_EQ(std::set<std::string>(cancelled.begin(), cancelled.end()), (std::set<std::string>{"a", "b", "d"}));
  for (const char* id : {"a", "b"}) EXPECT_TRUE(audio::session::owner().cells().was_deleted(id)) << id;
  // An absent folder ends the work on "c" before any delete step, so it is neither cancelled nor
  // marked. "d" gets further: its summary is cancelled before the removal is refused.
  EXPECT_FALSE(audio::session::owner().cells().was_deleted("c"));
  for (const char* id : {"a", "b"}) audio::session::owner().cells().unmark_deleted(id);  // process-wide
  EXPECT_FALSE(fs::exists(a));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_TRUE(fs::exists(unnamed / "audio.mp4"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings"), 2);  // c (absent) and d (refused) stay
  // The transcript of "a" went together with its meeting row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcripts"), 0);
  EXPECT_EQ(logs.count_containing("retention: whole-meeting purge failed for meeting d: "), 1u);
  EXPECT_EQ(logs.count_containing("retention: skipping meeting c - its recordings folder is not observable: "), 1u);
}

TEST_F(RetentionTest, ConfirmRefusesWhileARecordingRuns) {
  store_retention(kDays, config::RetentionMode::AudioOnly);
  const fs::path dir = old_meeting("m", "Old_2025-01-01_10-00");
  auto& owner = session::owner();
  const auto now = std::chrono::steady_clock::now();
  // Start followed by StartSucceeded brings the process-wide owner into a running recording
  // without any audio device.
  owner.submit(session::command::Start{{std::nullopt, "k", session::Origin::MainWindow}}, now);
  owner.submit(session::command::StartSucceeded{}, now);
  EXPECT_EQ(confirm(true, "30:audio_only"), "error: Cannot run the retention sweep while a recording is in progress");

  // The launch sweep reports the failure and releases the flag.
  store_retention(kDays, config::RetentionMode::AudioOnly, "30:audio_only");
  // Installed after the refused confirmation, so the two events expected below come from the
  // launch sweep alone.
  testing::EventRecorder events;
  util::testing::LogCapture logs;
  run_launch_retention_sweep(stores(), pool(), kNow);
  // The recording is ended before the assertions: the ASSERT below returns on failure and would
  // otherwise leave the owner recording for the tests that follow.
  owner.submit(session::command::Stop{session::Origin::MainWindow}, now);
  owner.submit(session::command::StopFinished{}, now);
  ASSERT_EQ(events.events().size(), 2u);
  // A copy of the properties, because operator[] needs a map it may change. A missing key reads as
  // an empty string and fails the comparison.
  auto outcome = events.events()[1].properties;
  EXPECT_EQ(events.events()[1].name, "recordings_destructive_op_outcome");
  EXPECT_EQ(outcome["success"], "false");
  EXPECT_EQ(outcome["error_code"], "launch_retention_sweep_failed");
  // The counters are sent on failure too, as zeros.
  EXPECT_EQ(outcome["audioPurged"], "0");
  EXPECT_EQ(logs.count_containing(
                "retention: launch sweep skipped: Cannot run the retention sweep while a recording is in progress"),
            1u);
  EXPECT_TRUE(fs::exists(dir / "audio.mp4"));
}

// Tries the three reasons not to sweep first, then the confirmed case on the same folder, so the
// final deletion shows that the earlier runs really held back.
TEST_F(RetentionTest, LaunchSweepRunsOnlyOnConfirmedSettings) {
  const fs::path dir = old_meeting("m", "Old_2025-01-01_10-00");
  add_meeting("outside", (tmp_ / "elsewhere" / "Out_2025-01-01_10-00").string(), kOld);
  testing::EventRecorder events;
  util::testing::LogCapture logs;

  run_launch_retention_sweep(stores(), pool(), kNow);  // off
  // The stored key names the other mode: the days match, but the key is compared as a whole.
  store_retention(kDays, config::RetentionMode::AudioOnly, "30:whole_meeting");
  run_launch_retention_sweep(stores(), pool(), kNow);  // changed since the last confirmation
  EXPECT_EQ(logs.count_containing(
                "retention: days/mode changed since last consent; waiting for the UI preview/confirm before sweeping"),
            1u);
  store_retention(kDays, config::RetentionMode::AudioOnly, "30:audio_only");
  {
    // Settings are confirmed by now, so the claim held here is the only obstacle. The launch sweep
    // gives way with a log line and leaves the work for a later run.
    auto held = session::TransferInProgressGuard::try_claim(session::TransferKind::DeleteAll);
    ASSERT_TRUE(held);
    run_launch_retention_sweep(stores(), pool(), kNow);
    EXPECT_EQ(logs.count_containing(
                  "retention: deferred launch sweep - a recordings transfer/delete is already in progress"),
              1u);
  }
  // None of the three runs sent an event: the attempt is reported only once the sweep holds the
  // claim, so a deferred run does not count as one.
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(fs::exists(dir / "audio.mp4"));

  run_launch_retention_sweep(stores(), pool(), kNow);
  EXPECT_FALSE(fs::exists(dir / "audio.mp4"));
  const auto sent = events.events();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].name, "recordings_destructive_op_attempt");
  EXPECT_EQ(sent[0].properties,
            (finalize::EventProperties{{"days", "30"}, {"mode", "audio_only"}, {"op", "launch_retention_sweep"}}));
  EXPECT_EQ(sent[1].name, "recordings_destructive_op_outcome");
  auto outcome = sent[1].properties;
  EXPECT_TRUE(outcome.contains("durationMs"));
  // The duration differs from run to run; it is checked for presence and removed so that the
  // remaining properties can be compared exactly.
  outcome.erase("durationMs");
  EXPECT_EQ(outcome, (finalize::EventProperties{{"audioPurgeFailed", "0"},
                                                {"audioPurged", "1"},
                                                {"days", "30"},
                                                {"deleted", "0"},
                                                {"mode", "audio_only"},
                                                {"op", "launch_retention_sweep"},
                                                {"skippedAbsent", "0"},
                                                {"skippedOutsideRoot", "1"},
                                                {"success", "true"},
                                                {"wholeMeetingFailed", "0"}}));
  EXPECT_EQ(logs.count_containing("retention: launch sweep purged audio for 1 meeting(s), removed 0 meeting(s), 0 "
                                  "incomplete audio purge(s) left for retry, 1 skipped (audio outside current "
                                  "folder), 0 whole-meeting purge failure(s)"),
            1u);
}

TEST_F(RetentionTest, AnUnreadableNameLeavesTheMeetingUnstampedForARetry) {
  store_retention(kDays, config::RetentionMode::AudioOnly);
  const fs::path dir = old_meeting("m", "Old_2025-01-01_10-00");
  // The byte 0xFF occurs in no valid UTF-8 text, so the name cannot be read as a string. The file
  // is no recording, yet the sweep cannot tell that and reports the purge as incomplete.
  util::testing::write_file(dir / std::string("bad\xff.txt"), "x");
  EXPECT_EQ(confirm(true, "30:audio_only"),
            R"({"audioPurgeFailed":1,"audioPurged":0,"meetingsRemoved":0,"skippedAbsent":0,"skippedOutsideRoot":0,)"
            R"("wholeMeetingFailed":0})");
  // Readable audio is deleted all the same; only the stamp is withheld, which keeps the meeting a
  // candidate.
  EXPECT_FALSE(fs::exists(dir / "audio.mp4"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meetings WHERE audio_purged_at IS NOT NULL"), 0);
  // With the odd name gone, the second sweep completes. It counts the meeting as purged although
  // audio.mp4 went in the first run: the counter follows the meeting, not the files removed.
  fs::remove(dir / std::string("bad\xff.txt"));
  EXPECT_EQ(confirm(true, "30:audio_only"),
            R"({"audioPurgeFailed":0,"audioPurged":1,"meetingsRemoved":0,"skippedAbsent":0,"skippedOutsideRoot":0,)"
            R"("wholeMeetingFailed":0})");
}

}  // namespace
}  // namespace corvane::recordings
