/*
 * Checks that the installed models are present, decodes a meeting's audio on a blocking worker and
 * hands the samples to the engine adapter. The coroutine stops at the first failing step and wraps
 * its text as a ColdPathError. Paths, samples and the result are moved from step to step, so a
 * step must not read what an earlier one gave away.
 */
#include "diarization/service.h"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "diarization/audio_input.h"
#include "diarization/resources.h"
#include "shell/blocking_work.h"

namespace corvane::diarization {
namespace {

namespace fs = std::filesystem;

ColdPathError failure(std::string message) { return ColdPathError{std::move(message), std::nullopt}; }

}  // namespace

util::Result<DiarizeCoreModelPaths> resolve_model_paths(const fs::path& app_data_dir) {
  const fs::path folder = app_data_dir / INSTALLED_MODELS_FOLDER;
  DiarizeCoreModelPaths paths{folder / SEGMENTATION_MODEL_FILE, folder / EMBEDDING_MODEL_FILE,
                              folder / PLDA_FILE,               folder / XVEC_TRANSFORM_FILE,
                              folder / BACKBONE_MODEL_FILE,     folder / FC_WEIGHTS_FILE};
  // The first bad path ends the loop, so with two files missing the error names just the earlier
  // one in this list.
  for (const fs::path* path : {&paths.segmentation, &paths.embedding, &paths.plda, &paths.xvec_transform,
                               &paths.backbone, &paths.fc_weights}) {
    // With an error_code the check does not throw; a path that cannot be examined counts as
    // missing.
    std::error_code ec;
    if (!fs::is_regular_file(*path, ec)) {
      return util::fail(fmt::format("missing diarization model file '{}' in {}", path->filename().string(),
                                    folder.string()));
    }
  }
  return paths;
}

BatchDiarizationResult staged_to_batch_result(const diarize_core::DiarizationResult& result) {
  return map_result(result);
}

shell::Task<std::expected<BatchDiarizationResult, ColdPathError>> run_cold_batch_diarize(
    shell::Runtime& runtime, std::optional<std::uint32_t> forced_speaker_count, fs::path app_data_dir,
    fs::path meeting_folder, CancelFlag cancel, std::optional<ProgressSender> progress, bool pausable,
    ColdPathOptions options) {
  auto paths = resolve_model_paths(app_data_dir);
  if (!paths) co_return std::unexpected(failure(paths.error()));
  offer_progress(progress, DiarizationStage::decode());
  auto audio_path = resolve_meeting_audio_path(meeting_folder);
  if (!audio_path) co_return std::unexpected(failure(audio_path.error()));

  // Two layers of Result: the outer one reports the worker task, the inner one the decoder, hence
  // the two tests after the await. The captured reference stays valid because audio_path lives in
  // the suspended coroutine's frame.
  std::function<util::Result<util::Result<DecodedDiarizationAudio>>()> decode =
      [&audio_path]() -> util::Result<util::Result<DecodedDiarizationAudio>> {
    return decode_meeting_waveform(*audio_path);
  };
  auto decoded = co_await shell::on_blocking_pool<util::Result<DecodedDiarizationAudio>>(runtime, std::move(decode));
  if (!decoded) co_return std::unexpected(failure("audio decode task panicked: " + decoded.error()));
  if (!*decoded) co_return std::unexpected(failure(decoded->error()));
  offer_progress(progress, DiarizationStage::segment());

  DiarizeCoreAdapter adapter(forced_speaker_count, std::move(*paths), progress, pausable);
  if (options.engine_builder) adapter.engine_builder = std::move(options.engine_builder);
  std::vector<float> samples = std::move((*decoded)->samples);
  auto result = co_await adapter.diarize(runtime, std::move(samples), cancel);
  if (!result) {
    // The engine's error goes into the cause, so chain() reads "speaker diarization failed: " and
    // then its text.
    co_return std::unexpected(ColdPathError{"speaker diarization failed", result.error()});
  }
  co_return std::move(*result);
}

}  // namespace corvane::diarization
