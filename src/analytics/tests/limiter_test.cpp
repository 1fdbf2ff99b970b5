/*
 * Drives a Limiter on a hand-moved clock to check how many events each key may send, when refused
 * events can pass again and how refusals are reported. Time moves only through clocks_.advance, so
 * refills can be checked to the second. Ordinary names draw on a bucket of their own and on a
 * shared global one, while lifecycle names use only their own. Refusals gather in pending_counts
 * until take_clip_report hands them out. The last test checks the key and report text without a
 * limiter.
 */
#include "analytics/limiter.h"

#include <gtest/gtest.h>

#include <string>

#include "analytics/tests/analytics_test_support.h"
#include "util/testing/log_capture.h"

namespace corvane::analytics {
namespace {

using namespace std::chrono_literals;

class LimiterTest : public ::testing::Test {
 protected:
  // Declared before limiter_, which is built from its steady clock.
  testing::ManualClocks clocks_;
  Limiter limiter_{clocks_.steady()};

  // Goes on calling after a refusal, so the refused calls also land in the limiter's clip counts:
  // 35 calls on a fresh ordinary key return 30 and leave 5 counted.
  int admitted(std::string_view key, int times) {
    int n = 0;
    for (int i = 0; i < times; ++i) n += limiter_.admit(key) ? 1 : 0;
    return n;
  }
};

TEST_F(LimiterTest, OrdinaryNameHasThirtyTokensAndOneEveryThirtySeconds) {
  EXPECT_EQ(admitted("feature_used", 30), 30);
  EXPECT_FALSE(limiter_.admit("feature_used"));
  clocks_.advance(29s);
  // A refused call at 29 s must not restart the refill, or the token due at 30 s would be missing
  // below.
  EXPECT_FALSE(limiter_.admit("feature_used"));
  clocks_.advance(1s);
  EXPECT_TRUE(limiter_.admit("feature_used"));
  EXPECT_FALSE(limiter_.admit("feature_used"));
}

TEST_F(LimiterTest, LifecycleNameHasTenTokensAndLeavesTheGlobalBucketAlone) {
  EXPECT_EQ(admitted("app_started", 10), 10);
  EXPECT_FALSE(limiter_.admit("app_started"));
  clocks_.advance(60s);
  EXPECT_TRUE(limiter_.admit("app_started"));
  EXPECT_FALSE(limiter_.admit("app_started"));
  // The global bucket still holds all 120 tokens: 120 ordinary names pass.
  int passed = 0;
  // Had the 11 admitted lifecycle events drawn on the global bucket, the 60 s would have returned
  // only 6 tokens and fewer than 120 names would pass.
  for (int i = 0; i < 120; ++i) passed += limiter_.admit("name_" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(passed, 120);
  // With the global bucket empty, a lifecycle event still passes.
  EXPECT_TRUE(limiter_.admit("user_first_launch"));
}

TEST_F(LimiterTest, TheGlobalBucketClipsThe121stNameAndCountsIt) {
  // Each name is new and has its own full bucket, so only the global one can refuse name_120.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(limiter_.admit("name_" + std::to_string(i)));
  EXPECT_FALSE(limiter_.admit("name_120"));
  EXPECT_EQ(limiter_.pending_counts().clipped_by_global, 1u);
  EXPECT_EQ(limiter_.pending_counts().clipped.at("name_120"), 1u);
  clocks_.advance(10s);  // one global token back
  EXPECT_TRUE(limiter_.admit("name_120"));
}

TEST_F(LimiterTest, KeysPast128BucketsShareTheOverflowBucket) {
  for (int i = 0; i < 128; ++i) {
    ASSERT_TRUE(limiter_.admit("k" + std::to_string(i)));
    clocks_.advance(10s);  // keeps the global bucket from running dry
  }
  EXPECT_EQ(limiter_.bucket_count(), 128u);
  util::testing::LogCapture logs;
  // No clock step here: the 31 new names share one bucket of 30 tokens, so the last is refused and
  // counted under the shared key, not its own name.
  for (int i = 0; i < 31; ++i) limiter_.admit("new_" + std::to_string(i));
  EXPECT_EQ(limiter_.bucket_count(), 129u);  // "__other__"
  const auto pending = limiter_.pending_counts();
  ASSERT_TRUE(pending.clipped.contains("__other__"));
  EXPECT_EQ(logs.count_containing("clipping '__other__'"), 1u);
  EXPECT_TRUE(limiter_.admit("daily_active_user"));  // a lifecycle name still gets its own
  EXPECT_EQ(limiter_.bucket_count(), 130u);
}

TEST_F(LimiterTest, RefusalsWarnOncePerKeyAndCount) {
  util::testing::LogCapture logs;
  admitted("x", 30);
  EXPECT_EQ(admitted("x", 10), 0);
  EXPECT_EQ(limiter_.pending_counts().clipped.at("x"), 10u);
  EXPECT_EQ(logs.count_containing("[Analytics] rate limit: clipping 'x' (counted in the hourly "
                                  "analytics_events_clipped report)"),
            1u);
  // 200 is more than a name's 30 tokens and the global 120, so the report's own event is exempt
  // from both.
  EXPECT_EQ(admitted("analytics_events_clipped", 200), 200);
}

TEST_F(LimiterTest, ClipReportComesHourlyAndCanBeHandedBack) {
  // Each key passes 30 and loses 5, and the 60 global tokens used leave 60. That gives a total of
  // 10 from 2 names with none clipped globally. At 5 each, the tie for top_event goes to "a"
  // although "b" was clipped first.
  admitted("b", 35);
  admitted("a", 35);
  clocks_.advance(3599s);
  EXPECT_FALSE(limiter_.take_clip_report());
  clocks_.advance(1s);
  auto report = limiter_.take_clip_report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->properties(), (util::UsageProperties{{"window_minutes", "60"},
                                                         {"clipped_total", "10"},
                                                         {"clipped_names", "2"},
                                                         {"clipped_by_global", "0"},
                                                         {"top_event", "a"}}));
  EXPECT_FALSE(limiter_.take_clip_report());  // a new window started
  // Handing a report back returns its counts to the open window, so the next report again totals
  // 10.
  limiter_.restore_clip_report(*report);
  EXPECT_EQ(limiter_.pending_counts().clipped.at("a"), 5u);
  clocks_.advance(3600s);
  auto again = limiter_.take_clip_report();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->properties().at("clipped_total"), "10");
  // An hour without refusals gives no report but starts a new window.
  clocks_.advance(3600s);
  EXPECT_FALSE(limiter_.take_clip_report());
}

TEST(LimiterKey, ErrorEventsAreKeyedByTheirType) {
  const util::UsageProperties typed{{"error_type", "disk_full"}};
  const util::UsageProperties empty{{"error_type", ""}};
  const util::UsageProperties long_type{{"error_type", std::string(100, 'e')}};
  EXPECT_EQ(limiter_key("error", &typed), "error:disk_full");
  EXPECT_EQ(limiter_key("error", &empty), "error");
  EXPECT_EQ(limiter_key("error", nullptr), "error");
  // The type is cut to 64 characters after the prefix, which bounds the key's length.
  EXPECT_EQ(limiter_key("error", &long_type), "error:" + std::string(64, 'e'));
  EXPECT_EQ(limiter_key("feature_used", &typed), "feature_used");
  const ClipReport long_key{{{std::string(80, 'z'), 3}}, 0};
  EXPECT_EQ(long_key.properties().at("top_event"), std::string(64, 'z'));
}

}  // namespace
}  // namespace corvane::analytics
