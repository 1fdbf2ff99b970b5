/*
 * Turns cosine scores between a run's speakers and stored voice profiles into bindings, at most
 * one speaker to a profile. Profiles are decoded from the database first,
 * match_clusters_to_profiles then builds a table of scores, and bind_by_scores chooses from that
 * table alone. Speakers, profiles and scores are tied together by position only, so their order
 * must not change between these steps. The result is a copy of the planned speakers in the same
 * order and number.
 */
#include "diarization/service/profile_match.h"

#include <algorithm>
#include <optional>
#include <set>

#include "database/speakers_repository.h"
#include "diarize_core/speaker_memory.h"
#include "util/log.h"

namespace corvane::diarization::service {
namespace {

constexpr std::string_view kLogTarget = "corvane::diarization::service::profile_match";

// The best profile of one speaker; speaker_index points into the planned list and its copy, and
// runner_up stays empty when only one profile was scored.
struct Candidate {
  std::size_t speaker_index = 0;
  std::int64_t profile_id = 0;
  double score = 0.0;
  std::optional<double> runner_up;
};

util::Result<std::vector<float>> decode_profile(const database::SpeakerProfile& profile) {
  if (!profile.embedding || !profile.embedding_dim) return util::fail("Embedding blob/dimension mismatch");
  return database::SpeakerProfilesRepository::decode_embedding(*profile.embedding, *profile.embedding_dim);
}

}  // namespace

util::Result<std::vector<ProfileEmbedding>> load_profile_embeddings(const database::Pool& pool) {
  auto rows = database::SpeakerProfilesRepository::list_matchable(pool);
  if (!rows) return util::fail(rows.error());
  std::vector<ProfileEmbedding> out;
  out.reserve(rows->size());
  for (const auto& profile : *rows) {
    // A profile with neither blob nor dimension is passed over silently; with just one of them it
    // goes on to decode_profile, which fails and so causes the warning.
    if (!profile.embedding && !profile.embedding_dim) continue;
    auto decoded = decode_profile(profile);
    if (!decoded) {
      CZ_WARN("profile {} embedding decode failed: {}; skipping it", profile.id, decoded.error());
      continue;
    }
    out.push_back({profile.id, std::move(*decoded)});
  }
  return out;
}

std::vector<PlannedMeetingSpeaker> bind_by_scores(std::span<const PlannedMeetingSpeaker> planned,
                                                  std::span<const ProfileEmbedding> profiles,
                                                  const std::vector<std::vector<double>>& scores) {
  std::vector<PlannedMeetingSpeaker> out(planned.begin(), planned.end());
  if (profiles.empty()) return out;
  std::vector<Candidate> candidates;
  for (std::size_t s = 0; s < planned.size() && s < scores.size(); ++s) {
    // Together with the check for no profiles above, this guarantees that ranked has an entry when
    // ranked[0] is read.
    if (scores[s].empty()) continue;
    std::vector<std::pair<std::int64_t, double>> ranked;
    for (std::size_t p = 0; p < profiles.size() && p < scores[s].size(); ++p) {
      ranked.emplace_back(profiles[p].profile_id, scores[s][p]);
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Candidate c{s, ranked[0].first, ranked[0].second, std::nullopt};
    if (ranked.size() > 1) c.runner_up = ranked[1].second;
    candidates.push_back(c);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::set<std::int64_t> used;
  for (const Candidate& c : candidates) {
    if (c.score < BIND_FLOOR) continue;
    // With a runner-up of 0.70, a score of 0.76 leads by 0.06 and binds as AmbiguousMatch; with
    // 0.73 it leads by 0.03 and stays unbound. A score of 0.81 binds even against 0.80.
    const bool qualifies = c.score >= STRONG_MATCH || !c.runner_up || c.score - *c.runner_up >= MIN_LEAD;
    // The insert runs only for a qualifying candidate, so a rejected one leaves the profile free
    // for a later speaker.
    if (!qualifies || !used.insert(c.profile_id).second) continue;
    PlannedMeetingSpeaker& speaker = out[c.speaker_index];
    speaker.bound_profile_id = c.profile_id;
    speaker.candidate_profile_id = c.profile_id;
    speaker.match_confidence = c.score;
    speaker.binding_source = BindingSource::Auto;
    speaker.match_state = c.score >= STRONG_MATCH ? MatchState::StrongMatch : MatchState::AmbiguousMatch;
  }
  return out;
}

std::vector<PlannedMeetingSpeaker> match_clusters_to_profiles(std::span<const PlannedMeetingSpeaker> planned,
                                                              std::span<const ProfileEmbedding> profiles) {
  std::vector<std::vector<double>> scores(planned.size());
  for (std::size_t s = 0; s < planned.size(); ++s) {
    // The speaker's row stays in the table, empty, so that later rows keep their index.
    if (planned[s].embedding.empty()) continue;
    for (const auto& profile : profiles) {
      scores[s].push_back(diarize_core::cosine_similarity(planned[s].embedding, profile.embedding));
    }
  }
  return bind_by_scores(planned, profiles, scores);
}

}  // namespace corvane::diarization::service
