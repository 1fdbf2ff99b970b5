// The ground of the tests of the offers and their answers: a notifications test whose user consented and whose
// system lets notifications through, with a toast manager in the slot and a detection state in the shell.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "detection/state.h"
#include "notifications/manager.h"
#include "notifications/tests/notifications_test_support.h"

namespace corvane::detection::testing {

class ConsentedDetectionTest : public notifications::testing::NotificationsTest {
 protected:
  void SetUp() override {
    NotificationsTest::SetUp();
    notifications::NotificationSettings settings;
    settings.consent_given = true;
    settings.system_permission_granted = true;
    write_settings(settings);
    auto manager = create_manager();
    ASSERT_TRUE(manager);
    slot()->manager = manager;
    state = std::make_shared<DetectionState>();
    shell_->state().manage(state);
  }

  std::shared_ptr<DetectionState> state;
};

}  // namespace corvane::detection::testing
