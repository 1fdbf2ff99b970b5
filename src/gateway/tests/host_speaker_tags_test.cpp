#include <gtest/gtest.h>

#include "diarization/tests/review_test_support.h"
#include "gateway/host.h"
#include "gateway/tests/gateway_test_support.h"

namespace corvane::gateway {
namespace {

using diarization::MeetingSpeakerTagPayload;

class HostSpeakerTagsTest : public diarization::testing::SpeakerReviewTest {
 protected:
  void SetUp() override {
    SpeakerReviewTest::SetUp();
    add_meeting("m");
    add_speaker("m", {.id = 2, .key = "a", .label = "A2", .order = 1});
    add_speaker("m", {.id = 3, .key = "b", .label = "B", .order = 3});
    add_speaker("m", {.id = 4, .key = "c", .label = "C", .order = 4});
  }
  GwResult<void> apply(std::string meeting, std::vector<MeetingSpeakerTagPayload> tags) {
    host_ = std::make_unique<RealHost>(*shell_, nullptr);
    return testing::run_task(shell_->runtime(), [this, &meeting, &tags] {
      return host_->apply_speaker_tags(std::move(meeting), std::move(tags));
    });
  }
  std::string label(std::int64_t id) {
    return scalar("SELECT placeholder_label AS v FROM meeting_speakers WHERE id = ?", {id});
  }
  std::unique_ptr<RealHost> host_;
};

TEST_F(HostSpeakerTagsTest, NamesAreTrimmedCheckedAndAppliedInOrder) {
  const std::string hundred(100, 'n');
  ASSERT_TRUE(apply("m", {{"a", "  " + hundred + " "}, {"zzz", "nobody"}}));
  EXPECT_EQ(label(2), hundred);

  auto refused = apply("m", {{"b", "Bea"}, {"c", ""}, {"a", "Later"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), GatewayError::invalid_request("display name cannot be empty"));
  EXPECT_EQ(label(3), "Bea");
  EXPECT_EQ(label(2), hundred);

  auto long_name = apply("m", {{"c", std::string(101, 'n')}});
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error(), GatewayError::invalid_request("display name too long (max 100 characters)"));
  EXPECT_EQ(label(4), "C");
}

TEST_F(HostSpeakerTagsTest, RefusalsBeforeAnyRename) {
  // A blank id is refused before the settings are read: a broken settings file would be an internal error.
  const auto settings = tmp_.app_data() / "speaker_diarization_config.json";
  ASSERT_TRUE(std::filesystem::exists(settings)) << settings;
  util::testing::write_file(settings, "{broken");
  auto blank = apply("  ", {{"a", "X"}});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), GatewayError::invalid_request("meetingId must not be empty"));
  auto broken = apply("m", {{"a", "X"}});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, GatewayErrorKind::Internal);

  set_switch(false);
  auto off = apply("m", {{"a", "X"}});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), GatewayError::forbidden("Speaker Diarization is disabled in Settings."));
  EXPECT_EQ(to_response(off.error()).message.body(),
            R"({"error":{"code":"forbidden","message":"Speaker Diarization is disabled in Settings.","retryable":false}})");
  EXPECT_EQ(label(2), "A2");
}

}  // namespace
}  // namespace corvane::gateway
