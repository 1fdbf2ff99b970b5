// Loads the x-vector and PLDA transforms for an engine: from the cache file beside the PLDA file when it is
// valid, else by computing them from the two model files (plda_setup.h) and saving the cache for the next engine.
// Each road prints one line through segmentor_print: "[segmentor] Loaded PLDA from cache: {path}", or, when a
// cache was there but could not be used, "[segmentor] Cache invalid ({why}), recomputing..." and then either
// "[segmentor] Saved PLDA cache: {path}" or "[segmentor] Failed to save PLDA cache: {error}". No cache file at
// all goes straight to the computation without a line.
//
// Errors: those of compute_plda_params; a cache problem only causes recomputation and a failed save is only
// reported. The cache is replaced by a durable atomic write (owner-only), so a reader never meets a partly
// written one. Runs on the calling thread; two engines built at once may both compute and both write whole
// caches.
#pragma once

#include <filesystem>

#include "diarize_core/error.h"
#include "diarize_core/transforms.h"

namespace corvane::diarize_core {

DiarizeResult<PldaParams> load_plda_params(const std::filesystem::path& xvec_file,
                                           const std::filesystem::path& plda_file);

}  // namespace corvane::diarize_core
