/*
 * Tries the cache first and, on any failure there, falls through to computing the transforms and
 * saving them. The computed value is returned directly, not read back, so it does not depend on
 * the save.
 */
#include "diarize_core/clustering/plda_params.h"

#include <fmt/format.h>

#include <system_error>

#include "diarize_core/clustering/plda_cache.h"
#include "diarize_core/clustering/plda_setup.h"
#include "diarize_core/segmentor_output.h"
#include "util/durable_write.h"

namespace corvane::diarize_core {

DiarizeResult<PldaParams> load_plda_params(const std::filesystem::path& xvec_file,
                                           const std::filesystem::path& plda_file) {
  const std::filesystem::path cache = plda_cache_path(plda_file);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a dangling link counts as present and is then
  // reported as an invalid cache. If the status cannot be read, ec takes the error and the cache
  // counts as absent.
  if (std::filesystem::exists(std::filesystem::symlink_status(cache, ec))) {
    auto cached = load_plda_cache(cache, xvec_file, plda_file);
    if (cached) {
      segmentor_print(fmt::format("[segmentor] Loaded PLDA from cache: {}", cache.string()));
      return std::move(*cached);
    }
    segmentor_print(fmt::format("[segmentor] Cache invalid ({}), recomputing...", cached.error()));
  }
  auto computed = compute_plda_params(xvec_file, plda_file);
  if (!computed) return computed;
  const std::string bytes = serialize_plda_cache(*computed);
  if (auto saved = util::durable_atomic_write(cache, util::unique_temp_name("plda_cache.bin"), bytes)) {
    segmentor_print(fmt::format("[segmentor] Saved PLDA cache: {}", cache.string()));
  } else {
    segmentor_print(fmt::format("[segmentor] Failed to save PLDA cache: {}", saved.error()));
  }
  return computed;
}

}  // namespace corvane::diarize_core
