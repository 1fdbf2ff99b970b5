/*
 * Checks recording notices from both ends: what reaches the person as an event and what reaches
 * the log. The emitting tests send notices through a headless session shell and read the recorded
 * events back by name, comparing exact JSON and checking them against the answer schemas. Where a
 * limiter is passed in, the send time is passed too, so rate limits are crossed without sleeping.
 * The retraction test passes neither and has to reset the shared limit first. The wording tests
 * call the notice builders directly and need no shell.
 */
#include "audio/session/notices.h"

#include <gtest/gtest.h>

#include "audio/tests/session_test_support.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::session {
namespace {

using namespace std::chrono_literals;
using audio::testing::session_shell;

// Fixed base for the send times. Tests add seconds to it to move inside or past the 60 second
// window.
const auto SENT_AT = std::chrono::steady_clock::time_point(std::chrono::hours(2));

RecordingNotice disk_low() {
  return RecordingNotice{"disk_low", NoticeSeverity::Warn, std::nullopt,
                         "Under 500 MB free. Free up space so the recording can be kept.", "12 bytes free"};
}

TEST(NoticesTest, OneNoticePerCodeAndTrackEverySixtySeconds) {
  auto shell = session_shell();
  NoticeLimiter limiter;
  EXPECT_TRUE(emit_recording_notice(*shell, limiter, disk_low(), SENT_AT));
  EXPECT_FALSE(emit_recording_notice(*shell, limiter, disk_low(), SENT_AT + 30s));
  // The window runs from the first send. Had the dropped attempt at 30 s restarted it, this one
  // would come 31 s into the new window and be dropped as well.
  EXPECT_TRUE(emit_recording_notice(*shell, limiter, disk_low(), SENT_AT + 61s));

  RecordingNotice truth{"truth_write_failed", NoticeSeverity::Warn, Track::Mic, "x", std::nullopt};
  EXPECT_TRUE(emit_recording_notice(*shell, limiter, truth, SENT_AT));
  // The track is part of the limiter's key, so the same code passes one second later for the other
  // track.
  truth.track = Track::System;
  EXPECT_TRUE(emit_recording_notice(*shell, limiter, truth, SENT_AT + 1s));

  // This code is not held to the window: two sends one second apart both pass.
  RecordingNotice slept{NOTICE_PAUSED_AFTER_SLEEP, NoticeSeverity::Warn, std::nullopt, "slept", std::nullopt};
  EXPECT_TRUE(emit_recording_notice(*shell, limiter, slept, SENT_AT));
  EXPECT_TRUE(emit_recording_notice(*shell, limiter, slept, SENT_AT + 1s));

  // The last disk_low went out at 61 s, so the one at 62 s passes because clearing made the
  // limiter forget it.
  limiter.clear();
  EXPECT_TRUE(emit_recording_notice(*shell, limiter, disk_low(), SENT_AT + 62s));

  auto events = shell->events_named("recording-notice");
  // Eight sends, one dropped. The order is disk_low twice, microphone, system, sleep twice,
  // disk_low, which makes index 2 the microphone's notice.
  ASSERT_EQ(events.size(), 7u);
  // Comparing the dumped text also pins the key order and that a missing track is written as null,
  // not left out.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"code":"disk_low","severity":"warn","track":null,"reason":"Under 500 MB free. Free up space so the )"
            R"(recording can be kept.","detail":"12 bytes free"})");
  EXPECT_EQ(events[2].payload["track"], "mic");
  EXPECT_EVENTS_MATCH_SCHEMAS(events);
}

TEST(NoticesTest, RetractionFollowsTheFirstSystemAudio) {
  auto shell = session_shell();
  // raise_retractable is given no limiter, so the notice passes through state that outlives a
  // single test. The reset keeps earlier sends of this code from swallowing it.
  reset_notice_rate_limit();
  RecordingNotice denied{"system_audio_permission_denied", NoticeSeverity::Warn, Track::System, "only mic",
                         std::nullopt};
  FirstAudio first_audio;
  raise_retractable(*shell, first_audio, denied);
  EXPECT_TRUE(shell->events_named("recording-notice-retract").empty());
  first_audio.arrive();
  // The first arrival uses up the pending retraction; a second one must not send it again.
  first_audio.arrive();
  auto retracts = shell->events_named("recording-notice-retract");
  ASSERT_EQ(retracts.size(), 1u);
  EXPECT_EQ(retracts[0].payload.dump(), R"({"code":"system_audio_permission_denied","track":"system"})");
  EXPECT_EVENTS_MATCH_SCHEMAS(shell->events());

  // Audio that came first: the retraction follows at once, even though the limiter dropped the notice.
  shell->clear_events();
  raise_retractable(*shell, first_audio, denied);
  EXPECT_TRUE(shell->events_named("recording-notice").empty());
  EXPECT_EQ(shell->events_named("recording-notice-retract").size(), 1u);

  // A reset drops the pending retraction.
  shell->clear_events();
  // Forgets that audio has arrived. Without this the next raise would send its retraction at once
  // and leave nothing pending for the second reset to drop.
  first_audio.reset();
  raise_retractable(*shell, first_audio, denied);
  first_audio.reset();
  first_audio.arrive();
  EXPECT_TRUE(shell->events_named("recording-notice-retract").empty());
}

TEST(NoticesTest, StopSaveNoticeTexts) {
  using Kind = StopSaveOutcome::Kind;
  // Flattens a notice to "code: reason", or "none" when there is no notice, so each case below is
  // one string comparison.
  auto reason = [](bool save, StopSaveOutcome outcome, std::optional<SaveLossReport> report, bool rebuild) {
    auto n = stop_save_notice(save, outcome, report, rebuild);
    return n ? std::string(n->code) + ": " + n->reason : std::string("none");
  };
  auto loss = [](std::optional<SaveLossEntry> mixed, std::optional<SaveLossEntry> mic) {
    return SaveLossReport{mixed, mic};
  };
  // Saving was not asked for, so even a failed outcome gives no notice.
  EXPECT_EQ(reason(false, {Kind::Failed, false}, std::nullopt, true), "none");
  // With false in the outcome the text says nothing was saved and offers no rebuild, although the
  // last argument is true. With true there, that argument picks the ending: rebuild at the next
  // start, or parts in the folder.
  EXPECT_EQ(reason(true, {Kind::Failed, false}, std::nullopt, true),
            "audio_not_saved: Could not write to the recordings folder, so no audio was saved.");
  EXPECT_EQ(reason(true, {Kind::Failed, true}, std::nullopt, true),
            "audio_not_saved: Could not save the audio file. Corvane will rebuild it next time it opens.");
  EXPECT_EQ(reason(true, {Kind::Failed, true}, std::nullopt, false),
            "audio_not_saved: Could not save the audio file. The recorded parts are in the meeting folder.");
  EXPECT_EQ(reason(true, {Kind::TimedOut}, std::nullopt, true),
            "audio_not_saved: Saving took over 5 minutes and was stopped. Corvane will rebuild it next time it opens.");
  EXPECT_EQ(reason(true, {Kind::TimedOut}, std::nullopt, false),
            "audio_not_saved: Saving took over 5 minutes and was stopped. The recorded parts are in the meeting folder.");
  EXPECT_EQ(reason(true, {Kind::Saved}, std::nullopt, false), "none");
  // 0.6 s would round to 1 s, yet there is no notice: small losses are left out before any
  // rounding.
  EXPECT_EQ(reason(true, {Kind::Saved}, loss(SaveLossEntry{0.6, 0.0}, std::nullopt), false), "none");
  // The second number counts audio that was not recorded, the first audio that could not be saved.
  // The text uses 1.4 alone, rounded to 1; the sum of 1.6 would have read 2.
  EXPECT_EQ(reason(true, {Kind::Saved}, loss(SaveLossEntry{0.2, 1.4}, std::nullopt), false),
            "audio_saved_partially: About 1 s of audio was not recorded. The rest is saved.");
  // A loss in the report's second entry is enough for a notice, and 2.5 rounds up to 3.
  EXPECT_EQ(reason(true, {Kind::Saved}, loss(std::nullopt, SaveLossEntry{2.5, 0.0}), false),
            "audio_saved_partially: About 3 s of audio could not be saved. The rest is saved.");
  EXPECT_EQ(folder_unwritable_notice().reason, "Cannot write to the recordings folder. The transcript continues.");
}

// The held audio's notice passes at every hold (two meetings may wait within a minute), names the meeting to the
// person, and keeps its title out of the log.
TEST(NoticesTest, AudioWaitingForRoomNamesTheMeetingOnlyToThePerson) {
  auto shell = session_shell();
  NoticeLimiter limiter;
  util::testing::LogCapture logs;
  // Sizes are shown in units of 1,000,000 bytes with one decimal, so 2,345,678 reads as 2.3 MB.
  const auto first = audio_waiting_notice("Board review", 2'345'678, 9'000'000);
  EXPECT_TRUE(emit_recording_notice(*shell, limiter, first, SENT_AT));
  EXPECT_TRUE(emit_recording_notice(*shell, limiter, audio_waiting_notice("Standup", std::nullopt, 1'000'000),
                                    SENT_AT + 1s));
  auto events = shell->events_named("recording-notice");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload.dump(),
            R"({"code":"audio_waiting_for_room","severity":"warn","track":null,"reason":"The audio of \"Board )"
            R"(review\" is waiting for room on the disk. Free some space and keep Corvane open; it is saved as soon )"
            R"(as it fits.","detail":"2.3 MB free, about 9.0 MB needed"})");
  EXPECT_EQ(events[1].payload["detail"], "free space unknown, about 1.0 MB needed");
  EXPECT_EVENTS_MATCH_SCHEMAS(events);
  EXPECT_EQ(logs.count_containing("Board review"), 0u);
  // The log keeps the title's length in place of its text: "Board review" is 12 characters with
  // the space.
  EXPECT_EQ(logs.count_containing("The audio of \"<title:12 chars>\" is waiting for room on the disk."), 1u);
}

// A held save that ended without the audio names the meeting to the person, in the words of the stop's own
// failure, and keeps its title out of the log.
TEST(NoticesTest, AHeldSaveNotSavedNamesTheMeetingOnlyToThePerson) {
  const auto rebuilt = held_audio_not_saved_notice("Board review", true);
  EXPECT_EQ(rebuilt.code, NOTICE_AUDIO_NOT_SAVED);
  EXPECT_EQ(rebuilt.severity, NoticeSeverity::Error);
  EXPECT_EQ(rebuilt.reason, "Could not save the audio of \"Board review\". Corvane will rebuild it next time it opens.");
  // The builder fills two texts side by side, one for the person and one for the log, so both must
  // change together.
  EXPECT_EQ(rebuilt.log_reason,
            "Could not save the audio of \"<title:12 chars>\". Corvane will rebuild it next time it opens.");
  EXPECT_EQ(held_audio_not_saved_notice("Standup", false).reason,
            "Could not save the audio of \"Standup\". The recorded parts are in the meeting folder.");
}

}  // namespace
}  // namespace corvane::audio::session
