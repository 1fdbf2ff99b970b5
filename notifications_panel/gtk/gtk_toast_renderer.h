// The toast renderer of the program: GTK windows (toast_window.h) on the default display, the desktop facts of
// desktop_facts.h, and the screen's "monitors-changed" as the display change. Without a display there is no
// work area, so the core shows nothing.
//
// Concurrency: GTK's main thread only.
#pragma once

#include <functional>
#include <vector>

#include "notifications_panel/toast_renderer.h"

namespace corvane::notifications_panel {

class GtkToastRenderer final : public ToastRenderer {
 public:
  GtkToastRenderer() = default;
  ~GtkToastRenderer() override;
  GtkToastRenderer(const GtkToastRenderer&) = delete;
  GtkToastRenderer& operator=(const GtkToastRenderer&) = delete;

  std::optional<Rect> target_work_area() override;
  std::optional<Point> pointer() override;
  bool dark_mode() override;
  bool reduced_motion() override;
  std::unique_ptr<ToastView> create_view(const ToastContent& content, const Rect& frame,
                                         ToastViewListener& listener) override;
  void on_displays_changed(std::function<void()> fn) override;

 private:
  std::function<void()> displays_changed_;
  void* screen_ = nullptr;
  unsigned long handler_ = 0;
};

}  // namespace corvane::notifications_panel
