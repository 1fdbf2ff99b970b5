/*
 * Checks that load_plda_params stores the computed transforms in a binary file beside the model
 * archives and reuses it while it is valid. Each test gets a new folder with copies of both
 * archives at fixed modification times, then changes times, bytes or files to steer the next load.
 * The captured "[segmentor]" lines show whether that load read the cache or recomputed, which the
 * returned values cannot. take() empties the capture, so it is called before a load whose lines
 * are to be compared.
 */
#include "diarize_core/clustering/plda_cache.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include "diarize_core/clustering/plda_params.h"
#include "fixture_support.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarize_core {
namespace {

namespace fs = std::filesystem;

// Sets whole seconds, so that "newer" and "equal" do not depend on the clock or on the file
// system's time resolution.
void set_mtime(const fs::path& file, std::time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// The generated archives are shared by the suite, but tmp_ and printed_ belong to one test, so no
// cache or printed line carries over to the next.
class PldaCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_ = new util::testing::TempDir("cz-plda-cache-src");
    testing::run_make_npz({"pair", (source_->path() / "pair").string(), "256", "128", "21"});
  }
  static void TearDownTestSuite() { delete source_; }

  void SetUp() override {
    // Copies, because some tests delete or re-date the model files.
    for (const char* name : {"xvec_transform.npz", "plda.npz"}) fs::copy_file(source_->path() / "pair/f4" / name, tmp_ / name);
    // A time in the past: a cache written during the test is newer than both sources.
    set_mtime(xvec(), 1'700'000'000);
    set_mtime(plda(), 1'700'000'000);
  }
  fs::path xvec() const { return tmp_ / "xvec_transform.npz"; }
  fs::path plda() const { return tmp_ / "plda.npz"; }
  // load() passes just the two model paths; the loader puts the cache in their folder under this
  // name.
  fs::path cache() const { return tmp_ / "plda_cache.bin"; }
  DiarizeResult<PldaParams> load() { return load_plda_params(xvec(), plda()); }

  static util::testing::TempDir* source_;
  util::testing::TempDir tmp_{"cz-plda-cache"};
  testing::PrintCapture printed_;
};
util::testing::TempDir* PldaCacheTest::source_ = nullptr;

// Exact equality holds because the cache stores the floats' own bytes, with no conversion to text.
void expect_same(const PldaParams& a, const PldaParams& b) {
  EXPECT_EQ(a.xvec.mean1, b.xvec.mean1);
  EXPECT_EQ(a.xvec.mean2, b.xvec.mean2);
  EXPECT_EQ(a.xvec.lda, b.xvec.lda);
  EXPECT_EQ(a.xvec.input_dim, b.xvec.input_dim);
  EXPECT_EQ(a.xvec.output_dim, b.xvec.output_dim);
  EXPECT_EQ(a.plda.mu, b.plda.mu);
  EXPECT_EQ(a.plda.tr, b.plda.tr);
  EXPECT_EQ(a.plda.psi, b.plda.psi);
  EXPECT_EQ(a.plda.plda_dim, b.plda.plda_dim);
}

TEST_F(PldaCacheTest, FirstLoadSavesTheCacheAndTheNextReadsIt) {
  auto first = load();
  ASSERT_TRUE(first) << first.error().chain();
  EXPECT_EQ(printed_.take(), std::vector<std::string>{"[segmentor] Saved PLDA cache: " + cache().string()});
  // 12 header bytes plus 4 for each float: 256 + 128 + 256 · 128 + 128 + 128 · 128 + 128 = 49792
  // floats, so 199168 + 12.
  EXPECT_EQ(fs::file_size(cache()), 199180u);
  EXPECT_EQ(util::testing::mode_of(cache()), 0600u);
  EXPECT_EQ(plda_cache_size(256, 128), 199180u);

  set_mtime(cache(), 1'700'000'000);  // equal times: still valid
  auto second = load();
  ASSERT_TRUE(second) << second.error().chain();
  EXPECT_EQ(printed_.take(), std::vector<std::string>{"[segmentor] Loaded PLDA from cache: " + cache().string()});
  expect_same(*first, *second);
}

TEST_F(PldaCacheTest, EitherSourceNewerThanTheCacheRecomputes) {
  ASSERT_TRUE(load());
  for (const fs::path& source : {xvec(), plda()}) {
    // Every time is reset in each round, because the previous recompute left a cache with the
    // current time. Then one source alone is made a second newer.
    set_mtime(cache(), 1'700'000'000);
    set_mtime(xvec(), 1'700'000'000);
    set_mtime(plda(), 1'700'000'000);
    set_mtime(source, 1'700'000'001);
    printed_.take();
    ASSERT_TRUE(load());
    EXPECT_EQ(printed_.take(), (std::vector<std::string>{
                                   "[segmentor] Cache invalid (source newer than cache), recomputing...",
                                   "[segmentor] Saved PLDA cache: " + cache().string()}))
        << source;
  }
}

TEST_F(PldaCacheTest, DamagedCachesAreRejectedAndReplaced) {
  auto computed = load();
  ASSERT_TRUE(computed);
  const std::string good = util::testing::read_file(cache());
  std::string non_finite = good;
  const float nan = NAN;
  // Overwrites the eighth float after the header, which is mean1[7]. The length stays right, so
  // nothing but the check of the values can notice it.
  std::memcpy(non_finite.data() + 12 + 4 * 7, &nan, 4);
  struct Case {
    std::string bytes;
    std::string why;
  };
  // 11 bytes are one short of a header. 12 bytes hold a full header whose dimensions still promise
  // 199180 bytes, so that case fails on the size instead.
  const Case cases[] = {
      {good.substr(0, 11), "invalid cache header"},
      {"PLDB" + good.substr(4), "invalid cache header"},
      {good + "1234", "cache size mismatch: 199184 vs expected 199180"},
      {good.substr(0, 12), "cache size mismatch: 12 vs expected 199180"},
      {non_finite, "non-finite value in cache"},
  };
  for (const Case& c : cases) {
    util::testing::write_file(cache(), c.bytes);
    set_mtime(cache(), 1'700'000'000);
    printed_.take();
    auto again = load();
    ASSERT_TRUE(again) << c.why;
    EXPECT_EQ(printed_.take(), (std::vector<std::string>{"[segmentor] Cache invalid (" + c.why + "), recomputing...",
                                                         "[segmentor] Saved PLDA cache: " + cache().string()}));
    expect_same(*again, *computed);
    // The rewritten file matches the first byte for byte, so saving is repeatable.
    EXPECT_EQ(util::testing::read_file(cache()), good);
  }
}

TEST_F(PldaCacheTest, ASmallestCacheLoads) {
  // d1 = d2 = 1: 36 bytes; the model files need not even be there.
  std::string bytes = "PLDA";
  // Appends the four bytes of a value as they lie in memory. After "PLDA" come the two dimensions,
  // then mean1, mean2, lda, mu, tr and psi: 12 + 6 · 4 = 36.
  auto put = [&](const void* p) { bytes.append(static_cast<const char*>(p), 4); };
  const std::uint32_t one = 1;
  put(&one);
  put(&one);
  for (float v : {0.5f, -0.25f, 2.0f, 0.125f, 3.0f, 7.0f}) put(&v);
  ASSERT_EQ(bytes.size(), 36u);
  util::testing::write_file(cache(), bytes);
  fs::remove(xvec());
  fs::remove(plda());
  auto params = load();
  ASSERT_TRUE(params) << params.error().chain();
  EXPECT_EQ(printed_.take(), std::vector<std::string>{"[segmentor] Loaded PLDA from cache: " + cache().string()});
  EXPECT_EQ(params->xvec.mean1[0], 0.5f);
  EXPECT_EQ(params->xvec.mean2[0], -0.25f);
  EXPECT_EQ(params->xvec.lda(0, 0), 2.0f);
  EXPECT_EQ(params->plda.mu[0], 0.125f);
  EXPECT_EQ(params->plda.tr(0, 0), 3.0f);
  EXPECT_EQ(params->plda.psi[0], 7.0f);
  // Writing the loaded values again must reproduce the file, which ties reader and writer to one
  // layout.
  EXPECT_EQ(serialize_plda_cache(*params), bytes);
}

TEST_F(PldaCacheTest, AFolderAtTheCachePathIsReportedAndTheTransformsStillReturned) {
  fs::create_directory(cache());
  auto params = load();
  // Failing to save is printed but does not fail the load, since the transforms are already
  // computed.
  ASSERT_TRUE(params) << params.error().chain();
  const auto lines = printed_.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[segmentor] Cache invalid (not a regular file), recomputing...");
  EXPECT_TRUE(lines[1].starts_with("[segmentor] Failed to save PLDA cache: ")) << lines[1];
  EXPECT_EQ(params->plda.psi.size(), 128);
  EXPECT_TRUE(fs::is_directory(cache()));
}

TEST_F(PldaCacheTest, NoCacheAndABrokenModelFileIsTheModelError) {
  fs::remove(plda());
  auto params = load();
  ASSERT_FALSE(params);
  EXPECT_EQ(params.error().message(), "Failed to read mu from plda.npz");
  // A cache that does not exist is not reported as invalid, and a failed set-up leaves no cache
  // behind for a later load.
  EXPECT_TRUE(printed_.take().empty());
  EXPECT_FALSE(fs::exists(cache()));
}

}  // namespace
}  // namespace corvane::diarize_core
