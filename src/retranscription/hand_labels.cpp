/*
 * Carries speaker names given by hand across a retranscription, which replaces the meeting's
 * speakers with new ones. The snapshot has to be taken while the old speakers are still stored;
 * the restore runs once the new ones are. Old and new speakers are matched by the similarity of
 * their voice embeddings, each new speaker taking at most one old label. Failures during the
 * restore are logged and counted as dropped labels, not returned as errors.
 */
#include "retranscription/hand_labels.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "database/repository_sql.h"
#include "database/speakers_repository.h"
#include "diarize_core/speaker_memory.h"
#include "util/log.h"

namespace corvane::retranscription {
namespace {

constexpr std::string_view kLogTarget = "corvane::retranscription::hand_labels";

using database::MeetingSpeakersRepository;
namespace sql = database::repo_sql;

constexpr std::string_view kDefaultLabelWord = "Speaker ";

// The stored embedding; none when both halves are NULL.
util::Result<std::optional<std::vector<float>>> stored_embedding(const database::MeetingSpeaker& speaker) {
  // Both halves missing is a normal state and gives an empty optional; one half alone is an error,
  // because the blob cannot be decoded without its dimension.
  if (!speaker.embedding && !speaker.embedding_dim) return std::optional<std::vector<float>>();
  if (!speaker.embedding || !speaker.embedding_dim) return util::fail("Embedding blob/dimension mismatch");
  auto values = database::SpeakerProfilesRepository::decode_embedding(*speaker.embedding, *speaker.embedding_dim);
  if (!values) return util::fail(values.error());
  return std::optional<std::vector<float>>(std::move(*values));
}

// One old speaker's wish for one new speaker. old_order and old_id serve to break ties when claims
// are sorted.
struct Claim {
  std::int64_t old_id = 0;
  std::int64_t old_order = 0;
  std::int64_t new_id = 0;
  double similarity = 0.0;
};

// The result for a restore that stored nothing: zero restored, the whole snapshot dropped.
LabelRestore all_dropped(const SpeakerLabelSnapshot& snapshot) { return {0, snapshot.size()}; }

}  // namespace

bool is_default_speaker_label(std::string_view label) {
  // The size test demands at least one character after the prefix; all_of would accept an empty
  // rest. "Speaker 12" is a default label, while "Speaker ", "Speaker 2b" and "speaker 2" count as
  // given by hand.
  if (label.size() <= kDefaultLabelWord.size() || !label.starts_with(kDefaultLabelWord)) return false;
  return std::all_of(label.begin() + static_cast<std::ptrdiff_t>(kDefaultLabelWord.size()), label.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

util::Result<SpeakerLabelSnapshot> snapshot_speaker_labels(const database::Pool& pool, const std::string& meeting_id) {
  auto speakers = MeetingSpeakersRepository::list_by_meeting(pool, meeting_id);
  if (!speakers) return util::fail(fmt::format("Failed to snapshot meeting speakers: {}", speakers.error()));
  auto counts = MeetingSpeakersRepository::aggregate_counts_by_meeting(pool, meeting_id);
  if (!counts) return util::fail(fmt::format("Failed to snapshot effective speaker counts: {}", counts.error()));
  SpeakerLabelSnapshot snapshot;
  for (const auto& speaker : *speakers) {
    if (is_default_speaker_label(speaker.placeholder_label)) continue;
    auto count = counts->find(speaker.id);
    // A speaker to whom no segment is attributed any more has nothing to carry over, so its label
    // is left out and does not show up as dropped later.
    if (count == counts->end() || count->second.segment_count < 1) continue;
    OldCluster cluster{speaker.placeholder_label, std::nullopt, speaker.id, speaker.display_order};
    // An embedding that cannot be decoded does not fail the snapshot. The speaker stays in it
    // without a centroid, cannot be matched, and is counted as dropped by the restore.
    if (auto centroid = stored_embedding(speaker)) {
      cluster.centroid = std::move(*centroid);
    } else {
      CZ_WARN("[LABEL_REMAP] snapshot: speaker {} has undecodable embedding ({}); treating as no-centroid", speaker.id,
              centroid.error());
    }
    snapshot.push_back(std::move(cluster));
  }
  return snapshot;
}

std::optional<SpeakerClaim> best_new_speaker_claim(const std::vector<float>& centroid,
                                                   const std::vector<NewSpeakerTarget>& targets) {
  // An empty vector on either side has no direction to compare, so it gives no claim.
  if (centroid.empty()) return std::nullopt;
  std::vector<SpeakerClaim> scored;
  for (const auto& target : targets) {
    if (target.embedding.empty()) continue;
    scored.push_back({target.speaker_id, diarize_core::cosine_similarity(centroid, target.embedding)});
  }
  // Highest similarity first; equal scores keep the order of the targets.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const SpeakerClaim& a, const SpeakerClaim& b) { return a.similarity > b.similarity; });
  if (scored.empty()) return std::nullopt;
  const auto& best = scored.front();
  // Below the floor, even the best candidate is taken for a different voice.
  if (best.similarity < CLAIM_FLOOR) return std::nullopt;
  // A lone candidate has no rival to be confused with, and a score at or above CLAIM_SURE stands
  // however close the second one is.
  if (scored.size() == 1 || best.similarity >= CLAIM_SURE) return best;
  // Between floor and certainty the best must lead clearly: scores of 0.80 and 0.70 give a lead of
  // 0.10, which is compared with CLAIM_LEAD. Two similar voices thus yield no claim instead of a
  // guess.
  if (best.similarity - scored[1].similarity >= CLAIM_LEAD) return best;
  return std::nullopt;
}

LabelRestore restore_retranscription_hand_labels(const std::string& meeting_id, const database::Pool& pool,
                                                 const SpeakerLabelSnapshot& snapshot, bool diarization_gate) {
  // With diarization off there are no new clusters to match, so the roster is left alone and the
  // labels are not counted as dropped.
  if (!diarization_gate) {
    CZ_INFO("[LABEL_REMAP] re-map skipped for meeting {}: speaker diarization disabled, leaving retranscribed rows "
            "unattributed while preserving roster",
            meeting_id);
    return {};
  }
  if (snapshot.empty()) return {};
  auto speakers = MeetingSpeakersRepository::list_by_meeting(pool, meeting_id);
  if (!speakers) {
    CZ_WARN("[LABEL_REMAP] re-map skipped (failed to load new roster): {}", speakers.error());
    return all_dropped(snapshot);
  }
  // Speakers without a usable embedding are left out here and keep the label they have.
  std::vector<NewSpeakerTarget> targets;
  for (const auto& speaker : *speakers) {
    auto embedding = stored_embedding(speaker);
    if (!embedding) {
      CZ_WARN("[LABEL_REMAP] re-map: new speaker {} has undecodable embedding ({}); skipping it as a match target",
              speaker.id, embedding.error());
    } else if (*embedding) {
      targets.push_back({speaker.id, std::move(**embedding)});
    }
  }

  std::vector<Claim> claims;
  for (const auto& old : snapshot) {
    if (!old.centroid) {
      CZ_WARN("[LABEL_REMAP] re-map: old speaker {} has no centroid; keeping the new default label", old.speaker_id);
      continue;
    }
    if (auto claim = best_new_speaker_claim(*old.centroid, targets)) {
      claims.push_back({old.speaker_id, old.display_order, claim->speaker_id, claim->similarity});
    } else {
      CZ_WARN("[LABEL_REMAP] re-map: old speaker {} did not confidently match any new cluster; keeping the new "
              "default label",
              old.speaker_id);
    }
  }
  // Strongest claim first, since the loop below serves claims in this order. Display order and
  // then id settle equal scores, so the same input gives the same mapping.
  std::stable_sort(claims.begin(), claims.end(), [](const Claim& a, const Claim& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    if (a.old_order != b.old_order) return a.old_order < b.old_order;
    return a.old_id < b.old_id;
  });
  std::set<std::int64_t> claimed;
  std::map<std::int64_t, std::int64_t> mapped;  // old id -> new id
  for (const auto& claim : claims) {
    // The first claim on a new speaker wins. If old 1 (0.92) and old 2 (0.85) both claim new 7,
    // old 1 gets it and old 2 is dropped; it is not offered its second-best match.
    if (claimed.insert(claim.new_id).second) mapped.emplace(claim.old_id, claim.new_id);
  }

  // The connection is taken once the mapping is settled, so the matching does not hold it.
  auto lease = pool.acquire();
  if (!lease) {
    CZ_WARN("[LABEL_REMAP] re-map skipped (db acquire failed): {}", lease.error().text());
    return all_dropped(snapshot);
  }
  auto& c = lease->get();
  auto tx = sql::Transaction::begin(c);
  if (!tx) {
    CZ_WARN("[LABEL_REMAP] re-map skipped (tx begin failed): {}", tx.error());
    return all_dropped(snapshot);
  }
  LabelRestore result;
  // Each snapshot entry adds one to either dropped or restored, so the two sum to the snapshot's
  // size.
  for (const auto& old : snapshot) {
    auto target = mapped.find(old.speaker_id);
    if (target == mapped.end()) {
      ++result.dropped;
      continue;
    }
    // The update runs on the transaction's connection. A failed one costs that label alone; the
    // loop goes on and the others can still be committed.
    if (auto r = MeetingSpeakersRepository::update_placeholder_label(c, target->second, old.label); !r) {
      CZ_WARN("[LABEL_REMAP] re-map: failed to restore label on new speaker {}: {}", target->second, r.error());
      ++result.dropped;
    } else {
      ++result.restored;
    }
  }
  // The counts gathered so far describe uncommitted updates, so a failed commit replaces them with
  // all dropped.
  if (auto r = tx->commit(); !r) {
    CZ_WARN("[LABEL_REMAP] re-map: follow-on tx commit failed: {}", r.error());
    return all_dropped(snapshot);
  }
  CZ_INFO("[LABEL_REMAP] re-map for meeting {}: restored {} renamed label(s), dropped {} label(s)", meeting_id,
          result.restored, result.dropped);
  return result;
}

// Returns nothing, so a failed restore does not change how the job ends; the counts go to the log
// together with the context text.
void restore_retranscription_hand_labels_before_terminal(const std::string& meeting_id, std::string_view context,
                                                         const database::Pool& pool,
                                                         const SpeakerLabelSnapshot& snapshot, bool diarization_gate) {
  auto result = restore_retranscription_hand_labels(meeting_id, pool, snapshot, diarization_gate);
  CZ_INFO("Retranscription: restored speaker labels before terminal exit for {} ({}; renamed={}, dropped={})",
          meeting_id, context, result.restored, result.dropped);
}

}  // namespace corvane::retranscription
