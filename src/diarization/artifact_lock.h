// Ties a diarization artifact to the audio it was computed from. A run stamps the SHA-256 of the meeting's audio
// file into the artifact just before writing it (with_source_audio_hash); a caller that must not trust a stale
// artifact (import, retranscription) loads it only while that hash still matches (try_load_locked_artifact).
//
// with_source_audio_hash never fails: when the audio cannot be found or hashed the hash becomes null and one
// warning "diarization artifact source-audio hash unavailable for <folder>: <error>" is logged (paths redacted);
// such an artifact is still written but never passes the locked loader.
//
// try_load_locked_artifact answers the artifact only when `diarization.json` reads and parses, has at least one
// diarized segment, a version of 2 or more and a stored hash, and that hash equals, as exact text, the hash of
// the file resolve_meeting_audio_path picks now (so the same bytes under another accepted name still match).
// Every other case answers nothing, without logging.
//
// Both are blocking (they read the whole audio file) and run on a blocking worker thread; nothing is locked.
#pragma once

#include <filesystem>
#include <optional>

#include "diarization/artifact.h"

namespace corvane::diarization {

DiarizationArtifact with_source_audio_hash(DiarizationArtifact artifact, const std::filesystem::path& meeting_folder);

std::optional<DiarizationArtifact> try_load_locked_artifact(const std::filesystem::path& meeting_folder);

}  // namespace corvane::diarization
