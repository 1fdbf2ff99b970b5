// Keeping the names a user gave a meeting's speakers across a retranscription, which replaces the rows and lets
// speaker identification build a new roster from scratch.
//
// Before the rows are replaced the run takes a snapshot of the hand-labelled speakers: every speaker (in
// `display_order`, then id, order) whose label is not a default "Speaker <digits>" label and that at least one
// row is attributed to, with its stored embedding as its centroid (an undecodable one logs a warning and leaves
// the speaker without centroid). After speaker identification each snapshotted speaker claims the new speaker
// most similar to its centroid (cosine similarity) when the match is confident (`best_new_speaker_claim`: at
// least 0.72, and either at least 0.80 or 0.05 ahead of the runner-up); the most similar claim of a new speaker
// wins (ties: lower display order, then lower id of the old speaker), and the claimed speaker gets the old label.
// Labels that claim nothing are dropped and counted.
//
// The restore never fails: with the diarization gate false or an empty snapshot it does nothing (0, 0); every
// database failure is a warning and counts the whole snapshot as dropped (the label writes are one transaction
// on one pooled connection, so a failed commit writes none). Snapshot errors: "Failed to snapshot meeting
// speakers: {}", "Failed to snapshot effective speaker counts: {}".
//
// Blocking (callers run it on a worker thread); no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.h"
#include "util/result.h"

namespace corvane::retranscription {

inline constexpr double CLAIM_FLOOR = 0.72;
inline constexpr double CLAIM_SURE = 0.80;
inline constexpr double CLAIM_LEAD = 0.05;

struct OldCluster {
  std::string label;
  std::optional<std::vector<float>> centroid;
  std::int64_t speaker_id = 0;
  std::int64_t display_order = 0;
};

using SpeakerLabelSnapshot = std::vector<OldCluster>;

struct NewSpeakerTarget {
  std::int64_t speaker_id = 0;
  std::vector<float> embedding;
};

struct SpeakerClaim {
  std::int64_t speaker_id = 0;  // the new speaker
  double similarity = 0.0;
};

struct LabelRestore {
  std::size_t restored = 0;
  std::size_t dropped = 0;
  bool operator==(const LabelRestore&) const = default;
};

// "Speaker " followed by at least one ASCII digit and nothing else.
bool is_default_speaker_label(std::string_view label);

util::Result<SpeakerLabelSnapshot> snapshot_speaker_labels(const database::Pool& pool, const std::string& meeting_id);

LabelRestore restore_retranscription_hand_labels(const std::string& meeting_id, const database::Pool& pool,
                                                 const SpeakerLabelSnapshot& snapshot, bool diarization_gate);

// The same restore, logged with the step (`context`) that ends the run early.
void restore_retranscription_hand_labels_before_terminal(const std::string& meeting_id, std::string_view context,
                                                         const database::Pool& pool,
                                                         const SpeakerLabelSnapshot& snapshot, bool diarization_gate);

std::optional<SpeakerClaim> best_new_speaker_claim(const std::vector<float>& centroid,
                                                   const std::vector<NewSpeakerTarget>& targets);

}  // namespace corvane::retranscription
