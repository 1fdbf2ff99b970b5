// The cache file "plda_cache.bin" beside the PLDA file, which saves recomputing the PLDA basis on every engine
// construction. Layout, little-endian, floats IEEE-754 single precision: "PLDA", d1 (u32), d2 (u32), then
// mean1 (d1), mean2 (d2), lda (d1 rows of d2), mu (d2), tr (d2 rows of d2), psi (d2); 12 + 4·(d1 + d2·(d1 + d2 +
// 3)) bytes in all (199180 for 256 and 128). No checksum, no version: a cache is valid when it is not older than
// either model file and its size, header and values hold up.
//
// Errors are texts for the "Cache invalid ({})" line: the operating-system error of the file or its time,
// "source newer than cache", "invalid cache header", "cache size mismatch: {actual} vs expected {expected}",
// "non-finite value in cache", "empty transform in cache". Any thread may call these; none writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "diarize_core/transforms.h"
#include "util/result.h"

namespace corvane::diarize_core {

// The PLDA file's path with its file name replaced by "plda_cache.bin".
std::filesystem::path plda_cache_path(const std::filesystem::path& plda_file);

// 12 + 4·(d1 + d2·(d1 + d2 + 3)), exact for every pair of 32-bit counts.
std::uint64_t plda_cache_size(std::uint32_t d1, std::uint32_t d2);

// The cache bytes of a transform pair whose PLDA part is d2 × d2 (as compute_plda_transforms makes it).
std::string serialize_plda_cache(const PldaParams& params);

// Reads and checks the cache at `cache`; a model file whose modification time is later than the cache's makes it
// stale (a model file whose time cannot be read is not compared).
util::Result<PldaParams> load_plda_cache(const std::filesystem::path& cache, const std::filesystem::path& xvec_file,
                                         const std::filesystem::path& plda_file);

}  // namespace corvane::diarize_core
