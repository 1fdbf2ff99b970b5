// Voice-profile matching: the binding rules over given scores, cosine scoring of real embeddings, and reading the
// matchable profiles (a damaged one is skipped, not fatal).
#include "diarization/service/profile_match.h"

#include <gtest/gtest.h>

#include "database/speakers_repository.h"
#include "database/tests/db_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::diarization::service {
namespace {

// The one-element embedding just makes the speaker count as having one. The rule tests pass their
// scores in a table and do not compute them from it.
PlannedMeetingSpeaker speaker(std::uint64_t id) {
  PlannedMeetingSpeaker s;
  s.speaker_key = s.default_label = "Speaker " + std::to_string(id + 1);
  s.local_speaker_id = id;
  s.display_order = static_cast<std::int64_t>(id);
  s.embedding = {1.0f};
  return s;
}

// Ids start at 10, so the first score column belongs to profile 10 and the second to 11.
std::vector<ProfileEmbedding> profiles(std::size_t n) {
  std::vector<ProfileEmbedding> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<std::int64_t>(10 + i), {1.0f}});
  return out;
}

// What a speaker should end up with; no profile goes together with the NoMatch default.
struct Binding {
  std::optional<std::int64_t> profile;
  MatchState state = MatchState::NoMatch;
};

// An empty score row stands for a speaker without an embedding, who takes no part in the matching.
struct BindCase {
  std::string name;
  std::vector<std::vector<double>> scores;  // per speaker, per profile
  std::vector<Binding> expected;            // per speaker
};

// A score of 0.75 can bind and 0.7199 cannot. A strong score such as 0.81 needs no lead over the
// runner-up, while a weaker one does: 0.05 is enough and 0.04 is not.
TEST(ProfileMatch, BindingRules) {
  using M = MatchState;
  // Claims on one profile are settled from the highest score down. In the shared case 0.90 beats
  // 0.85, and the loser stays unbound although it scored 0.79 on profile 11. In the lead-rule case
  // 0.78 comes first but leads by just 0.02, so it claims nothing and 0.75 gets the profile.
  const std::vector<BindCase> cases = {
      {"0.75 alone is ambiguous", {{0.75}}, {{10, M::AmbiguousMatch}}},
      {"0.79 over 0.75 leads too little", {{0.79, 0.75}}, {{std::nullopt, M::NoMatch}}},
      {"0.79 over 0.74 leads enough", {{0.79, 0.74}}, {{10, M::AmbiguousMatch}}},
      {"0.81 over 0.80 is strong", {{0.81, 0.80}}, {{10, M::StrongMatch}}},
      {"0.7199 is under the floor", {{0.7199}}, {{std::nullopt, M::NoMatch}}},
      {"the higher score takes a shared profile; the other is not offered its second",
       {{0.85, 0.79}, {0.90, 0.10}},
       {{std::nullopt, M::NoMatch}, {10, M::StrongMatch}}},
      {"equal scores: the earlier speaker", {{0.9}, {0.9}}, {{10, M::StrongMatch}, {std::nullopt, M::NoMatch}}},
      {"a lead-rule skip frees the profile", {{0.78, 0.76}, {0.75, 0.10}},
       {{std::nullopt, M::NoMatch}, {10, M::AmbiguousMatch}}},
      {"no embedding, no candidate", {{}, {0.9}}, {{std::nullopt, M::NoMatch}, {10, M::StrongMatch}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PlannedMeetingSpeaker> planned;
    for (std::size_t i = 0; i < c.scores.size(); ++i) planned.push_back(speaker(i));
    // The number of profiles is the width of the first score row. In the last case that row is
    // empty, so one profile is assumed to fit the second speaker's single score.
    const auto bound = bind_by_scores(planned, profiles(c.scores[0].empty() ? 1 : c.scores[0].size()), c.scores);
    ASSERT_EQ(bound.size(), planned.size());
    for (std::size_t i = 0; i < bound.size(); ++i) {
      EXPECT_EQ(bound[i].bound_profile_id, c.expected[i].profile) << "speaker " << i;
      EXPECT_EQ(bound[i].candidate_profile_id, c.expected[i].profile) << "speaker " << i;
      EXPECT_EQ(bound[i].match_state, c.expected[i].state) << "speaker " << i;
      if (c.expected[i].profile) {
        // Column 0 is the right one here because every binding expected in the table is to profile
        // 10.
        EXPECT_EQ(bound[i].match_confidence, c.scores[i][0]);
        EXPECT_EQ(bound[i].binding_source, BindingSource::Auto);
      } else {
        // Comparing the whole speaker also catches leftovers, such as a confidence set before the
        // binding was refused.
        EXPECT_EQ(bound[i], planned[i]) << "an unbound speaker comes back unchanged";
      }
    }
  }
}

// Here the scores come from the embeddings themselves, so the vectors are chosen to give results
// that are easy to work out.
TEST(ProfileMatch, CosineOverEmbeddingsAndNoProfiles) {
  std::vector<PlannedMeetingSpeaker> planned = {speaker(0), speaker(1)};
  planned[0].embedding = {1.0f, 0.0f};
  planned[1].embedding = {0.0f, 1.0f};
  // Without profiles the speakers come back exactly as they were given.
  EXPECT_EQ(match_clusters_to_profiles(planned, {}), planned);
  // Profile 20 points at speaker 1; profile 21 has another length and scores 0.
  const std::vector<ProfileEmbedding> stored = {{20, {0.1f, 0.9f}}, {21, {1.0f, 0.0f, 0.0f}}};
  const auto bound = match_clusters_to_profiles(planned, stored);
  // Speaker 0 scores about 0.11 against profile 20 and 0 against profile 21, both far below the
  // floor.
  EXPECT_EQ(bound[0].bound_profile_id, std::nullopt);
  EXPECT_EQ(bound[1].bound_profile_id, 20);
  EXPECT_EQ(bound[1].match_state, MatchState::StrongMatch);
  // The dot product is 0.9 and the stored vector's length is the root of 0.01 + 0.81, which gives
  // about 0.994. The tolerance allows for float rounding.
  EXPECT_NEAR(*bound[1].match_confidence, 0.9 / std::sqrt(0.82), 1e-6);
}

// Writes profile rows with plain SQL, so that a test can store combinations that do not fit
// together.
class ProfileLoad : public database::db_testing::DatabaseFixture {
 protected:
  // Blob and dimension are separate arguments, which lets a row claim a length its blob does not
  // have. An empty optional is stored as SQL NULL.
  void add(std::int64_t id, const std::string& updated, std::optional<database::Blob> blob,
           std::optional<std::int64_t> dim, bool archived = false) {
    exec(
        "INSERT INTO speaker_profiles (id, display_name, description, embedding, embedding_dim, occurrence_count, "
        "created_at, updated_at, archived) VALUES (?, 'P', '', ?, ?, 0, ?, ?, ?)",
        {id, blob ? database::Value(*blob) : database::Value(database::Null{}),
         dim ? database::Value(*dim) : database::Value(database::Null{}), updated, updated,
         std::int64_t{archived ? 1 : 0}});
  }
};

// Profiles come back with the latest update first, so 2 from February precedes 1 from January. A
// row that cannot be decoded costs one warning and does not fail the load.
TEST_F(ProfileLoad, MatchableProfilesInOrderAndDamagedOnesSkipped) {
  using Repo = database::SpeakerProfilesRepository;
  add(1, "2025-01-01T00:00:00+00:00", Repo::encode_embedding({1.0f, 2.0f}), 2);
  add(2, "2025-02-01T00:00:00+00:00", Repo::encode_embedding({3.0f}), 1);
  add(3, "2025-03-01T00:00:00+00:00", Repo::encode_embedding({1.0f, 2.0f}), 3);  // length does not fit
  add(4, "2025-03-01T00:00:00+00:00", Repo::encode_embedding({5.0f}), 1, true);  // archived
  add(5, "2025-03-01T00:00:00+00:00", std::nullopt, std::nullopt);               // no embedding
  util::testing::LogCapture logs;
  auto loaded = load_profile_embeddings(pool_);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, (std::vector<ProfileEmbedding>{{2, {3.0f}}, {1, {1.0f, 2.0f}}}));
  const auto warnings =
      logs.messages(util::LogLevel::Warn, "corvane::diarization::service::profile_match");
  // The archived profile and the one without an embedding are left out silently; the warning is
  // for profile 3, whose two floats do not fit a dimension of 3.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("profile 3 embedding decode failed: ")) << warnings[0];
  EXPECT_TRUE(warnings[0].ends_with("; skipping it")) << warnings[0];
}

}  // namespace
}  // namespace corvane::diarization::service
