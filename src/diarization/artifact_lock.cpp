#include "diarization/artifact_lock.h"

#include <fstream>
#include <sstream>

#include "diarization/audio_input.h"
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

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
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
  auto text = read_whole_file(meeting_folder / ARTIFACT_FILE_NAME);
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
