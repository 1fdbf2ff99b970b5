/*
 * Reads one- and two-dimensional float arrays out of .npz archives and checks both values and
 * error texts. The suite has make_npz.py write a model pair in several encodings and a folder of
 * damaged archives once; the tests only read them and can run in any order. Good reads are
 * compared between encodings, bad ones by their message.
 */
#include "diarize_core/npz.h"

#include <gtest/gtest.h>

#include "fixture_support.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarize_core {
namespace {

class NpzTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new util::testing::TempDir("cz-npz");
    // The 6 and 4 return as the rows and columns of lda in the first test.
    testing::run_make_npz({"pair", (tmp_->path() / "pair").string(), "6", "4", "3"});
    testing::run_make_npz({"broken", (tmp_->path() / "broken").string()});
  }
  static void TearDownTestSuite() { delete tmp_; }
  static std::filesystem::path pair(const char* variant, const char* file) {
    return tmp_->path() / "pair" / variant / file;
  }
  static std::filesystem::path members() { return tmp_->path() / "broken" / "members.npz"; }

  // A pointer, so that the folder is made in SetUpTestSuite and removed in TearDownTestSuite, not
  // at program start and exit.
  static util::testing::TempDir* tmp_;
};
util::testing::TempDir* NpzTest::tmp_ = nullptr;

TEST_F(NpzTest, DoubleFortranAndBareMembersReadLikeSinglePrecision) {
  auto lda = read_npz_array2(pair("f4", "xvec_transform.npz"), "lda");
  auto mean1 = read_npz_array1(pair("f4", "xvec_transform.npz"), "mean1");
  ASSERT_TRUE(lda) << lda.error().chain();
  ASSERT_TRUE(mean1) << mean1.error().chain();
  EXPECT_EQ(lda->rows, 6u);
  EXPECT_EQ(lda->cols, 4u);
  EXPECT_EQ(mean1->size(), 6u);
  // Compared without tolerance: whatever the stored precision, memory order or member naming, the
  // reader must deliver the same row-ordered floats.
  for (const char* variant : {"f8", "fortran", "bare"}) {
    auto other_lda = read_npz_array2(pair(variant, "xvec_transform.npz"), "lda");
    auto other_mean1 = read_npz_array1(pair(variant, "xvec_transform.npz"), "mean1");
    ASSERT_TRUE(other_lda) << variant << ": " << other_lda.error().chain();
    ASSERT_TRUE(other_mean1) << variant << ": " << other_mean1.error().chain();
    EXPECT_EQ(other_lda->rows, lda->rows) << variant;
    EXPECT_EQ(other_lda->cols, lda->cols) << variant;
    EXPECT_EQ(other_lda->values, lda->values) << variant;
    EXPECT_EQ(*other_mean1, *mean1) << variant;
  }
  // A 2 × 3 member in row order.
  auto matrix = read_npz_array2(members(), "matrix");
  ASSERT_TRUE(matrix);
  // Each value equals its row-order offset: 1 · 3 + 0 = 3. Read in column order, this element
  // would be 1.
  EXPECT_EQ(matrix->at(1, 0), 3.0f);
  EXPECT_EQ(matrix->at(0, 2), 2.0f);
}

TEST_F(NpzTest, MalformedMembersAreErrors) {
  // Shows that the archive itself opens, so the failures below come from the members.
  ASSERT_TRUE(read_npz_array1(members(), "good"));
  struct Case {
    const char* member;
    const char* text;
  };
  // The bytes needed follow from the shape in the header: 400 floats of 4 bytes are 1600, more
  // than the member holds. Reading "matrix" fails because the one-dimensional reader does not
  // flatten.
  for (const Case& c : {Case{"truncated_data", "array data truncated"}, Case{"truncated_header", "truncated .npy header"},
                        Case{"shape_beyond_data", "array data truncated: shape (400,) needs 1600 bytes"},
                        Case{"big_endian", "unsupported element type '>f4'"},
                        Case{"int64", "unsupported element type '<i8'"}, Case{"not_npy", "not a .npy member"},
                        Case{"matrix", "expected a 1-dimensional array, found shape (2, 3)"},
                        Case{"absent", "no member \"absent\" or \"absent.npy\""}}) {
    auto read = read_npz_array1(members(), c.member);
    ASSERT_FALSE(read) << c.member;
    EXPECT_NE(read.error().message().find(c.text), std::string::npos) << c.member << ": " << read.error().message();
  }
  auto flat = read_npz_array2(members(), "good");
  ASSERT_FALSE(flat);
  EXPECT_EQ(flat.error().message(), "expected a 2-dimensional array, found shape (4,)");
}

TEST_F(NpzTest, UnreadableArchivesAreErrors) {
  // A missing file, a truncated archive and a folder must each end in an error; its wording is
  // left open.
  for (const auto& archive : {tmp_->path() / "nothing.npz", tmp_->path() / "broken" / "cut_archive.npz",
                              tmp_->path() / "broken"}) {
    auto read = read_npz_array1(archive, "good");
    ASSERT_FALSE(read) << archive;
    EXPECT_FALSE(read.error().message().empty());
  }
}

}  // namespace
}  // namespace corvane::diarize_core
