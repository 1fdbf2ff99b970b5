/*
 * Checks the diarization artifact as a file: its written form, what the parser accepts or refuses,
 * and when a stored one may be loaded for a meeting. two_speakers() supplies the sample that the
 * tests write, alter or compare with. The LockedArtifact fixture adds a meeting folder with an
 * audio file, so that with_source_audio_hash can stamp the sample and try_load_locked_artifact can
 * compare that stamp with the audio now in the folder.
 */
#include "diarization/artifact.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "diarization/artifact_lock.h"
#include "util/hash.h"
#include "util/log_redact.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;
using util::testing::read_file;
using util::testing::TempDir;
using util::testing::write_file;

fs::path golden(std::string_view name) { return fs::path(CORVANE_SOURCE_DIR) / "src/diarization/tests/golden" / name; }

// The golden file holds this exact value, so a change here needs the same change there. The second
// speaker leaves its optional fields unset, which puts their unset form into the golden file too.
DiarizationArtifact two_speakers() {
  DiarizationArtifact a;
  a.created_at = "2026-03-01T09:30:00.125Z";
  a.speaker_order = {"Speaker 1", "Speaker 2"};
  MeetingSpeakerArtifact one;
  one.speaker_key = "Speaker 1";
  one.local_speaker_id = 0;
  one.display_order = 0;
  one.default_label = "Speaker 1";
  one.bound_profile_id = 12;
  one.match_state = MatchState::StrongMatch;
  one.match_confidence = 0.875;
  one.candidate_profile_id = 12;
  one.preview_start_seconds = 1.5;
  one.preview_end_seconds = 6.5;
  // 0.25 and -0.5 are exact in binary but 0.2 is not, so the last value also tests that a float's
  // text reads back to the same float.
  one.embedding = {0.25f, -0.5f, 0.2f};
  MeetingSpeakerArtifact two;
  two.speaker_key = "Speaker 2";
  two.local_speaker_id = 1;
  two.display_order = 1;
  two.default_label = "Speaker 2";
  a.meeting_speakers = {one, two};
  a.diarized_segments = std::vector<DiarizedSegmentArtifact>{{"Speaker 1", 0.0, 6.5}, {"Speaker 2", 6.5, 9.25}};
  // Has the length of a SHA-256 hex digest but belongs to no audio. Tests that load through the
  // lock use stamped() instead.
  a.source_audio_sha256 = std::string(64, 'a');
  return a;
}

TEST(Artifact, WritesTheGoldenFormAndReadsItBack) {
  TempDir tmp("cz-diar-artifact");
  const fs::path file = tmp.path() / ARTIFACT_FILE_NAME;
  ASSERT_TRUE(write_artifact(file, two_speakers()));
  // The comparison is byte for byte, so key order, indentation and number format are part of the
  // format.
  EXPECT_EQ(read_file(file), read_file(golden("diarization_two_speakers.json")));
  EXPECT_FALSE(fs::exists(tmp.path() / ARTIFACT_TEMP_NAME));
  EXPECT_EQ(parse_artifact(read_file(file)), two_speakers());

  // Without segments or hash: no `diarized_segments` key, a null hash.
  auto bare = two_speakers();
  bare.diarized_segments.reset();
  bare.source_audio_sha256.reset();
  const auto json = to_json(bare);
  EXPECT_FALSE(json.contains("diarized_segments"));
  EXPECT_TRUE(json.at("source_audio_sha256").is_null());
  EXPECT_EQ(parse_artifact(util::to_pretty(json)), bare);

  // An empty list of segments is kept as such.
  bare.diarized_segments.emplace();
  // emplace() leaves the optional holding an empty vector, which is not equal to an unset one. A
  // writer that dropped the key for an empty list would fail here.
  EXPECT_EQ(parse_artifact(util::to_pretty(to_json(bare))), bare);
}

TEST(Artifact, ReadsLenientlyWhereTheFormatAllows) {
  // Unknown keys are passed over at both levels, a missing embedding reads as empty, and the match
  // state may be an object with one key and a null value as well as a plain string.
  const std::string minimal = R"({"version": 2, "engine": "e", "created_at": "t", "speaker_order": ["S"],
    "future": {"x": 1},
    "meeting_speakers": [{"speaker_key": "S", "local_speaker_id": 3, "display_order": 0, "default_label": "S",
                          "match_state": {"ambiguous_match": null}, "color_token": "", "extra": true}]})";
  auto read = parse_artifact(minimal);
  ASSERT_TRUE(read) << read.error();
  const auto& s = read->meeting_speakers.at(0);
  EXPECT_TRUE(s.embedding.empty());
  EXPECT_EQ(s.match_state, MatchState::AmbiguousMatch);
  EXPECT_EQ(s.local_speaker_id, 3u);
  EXPECT_FALSE(s.bound_profile_id || s.match_confidence || s.preview_start_seconds || s.sample_quote);
  EXPECT_FALSE(read->diarized_segments);
  EXPECT_FALSE(read->source_audio_sha256);
}

TEST(Artifact, RefusesFilesThatBreakTheFormat) {
  const std::string good = util::to_pretty(to_json(two_speakers()));
  // Starts from a fresh copy of the good text and replaces the first occurrence only, so a case
  // carries a single defect. The check on `at` matters when the format changes: a pattern that is
  // no longer found would otherwise leave the case without its defect.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The object form of a match state passes with null, as in the lenient test, but not with 1. The
  // pattern for the missing segment end includes the line break and six spaces of the pretty
  // printer, so it depends on that indentation.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"an unknown match state", with("\"strong_match\"", "\"maybe\"")},
      {"a match state object with a value", with("\"strong_match\"", R"({"strong_match": 1})")},
      {"a missing required key", with("\"color_token\": \"\",", "")},
      {"a wrong type", with("\"local_speaker_id\": 0", "\"local_speaker_id\": \"0\"")},
      {"a negative index", with("\"local_speaker_id\": 0", "\"local_speaker_id\": -1")},
      {"a duplicate key", with("\"engine\"", "\"engine\": \"x\", \"engine\"")},
      {"a segment without end", with(",\n      \"end_seconds\": 6.5", "")},
      {"an embedding value that is text", with("0.25", "\"0.25\"")},
      {"not JSON", "{"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(parse_artifact(text));
  }
}

TEST(Artifact, AWriteFailureNamesTheFile) {
  TempDir tmp("cz-diar-artifact");
  // The parent folder does not exist, and the writer reports this instead of creating it.
  const fs::path file = tmp.path() / "missing-folder" / ARTIFACT_FILE_NAME;
  auto written = write_artifact(file, two_speakers());
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("failed to write " + file.string() + ": ")) << written.error();
}

class LockedArtifact : public ::testing::Test {
 protected:
  // Declared before `folder`, whose initialiser reads tmp.path(); members are initialised in order
  // of declaration.
  TempDir tmp{"cz-diar-lock"};
  const fs::path folder = tmp.path() / "meeting";

  void SetUp() override {
    fs::create_directories(folder);
    write_file(folder / "audio.mp4", "the meeting's audio bytes");
  }
  // A failed ASSERT leaves this helper only, and the calling test carries on.
  void store(const DiarizationArtifact& a) { ASSERT_TRUE(write_artifact(folder / ARTIFACT_FILE_NAME, a)); }
  // Hashes the audio anew on each call, so the stamp follows whatever the folder holds at that
  // moment.
  DiarizationArtifact stamped() { return with_source_audio_hash(two_speakers(), folder); }
};

TEST_F(LockedArtifact, StampsTheHashOfTheMeetingAudio) {
  EXPECT_EQ(stamped().source_audio_sha256, util::sha256_hex("the meeting's audio bytes"));
}

TEST_F(LockedArtifact, LoadsOnlyWhileTheAudioIsUnchanged) {
  store(stamped());
  EXPECT_EQ(try_load_locked_artifact(folder), stamped());

  struct Case {
    const char* name;
    std::function<void(DiarizationArtifact&)> change;
  };
  // A loadable artifact needs at least one segment and a stored hash that equals the audio's
  // digest as text, in lower case.
  const std::vector<Case> refused = {
      {"segments absent", [](auto& a) { a.diarized_segments.reset(); }},
      {"segments empty", [](auto& a) { a.diarized_segments.emplace(); }},
      {"version 1", [](auto& a) { a.version = 1; }},
      {"no hash", [](auto& a) { a.source_audio_sha256.reset(); }},
      {"the hash in upper case",
       [](auto& a) {
         // toupper is undefined for negative values, hence the step through unsigned char.
         for (auto& c : *a.source_audio_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // Stamps afresh for each case, so the refusal can come from that case's change alone.
    auto a = stamped();
    c.change(a);
    store(a);
    EXPECT_FALSE(try_load_locked_artifact(folder));
  }
  auto newer = stamped();
  // A later version is accepted, so the version check is not a test for equality.
  newer.version = 3;
  store(newer);
  EXPECT_TRUE(try_load_locked_artifact(folder));

  // Puts an unaltered artifact back in place of version 3; from here on only the audio changes.
  store(stamped());
  // The same bytes under another name that the resolver picks still match.
  fs::rename(folder / "audio.mp4", folder / "audio.m4a");
  EXPECT_TRUE(try_load_locked_artifact(folder));
  // Changed audio does not.
  write_file(folder / "audio.m4a", "other audio bytes");
  EXPECT_FALSE(try_load_locked_artifact(folder));
  fs::remove(folder / "audio.m4a");
  // Without audio there is nothing to compare the stored hash with, and the artifact is refused.
  EXPECT_FALSE(try_load_locked_artifact(folder));
}

TEST_F(LockedArtifact, UnreadableFilesLoadNothing) {
  EXPECT_FALSE(try_load_locked_artifact(folder));  // no file
  write_file(folder / ARTIFACT_FILE_NAME, "{\"version\": 2");
  EXPECT_FALSE(try_load_locked_artifact(folder));
  fs::remove(folder / ARTIFACT_FILE_NAME);
  // A folder under the artifact's name must end in no result, just like a missing or cut-off file.
  fs::create_directories(folder / ARTIFACT_FILE_NAME);
  EXPECT_FALSE(try_load_locked_artifact(folder));
  fs::remove(folder / ARTIFACT_FILE_NAME);

  // A FIFO in the artifact's place is refused at once, not waited on for a writer that never comes.
  ASSERT_EQ(::mkfifo((folder / ARTIFACT_FILE_NAME).c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer opens it, so the load runs on its
  // own thread and gets 10 s to answer.
  auto loading = std::async(std::launch::async, [&] { return try_load_locked_artifact(folder).has_value(); });
  const bool answered = loading.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // The future from std::async waits for its task when destroyed, so a stuck reader would hang the
  // test even after a failed ASSERT. O_NONBLOCK makes this open fail at once if no reader is
  // there, instead of blocking in turn.
  if (!answered) {
    // Give the blocked reader its writer so that the test can end.
    const int fd = ::open((folder / ARTIFACT_FILE_NAME).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  ASSERT_TRUE(answered) << "the reader waited on a FIFO";
  EXPECT_FALSE(loading.get());
}

TEST_F(LockedArtifact, WithoutAudioTheHashIsNullWithOneWarning) {
  fs::remove(folder / "audio.mp4");
  util::testing::LogCapture logs;
  auto a = two_speakers();
  const auto result = with_source_audio_hash(a, folder);
  EXPECT_FALSE(result.source_audio_sha256);
  // The sample came in with a hash of 64 letters, so this also shows that an old hash is cleared
  // when no new one can be computed, and that nothing else changes.
  a.source_audio_sha256.reset();
  EXPECT_EQ(result, a);
  const auto warnings = logs.messages(util::LogLevel::Warn, "corvane::diarization::artifact_lock");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "diarization artifact source-audio hash unavailable for " + util::redact_path(folder) +
                             ": no meeting audio file found in " + util::redact_path(folder));
  // A null hash is valid in the file, so the artifact still parses, but it can never pass the
  // lock.
  store(result);
  EXPECT_TRUE(parse_artifact(read_file(folder / ARTIFACT_FILE_NAME)));
  EXPECT_FALSE(try_load_locked_artifact(folder));
}

}  // namespace
}  // namespace corvane::diarization
