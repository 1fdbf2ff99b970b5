/*
 * Checks both directions of the bridge to the toast module. Answers fired by the module pass the
 * input checks, then the registered handler, then the installed actions; deep-link calls go out to
 * the module, and its refusal comes back as an error text. Handlers and actions are installed
 * through free functions and would outlast a test, so the fixture removes them. The last test
 * covers the log line of the desktop fallback and needs no shell.
 */
#include "notifications/toast_bridge.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "notifications/handlers.h"
#include "notifications/tests/notifications_test_support.h"

namespace corvane::notifications {
namespace {

using testing::fire_confirm;
using testing::fire_dismiss;
using testing::NotificationsTest;

class Callbacks : public NotificationsTest {
 protected:
  // Handlers and actions go first, because the base class then destroys the shell that the
  // handlers were registered with.
  void TearDown() override {
    clear_notification_handlers();
    install_notification_actions(nullptr);
    NotificationsTest::TearDown();
  }
};

// Keeps the answers in order of arrival, so a test can tell by index which ones got through.
struct RecordingActions final : NotificationActions {
  std::vector<std::pair<std::string, std::string>> answers;
  void handle_notification_action(shell::Shell&, const std::string& id, const std::string& link) override {
    answers.emplace_back(id, link);
  }
};

TEST_F(Callbacks, ConfirmsReachTheInstalledActionsAndBadInputStopsAtTheChecks) {
  // Before registration an answer is dropped after the checks.
  fire_confirm("ID-0", "stop_recording");
  EXPECT_EQ(logs_.count_containing("Notification button clicked"), 0u);

  auto actions = std::make_shared<RecordingActions>();
  // The test keeps its own shared pointer, through which it reads the answers afterwards.
  install_notification_actions(actions);
  setup_notification_handlers(*shell_);
  EXPECT_EQ(logs_.count_containing("Toast confirm + dismiss handlers registered"), 1u);
  fire_confirm("ID-1", "start_recording:A");
  // A null link is dropped and logged, so the answer of ID-3 ends up at index 1.
  fire_confirm("ID-2", nullptr);
  fire_confirm("ID-3", "start\xff_recording");
  ASSERT_EQ(actions->answers.size(), 2u);
  EXPECT_EQ(actions->answers[0], (std::pair<std::string, std::string>{"ID-1", "start_recording:A"}));
  // The byte 0xFF cannot occur in UTF-8. It is replaced by U+FFFD, three bytes in UTF-8, and the
  // answer is still delivered.
  EXPECT_EQ(actions->answers[1].second, "start\xEF\xBF\xBD_recording");
  EXPECT_EQ(logs_.count_containing("Null pointer received in notification confirm callback"), 1u);

  // The close button: the dismiss line only.
  fire_dismiss("ID-1");
  fire_dismiss(nullptr);
  EXPECT_EQ(logs_.count_containing("Notification dismissed: ID-1"), 1u);
  // Two dismissals were fired but this line appears once, since the null one stops at the check.
  EXPECT_EQ(logs_.count_containing("continue_recording received - no state change"), 1u);
  EXPECT_EQ(logs_.count_containing("Null pointer received in notification dismiss callback"), 1u);
  EXPECT_EQ(actions->answers.size(), 2u);

  // Without actions an answer is only logged.
  install_notification_actions(nullptr);
  fire_confirm("ID-4", "stop_recording");
  EXPECT_EQ(logs_.count_containing("answer 'stop_recording' of ID-4 not acted on"), 1u);
}

TEST_F(Callbacks, AThrowingHandlerIsLoggedAndTheSlotStaysUsable) {
  int calls = 0;
  // The handler is registered directly here, without actions, so the exception comes straight from
  // the registered slot.
  setup_notification_confirm_handler([&calls](std::string, std::string) {
    ++calls;
    throw std::runtime_error("boom");
  });
  fire_confirm("ID-1", "stop_recording");
  fire_confirm("ID-2", "stop_recording");
  // The second call shows that the exception neither escaped to the module nor removed the
  // handler.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(logs_.count_containing("Notification confirm handler failed: boom"), 2u);
}

TEST_F(Callbacks, DeepLinkCallsAndTheirRefusals) {
  ASSERT_TRUE(set_custom_notification_ready("start_recording"));
  ASSERT_TRUE(dismiss_custom_notifications_with_deep_link("stop_recording"));
  EXPECT_EQ(testing::toast_calls().ready_marks, std::vector<std::string>{"start_recording"});
  EXPECT_EQ(testing::toast_calls().dismissals, std::vector<std::string>{"stop_recording"});
  // The refusing answer stays in force for both calls below, until the teardown resets the module.
  testing::set_toast_module_answer(false);
  EXPECT_EQ(set_custom_notification_ready("start_recording").error(),
            "Failed to mark notifications ready for deep link start_recording");
  EXPECT_EQ(dismiss_custom_notifications_with_deep_link("x").error(), "Failed to dismiss notifications for deep link x");
}

TEST(FallbackLine, CountsCharactersNotBytes) {
  // The two texts have 7 and 21 characters, and the line may hold only those lengths.
  const auto line = fallback_notification_line("Corvane", "Recording has stopped");
  EXPECT_NE(line.find("<title:7 chars> - <title:21 chars>"), std::string::npos) << line;
  EXPECT_EQ(line.find("Corvane"), std::string::npos);
  // Three accented letters take six bytes in UTF-8 but count as 3; an empty text counts as 0.
  EXPECT_NE(fallback_notification_line("\xC3\xA9\xC3\xA9\xC3\xA9", "").find("<title:3 chars> - <title:0 chars>"),
            std::string::npos);
}

}  // namespace
}  // namespace corvane::notifications
