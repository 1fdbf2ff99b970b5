/*
 * Splits each fake window into a record and a view. The renderer and the view share the
 * `FakeWindow`: the view writes into it what the core asks, and the renderer's `windows` list
 * keeps it readable after the view is destroyed. User acts travel the other way, through the
 * record's raw `listener` pointer, which the view's destructor clears so that later acts do
 * nothing.
 */
#include "notifications_panel/testing/fake_toast_renderer.h"

#include <stdexcept>

namespace corvane::notifications_panel::testing {
namespace {

class FakeView final : public ToastView {
 public:
  explicit FakeView(std::shared_ptr<FakeWindow> w) : w_(std::move(w)) {}
  ~FakeView() override {
    w_->closed = true;
    w_->listener = nullptr;
  }
  // Records the destination at once and drops the easing, so `frame` and `alpha` hold the end
  // values before any time passes.
  void animate(const Rect& frame, double alpha, double seconds, Easing) override {
    w_->frame = frame;
    w_->alpha = alpha;
    w_->last_seconds = seconds;
    w_->moves.push_back(frame);
  }
  bool is_visible() const override { return w_->visible; }
  void set_status_line(const std::string& text) override { w_->status_line = text; }
  void enable_button(std::size_t i) override { w_->enabled.at(i) = true; }
  void hide_button(std::size_t i) override { w_->hidden.at(i) = true; }
  void start_drain(double seconds) override {
    // Without a drain bar both drain flags stay false, even when the core asks for a start or a
    // freeze.
    if (!w_->content.drain_bar) return;
    w_->drain_running = true;
    w_->drain_seconds = seconds;
  }
  void freeze_drain() override {
    if (!w_->content.drain_bar) return;
    w_->drain_running = false;
    w_->drain_frozen = true;
  }
  void reveal_close(bool shown) override { w_->close_shown = shown; }
  std::optional<std::size_t> selected_choice() const override { return w_->selected; }

 private:
  std::shared_ptr<FakeWindow> w_;
};

}  // namespace

std::unique_ptr<ToastView> FakeToastRenderer::create_view(const ToastContent& content, const Rect& frame,
                                                          ToastViewListener& listener) {
  auto w = std::make_shared<FakeWindow>();
  w->content = content;
  // The creation frame isn't added to `moves`, so the first entry there is the first animation.
  w->frame = frame;
  w->status_line = content.status_line.value_or("");
  for (const auto& b : content.buttons) {
    w->enabled.push_back(b.enabled);
    w->hidden.push_back(b.hidden);
  }
  if (!content.app_choices.empty()) w->selected = 0;
  w->listener = &listener;
  windows.push_back(w);
  return std::make_unique<FakeView>(std::move(w));
}

void FakeToastRenderer::click_body(std::size_t index) {
  if (auto* l = window(index).listener) l->body_clicked();
}

void FakeToastRenderer::press(std::size_t index, const std::string& title) {
  auto& w = window(index);
  // On a closed window this returns before the title lookup, so an unknown title throws only while
  // the window is open.
  if (!w.listener) return;
  for (std::size_t i = 0; i < w.content.buttons.size(); ++i) {
    if (w.content.buttons[i].title != title) continue;
    // Forwarded even when disabled or hidden: the core must refuse such a press itself.
    w.listener->button_pressed(i);
    return;
  }
  throw std::invalid_argument("no button " + title);
}

void FakeToastRenderer::press_close(std::size_t index) {
  if (auto* l = window(index).listener) l->close_pressed();
}

void FakeToastRenderer::hover(std::size_t index, bool inside) {
  if (auto* l = window(index).listener) l->hover_changed(inside);
}

std::size_t FakeToastRenderer::open_count() const {
  std::size_t n = 0;
  for (const auto& w : windows) n += w->closed ? 0 : 1;
  return n;
}

}  // namespace corvane::notifications_panel::testing
