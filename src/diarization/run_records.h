// The records that pass between the steps of a meeting's diarization run: the progress message
// (`DiarizationStage`), the engine-neutral result that the engine adapter or the staged precompute hands the run
// (`BatchDiarizationResult`) and the outcome the run returns to its callers (`BatchDiarizationOutcome`).
//
// Progress is sent on a bounded channel and its senders never wait: a stage that does not fit is dropped. The
// stages and their codes, in declaration order:
//   Decode 0   cold path: the model files were found; the audio is about to be located and decoded
//   Segment 1  cold path: the audio is decoded; the engine is about to run
//   Align 2    profile matching is done; transcript rows are about to be read and planned
//   Persist 3  the artifact step is over; the database write is about to start
//   Engine 4   each progress report of the engine, with its percent capped at 100
// A run that takes the staged result sends neither Decode, Segment nor Engine.
//
// Plain values; any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "database/transcript_segment.h"
#include "diarization/artifact.h"
#include "diarization/models.h"

namespace corvane::diarization {

struct DiarizationStage {
  enum class Kind : std::uint8_t { Decode = 0, Segment = 1, Align = 2, Persist = 3, Engine = 4 };

  Kind kind = Kind::Decode;
  std::uint8_t percent = 0;  // Engine only; at most 100

  static constexpr DiarizationStage decode() { return {Kind::Decode, 0}; }
  static constexpr DiarizationStage segment() { return {Kind::Segment, 0}; }
  static constexpr DiarizationStage align() { return {Kind::Align, 0}; }
  static constexpr DiarizationStage persist() { return {Kind::Persist, 0}; }
  // The engine reports percents of its own; anything above 100 is sent as 100.
  static constexpr DiarizationStage engine(std::uint32_t engine_percent) {
    return {Kind::Engine, static_cast<std::uint8_t>(std::min<std::uint32_t>(engine_percent, 100))};
  }

  constexpr std::uint8_t code() const { return static_cast<std::uint8_t>(kind); }

  bool operator==(const DiarizationStage&) const = default;
};

// One run's result before profile matching, from the engine or from the recording-time precompute.
struct BatchDiarizationResult {
  // One per engine segment, in engine order: `speaker` is the speaker's cluster key, `audio_start_time` and
  // `audio_end_time` are set.
  std::vector<database::TranscriptSegment> segments;
  // One per distinct engine speaker, in order of first appearance; unbound (`MatchState::NoMatch`).
  std::vector<PlannedMeetingSpeaker> planned_speakers;
  // Made from the same result, without a source-audio hash (stamped just before it is written).
  DiarizationArtifact artifact;
  // Speaker embeddings the engine refused for non-finite values, and all it computed.
  std::uint64_t rejected_embeddings = 0;
  std::uint64_t total_embeddings = 0;
};

// What a run answers its callers (the command's log line and analytics, the degraded-outcome signal).
struct BatchDiarizationOutcome {
  // `diarization.json` in the meeting folder, also when nothing was written there.
  std::filesystem::path artifact_path;
  // Planned speakers handed to persistence; 0 when the engine found nobody.
  std::uint64_t speaker_count = 0;
  // Row plans with at least one span that names a planned speaker.
  std::uint64_t assigned_row_count = 0;
  std::uint64_t rejected_embeddings = 0;
  std::uint64_t total_embeddings = 0;
  // Speakers and rows were written to the database.
  bool persisted = false;
  // After a persisted run, whether its `diarization.json` was written (false: the folder holds no artifact that
  // agrees with the stored speakers); after an empty engine result, whether the folder already held one.
  bool artifact_exists = false;

  bool operator==(const BatchDiarizationOutcome&) const = default;
};

}  // namespace corvane::diarization
