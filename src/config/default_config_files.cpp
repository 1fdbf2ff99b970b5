#include "config/default_config_files.h"

#include "config/app_paths.h"
#include "config/custom_words.h"
#include "config/vad_config.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::config {
namespace {
constexpr std::string_view kLogTarget = "corvane::config::default_config_files";
}  // namespace

void initialize_default_config_files() {
  // A writer killed between creating its temporary file and renaming it leaves the file behind; nobody else
  // would ever remove it.
  if (auto dir = app_data_dir()) util::remove_stale_temp_files(*dir);
  if (auto words = custom_words::initialize_custom_words_config(); !words) {
    CZ_ERROR("Failed to initialize custom words config: {}", util::redact_paths_in_text(words.error()));
  }
  if (auto vad = vad_config::initialize_vad_config(); !vad) {
    CZ_ERROR("Failed to initialize VAD config: {}", util::redact_paths_in_text(vad.error()));
  }
}

}  // namespace corvane::config
