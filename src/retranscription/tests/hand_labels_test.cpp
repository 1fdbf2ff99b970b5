/*
 * Tests how names given to speakers by hand survive a new diarization. The first tests check the
 * two pure rules: which new speaker an old centroid may claim, and which labels count as defaults.
 * The database tests then follow the order of a real run: add speakers, attribute rows to them,
 * take a snapshot, replace the roster, restore, and read the labels back. Log captures check the
 * warnings, since a label that cannot be carried over is reported there and not as an error.
 */
#include "retranscription/hand_labels.h"

#include <gtest/gtest.h>

#include <cmath>

#include "retranscription/tests/retranscription_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::retranscription {
namespace {

using database::db_testing::has_line;

// A unit vector whose cosine with (1, 0) is `c`.
std::vector<float> at(double c) { return {static_cast<float>(c), static_cast<float>(std::sqrt(1.0 - c * c))}; }

// The cases bracket the thresholds. Alone, 0.71 is refused and 0.76 accepted, so the floor lies
// between them. A lead of 0.02 is enough at 0.81, but 0.03 is not at 0.76, so the sure mark lies
// between those two scores. Below it, the lead needed is more than 0.03 and at most about 0.06.
TEST(BestNewSpeakerClaim, TheFloorTheSureMarkAndTheLead) {
  const std::vector<float> centroid{1.0f, 0.0f};
  struct Case {
    const char* name;
    std::vector<NewSpeakerTarget> targets;
    // The expected speaker id; nullopt means that no target may be claimed.
    std::optional<std::int64_t> claimed;
  };
  const Case cases[] = {
      {"sure beats a close runner-up", {{9, at(0.79)}, {7, at(0.81)}}, 7},
      {"between floor and sure, a lead of 0.03 is too little", {{7, at(0.76)}, {9, at(0.73)}}, std::nullopt},
      {"between floor and sure, a lead of 0.06 claims", {{7, at(0.76)}, {9, at(0.70)}}, 7},
      {"alone above the floor", {{7, at(0.76)}}, 7},
      {"alone below the floor", {{7, at(0.71)}}, std::nullopt},
      {"empty embeddings are no targets", {{5, {}}, {7, at(0.76)}}, 7},
      {"another dimension scores 0", {{5, {1.0f, 0.0f, 0.0f}}, {7, at(0.75)}}, 7},
      {"no target", {}, std::nullopt},
      {"equal similarities keep target order", {{3, at(0.9)}, {2, at(0.9)}}, 3},
  };
  for (const auto& c : cases) {
    auto claim = best_new_speaker_claim(centroid, c.targets);
    EXPECT_EQ(claim ? std::optional(claim->speaker_id) : std::nullopt, c.claimed) << c.name;
  }
  EXPECT_FALSE(best_new_speaker_claim({}, {{7, at(1.0)}})) << "an empty centroid never claims";
  auto claim = best_new_speaker_claim(centroid, {{7, at(0.81)}});
  ASSERT_TRUE(claim);
  // The vectors hold floats, so the cosine comes back close to 0.81 but not exactly equal to it.
  EXPECT_NEAR(claim->similarity, 0.81, 1e-6);
}

TEST(DefaultSpeakerLabel, OnlyTheWordASpaceAndDigits) {
  for (const char* label : {"Speaker 1", "Speaker 12", "Speaker 007"}) EXPECT_TRUE(is_default_speaker_label(label));
  // Case, the single space and at least one digit all matter. A label refused here counts as given
  // by hand, which is why the snapshot test below keeps "Speaker 1a" and "speaker 3".
  for (const char* label : {"Speaker", "Speaker ", "Speaker 1a", "speaker 3", "Speaker  3", "Speaker -1", "Alice"}) {
    EXPECT_FALSE(is_default_speaker_label(label)) << label;
  }
}

// Adds to the database fixture the steps between two diarizations: giving speakers rows, and
// swapping the roster for a new one.
class HandLabelsTest : public testing::RetranscriptionDbTest {
 protected:
  // Each speaker gets one row attributed to it (assigned, or detected when `assigned` is false).
  void attribute(std::int64_t speaker, bool assigned = true) {
    // The running number keeps row ids unique when one speaker is given several rows.
    const std::string id = std::to_string(speaker) + "-row-" + std::to_string(++rows_);
    if (assigned) {
      // The two calls differ in which of two neighbouring arguments holds the speaker: the
      // assigned id here, the detected id just before it in the other branch.
      add_segment(id, "m1", "text", 1.0, std::nullopt, std::nullopt, speaker, 2.0);
    } else {
      add_segment(id, "m1", "text", 1.0, std::nullopt, speaker, std::nullopt, 2.0);
    }
  }
  // What diarization leaves behind: the old roster gone, new speakers with default labels.
  void new_roster(const std::vector<std::pair<std::int64_t, std::vector<float>>>& speakers) {
    exec("DELETE FROM meeting_speakers WHERE meeting_id = 'm1'");
    std::int64_t order = 0;
    for (const auto& [id, embedding] : speakers) {
      // Default labels follow the position in the list, not the id: for speakers 4, 7 and 9,
      // speaker 9 becomes "Speaker 3".
      add_speaker_with(id, "Speaker " + std::to_string(order + 1), order, embedding);
      ++order;
    }
  }
  std::optional<std::string> label(std::int64_t id) {
    return text("SELECT placeholder_label FROM meeting_speakers WHERE id = ?", {id});
  }
  int rows_ = 0;
};

// Speakers 1 and 5 are the ones left out, the first for its default label and the second for
// having no rows. The rest come back in display order, and a centroid that cannot be read costs
// the speaker its centroid, not its place.
TEST_F(HandLabelsTest, TheSnapshotKeepsHandLabelledSpeakersWithRows) {
  add_speaker_with(1, "Speaker 12", 0, std::vector<float>{1, 0});
  add_speaker_with(2, "Speaker 1a", 1, std::vector<float>{1, 0});
  add_speaker_with(3, "speaker 3", 2, std::vector<float>{0, 1});
  add_speaker_with(4, "Speaker", 3, std::nullopt);
  add_speaker_with(5, "Dana", 4, std::vector<float>{1, 1});  // no row is hers
  add_speaker_with(6, "Finn", 5, std::nullopt);
  // Three dimensions of 4-byte floats need 12 bytes, so a blob of 10 cannot be decoded.
  exec("UPDATE meeting_speakers SET embedding = ?, embedding_dim = 3 WHERE id = 6",
       {database::Blob(10, std::uint8_t{0})});
  add_speaker_with(7, "Gus", 6, std::nullopt);
  // A dimension without a blob is the other kind of damage; speaker 4, with neither, is a normal
  // case.
  exec("UPDATE meeting_speakers SET embedding_dim = 2 WHERE id = 7");
  for (std::int64_t id : {1, 2, 4, 6, 7}) attribute(id);
  // Speaker 3 has a detected row and no assigned one, which is still enough to be kept.
  attribute(3, false);

  util::testing::LogCapture logs;
  auto snapshot = snapshot_speaker_labels(pool_, "m1");
  ASSERT_TRUE(snapshot) << snapshot.error();
  std::vector<std::string> labels;
  for (const auto& old : *snapshot) labels.push_back(old.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"Speaker 1a", "speaker 3", "Speaker", "Finn", "Gus"}));
  EXPECT_EQ((*snapshot)[0].centroid, (std::vector<float>{1, 0}));
  EXPECT_EQ((*snapshot)[1].display_order, 2);
  EXPECT_FALSE((*snapshot)[2].centroid) << "no embedding: no centroid, no warning";
  EXPECT_FALSE((*snapshot)[3].centroid);
  EXPECT_FALSE((*snapshot)[4].centroid);
  EXPECT_TRUE(has_line(logs, util::LogLevel::Warn,
                       "[LABEL_REMAP] snapshot: speaker 6 has undecodable embedding (Embedding blob length mismatch. "
                       "Expected 12 bytes, found 10); treating as no-centroid"));
  EXPECT_TRUE(has_line(logs, util::LogLevel::Warn,
                       "[LABEL_REMAP] snapshot: speaker 7 has undecodable embedding (Embedding blob/dimension "
                       "mismatch); treating as no-centroid"));
  // Exactly two, for speakers 6 and 7, which also shows that speaker 4 caused no warning.
  EXPECT_EQ(database::db_testing::count_starting(logs, util::LogLevel::Warn, "[LABEL_REMAP] snapshot"), 2);

  // The speakers and their labels remain; without rows none of them is worth keeping.
  exec("DELETE FROM transcripts");
  auto empty = snapshot_speaker_labels(pool_, "m1");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty()) << "no counts: nobody";
}

TEST_F(HandLabelsTest, TheMostSimilarClaimOfANewSpeakerWinsAndTheRestAreDropped) {
  // Centroids over the new speakers 4, 7 and 9, which lie along the three axes.
  add_speaker_with(1, "Alice", 0, std::vector<float>{0.90f, 0.4359f, 0.0f});
  // Bob scores 0.85 with speaker 4 and 0.5268 with speaker 9. He therefore claims 4, where Alice's
  // 0.90 beats him, and he gets no second try.
  add_speaker_with(2, "Bob", 1, std::vector<float>{0.85f, 0.0f, 0.5268f});
  add_speaker_with(3, "Carol", 2, std::vector<float>{0.0f, 0.81f, 0.5864f});
  add_speaker_with(5, "Dave", 3, std::nullopt);
  for (std::int64_t id : {1, 2, 3, 5}) attribute(id);
  auto snapshot = snapshot_speaker_labels(pool_, "m1");
  ASSERT_TRUE(snapshot);
  ASSERT_EQ(snapshot->size(), 4u);

  new_roster({{4, {1, 0, 0}}, {7, {0, 1, 0}}, {9, {0, 0, 1}}});
  util::testing::LogCapture logs;
  auto result = restore_retranscription_hand_labels("m1", pool_, *snapshot, true);
  // Restored first, dropped second: Alice and Carol are restored, Bob loses his claim and Dave has
  // no centroid to claim with.
  EXPECT_EQ(result, (LabelRestore{2, 2}));
  EXPECT_EQ(label(4), "Alice");
  EXPECT_EQ(label(7), "Carol");
  EXPECT_EQ(label(9), "Speaker 3") << "Bob's claim named only his best, already taken";
  EXPECT_TRUE(has_line(logs, util::LogLevel::Warn,
                       "[LABEL_REMAP] re-map: old speaker 5 has no centroid; keeping the new default label"));
  EXPECT_TRUE(has_line(logs, util::LogLevel::Info,
                       "[LABEL_REMAP] re-map for meeting m1: restored 2 renamed label(s), dropped 2 label(s)"));

  // With the gate off nothing is written and nothing is counted.
  new_roster({{4, {1, 0, 0}}});
  // With the gate off, the four labels of the snapshot are not counted as dropped either.
  EXPECT_EQ(restore_retranscription_hand_labels("m1", pool_, *snapshot, false), (LabelRestore{0, 0}));
  EXPECT_EQ(label(4), "Speaker 1");
  EXPECT_EQ(restore_retranscription_hand_labels("m1", pool_, {}, true), (LabelRestore{0, 0}));
}

// The centroids are identical, so similarity cannot decide. "Late" has the lower id and still
// loses, which puts display order before id. Both winners stand second in their snapshot, so list
// order does not decide either.
TEST_F(HandLabelsTest, TiesGoToTheLowerDisplayOrderThenTheLowerId) {
  const SpeakerLabelSnapshot by_order{{"Late", std::vector<float>{1, 0}, 1, 5}, {"Early", std::vector<float>{1, 0}, 2, 1}};
  const SpeakerLabelSnapshot by_id{{"High", std::vector<float>{1, 0}, 8, 1}, {"Low", std::vector<float>{1, 0}, 3, 1}};
  for (const auto& [snapshot, winner] : {std::pair{by_order, "Early"}, std::pair{by_id, "Low"}}) {
    // A fresh roster in each round, so that the winner's name cannot be left over from the round
    // before.
    new_roster({{4, {1, 0}}});
    EXPECT_EQ(restore_retranscription_hand_labels("m1", pool_, snapshot, true), (LabelRestore{1, 1}));
    EXPECT_EQ(label(4), winner);
  }
}

TEST_F(HandLabelsTest, AFailedCommitCountsEveryLabelDropped) {
  const SpeakerLabelSnapshot snapshot{{"Alice", std::vector<float>{1, 0}, 1, 0},
                                      {"Bob", std::vector<float>{0, 1}, 2, 1}};
  new_roster({{4, {1, 0}}, {7, {0, 1}}});
  // Every label write leaves a row whose deferred reference fails at the commit.
  exec("CREATE TABLE dangling (meeting TEXT REFERENCES meetings(id) DEFERRABLE INITIALLY DEFERRED)");
  // The meeting named here does not exist. Because the reference is deferred, each label update
  // succeeds and the violation appears at the commit, after both labels looked restored.
  exec("CREATE TRIGGER dangle AFTER UPDATE OF placeholder_label ON meeting_speakers "
       "BEGIN INSERT INTO dangling VALUES ('no-such-meeting'); END");
  util::testing::LogCapture logs;
  // Both claims had been won, but the failed commit undoes the writes, so the result has to count
  // them as dropped.
  EXPECT_EQ(restore_retranscription_hand_labels("m1", pool_, snapshot, true), (LabelRestore{0, 2}));
  EXPECT_EQ(label(4), "Speaker 1");
  EXPECT_EQ(label(7), "Speaker 2");
  EXPECT_EQ(database::db_testing::count_starting(logs, util::LogLevel::Warn,
                                                 "[LABEL_REMAP] re-map: follow-on tx commit failed: "),
            1);

  // The terminal form runs the same restore and logs its context.
  exec("DROP TRIGGER dangle");
  // The rollback left speakers 4 and 7 with default labels, so the same snapshot can be restored
  // again without a new roster.
  restore_retranscription_hand_labels_before_terminal("m1", "speaker identification pause", pool_, snapshot, true);
  EXPECT_EQ(label(4), "Alice");
  EXPECT_TRUE(has_line(logs, util::LogLevel::Info,
                       "Retranscription: restored speaker labels before terminal exit for m1 (speaker identification "
                       "pause; renamed=2, dropped=0)"));
}

}  // namespace
}  // namespace corvane::retranscription
