/*
 * Checks how a start request from the webview is turned into an origin and an instant on the
 * steady clock. The wall clock serves to work out the age of the intent, which is then taken off
 * the steady time; both clocks are passed in, so the results are exact.
 */
#include "audio/session/start/start_call.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace corvane::audio::session {
namespace {

using namespace std::chrono_literals;

const auto WALL = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000));
const auto STEADY = std::chrono::steady_clock::time_point(std::chrono::hours(5));

TEST(StartCallTest, OriginsMapOnlyTheExactTexts) {
  // Case and spaces count, and an unknown, empty or absent text falls back to the main window.
  const std::vector<std::pair<std::optional<std::string>, Origin>> cases = {
      {"sidebar", Origin::Sidebar},       {"tray", Origin::TrayItem},        {"detection", Origin::Detection},
      {"deep_link", Origin::DeepLink},    {std::nullopt, Origin::MainWindow}, {"Tray", Origin::MainWindow},
      {"sidebar ", Origin::MainWindow},   {"hotkey", Origin::MainWindow},    {"", Origin::MainWindow}};
  for (const auto& [text, origin] : cases) EXPECT_EQ(origin_from_text(text), origin) << text.value_or("<none>");
}

TEST(StartCallTest, IntentInstantFollowsTheAgeAndNeverLiesInTheFuture) {
  const std::uint64_t now_ms = 1'700'000'000'000;
  auto past = StartCall::from_webview(std::nullopt, now_ms - 1500, std::nullopt, std::nullopt, std::nullopt, WALL, STEADY);
  EXPECT_EQ(*past.intent, STEADY - 1500ms);
  // A stamp 60 s ahead of the wall clock gets age 0, so the intent falls on STEADY itself.
  auto future = StartCall::from_webview(std::nullopt, now_ms + 60'000, std::nullopt, std::nullopt, std::nullopt, WALL, STEADY);
  EXPECT_EQ(intent_age(now_ms + 60'000, WALL), 0ms);
  EXPECT_EQ(*future.intent, STEADY);
  // A wall clock before the epoch counts as age 0.
  EXPECT_EQ(intent_age(5, std::chrono::system_clock::time_point(-10s)), 0ms);
  EXPECT_FALSE(StartCall::from_webview(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, WALL, STEADY)
                   .intent);

  EXPECT_FALSE(start_intent_expired(past, STEADY));
  // The intent is already 1.5 s old at STEADY, so its age here is 30.5 s.
  EXPECT_TRUE(start_intent_expired(past, STEADY + 29s));
}

}  // namespace
}  // namespace corvane::audio::session
