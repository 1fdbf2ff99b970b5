// Test support: a toast renderer that draws nothing and records what the core asked of each window, so a test
// can read frames, opacity, status lines and buttons, and act as the user would (click, press, hover, choose).
// Windows are numbered in creation order; a window's record stays readable after the core has closed it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "notifications_panel/toast_renderer.h"

namespace corvane::notifications_panel::testing {

struct FakeWindow {
  ToastContent content;
  Rect frame;  // where the last animation goes
  double alpha = 0;
  double last_seconds = 0;  // length of the last animation
  std::vector<Rect> moves;
  std::string status_line;
  std::vector<bool> enabled;
  std::vector<bool> hidden;
  bool drain_running = false;
  bool drain_frozen = false;
  double drain_seconds = 0;
  bool close_shown = false;
  bool closed = false;
  bool visible = true;
  std::optional<std::size_t> selected;
  ToastViewListener* listener = nullptr;  // null once closed
};

class FakeToastRenderer final : public ToastRenderer {
 public:
  std::optional<Rect> work_area = Rect{0, 0, 1600, 1000};
  std::optional<Point> pointer_at;
  bool dark = false;
  bool reduce_motion = false;

  std::optional<Rect> target_work_area() override { return work_area; }
  std::optional<Point> pointer() override { return pointer_at; }
  bool dark_mode() override { return dark; }
  bool reduced_motion() override { return reduce_motion; }
  std::unique_ptr<ToastView> create_view(const ToastContent& content, const Rect& frame,
                                         ToastViewListener& listener) override;
  void on_displays_changed(std::function<void()> fn) override { displays_changed = std::move(fn); }

  std::vector<std::shared_ptr<FakeWindow>> windows;
  std::function<void()> displays_changed;

  FakeWindow& window(std::size_t index) { return *windows.at(index); }
  // The user's acts on an open window; nothing on a closed one (as a gone window receives nothing). A press
  // reaches the core even on a disabled or hidden button.
  void click_body(std::size_t index);
  void press(std::size_t index, const std::string& button_title);
  void press_close(std::size_t index);
  void hover(std::size_t index, bool inside);
  // The number of open windows.
  std::size_t open_count() const;
};

}  // namespace corvane::notifications_panel::testing
