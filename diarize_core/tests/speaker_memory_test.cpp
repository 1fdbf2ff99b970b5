/*
 * Pins cosine_similarity to exact doubles over a table of edge cases, then checks that
 * DiarizeError keeps its kind and its causes as context is wrapped around it. The two tests share
 * no state and can run in either order.
 */
#include "diarize_core/speaker_memory.h"

#include <gtest/gtest.h>

#include <vector>

#include "diarize_core/error.h"

namespace corvane::diarize_core {
namespace {

TEST(CosineSimilarity, Cases) {
  struct Case {
    std::vector<float> a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {std::vector<float>(256, 1.0f), std::vector<float>(255, 1.0f), 0.0},
      {{}, {}, 0.0},
      {{0.0f, 0.0f, 0.0f}, {1.0f, 2.0f, 3.0f}, 0.0},
      {{1e-6f, 1e-6f}, {1e-6f, 1e-6f}, 0.0},  // norm product 2e-12, below 1e-10
      {{1.0f, 0.0f}, {0.0f, 1.0f}, 0.0},
      {{3.0f, 4.0f}, {-3.0f, -4.0f}, -1.0},
      {{1.0f, 2.0f}, {2.0f, 4.0f}, 0.9999999999999998},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ tolerates no rounding. For {1, 2} and {2, 4} the dot product is 10, while the
    // separately rooted norms of 5 and 20 multiply to just above 10, giving 0.9999999999999998; a
    // single root of 100 would give 1.0 and fail.
    EXPECT_EQ(cosine_similarity(c.a, c.b), c.expected) << c.a.size() << " / " << c.b.size();
  }
}

TEST(DiarizeError, CancellationIsTellableByKindAndFailuresKeepTheirChain) {
  const DiarizeError cancelled = DiarizeError::cancelled();
  EXPECT_TRUE(cancelled.is_cancelled());
  EXPECT_EQ(cancelled.message(), "Speaker diarization cancelled");
  EXPECT_EQ(cancelled.debug(), "ProcessingCancelled");
  EXPECT_EQ(cancelled.cause(), nullptr);
  // Wrapping a cancellation keeps it one: callers see the kind on the outermost error.
  EXPECT_TRUE(cancelled.context("while clustering").is_cancelled());

  const DiarizeError wrapped = DiarizeError::failed("member missing").context("Failed to read mu from plda.npz");
  EXPECT_FALSE(wrapped.is_cancelled());
  EXPECT_EQ(wrapped.message(), "Failed to read mu from plda.npz");
  // Asserted, since the next line dereferences the cause.
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "member missing");
  EXPECT_EQ(wrapped.chain(), "Failed to read mu from plda.npz: member missing");
  EXPECT_EQ(wrapped.debug(), "Failed(\"Failed to read mu from plda.npz\") caused by Failed(\"member missing\")");
}

}  // namespace
}  // namespace corvane::diarize_core
