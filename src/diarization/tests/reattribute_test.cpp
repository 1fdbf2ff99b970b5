/*
 * Checks how transcript rows get their speakers back from a stored diarization artifact after a
 * save has replaced them. There are two ways in: one finds the artifact in the meeting folder and
 * keeps to the speakers already stored, the other is handed an artifact and may add its speakers
 * to the database. The fixture stores speakers under chosen ids and builds rows whose words have
 * known times, so each word falls clearly inside one speaker's segment. Tests then compare the
 * tables, the returned counts and the log lines.
 */
#include "diarization/service/reattribute.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "database/speakers_repository.h"
#include "database/transcripts_repository.h"
#include "diarization/tests/persist_test_support.h"

namespace corvane::diarization::service {
namespace {

namespace fs = std::filesystem;
using database::MeetingSpeakersRepository;
using database::NewMeetingSpeaker;
using util::testing::LogCapture;

// Both ways in log under this target, so the filter serves all tests here.
constexpr std::string_view kReattributeTarget = "corvane::diarization::service::reattribute";

// The key also serves as the label. It is copied first and moved second; the other way round the
// key would be taken from an emptied string.
MeetingSpeakerArtifact artifact_speaker(std::string key, std::uint64_t local, std::uint64_t order) {
  MeetingSpeakerArtifact s;
  s.speaker_key = key;
  s.default_label = std::move(key);
  s.local_speaker_id = local;
  s.display_order = order;
  return s;
}

// Speaker A holds 0–2 s, B 2–4 s.
DiarizationArtifact two_speaker_artifact() {
  DiarizationArtifact a;
  a.created_at = "2025-01-02T03:04:05+00:00";
  a.speaker_order = {"A", "B"};
  a.meeting_speakers = {artifact_speaker("A", 0, 0), artifact_speaker("B", 1, 1)};
  // The list is optional, so a test can tell an absent one (reset) from an empty one (emplace).
  // The segments meet at 2.0, which is where a row spanning both speakers gets split.
  a.diarized_segments = std::vector<DiarizedSegmentArtifact>{{"A", 0.0, 2.0}, {"B", 2.0, 4.0}};
  return a;
}

// Adds a meeting folder for the artifact file to the meeting database.
class Reattribute : public testing::MeetingDb {
 protected:
  void SetUp() override {
    // The base has to run first, as the folder is created below the directory that it provides.
    MeetingDb::SetUp();
    folder_ = dir_ / "2025-01-02_03-04-05 Meeting";
    fs::create_directories(folder_);
  }

  // Inserts under a chosen id, so a test can prove that re-attribution keeps the row and does not
  // replace it. No key makes it a manual speaker.
  void store_speaker(std::int64_t id, std::optional<std::string> key, std::string label, std::int64_t order,
                     std::optional<std::int64_t> profile = std::nullopt, std::string binding = "auto",
                     std::vector<float> embedding = {}) {
    NewMeetingSpeaker s;
    s.meeting_id = "m1";
    s.source_cluster_key = std::move(key);
    s.display_order = order;
    s.placeholder_label = std::move(label);
    s.bound_profile_id = profile;
    s.binding_source = std::move(binding);
    // Blob and dimension are set together or not at all, so a speaker without an embedding has
    // NULL in both.
    if (!embedding.empty()) {
      s.embedding = database::SpeakerProfilesRepository::encode_embedding(embedding);
      s.embedding_dim = static_cast<std::int64_t>(embedding.size());
    }
    s.created_at = s.updated_at = "2025-01-02T03:04:05+00:00";
    auto r = MeetingSpeakersRepository::insert_with_id(db(), id, s);
    ASSERT_TRUE(r) << r.error();
  }

  // Writes the file under the name and in the folder where the re-attribution looks for it.
  void write(const DiarizationArtifact& artifact) {
    auto r = write_artifact(folder_ / ARTIFACT_FILE_NAME, artifact);
    ASSERT_TRUE(r) << r.error();
  }

  // A row whose text is its words, one word per second from `start`.
  void add_spoken_row(const std::string& id, double start, const std::vector<std::string>& words,
                      std::optional<std::int64_t> assigned = std::nullopt) {
    // Each word fills the middle half of its second: with start 1.0 the words lie at 1.25–1.75 and
    // 2.25–2.75. None touches a whole second, so none straddles the border between the speakers at
    // 2.0.
    std::vector<speech::WordTiming> timed;
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
      timed.push_back(testing::word(words[i], start + i + 0.25, start + i + 0.75));
      text += (i ? " " : "") + words[i];
    }
    // The row itself covers whole seconds, from start to start plus the number of words.
    add_row(id, start, start + words.size(), text, util::to_compact(speech::to_json(timed)), assigned);
  }

  // A segment of the interface's save whose text is its words, one word per second from `start`.
  static database::TranscriptSegment spoken(double start, const std::vector<std::string>& words) {
    // The same layout as a stored row, but in the form a save receives. The id given here does not
    // survive, as the saved row gets a fresh one.
    database::TranscriptSegment segment;
    segment.id = "page-" + std::to_string(start);
    segment.timestamp = "2025-01-02T03:04:05Z";
    segment.audio_start_time = start;
    segment.audio_end_time = start + words.size();
    std::vector<speech::WordTiming> timed;
    for (std::size_t i = 0; i < words.size(); ++i) {
      timed.push_back(testing::word(words[i], start + i + 0.25, start + i + 0.75));
      segment.text += (i ? " " : "") + words[i];
    }
    segment.words = std::move(timed);
    return segment;
  }
  // Saving replaces the meeting's rows, which is the situation that re-attribution exists to
  // repair.
  void save(const std::vector<database::TranscriptSegment>& segments) {
    auto saved = database::TranscriptsRepository::save_transcript(pool_, "m1", "Meeting", segments, std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
  }

  // Leaves out the created and updated times, which a write may renew. hex() of NULL is an empty
  // string in SQLite, so a speaker without an embedding shows as two bars in a row.
  std::vector<std::string> speakers() {
    return rows("SELECT id, source_cluster_key, placeholder_label, display_order, bound_profile_id, binding_source, "
                "hex(embedding), embedding_dim, preview_start_seconds, preview_end_seconds FROM meeting_speakers "
                "ORDER BY id");
  }
  std::vector<std::string> labels() {
    return rows("SELECT id, detected_meeting_speaker_id, assigned_meeting_speaker_id FROM transcripts ORDER BY id");
  }

  fs::path folder_;
};

// The full path: rows with hand assignments, a save that replaces them, then re-attribution. What
// the user set on the speakers must come through unchanged.
TEST_F(Reattribute, ReplacedRowsGetTheStoredSpeakersBackWithEverythingTheyHad) {
  // The embedding is compared as little-endian hex: 0.5 reads 0000003F and -1.0 reads 000080BF.
  store_speaker(5, "A", "Alice", 0, 9, "manual", {0.5f, -1.0f});
  store_speaker(6, "B", "Speaker 2", 1);
  store_speaker(7, "Z", "Speaker 3", 2);  // carried by no segment
  store_speaker(100, std::nullopt, "Guest", 3);
  write(two_speaker_artifact());
  // The stored rows: 1–4 s given to the guest by hand, 0–1 s reassigned to B.
  add_row("o1", 1.0, 4.0, "yes I agreed", std::nullopt, 100);
  // The words at 0–1 s fall in A's segment, so detected and assigned speaker differ for this row,
  // and both must be kept.
  add_row("o2", 0.0, 1.0, "hello", std::nullopt, 6);
  // The save replaces them as the interface's save does: fresh ids, the labels taken over by span; the row
  // 10–11 s is new. It spans both speakers, lies in A's, and after every segment.
  save({spoken(1.0, {"yes", "I", "agree"}), spoken(0.0, {"hello"}), spoken(10.0, {"later"})});

  // Capturing starts after the save, so the lines checked below come from the re-attribution
  // alone.
  LogCapture logs;
  auto attributed = reattribute_from_diarization_artifact(pool_, "m1", folder_);
  ASSERT_TRUE(attributed) << attributed.error();
  // Three saved rows became four, since one is split at 2.0. Three of them have a speaker, and the
  // last value says that an artifact was found.
  EXPECT_EQ(*attributed, (ReattributeOutcome{3, 3, 4, true}));
  EXPECT_EQ(rows("SELECT transcript, detected_meeting_speaker_id, assigned_meeting_speaker_id FROM transcripts "
                 "ORDER BY audio_start_time, transcript"),
            (std::vector<std::string>{"hello|5|6", "yes|5|100", "I agree|6|100", "later|NULL|NULL"}));
  // Just one row was split, and its children are built on the fresh id given by the save.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM transcripts WHERE id GLOB 'transcript-*#c000[01]'"),
            (std::vector<std::string>{"2"}));
  // Same ids, labels, orders, bindings and embeddings; A's preview now from the artifact.
  EXPECT_EQ(speakers(), (std::vector<std::string>{"5|A|Alice|0|9|manual|0000003F000080BF|2|0.0|2.0",
                                                  "6|B|Speaker 2|1|NULL|auto||NULL|2.0|4.0",
                                                  "7|Z|Speaker 3|2|NULL|auto||NULL|NULL|NULL",
                                                  "100|NULL|Guest|3|NULL|auto||NULL|NULL|NULL"}));
  // The orphan is Z, which no segment carries. The guest has no cluster key and is not counted.
  EXPECT_EQ(logs.messages(util::LogLevel::Info, kReattributeTarget),
            (std::vector<std::string>{"[diarization-reattribute] meeting=m1 attributed=3/4 orphan_clusters=1"}));
  const auto warnings = logs.messages(util::LogLevel::Warn, kReattributeTarget);
  ASSERT_EQ(warnings.size(), 1u);
  // The row's id is made during the save, so just the text around it can be compared.
  EXPECT_TRUE(warnings[0].starts_with("[diarization-reattribute] meeting=m1 unattributed_row id=transcript-"));
  EXPECT_TRUE(warnings[0].ends_with(" start=10")) << warnings[0];
}

// An unusable artifact is not an error: the call succeeds with zero counts and logs at most one
// warning, so it cannot make the save it follows fail.
TEST_F(Reattribute, NothingToAttributeFromAnswersZeroAndWritesNothing) {
  store_speaker(5, "A", "Alice", 0);
  // This row lies in A's segment and would be attributed if the artifact were usable, so unchanged
  // rows do mean something.
  add_spoken_row("n1", 0.0, {"hello"});
  auto no_segments = two_speaker_artifact();
  no_segments.diarized_segments.reset();
  auto empty_segments = two_speaker_artifact();
  empty_segments.diarized_segments.emplace();
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file at all
    std::string warning;              // empty: nothing logged
  };
  const std::string lacks = "reattribute: artifact present for meeting m1 but lacks diarized_segments; skipping";
  // A meeting without a file is an ordinary case and stays silent. Absent and empty segment lists
  // get the same warning, and a file that cannot be parsed gets its own.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ""},
      {"segments absent", util::to_pretty(to_json(no_segments)), lacks},
      {"segments empty", util::to_pretty(to_json(empty_segments)), lacks},
      {"not an artifact", "{\"version\": 2}", "reattribute: failed to parse "},
  };
  const auto before_speakers = speakers();
  const auto before_rows = rows("SELECT id, detected_meeting_speaker_id, words FROM transcripts");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the file of the case before, which matters if a case without a file follows one with
    // it.
    fs::remove(folder_ / ARTIFACT_FILE_NAME);
    if (c.file) util::testing::write_file(folder_ / ARTIFACT_FILE_NAME, *c.file);
    LogCapture logs;
    auto attributed = reattribute_from_diarization_artifact(pool_, "m1", folder_);
    ASSERT_TRUE(attributed) << attributed.error();
    // The last value reports whether the file exists, so it is true even for the one that cannot
    // be parsed.
    EXPECT_EQ(*attributed, (ReattributeOutcome{0, 0, 0, c.file.has_value()}));
    const auto lines = logs.lines();
    if (c.warning.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, util::LogLevel::Warn);
      EXPECT_TRUE(lines[0].message.starts_with(c.warning)) << lines[0].message;
    }
    EXPECT_EQ(speakers(), before_speakers);
    EXPECT_EQ(rows("SELECT id, detected_meeting_speaker_id, words FROM transcripts"), before_rows);
  }
}

// The artifact is complete and the row lies in A's segment, but no stored speaker has a cluster
// key. This way in does not create A and B from the file, so the count stays at one and the row
// stays unlabelled.
TEST_F(Reattribute, AMeetingWithOnlyManualSpeakersIsLeftAlone) {
  store_speaker(100, std::nullopt, "Guest", 0);
  write(two_speaker_artifact());
  add_spoken_row("n1", 0.0, {"hello"});
  const auto before = labels();
  auto attributed = reattribute_from_diarization_artifact(pool_, "m1", folder_);
  ASSERT_TRUE(attributed) << attributed.error();
  EXPECT_EQ(*attributed, ReattributeOutcome{});
  EXPECT_EQ(labels(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_speakers"), 1);
}

// Sixteen rows, of which one is in a segment. The other fifteen each deserve a warning, but the
// log is capped at ten.
TEST_F(Reattribute, AtMostTenUnattributedRowsAreNamedEarliestFirst) {
  store_speaker(5, "A", "Alice", 0);
  write(two_speaker_artifact());
  add_spoken_row("in", 0.0, {"hello"});
  // 7 and 15 share no factor, so i * 7 mod 15 hits each start from 100 to 114 once, in mixed
  // order: i = 1 gives 107, i = 2 gives 114, i = 3 gives 106. Neither id order nor insertion order
  // can pass for time order.
  for (int i = 0; i < 15; ++i) add_spoken_row(fmt::format("late{:02}", i), 100.0 + (i * 7) % 15, {"late"});
  LogCapture logs;
  auto attributed = reattribute_from_diarization_artifact(pool_, "m1", folder_);
  ASSERT_TRUE(attributed) << attributed.error();
  EXPECT_EQ(attributed->attributed, 1u);
  std::vector<std::string> expected;
  // Goes through the ten earliest starts and searches for the row that has each one; 101, for
  // example, belongs to late13, as 13 * 7 = 91 leaves 1.
  for (int start = 100; start < 110; ++start) {
    int i = 0;
    while (100 + (i * 7) % 15 != start) ++i;
    expected.push_back(fmt::format("[diarization-reattribute] meeting=m1 unattributed_row id=late{:02} start={}", i,
                                   static_cast<double>(start)));
  }
  EXPECT_EQ(logs.messages(util::LogLevel::Warn, kReattributeTarget), expected);

  // The save's hook runs the same re-attribution; a second pass changes nothing.
  const auto before = labels();
  // The hook is a function built from the pool, and it returns the number of attributed rows.
  // Running it over rows that are already labelled must give the same labels.
  auto again = post_save_reattribution(pool_)("m1", folder_);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 1);
  EXPECT_EQ(labels(), before);
}

// Local numbers are replaced by positions in the list, so 3 and 7 become 0 and 1. The profile id 9
// stays on the speaker, while the match state goes back to NoMatch and the binding source is Auto.
TEST(LockedReattribute, ArtifactSpeakersArePlannedByPositionUnbound) {
  auto artifact = two_speaker_artifact();
  artifact.meeting_speakers[0].local_speaker_id = 3;
  artifact.meeting_speakers[0].bound_profile_id = 9;
  artifact.meeting_speakers[0].match_state = MatchState::StrongMatch;
  artifact.meeting_speakers[0].embedding = {0.25f};
  artifact.meeting_speakers[1].local_speaker_id = 7;
  artifact.meeting_speakers[1].display_order = 4;
  const auto planned = locked_artifact_speakers(artifact);
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned[0].local_speaker_id, 0u);
  EXPECT_EQ(planned[1].local_speaker_id, 1u);
  EXPECT_EQ(planned[0].bound_profile_id, 9);
  EXPECT_EQ(planned[0].match_state, MatchState::NoMatch);
  EXPECT_EQ(planned[0].binding_source, BindingSource::Auto);
  EXPECT_EQ(planned[0].embedding, std::vector<float>{0.25f});
  EXPECT_EQ(planned[1].display_order, 4);
  EXPECT_EQ(planned[1].default_label, "B");
}

// A closed pool turns any database access into an error, so a successful outcome proves that the
// call returned before it needed the database.
TEST(LockedReattribute, WithoutSegmentsOrSpeakersTheDatabaseIsNotRead) {
  const database::Pool closed;  // every operation on it fails
  auto no_speakers = two_speaker_artifact();
  no_speakers.meeting_speakers.clear();
  auto no_segments = two_speaker_artifact();
  no_segments.diarized_segments.emplace();
  LogCapture logs;
  for (const auto& artifact : {no_speakers, no_segments}) {
    auto outcome = reattribute_from_locked_artifact(closed, "m1", artifact);
    ASSERT_TRUE(outcome) << outcome.error();
    // The flag is true in both cases because the caller hands the artifact over.
    EXPECT_EQ(*outcome, (ReattributeOutcome{0, 0, 0, true}));
  }
  // Just one line for two calls: empty segments are worth a warning, an empty speaker list is
  // passed over silently.
  EXPECT_EQ(logs.messages(util::LogLevel::Warn, kReattributeTarget),
            (std::vector<std::string>{
                "reattribute_from_locked_artifact: artifact lacks diarized_segments for meeting m1; noop"}));
}

// The artifact names A and B, but with no transcript rows to label they are not stored either.
TEST_F(Reattribute, LockedWithoutRowsWritesNoSpeaker) {
  auto outcome = reattribute_from_locked_artifact(pool_, "m1", two_speaker_artifact());
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, (ReattributeOutcome{0, 0, 0, true}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM meeting_speakers"), 0);
}

// Counts are taken from the table after splitting, not from the plans, so children and
// hand-assigned rows are included.
TEST_F(Reattribute, LockedCountsTheRowsAfterTheWriteAndKeepsTheUsersNamingOfAStoredKey) {
  // The artifact calls this speaker "A" and knows no profile for it. The stored name, profile and
  // manual binding must win.
  store_speaker(5, "A", "Alice", 0, 9, "manual");
  // Starts 0 and 1 fall in A's segment, 2 and 3 in B's, so all four are attributed.
  for (int i = 0; i < 4; ++i) add_spoken_row(fmt::format("in{}", i), i, {"word"});
  // These begin at 20 s, long after the last segment ends at 4.0, and make up the three rows
  // without a speaker.
  for (int i = 0; i < 3; ++i) add_spoken_row(fmt::format("out{}", i), 20.0 + i, {"word"});
  // At 30 s no segment reaches this row; it counts as attributed because of its hand assignment.
  add_spoken_row("assigned", 30.0, {"word"}, 5);
  // "one" lies at 1.25–1.75 with A and "two" at 2.25–2.75 with B. The nine rows therefore become
  // ten.
  add_spoken_row("mixed", 1.0, {"one", "two"});  // splits into two attributed children
  LogCapture logs;
  auto outcome = reattribute_from_locked_artifact(pool_, "m1", two_speaker_artifact());
  ASSERT_TRUE(outcome) << outcome.error();
  // in0..in3, assigned, the two children of mixed: 7 of 10 rows.
  EXPECT_EQ(*outcome, (ReattributeOutcome{7, 7, 10, true}));
  // A keeps its id and everything the user gave it. B was not stored before, so it gets a new
  // highest id, the artifact's label and no profile.
  EXPECT_EQ(rows("SELECT id, source_cluster_key, placeholder_label, bound_profile_id, binding_source FROM "
                 "meeting_speakers ORDER BY source_cluster_key"),
            (std::vector<std::string>{"5|A|Alice|9|manual", std::to_string(count("SELECT MAX(id) FROM "
                                                                                  "meeting_speakers")) +
                                                                "|B|B|NULL|auto"}));
  // This way in has its own tag and reports rows only, without a count of unused speakers.
  EXPECT_EQ(logs.messages(util::LogLevel::Info, kReattributeTarget),
            (std::vector<std::string>{"[diarization-locked-reattribute] meeting=m1 attributed=7/10"}));
}

}  // namespace
}  // namespace corvane::diarization::service
