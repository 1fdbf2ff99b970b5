// Recognises a run's speakers as stored voice profiles. Profiles are only read here, never created or changed.
//
// load_profile_embeddings: the matchable profiles (not archived, embedding and dimension both stored) in the
//   repository's order (most recently updated first, then higher id first), each with its decoded embedding. A
//   profile whose embedding does not decode (only one of blob and dimension stored: "Embedding blob/dimension
//   mismatch"; or the decoder's own text) is left out with the warning "profile {} embedding decode failed: {};
//   skipping it", so one damaged profile does not stop every diarization. A database error is returned.
//   Blocking (one pooled read); any thread.
//
// match_clusters_to_profiles: each speaker with an embedding is scored against every profile by cosine
//   similarity; its best profile (equal scores: the earlier profile) becomes its candidate. Candidates are taken
//   from the highest score down (equal scores: the earlier speaker). A candidate binds when its score is at least
//   BIND_FLOOR and (at least STRONG_MATCH, or it has no runner-up, or it leads the runner-up by at least
//   MIN_LEAD) and no earlier candidate took the profile; a bound speaker is not offered its second-best profile.
//   A candidate that fails the floor or the lead does not use its profile up. Bound speakers get the profile as
//   bound and candidate id, the score as confidence, binding source auto and StrongMatch (score >= STRONG_MATCH)
//   or AmbiguousMatch; all other speakers come back unchanged. Pure; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "database/pool.h"
#include "diarization/models.h"
#include "util/result.h"

namespace corvane::diarization::service {

inline constexpr double BIND_FLOOR = 0.72;
inline constexpr double STRONG_MATCH = 0.80;
inline constexpr double MIN_LEAD = 0.05;

struct ProfileEmbedding {
  std::int64_t profile_id = 0;
  std::vector<float> embedding;

  bool operator==(const ProfileEmbedding&) const = default;
};

util::Result<std::vector<ProfileEmbedding>> load_profile_embeddings(const database::Pool& pool);

std::vector<PlannedMeetingSpeaker> match_clusters_to_profiles(std::span<const PlannedMeetingSpeaker> planned,
                                                              std::span<const ProfileEmbedding> profiles);
// The same rules over given scores: scores[s][p] is speaker s against profile p (an empty row: no embedding).
std::vector<PlannedMeetingSpeaker> bind_by_scores(std::span<const PlannedMeetingSpeaker> planned,
                                                  std::span<const ProfileEmbedding> profiles,
                                                  const std::vector<std::vector<double>>& scores);

}  // namespace corvane::diarization::service
