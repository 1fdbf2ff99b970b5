/*
 * Compares response records with the exact JSON text a client gets: member order, omitted against
 * null members, time formats, redacted paths and numbers that JSON cannot hold. Records are filled
 * by hand, turned into response types by their conversion functions and serialized through
 * to_json. Transcripts and exports also have functions that produce a finished body, checked
 * against the tree's text or a literal. Because text is compared, reordering members in a to_json
 * fails here although the JSON would mean the same.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "gateway/tests/integrations_test_support.h"
#include "gateway/types/responses.h"
#include "util/time_format.h"

namespace corvane::gateway {
namespace {

using testing::at;

// The ordered type keeps members in the order they were added, which is what makes comparing whole
// strings meaningful.
std::string compact(const util::OrderedJson& value) { return util::to_compact(value); }

TEST(ResponseRecords, MeetingsAndTranscripts) {
  database::MeetingModel row;
  row.id = "m1";
  row.title = "Sync";
  // The fraction is written only when there is one: 05.120 keeps its three digits, while the plain
  // 05 below gets none.
  row.created_at.value = at("2025-03-01T09:30:05.120Z");
  row.updated_at.value = at("2025-03-01T09:30:05Z");
  // Setting the folder makes its absence from the expected text a real check.
  row.folder_path = "/home/u1/rec/Sync";
  EXPECT_EQ(compact(to_json(meeting_dto(row))),
            R"({"id":"m1","title":"Sync","created_at":"2025-03-01T09:30:05.120+00:00",)"
            R"("updated_at":"2025-03-01T09:30:05+00:00","status":"completed"})");
  // With the status untouched the record above says completed; a stored status is passed on as it
  // is.
  row.status = "interrupted";
  EXPECT_EQ(meeting_dto(row).status, "interrupted");

  database::MeetingDetails details;
  details.id = "m1";
  details.title = "Sync";
  details.created_at = "2025-03-01T09:30:05.120+00:00";
  details.updated_at = "2025-03-01T09:31:00+00:00";
  details.transcripts.push_back({"t1", "Hello", "09:30:06", {}, {}, {}, {}, {}, {}, {}});
  // NaN has no JSON form, so audio_end_time appears as null. That differs from an unset field,
  // which is left out, as in segment t1.
  database::MeetingTranscript full{"t2", "Bye", "09:31", 1.5, std::numeric_limits<double>::quiet_NaN(), 2.0,
                                   "mic", 4, std::nullopt, std::vector<speech::WordTiming>{{"Bye", 1.5, 2.0, 0.5f}}};
  details.transcripts.push_back(full);
  TranscriptResponse transcript = transcript_response(details);
  // The stored row supplies no display name, so it is added to the segment after conversion; it is
  // written between speaker and detected_meeting_speaker_id.
  transcript.segments[1].speaker_display_name = "Host";
  EXPECT_EQ(compact(to_json(transcript)),
            R"({"meeting_id":"m1","title":"Sync","segments":[{"id":"t1","text":"Hello","timestamp":"09:30:06"},)"
            R"({"id":"t2","text":"Bye","timestamp":"09:31","audio_start_time":1.5,"audio_end_time":null,)"
            R"("duration":2.0,"speaker":"mic","speaker_display_name":"Host","detected_meeting_speaker_id":4,)"
            R"("words":[{"word":"Bye","startSec":1.5,"endSec":2.0,"confidence":0.5}]}]})");
  // This overload gets its times as finished text and passes them on unchanged.
  EXPECT_EQ(compact(to_json(meeting_dto(details))),
            R"({"id":"m1","title":"Sync","created_at":"2025-03-01T09:30:05.120+00:00",)"
            R"("updated_at":"2025-03-01T09:31:00+00:00","status":"completed"})");
  // The display name of a segment without speaker ids or words comes last.
  TranscriptSegmentDto named = transcript_segment_dto(details.transcripts[0]);
  named.speaker_display_name = "Guest";
  EXPECT_EQ(compact(to_json(named)), R"({"id":"t1","text":"Hello","timestamp":"09:30:06","speaker_display_name":"Guest"})");
}

// The streamed transcript body is the tree's compact form, byte for byte, whatever the segments hold.
TEST(ResponseRecords, TheStreamedTranscriptBodyIsTheTreesCompactForm) {
  using database::MeetingTranscript;
  using speech::WordTiming;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TranscriptResponse transcript{"m\"1", "Ti\ttle \xC3\xA9 \x01", {}};
  // The rows collect values on which two serializers could differ: quotes, control characters,
  // bytes that are not valid UTF-8, a four-byte character, infinity and NaN, very large and small
  // numbers, and a words list that is empty rather than absent.
  const std::vector<MeetingTranscript> rows = {
      {"t1", "", "", {}, {}, {}, {}, {}, {}, {}},
      {"t2", "quote \" back \\ nl \n cr \r \x1F \xFF\xFE bad", "10:00", 0.0, 1e16, 1e-7, "", -3, 9, {}},
      {"t3", "\xF0\x9F\x98\x80 emoji", "x", nan, std::numeric_limits<double>::infinity(), 0.1, "system",
       std::nullopt, -1, std::vector<WordTiming>{}},
      {"t4", "w", "y", 1.5, 2.25, {}, {}, {}, {}, std::vector<WordTiming>{{"a\"", 0.0, 1e300, {}}, {"", -0.5, 0.2, 0.9f}}},
  };
  for (const auto& row : rows) {
    // Each row goes in without and with a display name, eight segments in all, so the separators
    // around that optional member are tried both ways. The name holds quotes and so needs escaping
    // too.
    transcript.segments.push_back(transcript_segment_dto(row));
    transcript.segments.push_back({row, std::string("Speaker \"") + row.id + "\""});
  }
  // The tree is the reference, so a change to the members or number format in to_json has to be
  // matched in transcript_body.
  EXPECT_EQ(transcript_body(transcript), compact(to_json(transcript)));
  EXPECT_EQ(transcript_body(TranscriptResponse{"m", "", {}}), R"({"meeting_id":"m","title":"","segments":[]})");
}

TEST(ResponseRecords, SummariesShowTheirResultSortedOrWhyItCannotBeRead) {
  database::SummaryProcess row;
  row.meeting_id = "m1";
  row.status = "completed";
  row.updated_at = at("2025-03-01T09:30:05.120Z");
  // The unset result and error and the false regeneration flag are left out, not written as null
  // or false.
  EXPECT_EQ(compact(to_json(summary_dto(row))),
            R"({"meeting_id":"m1","status":"completed","updated_at":"2025-03-01T09:30:05.120+00:00"})");

  // The stored text is parsed and written with sorted keys at each level, a before b and c before
  // d, while the record around it keeps its own fixed order.
  row.result = R"({"b":1,"a":{"d":2,"c":3}})";
  row.error = "write /Users/u1/x.md failed";
  row.regeneration_failed = true;
  EXPECT_EQ(compact(to_json(summary_dto(row))),
            R"({"meeting_id":"m1","status":"completed","result":{"a":{"c":3,"d":2},"b":1},)"
            R"("error":"write ~/x.md failed","regeneration_failed":true,"updated_at":"2025-03-01T09:30:05.120+00:00"})");

  // A result that cannot be parsed overrides the stored state: processing is reported as failed,
  // the result is dropped, and a fixed message replaces the error text still set from above.
  row.result = "{not json";
  row.status = "processing";
  row.regeneration_failed = false;
  EXPECT_EQ(compact(to_json(summary_dto(row))),
            R"({"meeting_id":"m1","status":"failed","error":"stored summary could not be read",)"
            R"("updated_at":"2025-03-01T09:30:05.120+00:00"})");
}

TEST(ResponseRecords, JobsCarryNoLocalPath) {
  jobs::JobSnapshot s;
  s.id = "j1";
  s.kind = jobs::JobKind::Import;
  s.state = jobs::JobState::Running;
  s.resource_class = jobs::ResourceClass::LocalWhisper;
  s.display_title = "call";
  s.provider = "local";
  s.stage = "decoding";
  // Widened to double, this float would print as about 0.200000003, so the expected 0.2 shows that
  // the float's own short form is kept.
  s.progress = 0.2f;
  s.created_at = at("2025-03-01T09:30:05Z");
  s.origin = jobs::JobOrigin::Agent;
  // Unlike meetings and summaries, a job writes its unset members as null, and its times end in Z
  // instead of +00:00.
  EXPECT_EQ(compact(to_json(job_dto(s))),
            R"({"id":"j1","kind":"import","state":"running","resource_class":"local-whisper","display_title":"call",)"
            R"("provider":"local","model":null,"meeting_id":null,"stage":"decoding","progress":0.2,"message":null,)"
            R"("error":null,"created_at":"2025-03-01T09:30:05Z","started_at":null,"finished_at":null,)"
            R"("retry_manifest":null,"superseded_by":null,"is_retryable":false,"requested_speaker_count":null,)"
            R"("origin":"agent"})");

  s.message = "reading /Users/u1/Music/call.m4a";
  // Outside a user folder only the last component remains, and the colon and text after it are
  // kept; the message above keeps its path below ~.
  s.error = "/Volumes/Disk/call.m4a: unreadable";
  // Half a second is written with three digits, as 06.500.
  s.started_at = at("2025-03-01T09:30:06.5Z");
  s.requested_speaker_count = 3;
  // Infinity cannot be written as a JSON number, so progress becomes null.
  s.progress = std::numeric_limits<float>::infinity();
  // In a manifest the source path is cut to its file name, further than in the message, where the
  // same file still shows ~/Music.
  s.retry_manifest = jobs::ImportManifest{"/Users/u1/Music/call.m4a", "call", std::nullopt, "base", std::nullopt};
  const auto job = to_json(job_dto(s));
  EXPECT_EQ(job["message"], "reading ~/Music/call.m4a");
  EXPECT_EQ(job["error"], "call.m4a: unreadable");
  EXPECT_EQ(job["started_at"], "2025-03-01T09:30:06.500Z");
  EXPECT_TRUE(job["progress"].is_null());
  EXPECT_EQ(job["requested_speaker_count"], 3);
  EXPECT_EQ(compact(job["retry_manifest"]),
            R"({"kind":"import","sourcePath":"call.m4a","title":"call","language":null,"model":"base","provider":null})");

  // The folder is reduced to its last component as one value, so the space in Team sync survives.
  s.retry_manifest = jobs::RetranscriptionManifest{"m1", "/Users/u1/Recordings/Team sync", "en", {}, {}, {}, {}};
  EXPECT_EQ(compact(to_json(job_dto(s))["retry_manifest"]),
            R"({"kind":"retranscription","meetingId":"m1","meetingFolderPath":"Team sync","language":"en",)"
            R"("model":null,"provider":null,"displayTitle":null})");
}

TEST(ResponseRecords, SystemRecords) {
  whisper_engine::ModelInfo info;
  info.name = "base";
  info.path = "/home/u1/.config/models/ggml-base.bin";
  info.size_mb = 142;
  info.accuracy = "Good";
  info.speed = "Fast";
  info.status = whisper_engine::model_status::Error{"cannot open /home/u1/x"};
  info.description = "d";
  info.source_url = "https://example.invalid/base.bin";
  // Neither the model's own path member nor its source_url is part of the answer.
  EXPECT_EQ(compact(to_json(ModelListResponse{{model_dto(info)}})),
            R"({"models":[{"name":"base","size_mb":142,"accuracy":"Good","speed":"Fast",)"
            R"("status":{"Error":"cannot open /home/u1/x"},"description":"d","is_custom":false}]})");

  // The third value, the device's system name, is not sent; clients see the display name and type.
  audio::devices::AudioDevice mic{"USB Mic", audio::devices::DeviceType::Input, "alsa_input.usb"};
  EXPECT_EQ(compact(to_json(DeviceListResponse{{device_dto(mic)}})),
            R"({"devices":[{"name":"USB Mic","device_type":"Input"}]})");
  // Here unset members are written as null, while the search result further down leaves its unset
  // last member out.
  EXPECT_EQ(compact(to_json(RecordingStateDto{"idle", std::nullopt, std::nullopt})),
            R"({"state":"idle","active_meeting_id":null,"last_error":null})");
  EXPECT_EQ(compact(to_json(WhoamiResponse{"tok", {"read", "write"}, "1.11.2"})),
            R"({"token_id":"tok","scopes":["read","write"],"server_version":"1.11.2"})");
  // The config value sorts its keys, so z and a swap places, while section, config and withheld
  // keep their fixed order.
  EXPECT_EQ(compact(to_json(ConfigDto{"vad", util::Json::parse(R"({"z":1,"a":[]})"), {}})),
            R"({"section":"vad","config":{"a":[],"z":1},"withheld":[]})");
  EXPECT_EQ(compact(to_json(SearchResponse{{search_result_dto({"m1", "Sync", "…hello…", "09:30", std::nullopt})}})),
            R"({"results":[{"meeting_id":"m1","title":"Sync","match_context":"…hello…","timestamp":"09:30"}]})");
  EXPECT_EQ(compact(to_json(JobIdResponse{"j2"})), R"({"job_id":"j2"})");
}

// The instance id is fetched separately for each comparison, so the test also relies on it staying
// the same between calls. Both URLs are built from the meeting id and the operation id, while
// process_id repeats the meeting id alone.
TEST(ResponseRecords, RegenerationAcceptanceNamesItsOperationRoutes) {
  const RegenerateResponse accepted = regenerate_response("m1", "op-1");
  EXPECT_EQ(accepted.app_instance_id, app_instance_id());
  EXPECT_EQ(accepted.app_instance_id.size(), 36u);
  EXPECT_EQ(compact(to_json(accepted)),
            R"({"operation_id":"op-1","app_instance_id":")" + app_instance_id() +
                R"(","meeting_id":"m1","state":"preparing","run_id":null,)"
                R"("status_url":"/v1/meetings/m1/summary/operations/op-1",)"
                R"("wait_url":"/v1/meetings/m1/summary/operations/op-1/wait","process_id":"m1"})");
}

TEST(ResponseRecords, ExportIsThePrettyReply) {
  ExportDto export_dto{{"m1", "Sync", "2025-03-01T09:30:05+00:00", "2025-03-01T09:30:05+00:00", "completed"},
                       {"m1", "Sync", {}},
                       std::nullopt};
  // An unset summary leaves no member behind, and the empty segment list stays on one line as [].
  EXPECT_EQ(export_body(export_dto),
            "{\n  \"meeting\": {\n    \"id\": \"m1\",\n    \"title\": \"Sync\",\n"
            "    \"created_at\": \"2025-03-01T09:30:05+00:00\",\n    \"updated_at\": \"2025-03-01T09:30:05+00:00\",\n"
            "    \"status\": \"completed\"\n  },\n  \"transcript\": {\n    \"meeting_id\": \"m1\",\n"
            "    \"title\": \"Sync\",\n    \"segments\": []\n  }\n}");
  // An empty object is still a result and is written as {}, unlike an unset one, which is omitted.
  export_dto.summary = SummaryDto{"m1", "completed", util::Json::object(), std::nullopt, false, "t"};
  EXPECT_EQ(to_json(export_dto)["summary"].dump(), R"({"meeting_id":"m1","status":"completed","result":{},"updated_at":"t"})");
}

}  // namespace
}  // namespace corvane::gateway
