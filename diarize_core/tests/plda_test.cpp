/*
 * Checks the PLDA set-up, from model arrays to the x-vector and PLDA transforms, and the matrix
 * routines it needs. Tests on files go through compute_plda_params; those that need hand-made
 * arrays call compute_plda_transforms. Results are held against a golden table, against the basis
 * stored in the generated pair and against exact expectations for ties. The Linalg tests cover
 * Cholesky, inversion and the pivot choice of the eigen-solver, which decides the signs of the
 * transform's rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "diarize_core/linalg.h"
#include "diarize_core/clustering/plda_setup.h"
#include "fixture_support.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarize_core {
namespace {

// Both generated folders are written once and only read afterwards, so the tests do not depend on
// their order.
class PldaSetupTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new util::testing::TempDir("cz-plda");
    testing::run_make_npz({"pair", (tmp_->path() / "pair").string(), "256", "128", "11"});
    testing::run_make_npz({"broken", (tmp_->path() / "broken").string()});
  }
  static void TearDownTestSuite() { delete tmp_; }
  static std::filesystem::path dir(const std::string& relative) { return tmp_->path() / relative; }
  // Every folder given here holds the two archives under these fixed names, so a variant is chosen
  // by folder alone.
  static DiarizeResult<PldaParams> setup(const std::filesystem::path& folder) {
    return compute_plda_params(folder / "xvec_transform.npz", folder / "plda.npz");
  }

  static util::testing::TempDir* tmp_;
};
util::testing::TempDir* PldaSetupTest::tmp_ = nullptr;

TEST_F(PldaSetupTest, SmallPairMatchesTheGoldenSetUp) {
  auto params = setup(testing::golden_dir() / "small_pair");
  ASSERT_TRUE(params) << params.error().chain();
  const auto golden = testing::read_table(testing::golden_dir() / "small_pair_setup.txt");
  ASSERT_EQ(golden.size(), 7u);  // "psi", its values, "tr", four rows
  // The word lines become empty rows 0 and 2 in read_table, so the variances are row 1 and tr is
  // rows 3 to 6.
  const auto& psi = golden[1];
  ASSERT_EQ(params->plda.psi.size(), 4);
  ASSERT_EQ(params->plda.tr.rows(), 4);
  ASSERT_EQ(params->plda.tr.cols(), 4);
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(params->plda.psi[k], psi[static_cast<std::size_t>(k)], 1e-4);
    // Signs are compared as they are: a row that came out negated would fail here, unlike in the
    // next test.
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(params->plda.tr(k, i), golden[3 + k][static_cast<std::size_t>(i)], 1e-4);
  }
  EXPECT_EQ(params->xvec.input_dim, 6u);
  EXPECT_EQ(params->xvec.output_dim, 4u);
  EXPECT_EQ(params->plda.plda_dim, 4u);
}

TEST_F(PldaSetupTest, RecoversTheBasisAndVariancesOfAConsistentPair) {
  auto params = setup(dir("pair/f4"));
  ASSERT_TRUE(params) << params.error().chain();
  auto tr = read_npz_array2(dir("pair/f4/plda.npz"), "tr");
  auto psi = read_npz_array1(dir("pair/f4/plda.npz"), "psi");
  ASSERT_TRUE(tr && psi);
  // The set-up returns its rows by descending variance while the file keeps its own order. This
  // lists the file's indices in the set-up's order: variances 2, 5, 2 would give 1, 0, 2, equal
  // ones staying in index order.
  std::vector<std::size_t> order(psi->size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](auto a, auto b) { return (*psi)[a] > (*psi)[b]; });
  ASSERT_EQ(params->plda.psi.size(), 128);
  ASSERT_EQ(params->plda.tr.rows(), 128);
  for (int k = 0; k < 128; ++k) {
    const std::size_t source = order[static_cast<std::size_t>(k)];
    EXPECT_NEAR(params->plda.psi[k], (*psi)[source], 1e-3) << k;
    // Up to sign: the eigen-decomposition fixes the sign by its own pivot order.
    const float sign = params->plda.tr(k, 0) * tr->at(source, 0) < 0 ? -1.0f : 1.0f;
    // Tracks the largest difference in the row, so a bad row gives one failure instead of up to
    // 128.
    float worst = 0.0f;
    for (int i = 0; i < 128; ++i) worst = std::max(worst, std::abs(sign * params->plda.tr(k, i) - tr->at(source, i)));
    EXPECT_LT(worst, 1e-3) << "row " << k;
  }

  // The variants hold the same numbers in other encodings, so the same arithmetic runs on them and
  // the results must be equal without tolerance.
  for (const char* variant : {"pair/f8", "pair/fortran", "pair/bare"}) {
    auto other = setup(dir(variant));
    ASSERT_TRUE(other) << variant << ": " << other.error().chain();
    EXPECT_EQ(other->plda.tr, params->plda.tr) << variant;
    EXPECT_EQ(other->plda.psi, params->plda.psi) << variant;
    EXPECT_EQ(other->xvec.lda, params->xvec.lda) << variant;
    EXPECT_EQ(other->xvec.mean1, params->xvec.mean1) << variant;
  }

  // The x-vector transform: every output has length √128; the centre itself maps to −mean2 normalised.
  const XvecTransform& xvec = params->xvec;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<float> embedding(256);
  for (float& v : embedding) v = normal(rng);
  EXPECT_NEAR(xvec.apply(embedding).norm(), std::sqrt(128.0f), 1e-4);
  const std::vector<float> centre(xvec.mean1.data(), xvec.mean1.data() + 256);
  // With the embedding at mean1 the difference is 0, which must pass through without a division by
  // zero; what remains is 0 − mean2, scaled to length √128.
  const Eigen::VectorXf expected = -xvec.mean2 / xvec.mean2.norm() * std::sqrt(128.0f);
  EXPECT_LT((xvec.apply(centre) - expected).cwiseAbs().maxCoeff(), 1e-5);
  // A short embedding leaves its missing differences 0: the same as padding it with mean1's values.
  std::vector<float> short_embedding(embedding.begin(), embedding.begin() + 200);
  std::vector<float> padded = short_embedding;
  // 200 values plus the last 56 of mean1 make up the full 256.
  padded.insert(padded.end(), xvec.mean1.data() + 200, xvec.mean1.data() + 256);
  EXPECT_EQ(xvec.apply(short_embedding), xvec.apply(padded));
  const Eigen::VectorXf projected = xvec.apply(embedding);
  EXPECT_EQ(params->plda.apply(std::span<const float>(projected.data(), 128)).size(), 128);
}

TEST_F(PldaSetupTest, EqualEigenvaluesKeepTheirIndexOrder) {
  PldaModelArrays arrays;
  arrays.mean1 = {0.0f, 0.0f, 0.0f};
  arrays.mean2 = {0.0f, 0.0f, 0.0f};
  // With identity matrices and zero means the variances pass through unchanged, so the set-up
  // merely has to sort 2, 5, 2.
  arrays.lda = {3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
  arrays.mu = {0.0f, 0.0f, 0.0f};
  arrays.tr = {3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}};
  arrays.psi = {2.0f, 5.0f, 2.0f};
  auto params = compute_plda_transforms(arrays);
  ASSERT_TRUE(params) << params.error().chain();
  EXPECT_EQ(params->plda.psi, Eigen::Vector3f(5.0f, 2.0f, 2.0f));
  RowMatrix expected(3, 3);
  // The rows are the unit vectors 1, 0, 2: the 5 comes first, then both 2s in their original
  // order. An unstable sort could swap the last two.
  expected << 0, 1, 0, 1, 0, 0, 0, 0, 1;
  EXPECT_EQ(params->plda.tr, expected);
}

TEST_F(PldaSetupTest, MissingMembersNameThemselvesWithTheirCause) {
  for (auto [member, file] : {std::pair{"mean1", "xvec_transform.npz"}, std::pair{"mean2", "xvec_transform.npz"},
                              std::pair{"lda", "xvec_transform.npz"}, std::pair{"mu", "plda.npz"},
                              std::pair{"tr", "plda.npz"}, std::pair{"psi", "plda.npz"}}) {
    // The error has two levels: the outer message names member and file, and the cause from the
    // archive reader names the member again.
    auto params = setup(dir(std::string("broken/missing_") + member));
    ASSERT_FALSE(params) << member;
    EXPECT_EQ(params.error().message(), std::string("Failed to read ") + member + " from " + file);
    ASSERT_NE(params.error().cause(), nullptr) << member;
    EXPECT_NE(params.error().cause()->message().find(member), std::string::npos) << params.error().chain();
  }
  auto singular = setup(dir("broken/singular"));
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().message(), "Matrix is singular");
}

TEST_F(PldaSetupTest, InconsistentArraysFailNamingTheMemberAndLengths) {
  // A valid set-up from 3 to 2 dimensions. It is first shown to pass, so each case below fails
  // because of its own change.
  auto consistent = [] {
    PldaModelArrays a;
    a.mean1 = std::vector<float>(3, 0.1f);
    a.mean2 = std::vector<float>(2, 0.2f);
    a.lda = {3, 2, std::vector<float>(6, 0.5f)};
    a.mu = std::vector<float>(2, 0.0f);
    a.tr = {2, 2, {1, 0, 0, 2}};
    a.psi = {1.0f, 3.0f};
    return a;
  };
  ASSERT_TRUE(compute_plda_transforms(consistent()));
  struct Case {
    // The lambdas capture nothing, which lets them convert to this plain function pointer.
    void (*change)(PldaModelArrays&);
    const char* text;
  };
  // Some changes break several rules at once, so the expected texts also fix the order of the
  // checks. A longer mu disagrees with tr and psi too, but is reported against lda; an empty lda
  // is reported before mean1's length is compared with its 0 rows. The index of a non-finite value
  // counts through the flat array.
  const Case cases[] = {
      {[](auto& a) { a.mean1.push_back(0.0f); }, "mean1 in xvec_transform.npz has 4 values, but lda has 3 rows"},
      {[](auto& a) { a.mean2.pop_back(); }, "mean2 in xvec_transform.npz has 1 values, but lda has 2 columns"},
      {[](auto& a) { a.mu.push_back(0.0f); }, "mu in plda.npz has 3 values, but lda has 2 columns"},
      {[](auto& a) { a.tr = {2, 3, std::vector<float>(6, 1.0f)}; }, "tr in plda.npz is 2 × 3, but mu has 2 values"},
      {[](auto& a) { a.psi.push_back(1.0f); }, "psi in plda.npz has 3 values, but mu has 2"},
      {[](auto& a) { a.lda.values[4] = NAN; }, "lda in xvec_transform.npz holds a non-finite value at index 4"},
      {[](auto& a) { a.mu[1] = INFINITY; }, "mu in plda.npz holds a non-finite value at index 1"},
      {[](auto& a) { a.psi[1] = 0.0f; }, "psi in plda.npz holds 0 at index 1; variances must be above 0"},
      {[](auto& a) { a.psi[0] = -2.0f; }, "psi in plda.npz holds -2 at index 0; variances must be above 0"},
      {[](auto& a) { a.lda = {0, 0, {}}; }, "lda in xvec_transform.npz is empty (0 × 0)"},
  };
  for (const Case& c : cases) {
    PldaModelArrays a = consistent();
    c.change(a);
    auto params = compute_plda_transforms(a);
    ASSERT_FALSE(params) << c.text;
    EXPECT_EQ(params.error().message(), c.text);
  }
}

TEST(Linalg, ErrorsAndPivoting) {
  RowMatrix indefinite(2, 2);
  // Symmetric, but the second pivot is 1 − 2 · 2 = −3, which has no real square root.
  indefinite << 1, 2, 2, 1;
  auto l = cholesky_lower(indefinite);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "Matrix is not positive definite (Cholesky failed)");

  RowMatrix zero_column(2, 2);
  // The second column is all zeros, so no row swap can supply a pivot.
  zero_column << 1, 0, 3, 0;
  auto singular = invert_matrix(zero_column);
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error().message(), "Matrix is singular");

  // A zero on the diagonal needs the row swap.
  RowMatrix swap(3, 3);
  // The determinant is −5, so an inverse exists although the first diagonal element is 0.
  swap << 0, 2, 1, 1, 1, 0, 3, 0, 1;
  auto inverse = invert_matrix(swap);
  ASSERT_TRUE(inverse);
  EXPECT_TRUE((swap * *inverse).isApprox(RowMatrix::Identity(3, 3), 1e-5f));

  RowMatrix spd(3, 3);
  // Each diagonal element exceeds the sum of the others in its row, which makes this symmetric
  // matrix positive definite.
  spd << 4, 2, 0.4f, 2, 5, 1, 0.4f, 1, 3;
  auto chol = cholesky_lower(spd);
  ASSERT_TRUE(chol);
  EXPECT_TRUE((*chol * chol->transpose()).isApprox(spd, 1e-5f));
  EXPECT_TRUE((invert_lower_triangular(*chol) * *chol).isApprox(RowMatrix::Identity(3, 3), 1e-5f));
}

// The pivot search of symmetric_eigen keeps row maxima between rotations; its choices must be exactly those of a
// full scan of the upper triangle, which decide the eigenvectors' signs. The reference scans, then rotates.
SymmetricEigen full_scan_jacobi(const RowMatrix& input) {
  const Eigen::Index n = input.rows();
  RowMatrix a = input;
  RowMatrix v = RowMatrix::Identity(n, n);
  // The bound on the rotations ends the loop even if the off-diagonal elements never fall below
  // the threshold.
  for (Eigen::Index it = 0; it < 100 * n * n; ++it) {
    // For n = 1 there is no pair to scan: best stays 0 and the loop ends before column 1, which
    // does not exist, is touched.
    Eigen::Index r = 0, s = 1;
    float best = 0.0f;
    for (Eigen::Index i = 0; i + 1 < n; ++i) {
      for (Eigen::Index j = i + 1; j < n; ++j) {
        // The strict comparison keeps the first of equal magnitudes in row order. With >= the last
        // would win, leading to other rotations and possibly other signs.
        if (std::abs(a(i, j)) > best) {
          best = std::abs(a(i, j));
          r = i;
          s = j;
        }
      }
    }
    if (best < 1e-10f) break;
    jacobi_rotate(a, v, r, s);
  }
  // The rotations gather the eigenvectors as columns of v, and the transpose returns them as rows.
  // Values keep their diagonal order, unsorted.
  return {a.diagonal(), v.transpose()};
}

TEST(Linalg, SymmetricEigenChoosesThePivotsOfAFullScan) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> small(-3, 3);  // repeated magnitudes make ties
  for (int n : {1, 2, 5, 12}) {
    RowMatrix a(n, n);
    for (int i = 0; i < n; ++i) {
      // Writes both halves, so that the matrix is exactly symmetric.
      for (int j = i; j < n; ++j) a(i, j) = a(j, i) = static_cast<float>(small(rng));
    }
    const SymmetricEigen fast = symmetric_eigen(a);
    const SymmetricEigen reference = full_scan_jacobi(a);
    // Equality without tolerance is the point: the same pivots in the same order give the same
    // floats, while one different choice would show.
    EXPECT_EQ(fast.values, reference.values) << n;
    EXPECT_EQ(fast.vectors, reference.vectors) << n;
    for (int i = 0; i < n; ++i) {
      const Eigen::VectorXf v = fast.vectors.row(i).transpose();
      // Checks a · v = λ · v on its own account, because the reference shares jacobi_rotate and
      // would repeat a mistake made there.
      EXPECT_LT((a * v - fast.values[i] * v).cwiseAbs().maxCoeff(), 1e-4f) << n << " " << i;
    }
  }
}

}  // namespace
}  // namespace corvane::diarize_core
