/*
 * Pins the texts that job records produce, by comparing compact JSON strings character for
 * character, so key order, nulls and number formatting all count as part of the contract. The
 * records are built by hand and go straight into the conversion functions; no job manager or task
 * runtime takes part. The tests share nothing but the time helper and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "jobs/events.h"
#include "jobs/types.h"

namespace corvane::jobs {
namespace {

using util::to_compact;

// Takes milliseconds, not seconds: 1718000000000 is 2024-06-10T06:13:20Z, a whole second, so
// fractions appear only where a test adds them.
util::TimePoint at(std::int64_t unix_ms) { return util::from_unix_millis(unix_ms); }

TEST(JobTypes, LocalWhisperProviderNamesAfterAsciiLowerCasingOnly) {
  // The whole name must match, so a space at either end or an underscore for the hyphen is enough
  // to fail. The last case ends in a two-byte UTF-8 letter, which must pass through the
  // lower-casing unchanged and so prevent a match.
  const std::pair<std::string_view, bool> cases[] = {
      {"localWhisper", true}, {"LOCAL", true},   {"Parakeet", true},       {"local-whisper", true},
      {"LoCaL-WhIsPeR", true}, {"whisper", false}, {"local ", false},      {" local", false},
      {"local_whisper", false}, {"groq", false},  {"", false},             {"LOCAL\xC4\xB0", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_local_whisper_provider(name), expected) << name;
}

TEST(JobTypes, QueuedDiarizationSnapshotWritesAllTwentyKeysInOrder) {
  JobSnapshot s;
  s.id = "0b6f9e8a-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  s.kind = JobKind::Diarization;
  s.resource_class = ResourceClass::None;
  s.display_title = "Standup";
  // An empty provider must come out as "", while the model left unset below comes out as null; the
  // two are different answers.
  s.provider = "";
  s.meeting_id = "m-1";
  s.created_at = at(1718000000000);
  s.is_retryable = true;
  s.requested_speaker_count = 3;
  // State, stage, progress and origin are not set above, so this text also pins their defaults.
  EXPECT_EQ(to_compact(to_json(s)),
            R"({"id":"0b6f9e8a-1c2d-4e5f-8a9b-0c1d2e3f4a5b","kind":"diarization","state":"queued",)"
            R"("resourceClass":"none","displayTitle":"Standup","provider":"","model":null,"meetingId":"m-1",)"
            R"("stage":"queued","progress":0.0,"message":null,"error":null,"createdAt":"2024-06-10T06:13:20Z",)"
            R"("startedAt":null,"finishedAt":null,"retryManifest":null,"supersededBy":null,"isRetryable":true,)"
            R"("origin":"desktop","requestedSpeakerCount":3})");
  // Clearing the count must turn its value into null without dropping the key, hence the size
  // check of 20.
  s.requested_speaker_count.reset();
  s.progress = std::numeric_limits<float>::quiet_NaN();
  const auto json = to_json(s);
  EXPECT_EQ(json.size(), 20u);
  EXPECT_TRUE(json["requestedSpeakerCount"].is_null());
  EXPECT_EQ(to_compact(json["progress"]), "null");
}

TEST(JobTypes, TimesEndInZWithTheFewestExactFractionDigits) {
  const auto base = at(1718000000000);
  EXPECT_EQ(job_time(base), "2024-06-10T06:13:20Z");
  // Fractions grow in groups of three digits: 120 ms is written .120, not .12.
  EXPECT_EQ(job_time(base + std::chrono::milliseconds(120)), "2024-06-10T06:13:20.120Z");
  EXPECT_EQ(job_time(base + std::chrono::microseconds(1)), "2024-06-10T06:13:20.000001Z");
  EXPECT_EQ(job_time(base + std::chrono::nanoseconds(7)), "2024-06-10T06:13:20.000000007Z");
}

TEST(JobTypes, ManifestsAndResultsInTheirExactForms) {
  RetranscriptionManifest whole{"m-2", "/rec/2024-06-10_09-00", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt, std::nullopt};
  EXPECT_EQ(to_compact(to_json(JobRetryManifest(whole))),
            R"({"kind":"retranscription","meetingId":"m-2","meetingFolderPath":"/rec/2024-06-10_09-00",)"
            R"("language":null,"model":null,"provider":null,"displayTitle":null})");
  RetranscriptionManifest span = whole;
  // 12.5 is exact in binary, so comparing doubles for equality is sound here. Infinity then keeps
  // the key but gives null, unlike an absent start, which leaves the key out.
  span.span_start_s = 12.5;
  EXPECT_EQ(to_json(JobRetryManifest(span))["spanStartS"], 12.5);
  span.span_start_s = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(to_json(JobRetryManifest(span))["spanStartS"].is_null());
  ImportManifest import{"/tmp/a.m4a", "Call", "en", std::nullopt, "parakeet"};
  EXPECT_EQ(to_compact(to_json(JobRetryManifest(import))),
            R"({"kind":"import","sourcePath":"/tmp/a.m4a","title":"Call","language":"en","model":null,)"
            R"("provider":"parakeet"})");

  EXPECT_EQ(to_compact(to_json(JobResult(DiarizationResult{"m-3", std::nullopt, 2, 40}))),
            R"({"kind":"diarization","meetingId":"m-3","requestedSpeakerCount":null,"speakerCount":2,)"
            R"("assignedRowCount":40})");
  EXPECT_EQ(to_compact(to_json(JobResult(RetranscriptionResult{"m-2", 9, 1}))),
            R"({"kind":"retranscription","meetingId":"m-2","segmentsCount":9,"speakerLabelRestoreDroppedCount":1})");
  EXPECT_EQ(to_compact(completed_payload("j", JobKind::Import, ImportResult{"m-4", 3})),
            R"({"id":"j","kind":"import","result":{"kind":"import","meetingId":"m-4","segmentsCount":3}})");
  // Widened directly to double, 33.3f would print as about 33.2999992, so this catches a lost
  // float rounding step.
  EXPECT_EQ(to_compact(progress_payload("j", "transcribing", 33.3f, std::nullopt)),
            R"({"id":"j","stage":"transcribing","progress":33.3,"message":null})");
  EXPECT_EQ(to_compact(paused_payload("j", JobKind::Retranscription, JobState::Pausing)),
            R"({"id":"j","kind":"retranscription","state":"pausing"})");
}

TEST(JobTypes, JobErrorTexts) {
  EXPECT_EQ(JobError::cancelled().text(), "job was cancelled");
  EXPECT_EQ(JobError::failed("disk full").text(), "disk full");
  // These two states sit on either side of the live/terminal boundary, so reordering the enum
  // across it fails here.
  EXPECT_TRUE(is_live(JobState::Cancelling));
  EXPECT_TRUE(is_terminal(JobState::Succeeded));
}

}  // namespace
}  // namespace corvane::jobs
