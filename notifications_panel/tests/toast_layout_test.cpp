/*
 * Pins the rules that turn a request into toast content, spell links and countdown texts, place
 * toasts on a monitor and match application names. The expected values are literals, so a change
 * to a size, margin or wording must be made here too. Meeting requests come from one helper, and
 * button lists are flattened to strings so that one comparison covers title, order and enabled
 * state. No window, clock or renderer takes part.
 */
#include "notifications_panel/toast_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::notifications_panel {
namespace {

// A `countdown` of 0 means none, and an empty `reason` means the toast is ready. `apps` is the raw
// list separated by "|"; null stands for no known application, for which the cases expect the
// label "Meeting".
ToastRequest detection(const std::string& link, double countdown, std::optional<std::string> apps,
                       std::string reason = "") {
  ToastRequest r;
  r.title = "Meeting detected";
  r.deep_link = link;
  r.auto_fire_after_seconds = countdown;
  r.app_name = std::move(apps);
  r.not_ready_reason = std::move(reason);
  return r;
}

// Hidden buttons are listed like the others, so a comparison of these lists says nothing about
// `hidden`.
std::vector<std::string> titles(const ToastContent& c) {
  std::vector<std::string> out;
  for (const auto& b : c.buttons) out.push_back(b.title + (b.enabled ? "" : " (disabled)"));
  return out;
}

TEST(ToastContentTest, DetectionLayoutsByKindCountdownAndReadiness) {
  struct Case {
    ToastRequest request;
    std::string headline;
    std::string app_label;
    std::optional<std::string> status;
    std::vector<std::string> buttons;
    double height;
  };
  // The countdown of 15.9 expects 15s: the first status line drops the fraction, whereas
  // `countdown_text` rounds a remainder such as 14.75 up to 15s.
  const std::vector<Case> cases = {
      {detection("start_recording", 0, "Zoom"), "MEETING DETECTED", "Zoom", std::nullopt, {"Start Recording"}, 120},
      {detection("start_recording", 0, std::nullopt, "Microphone busy"),
       "MEETING DETECTED",
       "Meeting",
       "Microphone busy",
       {"Start Recording (disabled)"},
       144},
      // A countdown shows the countdown, not the reason, and Start now is enabled.
      {detection("start_recording", 15.9, "Zoom", "Microphone busy"),
       "MEETING DETECTED",
       "Zoom",
       "Recording starts in 15s",
       {"Start now", "Don't start yet"},
       144},
      {detection("stop_recording", 0, "Zoom|Teams"),
       "MEETING ENDED",
       "Recording: Zoom",
       std::nullopt,
       {"Stop Recording", "Don't stop yet"},
       120},
      // A stop toast ignores a not-ready reason.
      {detection("stop_recording", 0, std::nullopt, "busy"),
       "MEETING ENDED",
       "Recording: Meeting",
       std::nullopt,
       {"Stop Recording", "Don't stop yet"},
       120},
      {detection("stop_recording", 30, std::nullopt),
       "MEETING ENDED",
       "Recording: Meeting",
       "Recording stops in 30s",
       {"End now", "Don't end yet"},
       144},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.deep_link.value_or("") + " " + c.request.app_name.value_or("-"));
    const auto content = toast_content(c.request, false, false);
    EXPECT_EQ(content.headline, c.headline);
    EXPECT_EQ(content.app_label, c.app_label);
    EXPECT_EQ(content.status_line, c.status);
    EXPECT_EQ(titles(content), c.buttons);
    // For start and stop toasts alike, a status line adds 24 to the height: 120 becomes 144.
    EXPECT_EQ(effective_height(content.kind, content.status_line.has_value()), c.height);
    // The bar follows the countdown alone here because the last argument, reduced motion, is
    // false.
    EXPECT_EQ(content.drain_bar, c.request.auto_fire_after_seconds > 0);
    EXPECT_TRUE(content.title.empty());  // title and message are only announced
  }
}

TEST(ToastContentTest, ChooserOrdinaryToastAndReducedMotion) {
  auto chooser = toast_content(detection("start_recording", 0, "Zoom|Teams"), false, false);
  EXPECT_EQ(chooser.app_choices, (std::vector<std::string>{"Zoom", "Teams"}));
  EXPECT_EQ(chooser.primary_app, "Zoom");
  EXPECT_EQ(selected_app(chooser, 1), "Teams");
  // With several choices and no index the answer is null; `primary_app` doesn't serve as a
  // fallback.
  EXPECT_EQ(selected_app(chooser, std::nullopt), std::nullopt);

  EXPECT_FALSE(toast_content(detection("start_recording", 10, "Zoom"), false, true).drain_bar);

  ToastRequest ordinary;
  ordinary.title = "Saved";
  ordinary.message = "Your meeting is ready";
  ordinary.deep_link = "open_meeting";
  ordinary.button_title = "Open";
  const auto c = toast_content(ordinary, true, false);
  EXPECT_EQ(c.kind, ToastKind::Ordinary);
  EXPECT_EQ(c.announcement, "Saved. Your meeting is ready");
  EXPECT_EQ(titles(c), std::vector<std::string>{"Open"});
  EXPECT_EQ(effective_height(c.kind, false), 64);
  // Without a message the separating ". " must go as well.
  ordinary.message.clear();
  EXPECT_EQ(toast_content(ordinary, true, false).announcement, "Saved");
  // "start_recording:" and a name is an ordinary deep link: links compare exactly.
  EXPECT_EQ(toast_kind(std::string("start_recording:Zoom")), ToastKind::Ordinary);
}

TEST(ToastLayoutTest, SplitNamesCountdownTextAndLinks) {
  EXPECT_TRUE(split_app_names(std::nullopt).empty());
  // Empty parts keep their places, so two names and two gaps give four entries.
  EXPECT_EQ(split_app_names("A||B|"), (std::vector<std::string>{"A", "", "B", ""}));

  // Remaining time rounds up, so 0.01 still reads 1s and 0s appears only at the deadline. A tick
  // that comes late, as at -0.2, is held at 0s.
  const std::vector<std::pair<double, std::string>> remaining = {{15, "15s"},  {14.75, "15s"}, {14.0, "14s"},
                                                                 {0.01, "1s"}, {0, "0s"},      {-0.2, "0s"}};
  for (const auto& [seconds, suffix] : remaining) {
    EXPECT_EQ(countdown_text("Recording starts in", seconds), "Recording starts in " + suffix) << seconds;
  }

  const std::optional<std::string> start = std::string("start_recording");
  const std::optional<std::string> stop = std::string("stop_recording");
  EXPECT_EQ(meeting_action_link(start, std::string("B")), "start_recording:B");
  EXPECT_EQ(meeting_action_link(start, std::string("")), "start_recording:");
  EXPECT_EQ(meeting_action_link(start, std::nullopt), "start_recording");
  EXPECT_EQ(meeting_action_link(stop, std::nullopt), "stop_recording");
  EXPECT_EQ(auto_deep_link(start, std::string("B")), "auto_start_recording:B");
  // An empty name is treated differently by the two links: the automatic one drops the colon,
  // while the one for a user's answer above keeps it.
  EXPECT_EQ(auto_deep_link(start, std::string("")), "auto_start_recording");
  EXPECT_EQ(auto_deep_link(stop, std::nullopt), "auto_stop_recording");
  EXPECT_EQ(unseen_deep_link(start), "auto_start_unseen");
  EXPECT_EQ(unseen_deep_link(stop), "auto_stop_unseen");
}

TEST(ToastLayoutTest, FramesOfTheSlideInAndTheStack) {
  const Rect area{100, 30, 1600, 1000};  // a monitor right of another, a top panel of 30
  // The area's right edge is 100 + 1600 = 1700. The slide starts 20 beyond it, at 1720, and ends
  // at 1700 - 15 - 380 = 1305. The height stays at 30 + 15 + 74 = 119, where 74 is the offset down
  // the stack.
  EXPECT_EQ(start_frame(ToastKind::Ordinary, area, 64, 74), (Rect{1720, 119, 380, 64}));
  EXPECT_EQ(final_frame(ToastKind::Ordinary, area, 64, 74), (Rect{1305, 119, 380, 64}));
  // Meeting toasts are centred, 100 + (1600 - 380) / 2 = 710, and drop in from above: 30 - 144 -
  // 20 = -134. Their final top is 30 + 15 = 45, so the offset of 74 has no effect on them.
  EXPECT_EQ(start_frame(ToastKind::MeetingStart, area, 144, 74), (Rect{710, -134, 380, 144}));
  EXPECT_EQ(final_frame(ToastKind::MeetingStart, area, 144, 74), (Rect{710, 45, 380, 144}));
  // Here the last argument is the top edge itself, with neither panel nor margin added.
  EXPECT_EQ(packed_frame(ToastKind::MeetingStop, area, 120, 200), (Rect{710, 200, 380, 120}));
}

TEST(ToastLayoutTest, AppMatchingByExactNameThenPrefix) {
  // Order matters: the expected matches are positions in this list.
  const std::vector<std::string> installed = {"Zo", "Zoom", "Zoom Workplace", "Microsoft Teams", "Të", "Tëa"};
  struct Case {
    std::string name;
    std::optional<std::size_t> match;
  };
  const std::vector<Case> cases = {
      {"Zoom Workplace", 2},        // exact wins over the earlier prefix "Zoom"
      {"Zoom Meetings", 1},         // prefix of 3+ characters
      {"Zoe", std::nullopt},        // "Zo" is too short to count as a prefix
      {"Microsoft", std::nullopt},  // an installed name longer than the asked one is no prefix
      {"Tëams", 5},                 // "Të" has 3 bytes but 2 characters
      {"../../etc/passwd", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_app_by_name(installed, c.name), c.match) << c.name;
}

}  // namespace
}  // namespace corvane::notifications_panel
