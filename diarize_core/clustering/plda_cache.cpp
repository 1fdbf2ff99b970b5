/*
 * Packs a pair of transforms into one flat byte string and unpacks it again. No field marks where
 * an array ends, so writer and reader must take the arrays in the same order. plda_cache_size ties
 * them together: it sizes the writer's buffer and gives the only length the loader accepts.
 * Loading checks the file times, reads with a bound, then checks header, exact size and values in
 * that order.
 */
#include "diarize_core/clustering/plda_cache.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <tuple>

#include "util/bounded_read.h"
#include "util/durable_write.h"

namespace corvane::diarize_core {
namespace {

static_assert(std::endian::native == std::endian::little, "the cache layout is written as the host stores it");

// Far above the cache of any real model pair (199180 bytes), far below what would strain memory.
constexpr std::size_t MAX_CACHE_BYTES = std::size_t{256} << 20;

// Strict comparison: nanoseconds decide only when the seconds are equal, and equal times count as
// not newer, so a cache stamped at the same moment as a model file is still used.
bool newer_than(const struct timespec& a, const struct timespec& b) {
  return std::tie(a.tv_sec, a.tv_nsec) > std::tie(b.tv_sec, b.tv_nsec);
}

void put_u32(std::string& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
  out.append(bytes, 4);
}

void put_floats(std::string& out, const float* values, std::size_t count) {
  out.append(reinterpret_cast<const char*>(values), count * sizeof(float));
}

// Reads forward with no bounds check, so the caller must compare the length beforehand. It keeps a
// reference: the string must outlive the reader.
class CacheReader {
 public:
  explicit CacheReader(const std::string& bytes) : bytes_(bytes) {}
  std::uint32_t u32() {
    std::uint32_t v;
    std::memcpy(&v, bytes_.data() + pos_, 4);
    pos_ += 4;
    return v;
  }
  // Fills `count` floats; false when one of them is not finite.
  bool floats(float* out, std::size_t count) {
    std::memcpy(out, bytes_.data() + pos_, count * sizeof(float));
    pos_ += count * sizeof(float);
    for (std::size_t i = 0; i < count; ++i) {
      if (!std::isfinite(out[i])) return false;
    }
    return true;
  }

 private:
  const std::string& bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

std::filesystem::path plda_cache_path(const std::filesystem::path& plda_file) {
  return std::filesystem::path(plda_file).replace_filename("plda_cache.bin");
}

// For d1 = 256 and d2 = 128: 128 · 387 = 49536, plus 256 is 49792, times 4 is 199168, plus 12
// gives 199180. Saturating keeps absurd counts in a header from wrapping round to a plausible
// length.
std::uint64_t plda_cache_size(std::uint32_t d1, std::uint32_t d2) {
  // d2·(d1 + d2 + 3) stays below 2^65; the sum is done in 128 bits and saturates what no file can reach.
  const unsigned __int128 total =
      12 + 4 * (static_cast<unsigned __int128>(d1) + static_cast<unsigned __int128>(d2) *
                                                         (static_cast<unsigned __int128>(d1) + d2 + 3));
  return total > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(total);
}

std::string serialize_plda_cache(const PldaParams& params) {
  const XvecTransform& x = params.xvec;
  const PldaTransform& p = params.plda;
  std::string out = "PLDA";
  out.reserve(plda_cache_size(x.input_dim, x.output_dim));
  put_u32(out, x.input_dim);
  put_u32(out, x.output_dim);
  put_floats(out, x.mean1.data(), static_cast<std::size_t>(x.mean1.size()));
  put_floats(out, x.mean2.data(), static_cast<std::size_t>(x.mean2.size()));
  put_floats(out, x.lda.data(), static_cast<std::size_t>(x.lda.size()));  // row-major storage: row by row
  put_floats(out, p.mu.data(), static_cast<std::size_t>(p.mu.size()));
  put_floats(out, p.tr.data(), static_cast<std::size_t>(p.tr.size()));
  put_floats(out, p.psi.data(), static_cast<std::size_t>(p.psi.size()));
  return out;
}

util::Result<PldaParams> load_plda_cache(const std::filesystem::path& cache, const std::filesystem::path& xvec_file,
                                         const std::filesystem::path& plda_file) {
  struct stat cache_stat {};
  if (::stat(cache.c_str(), &cache_stat) != 0) return util::fail(util::os_error_text(errno));
  for (const auto& source : {xvec_file, plda_file}) {
    struct stat source_stat {};
    if (::stat(source.c_str(), &source_stat) == 0 && newer_than(source_stat.st_mtim, cache_stat.st_mtim)) {
      return util::fail("source newer than cache");
    }
  }
  auto read = util::read_bounded_regular_file(cache, MAX_CACHE_BYTES);
  if (!read) return util::fail(read.error());
  if (!*read) return util::fail(util::os_error_text(ENOENT));
  const std::string& bytes = **read;
  // Twelve bytes cover the magic and both counts, which keeps the three u32 reads below inside the
  // string.
  if (bytes.size() < 12 || bytes.compare(0, 4, "PLDA") != 0) return util::fail("invalid cache header");

  CacheReader in(bytes);
  in.u32();  // the magic checked above
  const std::uint32_t d1 = in.u32();
  const std::uint32_t d2 = in.u32();
  const std::uint64_t expected = plda_cache_size(d1, d2);
  // Must come before the resizes: an exact match shows that the counts fit the bytes read, so a
  // damaged header cannot ask for a huge matrix or send the reader past the end.
  if (bytes.size() != expected) return util::fail(fmt::format("cache size mismatch: {} vs expected {}", bytes.size(), expected));
  // The size check lets this through: a bare 12-byte header with two zero counts has just the
  // expected length.
  if (d1 == 0 || d2 == 0) return util::fail("empty transform in cache");

  PldaParams p;
  p.xvec.input_dim = d1;
  p.xvec.output_dim = d2;
  p.plda.plda_dim = d2;
  p.xvec.mean1.resize(d1);
  p.xvec.mean2.resize(d2);
  p.xvec.lda.resize(d1, d2);
  p.plda.mu.resize(d2);
  p.plda.tr.resize(d2, d2);
  p.plda.psi.resize(d2);
  // && runs left to right, which fixes the order to that of serialize_plda_cache and stops at the
  // first array with a non-finite value.
  const bool finite = in.floats(p.xvec.mean1.data(), d1) && in.floats(p.xvec.mean2.data(), d2) &&
                      in.floats(p.xvec.lda.data(), std::size_t{d1} * d2) && in.floats(p.plda.mu.data(), d2) &&
                      in.floats(p.plda.tr.data(), std::size_t{d2} * d2) && in.floats(p.plda.psi.data(), d2);
  if (!finite) return util::fail("non-finite value in cache");
  return p;
}

}  // namespace corvane::diarize_core
