#include "diarization/artifact_lock.h"

#include "diarization/audio_input.h"
#include "util/bounded_read.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::diarization {
namespace {

constexpr std::string_view kLogTarget = "corvane::diarization::artifact_lock";

util::Result<std::string> meeting_audio_hash(const std::filesystem::path& meeting_folder) {
  auto audio = resolve_meeting_audio_path(meeting_folder);
  if (!audio) return util::fail(std::move(audio.error()));
  return hash_meeting_audio(*audio);
}

// The artifact's text, read as a meeting's data file: a FIFO or a device put in its place is refused, not waited
// on. Anything unreadable loads nothing, with a warning when something other than a file was there.
std::optional<std::string> read_artifact_text(const std::filesystem::path& path) {
  auto text = util::read_meeting_file(path);
  if (!text) {
    CZ_WARN("diarization artifact {} not read: {}", util::redact_path(path), util::redact_paths_in_text(text.error()));
    return std::nullopt;
  }
  return std::move(*text);
}

}  // namespace

DiarizationArtifact with_source_audio_hash(DiarizationArtifact artifact, const std::filesystem::path& meeting_folder) {
  auto hash = meeting_audio_hash(meeting_folder);
  if (hash) {
    artifact.source_audio_sha256 = std::move(*hash);
  } else {
    artifact.source_audio_sha256.reset();
    CZ_WARN("diarization artifact source-audio hash unavailable for {}: {}", util::redact_path(meeting_folder),
            util::redact_paths_in_text(hash.error()));
  }
  return artifact;
}

std::optional<DiarizationArtifact> try_load_locked_artifact(const std::filesystem::path& meeting_folder) {
  auto text = read_artifact_text(meeting_folder / ARTIFACT_FILE_NAME);
  if (!text) return std::nullopt;
  auto artifact = parse_artifact(*text);
  if (!artifact) return std::nullopt;
  if (!artifact->diarized_segments || artifact->diarized_segments->empty() || artifact->version < 2 ||
      !artifact->source_audio_sha256) {
    return std::nullopt;
  }
  auto hash = meeting_audio_hash(meeting_folder);
  if (!hash || *hash != *artifact->source_audio_sha256) return std::nullopt;
  return std::move(*artifact);
}

}  // namespace corvane::diarization
