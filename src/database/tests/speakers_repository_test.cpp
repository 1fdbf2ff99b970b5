#include "database/speakers_repository.h"

#include <gtest/gtest.h>

#include "database/tests/db_test_support.h"

namespace corvane::database {
namespace {

using Code = ReviewValidationCode;
using Speakers = MeetingSpeakersRepository;
using Profiles = SpeakerProfilesRepository;

MeetingSpeaker speaker(std::int64_t id, std::optional<std::string> key, std::string label) {
  MeetingSpeaker s;
  s.id = id;
  s.meeting_id = "m";
  s.source_cluster_key = std::move(key);
  s.placeholder_label = std::move(label);
  return s;
}

TEST(SpeakerReviewValidation, CodesInOrderOfTheChecks) {
  // 1..3 came from diarization and have segments; 4 has no segments; 5 was made by hand.
  const std::vector<MeetingSpeaker> all = {speaker(1, "k1", "Speaker 1"), speaker(2, "k2", "Speaker 2"),
                                              speaker(3, "k3", "Speaker 3"), speaker(4, "k4", "Speaker 4"),
                                              speaker(5, std::nullopt, "Manual")};
  SpeakersById by_id;
  for (const auto& s : all) by_id.emplace(s.id, s);
  const SpeakerCounts counts = {{1, {3, 1.0}}, {2, {1, 1.0}}, {3, {2, 1.0}}, {5, {1, 1.0}}};
  using Renames = std::vector<MeetingSpeakerRenameChange>;
  using Merges = std::vector<MeetingSpeakerMergePayload>;
  struct Case {
    const char* name;
    Renames renames;
    Merges merges;
    std::optional<Code> expected;
  };
  const std::string hundred(100, 'n');
  const std::vector<Case> cases = {
      {"100 characters pass", {{"k1", "  " + hundred + " "}}, {}, std::nullopt},
      {"101 characters", {{"k1", hundred + "n"}}, {}, Code::InvalidDisplayName},
      {"white space only", {{"k1", " \t "}}, {}, Code::InvalidDisplayName},
      {"unknown key", {{"zz", "Ann"}}, {}, Code::UnknownRenameGroup},
      {"no sources", {}, {{1, {}}}, Code::EmptyMergeSources},
      {"hand-made target", {}, {{5, {1}}}, Code::InvalidMergeTarget},
      {"source without segments", {}, {{1, {4}}}, Code::InvalidMergeSource},
      {"merge into itself", {}, {{1, {1}}}, Code::MergeSourceMatchesTarget},
      {"source twice", {}, {{1, {3, 3}}}, Code::DuplicateMergeSource},
      {"source in two merges", {}, {{1, {3}}, {2, {3}}}, Code::SpeakerReusedAcrossMerges},
      {"target reused", {}, {{1, {3}}, {1, {2}}}, Code::SpeakerReusedAcrossMerges},
      {"same visible name", {{"k1", "Alex"}, {"k2", "alex"}}, {}, Code::DuplicateVisibleName},
      {"clash with a label", {{"k1", "speaker 3"}}, {}, Code::DuplicateVisibleName},
      {"name of a speaker without segments", {{"k1", "Alex"}, {"k4", "alex"}}, {}, std::nullopt},
      {"name of a merge source", {{"k1", "Alex"}, {"k3", "ALEX"}}, {{1, {3}}}, std::nullopt},
      {"later rename wins", {{"k1", "Alex"}, {"k1", "Bo"}, {"k2", "Alex"}}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate_review_commit("m", c.renames, c.merges, all, by_id, counts), c.expected) << c.name;
  }
  // Without speakers only the first rename counts: a valid name is an unknown group.
  EXPECT_EQ(validate_review_commit("m", {{"k1", "Ann"}, {"k2", ""}}, {}, {}, {}, {}), Code::UnknownRenameGroup);
  EXPECT_EQ(validate_review_commit("m", {{"k1", " "}}, {}, {}, {}, {}), Code::InvalidDisplayName);
  // An empty visible name: a speaker whose stored label is blank.
  auto blank = all;
  blank[0].placeholder_label = "  ";
  SpeakersById blank_by_id(by_id);
  blank_by_id[1] = blank[0];
  EXPECT_EQ(validate_review_commit("m", {}, {}, blank, blank_by_id, counts), Code::EmptyVisibleName);

  std::vector<std::string> texts;
  for (int i = 0; i <= static_cast<int>(Code::StaleMergeSource); ++i) {
    texts.emplace_back(review_code_text(static_cast<Code>(i)));
  }
  EXPECT_EQ(texts,
            (std::vector<std::string>{"invalid_display_name", "unknown_rename_group", "empty_merge_sources",
                                      "invalid_merge_target", "invalid_merge_source", "speaker_reused_across_merges",
                                      "merge_source_matches_target", "duplicate_merge_source", "empty_visible_name",
                                      "duplicate_visible_name", "stale_merge_source"}));
}

TEST(EmbeddingBlob, LittleEndianFloatsWithCheckedLength) {
  EXPECT_EQ(Profiles::encode_embedding({1.0f, -2.0f}),
            (Blob{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  const auto blob = Profiles::encode_embedding({0.5f, -1.25f, 3.0f});
  EXPECT_EQ(*Profiles::decode_embedding(blob, 3), (std::vector<float>{0.5f, -1.25f, 3.0f}));
  EXPECT_EQ(Profiles::decode_embedding(blob, 4).error(), "Embedding blob length mismatch. Expected 16 bytes, found 12");
  EXPECT_EQ(Profiles::decode_embedding(blob, -1).error(), "embedding_dim cannot be negative");
  EXPECT_TRUE(Profiles::decode_embedding({}, 0)->empty());
}

class SpeakersRepositoryTest : public db_testing::DatabaseFixture {
 protected:
  void SetUp() override {
    DatabaseFixture::SetUp();
    add_meeting("m");
    add_speaker(7, "m", "k7", "Speaker 7", 0);
    add_speaker(4, "m", "k4", "Speaker 4", 0);
    add_speaker(2, "m", "k2", "Speaker 2", 2);
    add_segment("1", "m", "a", 0.0, std::nullopt, 7, std::nullopt, 2.0);
    add_segment("2", "m", "b", 2.0, std::nullopt, 4, std::nullopt, 5.0);
    add_segment("3", "m", "c", 5.0, std::nullopt, 4, 2, 6.0);  // assigned 2 beats detected 4
  }
};

TEST_F(SpeakersRepositoryTest, ListsInDisplayOrderAndCountsByEffectiveSpeaker) {
  auto list = Speakers::list_by_meeting(pool_, "m");
  ASSERT_TRUE(list) << list.error();
  std::vector<std::int64_t> ids;
  for (const auto& s : *list) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 7, 2}));

  auto counts = Speakers::aggregate_counts_by_meeting(pool_, "m");
  ASSERT_TRUE(counts) << counts.error();
  ASSERT_EQ(counts->size(), 3u);
  EXPECT_EQ(counts->at(4).segment_count, 1);
  EXPECT_DOUBLE_EQ(counts->at(4).total_duration, 3.0);
  EXPECT_EQ(counts->at(2).segment_count, 1);
  EXPECT_TRUE(*Speakers::belongs_to_meeting(pool_, 7, "m"));
  EXPECT_FALSE(*Speakers::belongs_to_meeting(pool_, 7, "other"));

  NewMeetingSpeaker fresh;
  fresh.meeting_id = "m";
  fresh.placeholder_label = "Manual";
  fresh.embedding = Blob{};
  fresh.embedding_dim = 0;
  fresh.created_at = fresh.updated_at = "2025-01-01T00:00:00+00:00";
  auto id = Speakers::insert(pool_, fresh);
  ASSERT_TRUE(id) << id.error();
  auto row = Speakers::get_by_id(pool_, *id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->binding_source, "auto");
  ASSERT_TRUE((*row)->embedding);  // an empty embedding stays a zero-length BLOB
  EXPECT_TRUE((*row)->embedding->empty());
}

TEST_F(SpeakersRepositoryTest, CommitWritesRenamesAndMerges) {
  auto outcome = Speakers::commit_meeting_speaker_changes(pool_, "m", {{"k7", "  Ann "}}, {{7, {4}}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*outcome));
  EXPECT_EQ(text("SELECT placeholder_label AS v FROM meeting_speakers WHERE id = 7"), "Ann");
  EXPECT_EQ(count("SELECT assigned_meeting_speaker_id AS n FROM transcripts WHERE id = '2'"), 7);
  EXPECT_EQ(count("SELECT assigned_meeting_speaker_id AS n FROM transcripts WHERE id = '3'"), 2);

  auto refused = Speakers::commit_meeting_speaker_changes(pool_, "m", {{"nope", "Bo"}}, {});
  ASSERT_TRUE(refused);
  ASSERT_TRUE(std::holds_alternative<ReviewRefused>(*refused));
  EXPECT_EQ(std::get<ReviewRefused>(*refused).code, Code::UnknownRenameGroup);
}

TEST_F(SpeakersRepositoryTest, AStaleMergeSourceRollsEverythingBack) {
  // The rename's write takes speaker 4's only segment away before the merge runs, as a concurrent change would.
  exec(
      "CREATE TEMP TRIGGER steal_segments AFTER UPDATE OF placeholder_label ON meeting_speakers "
      "BEGIN UPDATE transcripts SET detected_meeting_speaker_id = NULL WHERE detected_meeting_speaker_id = 4 "
      "AND assigned_meeting_speaker_id IS NULL; END");
  auto outcome = Speakers::commit_meeting_speaker_changes(db(), "m", {{"k7", "Ann"}}, {{7, {4}}});
  ASSERT_TRUE(outcome) << outcome.error();
  ASSERT_TRUE(std::holds_alternative<ReviewRefused>(*outcome));
  EXPECT_EQ(std::get<ReviewRefused>(*outcome).code, Code::StaleMergeSource);
  EXPECT_EQ(text("SELECT placeholder_label AS v FROM meeting_speakers WHERE id = 7"), "Speaker 7");
  EXPECT_EQ(count("SELECT detected_meeting_speaker_id AS n FROM transcripts WHERE id = '2'"), 4);
  EXPECT_NE(sqlite3_get_autocommit(db().raw()), 0);
}

TEST_F(SpeakersRepositoryTest, MatchableProfilesNeedAnEmbeddingAndNoArchive) {
  exec(
      "INSERT INTO speaker_profiles (id, display_name, embedding, embedding_dim, created_at, updated_at, archived) "
      "VALUES (1, 'Old', x'0000803F', 1, 'c', '2025-01-01', 0), (2, 'New', x'0000803F', 1, 'c', '2025-02-01', 0), "
      "(3, 'Archived', x'0000803F', 1, 'c', '2025-03-01', 2), (4, 'NoDim', x'0000803F', NULL, 'c', '2025-03-01', 0), "
      "(5, 'NoBlob', NULL, 1, 'c', '2025-03-01', 0)");
  auto list = Profiles::list_matchable(pool_);
  ASSERT_TRUE(list) << list.error();
  std::vector<std::int64_t> ids;
  for (const auto& p : *list) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{2, 1}));
}

}  // namespace
}  // namespace corvane::database
