/*
 * Builds a toast as an undecorated GTK window and keeps it moving. The constructor makes the
 * window, fills it with the ordinary or the meeting-detection layout, and leaves it fully
 * transparent until an animation raises its opacity. Calls such as animate, reveal_close and
 * start_drain mostly record start values and a start time; a tick on the window's frame clock and
 * the draw handlers then work out the current state from the monotonic time. Input goes the other
 * way, from GTK signals to the listener.
 */
#include "notifications_panel/gtk/toast_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "notifications_panel/gtk/app_icons.h"
#include "notifications_panel/gtk/toast_chrome.h"
#include "notifications_panel/gtk/toast_style.h"

namespace corvane::notifications_panel {
namespace {

double monotonic_seconds() { return static_cast<double>(g_get_monotonic_time()) / 1e6; }
// Fast at first, then slowing: halfway through the time, 1 - 0.5 × 0.5 = 0.75 of the way is done.
// ease_in is the reverse, with 0.25 at the same point.
double ease_out(double t) { return 1 - (1 - t) * (1 - t); }
double ease_in(double t) { return t * t; }
double clamp01(double t) { return std::clamp(t, 0.0, 1.0); }

constexpr double kCloseFadeSeconds = 0.15;
constexpr double kDrainFadeSeconds = 0.4;
constexpr double kBadgeSeconds = 0.3;
constexpr int kBadgeSize = 20;

// Names a widget for assistive technology. An empty description leaves the present one untouched.
void set_accessible(GtkWidget* widget, const std::string& name, const std::string& description = {}) {
  AtkObject* accessible = gtk_widget_get_accessible(widget);
  if (accessible == nullptr) return;
  atk_object_set_name(accessible, name.c_str());
  if (!description.empty()) atk_object_set_description(accessible, description.c_str());
}

// A label of one line that is cut with an ellipsis when space runs out. With expand it also asks
// for the spare width of its row, and the text stays at the left.
GtkWidget* styled_label(const std::string& text, const char* css_class, bool expand) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_single_line_mode(GTK_LABEL(label), TRUE);
  gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_set_hexpand(label, expand);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), css_class);
  return label;
}

// One toast on screen. The widget pointers are borrowed from the window, which destroys its
// children with itself; the two pixbufs are references owned here. The signal handlers and the
// tick callback hold a bare pointer to the view, so it must stay at one address and has to take
// the window with it when it goes.
class GtkToastView final : public ToastView {
 public:
  // build_window comes first because the layouts put their widgets into the overlay and the box
  // that it creates. Hiding comes last because gtk_widget_show_all shows every child, including
  // those that should start hidden.
  GtkToastView(const ToastContent& content, const Rect& frame, ToastViewListener& listener)
      : content_(content), listener_(listener), current_(frame), shown_at_(monotonic_seconds()) {
    build_window();
    if (is_detection(content_.kind)) {
      build_detection();
    } else {
      build_ordinary();
    }
    gtk_widget_show_all(window_);
    // An ordinary toast shows its close button on request, through reveal_close; a detection toast
    // has it from the start.
    if (close_ != nullptr && !is_detection(content_.kind)) gtk_widget_hide(close_);
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
      if (content_.buttons[i].hidden) gtk_widget_hide(buttons_[i]);
    }
    if (drain_ != nullptr && !content_.drain_bar) gtk_widget_hide(drain_);
  }

  ~GtkToastView() override {
    if (badge_ != nullptr) g_object_unref(badge_);
    if (icon_ != nullptr) g_object_unref(icon_);
    // Destroying the window emits "destroy", whose handler writes to window_, so this has to
    // happen while the members still exist.
    if (window_ != nullptr) gtk_widget_destroy(window_);
  }

  // Starts from the position and opacity reached so far, so a new animation can interrupt a
  // running one without a jump: a toast stopped at x = 150 on its way from 100 to 200 sets off
  // from 150. With no duration the end state is applied at once, and the next tick applies it
  // again and closes the move.
  void animate(const Rect& frame, double alpha, double seconds, Easing easing) override {
    move_from_ = current_;
    alpha_from_ = alpha_;
    move_to_ = frame;
    alpha_to_ = alpha;
    move_start_ = monotonic_seconds();
    move_seconds_ = seconds;
    easing_ = easing;
    if (seconds <= 0) apply_move(1);
  }

  // Concerns the window's state on the desktop, not its opacity: a mapped toast that is still
  // transparent counts as visible.
  bool is_visible() const override { return gtk_widget_get_mapped(window_) && !iconified_ && !obscured_; }

  void set_status_line(const std::string& text) override {
    if (status_ != nullptr) gtk_label_set_text(GTK_LABEL(status_), text.c_str());
  }

  // Undoes what make_button did to a disabled button. The cursor has to be set again because an
  // insensitive button gets none. An index without a button is ignored.
  void enable_button(std::size_t index) override {
    if (index >= buttons_.size()) return;
    gtk_widget_set_sensitive(buttons_[index], TRUE);
    gtk_widget_set_opacity(buttons_[index], 1);
    set_hand_cursor(buttons_[index]);
  }

  void hide_button(std::size_t index) override {
    if (index < buttons_.size()) gtk_widget_hide(buttons_[index]);
  }

  // Just notes the time; draw_drain derives the bar's length from it at each frame. Does nothing
  // in a toast without a bar.
  void start_drain(double seconds) override {
    if (drain_ == nullptr) return;
    drain_start_ = monotonic_seconds();
    drain_seconds_ = seconds;
    drain_running_ = true;
  }

  void freeze_drain() override {
    if (drain_ == nullptr || !drain_running_) return;
    // Read while the drain still counts as running, because drain_scale answers the frozen value
    // afterwards. A drain of 10 s frozen after 4 s stays at 0.6 while it fades out. A second call
    // returns early, so the fade is not restarted.
    drain_frozen_scale_ = drain_scale(monotonic_seconds());
    drain_running_ = false;
    drain_fade_start_ = monotonic_seconds();
  }

  // Fades from the opacity reached so far, so the pointer leaving and returning quickly causes no
  // flicker. To appear, the button must be shown before the fade; to disappear, it is hidden by
  // tick once the fade has ended.
  void reveal_close(bool shown) override {
    if (close_ == nullptr) return;
    if (shown) gtk_widget_show(close_);
    close_from_ = close_alpha_;
    close_to_ = shown ? 1 : 0;
    close_start_ = monotonic_seconds();
  }

  // The index into the content's app_choices, as the entries were added in that order. Empty when
  // the toast has no chooser or nothing is selected in it.
  std::optional<std::size_t> selected_choice() const override {
    if (chooser_ == nullptr) return std::nullopt;
    const int active = gtk_combo_box_get_active(GTK_COMBO_BOX(chooser_));
    if (active < 0) return std::nullopt;
    return static_cast<std::size_t>(active);
  }

 private:
  // Sets up the window, its event handlers and the empty content area. What affects how the window
  // is created, such as the type hint and the visual, is set here, before the constructor shows
  // it.
  void build_window() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_stick(w);
    gtk_window_set_skip_taskbar_hint(w, TRUE);
    gtk_window_set_skip_pager_hint(w, TRUE);
    // Together with the next line this keeps the keyboard focus in the window the user is working
    // in when a toast appears.
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_title(w, content_.announcement.c_str());
    const int width = static_cast<int>(current_.width);
    const int height = static_cast<int>(current_.height);
    gtk_widget_set_size_request(window_, width, height);
    gtk_window_set_default_size(w, width, height);
    gtk_window_move(w, static_cast<int>(std::lround(current_.x)), static_cast<int>(std::lround(current_.y)));
    // Stops GTK from painting the theme's window background, so the draw handler below provides
    // the whole surface.
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkScreen* screen = gtk_widget_get_screen(window_);
    install_toast_style(screen);
    // With a compositor the alpha channel gives the rounded corners, and the visual has to be
    // chosen before the window is realized. Without one the corners cannot be transparent, so the
    // window itself is cut to the rounded shape.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen); rgba != nullptr && gdk_screen_is_composited(screen)) {
      gtk_widget_set_visual(window_, rgba);
    } else {
      cairo_region_t* shape = rounded_region(width, height, CHROME_RADIUS);
      gtk_widget_shape_combine_region(window_, shape);
      cairo_region_destroy(shape);
    }
    // Matches the initial alpha_ of 0, so the first animate fades in from nothing.
    gtk_widget_set_opacity(window_, 0);
    auto* style = gtk_widget_get_style_context(window_);
    gtk_style_context_add_class(style, "cz-toast");
    gtk_style_context_add_class(style, content_.dark ? "cz-dark" : "cz-light");
    set_accessible(window_, content_.announcement, content_.announcement);

    // A GDK window delivers only the events in its mask; without these the hover, click and
    // visibility handlers would stay silent.
    gtk_widget_add_events(window_, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK |
                                       GDK_VISIBILITY_NOTIFY_MASK | GDK_STRUCTURE_MASK);
    g_signal_connect(window_, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer self) -> gboolean {
                       auto* view = static_cast<GtkToastView*>(self);
                       draw_toast_chrome(cr, gtk_widget_get_allocated_width(widget),
                                         gtk_widget_get_allocated_height(widget), view->content_.dark,
                                         border_width_at(monotonic_seconds() - view->shown_at_));
                       return FALSE;  // the children draw over the chrome
                     }),
                     this);
    g_signal_connect(window_, "enter-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* e, gpointer self) -> gboolean {
                       // INFERIOR means that the pointer passed between the window and one of its
                       // own child windows, such as a button's, so it is still over the toast.
                       // Other modes than NORMAL come from grabs, for example when the chooser
                       // opens its list. Neither is a real change of hover.
                       if (e->detail != GDK_NOTIFY_INFERIOR && e->mode == GDK_CROSSING_NORMAL) {
                         static_cast<GtkToastView*>(self)->listener_.hover_changed(true);
                       }
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "leave-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* e, gpointer self) -> gboolean {
                       if (e->detail != GDK_NOTIFY_INFERIOR && e->mode == GDK_CROSSING_NORMAL) {
                         static_cast<GtkToastView*>(self)->listener_.hover_changed(false);
                       }
                       return FALSE;
                     }),
                     this);
    g_signal_connect(window_, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                       // On a double click GDK sends an extra event of another type after the
                       // plain presses; taking just the plain type keeps it from counting as one
                       // more click.
                       if (e->button != GDK_BUTTON_PRIMARY || e->type != GDK_BUTTON_PRESS) return FALSE;
                       // Presses on a button or the chooser are theirs.
                       for (GtkWidget* w = gtk_get_event_widget(reinterpret_cast<GdkEvent*>(e)); w != nullptr;
                            w = gtk_widget_get_parent(w)) {
                         // Walks up from the widget that was hit, since the press may land on a
                         // label or an arrow inside the button.
                         if (GTK_IS_BUTTON(w) || GTK_IS_COMBO_BOX(w)) return FALSE;
                       }
                       static_cast<GtkToastView*>(self)->listener_.body_clicked();
                       return TRUE;
                     }),
                     this);
    g_signal_connect(window_, "visibility-notify-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventVisibility* e, gpointer self) -> gboolean {
                       // Partly covered still counts as visible; the flag is set when nothing of
                       // the window can be seen.
                       static_cast<GtkToastView*>(self)->obscured_ = e->state == GDK_VISIBILITY_FULLY_OBSCURED;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(
        window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
          static_cast<GtkToastView*>(self)->iconified_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
          return FALSE;
        }),
        this);
    // GTK may destroy the window before the view is gone; clearing the pointer keeps the
    // destructor from destroying it again.
    g_signal_connect(
        window_, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer self) { static_cast<GtkToastView*>(self)->window_ = nullptr; }), this);
    // Called once per frame for as long as the window lives; GTK drops the callback together with
    // the widget, so no id is kept.
    gtk_widget_add_tick_callback(
        window_,
        +[](GtkWidget*, GdkFrameClock*, gpointer self) -> gboolean {
          static_cast<GtkToastView*>(self)->tick();
          return G_SOURCE_CONTINUE;
        },
        this, nullptr);

    // The close button and the drain bar are laid over the content in this overlay, so they take
    // no space from it.
    overlay_ = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    // The content never makes the window grow: a toast keeps its height, long texts are cut.
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    // EXTERNAL shows no scroll bars and still lets the content be larger than the view. With
    // NEVER, the content's size would become the minimum size of the window.
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_EXTERNAL, GTK_POLICY_EXTERNAL);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_NONE);
    // Nor does the wheel move what is cut.
    g_signal_connect(scroller, "scroll-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);
    gtk_container_add(GTK_CONTAINER(overlay_), scroller);
    content_box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(scroller), content_box_);
  }

  // A fixed square that draw_icon_box paints. Centring it keeps a taller row from stretching the
  // area and leaving the icon at its top.
  GtkWidget* icon_box(int size) {
    GtkWidget* area = gtk_drawing_area_new();
    gtk_widget_set_size_request(area, size, size);
    gtk_widget_set_valign(area, GTK_ALIGN_CENTER);
    g_signal_connect(area, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer self) -> gboolean {
                       static_cast<GtkToastView*>(self)->draw_icon_box(cr);
                       return TRUE;
                     }),
                     this);
    return area;
  }

  // Paints the application's icon and, in a detection toast, the meeting application's badge over
  // its lower right corner. The badge's size and opacity follow from the time since badge_start_,
  // so each redraw shows the next step of its entrance. A missing icon or badge is simply left
  // out.
  void draw_icon_box(cairo_t* cr) {
    const bool detection = is_detection(content_.kind);
    const double offset = detection ? 2 : 4;  // icon 44 in a 48 box; 24 in a 32 box
    if (icon_ != nullptr) {
      gdk_cairo_set_source_pixbuf(cr, icon_, offset, offset);
      cairo_paint(cr);
    }
    if (!detection || badge_ == nullptr) return;
    const double t = clamp01((monotonic_seconds() - badge_start_) / kBadgeSeconds);
    // Grows from half size: 0.5 at the start, 0.5 + 0.5 × 0.75 = 0.875 halfway through, 1 at the
    // end.
    const double scale = 0.5 + 0.5 * ease_out(t);
    // 48 + 2 - 20 = 30, so the badge spans 30 to 50 and ends at the edge of the 50-pixel area made
    // by build_detection.
    const double x = 48 + 2 - kBadgeSize;
    const double y = x;
    cairo_save(cr);
    // Moves the origin to the badge's centre, scales, and moves it back, so the badge grows around
    // its centre and not from its top left corner.
    cairo_translate(cr, x + kBadgeSize / 2.0, y + kBadgeSize / 2.0);
    cairo_scale(cr, scale, scale);
    cairo_translate(cr, -kBadgeSize / 2.0, -kBadgeSize / 2.0);
    // Shadow, icon and outline are drawn into a group and faded as one picture; faded one by one,
    // they would show through each other.
    cairo_push_group(cr);
    // A soft shadow under the badge.
    rounded_rect_path(cr, 0, 1, kBadgeSize, kBadgeSize, 5);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.25);
    cairo_fill(cr);
    cairo_save(cr);
    rounded_rect_path(cr, 0, 0, kBadgeSize, kBadgeSize, 5);
    cairo_clip(cr);
    gdk_cairo_set_source_pixbuf(cr, badge_, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    // Inset by half the line width of 1.5, so the outer edge of the stroke falls on the badge's
    // edge; the radius shrinks with it, 5 - 0.75 = 4.25.
    rounded_rect_path(cr, 0.75, 0.75, kBadgeSize - 1.5, kBadgeSize - 1.5, 4.25);
    if (content_.dark) {
      cairo_set_source_rgba(cr, 40 / 255.0, 40 / 255.0, 44 / 255.0, 0.85);
    } else {
      cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
    }
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, ease_out(t));
    cairo_restore(cr);
  }

  // Replaces the badge, releasing the old reference first, and restarts its entrance. No name, an
  // empty name or an application without an icon leaves the toast without a badge.
  void set_badge(const std::optional<std::string>& name) {
    if (badge_ != nullptr) g_object_unref(badge_);
    badge_ = name && !name->empty() ? app_icon_for_name(*name, kBadgeSize) : nullptr;
    badge_start_ = monotonic_seconds();
    if (icon_area_ != nullptr) gtk_widget_queue_draw(icon_area_);
  }

  // A button's event window exists only once the button is realized, so for a new button the work
  // waits for "realize". Sensitivity is read when the cursor is applied, so a button enabled in
  // between still gets the hand. A null cursor means that of the parent window.
  static void set_hand_cursor(GtkWidget* button) {
    auto apply = +[](GtkWidget* b, gpointer) {
      GdkWindow* event_window = gtk_button_get_event_window(GTK_BUTTON(b));
      if (event_window == nullptr) return;
      GdkCursor* cursor =
          gtk_widget_get_sensitive(b) ? gdk_cursor_new_from_name(gtk_widget_get_display(b), "pointer") : nullptr;
      gdk_window_set_cursor(event_window, cursor);
      if (cursor != nullptr) g_object_unref(cursor);
    };
    if (gtk_widget_get_realized(button)) {
      apply(button, nullptr);
    } else {
      g_signal_connect(button, "realize", G_CALLBACK(apply), nullptr);
    }
  }

  // Has to be called with indexes 0, 1, 2 and so on in order: the button is appended to buttons_,
  // and enable_button and hide_button look it up there by its content index.
  GtkWidget* make_button(std::size_t index) {
    const auto& button_content = content_.buttons[index];
    GtkWidget* button = gtk_button_new_with_label(button_content.title.c_str());
    // A click should not leave a focus mark on the button, and the toast takes no keyboard focus
    // anyway.
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    auto* style = gtk_widget_get_style_context(button);
    switch (button_content.style) {
      case ButtonStyle::Ordinary:
        gtk_style_context_add_class(style, "cz-action");
        break;
      case ButtonStyle::Adaptive:
        gtk_style_context_add_class(style, "cz-large");
        gtk_style_context_add_class(style, "cz-adaptive");
        break;
      case ButtonStyle::Red:
        gtk_style_context_add_class(style, "cz-large");
        gtk_style_context_add_class(style, "cz-red");
        break;
    }
    set_accessible(button, button_content.accessible_label);
    if (!button_content.enabled) {
      gtk_widget_set_sensitive(button, FALSE);
      gtk_widget_set_opacity(button, 0.45);
    }
    set_hand_cursor(button);
    // The handler's user data is already the view, so the index travels on the button. Index 0 is
    // stored as a null pointer and reads back as 0.
    g_object_set_data(G_OBJECT(button), "cz-index", GSIZE_TO_POINTER(index));
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                       const auto i = GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(b), "cz-index"));
                       static_cast<GtkToastView*>(self)->listener_.button_pressed(i);
                     }),
                     this);
    buttons_.push_back(button);
    return button;
  }

  // Places the button at the top of the overlay. The side margin goes to the edge the button is
  // aligned to, since a margin on the other side would not move it away from that edge.
  void add_close_button(GtkAlign halign, int top, int side) {
    close_ = gtk_button_new_from_icon_name("window-close-symbolic", GTK_ICON_SIZE_MENU);
    if (GtkWidget* image = gtk_button_get_image(GTK_BUTTON(close_)); image != nullptr) {
      gtk_image_set_pixel_size(GTK_IMAGE(image), 10);
      set_accessible(image, "Close");
    }
    gtk_button_set_relief(GTK_BUTTON(close_), GTK_RELIEF_NONE);
    gtk_widget_set_can_focus(close_, FALSE);
    gtk_widget_set_size_request(close_, 18, 18);
    gtk_widget_set_halign(close_, halign);
    gtk_widget_set_valign(close_, GTK_ALIGN_START);
    gtk_widget_set_margin_top(close_, top);
    if (halign == GTK_ALIGN_START) {
      gtk_widget_set_margin_start(close_, side);
    } else {
      gtk_widget_set_margin_end(close_, side);
    }
    gtk_style_context_add_class(gtk_widget_get_style_context(close_), "cz-close");
    set_accessible(close_, "Close notification");
    set_hand_cursor(close_);
    g_signal_connect(close_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                       static_cast<GtkToastView*>(self)->listener_.close_pressed();
                     }),
                     this);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), close_);
  }

  // One row: icon, title over message, and the first button if there is one. Further buttons in
  // the content are not built.
  void build_ordinary() {
    const bool with_button = !content_.buttons.empty();
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    gtk_widget_set_vexpand(row, TRUE);
    gtk_widget_set_margin_start(row, 12);
    gtk_widget_set_margin_top(row, 9);
    gtk_widget_set_margin_bottom(row, 9);
    // Without a button the text would run up to the right edge, so the margin grows from 10 to 35.
    gtk_widget_set_margin_end(row, with_button ? 10 : 35);
    icon_ = own_app_icon(24);
    icon_area_ = icon_box(32);
    gtk_box_pack_start(GTK_BOX(row), icon_area_, FALSE, FALSE, 0);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(texts, TRUE);
    gtk_box_pack_start(GTK_BOX(texts), styled_label(content_.title, "cz-title", TRUE), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), styled_label(content_.message, "cz-body", TRUE), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), texts, TRUE, TRUE, 0);
    if (with_button) gtk_box_pack_start(GTK_BOX(row), make_button(0), FALSE, FALSE, 8);
    gtk_box_pack_start(GTK_BOX(content_box_), row, TRUE, TRUE, 0);
    add_close_button(GTK_ALIGN_START, 5, 4);
    // Agrees with close_alpha_, which starts at 0, so the first reveal_close fades in from there.
    gtk_widget_set_opacity(close_, 0);
  }

  // Stacks a header, holding the icon with its badge and the texts, above a row with all the
  // buttons. A meeting start also names the application, with a chooser when there are several
  // candidates; the other kind shows a plain label. Status line, byline and drain bar appear when
  // the content asks for them, and the pointers of absent parts stay null, which the public
  // methods check.
  void build_detection() {
    const bool start = content_.kind == ToastKind::MeetingStart;
    GtkWidget* outer = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
    gtk_widget_set_margin_start(outer, 14);
    gtk_widget_set_margin_end(outer, 14);
    gtk_widget_set_margin_top(outer, 12);
    gtk_widget_set_margin_bottom(outer, 12);
    GtkWidget* header = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_widget_set_margin_end(header, 20);  // room for the close button

    icon_ = own_app_icon(44);
    if (content_.primary_app) badge_ = app_icon_for_name(*content_.primary_app, kBadgeSize);
    badge_start_ = monotonic_seconds() - kBadgeSeconds;  // the first badge shows at once
    icon_area_ = icon_box(50);
    gtk_widget_set_name(icon_area_, "corvane.iconContainer");
    gtk_box_pack_start(GTK_BOX(header), icon_area_, FALSE, FALSE, 0);

    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_widget_set_valign(texts, GTK_ALIGN_CENTER);
    gtk_widget_set_hexpand(texts, TRUE);
    GtkWidget* title_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    gtk_box_set_baseline_position(GTK_BOX(title_row), GTK_BASELINE_POSITION_BOTTOM);
    GtkWidget* headline = styled_label(content_.headline, "cz-headline", FALSE);
    gtk_widget_set_valign(headline, GTK_ALIGN_BASELINE);
    gtk_box_pack_start(GTK_BOX(title_row), headline, FALSE, FALSE, 0);
    if (!content_.byline.empty()) {
      GtkWidget* byline = styled_label(content_.byline, "cz-byline", TRUE);
      gtk_widget_set_valign(byline, GTK_ALIGN_BASELINE);
      gtk_box_pack_start(GTK_BOX(title_row), byline, TRUE, TRUE, 0);
    }
    gtk_box_pack_start(GTK_BOX(texts), title_row, FALSE, FALSE, 0);

    if (start) {
      GtkWidget* app_row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 5);
      gtk_box_pack_start(GTK_BOX(app_row), styled_label(content_.app_prefix, "cz-record", FALSE), FALSE, FALSE, 0);
      // A choice needs at least two names; otherwise the label stands in its place, under the same
      // widget name, so both are found alike.
      if (content_.app_choices.size() >= 2) {
        chooser_ = gtk_combo_box_text_new();
        for (const auto& name : content_.app_choices) {
          gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(chooser_), name.c_str());
        }
        // Selected before "changed" is connected, so the initial choice does not replace the badge
        // set above or restart its entrance.
        gtk_combo_box_set_active(GTK_COMBO_BOX(chooser_), 0);
        gtk_widget_set_name(chooser_, "corvane.appSelector");
        gtk_widget_set_can_focus(chooser_, FALSE);
        gtk_widget_set_hexpand(chooser_, TRUE);
        gtk_widget_set_halign(chooser_, GTK_ALIGN_START);
        g_signal_connect(chooser_, "changed", G_CALLBACK(+[](GtkComboBox* box, gpointer self) {
                           auto* view = static_cast<GtkToastView*>(self);
                           const int active = gtk_combo_box_get_active(box);
                           // The index is -1 when nothing is selected, and must not reach the
                           // vector.
                           if (active < 0) return;
                           view->set_badge(view->content_.app_choices.at(static_cast<std::size_t>(active)));
                         }),
                         this);
        gtk_box_pack_start(GTK_BOX(app_row), chooser_, TRUE, TRUE, 0);
      } else {
        GtkWidget* app = styled_label(content_.app_label, "cz-app", TRUE);
        gtk_widget_set_name(app, "corvane.appSelector");
        gtk_box_pack_start(GTK_BOX(app_row), app, TRUE, TRUE, 0);
      }
      gtk_box_pack_start(GTK_BOX(texts), app_row, FALSE, FALSE, 0);
    } else {
      gtk_box_pack_start(GTK_BOX(texts), styled_label(content_.app_label, "cz-stop-app", TRUE), FALSE, FALSE, 0);
    }
    if (content_.status_line) {
      status_ = styled_label(*content_.status_line, "cz-status", TRUE);
      gtk_box_pack_start(GTK_BOX(texts), status_, FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(header), texts, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(outer), header, FALSE, FALSE, 0);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    // Visible buttons share the width equally. A hidden one takes no part in the layout, so after
    // hide_button the others fill the row.
    gtk_box_set_homogeneous(GTK_BOX(row), TRUE);
    for (std::size_t i = 0; i < content_.buttons.size(); ++i) {
      gtk_box_pack_start(GTK_BOX(row), make_button(i), TRUE, TRUE, 0);
    }
    gtk_box_pack_start(GTK_BOX(outer), row, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(content_box_), outer, TRUE, TRUE, 0);
    add_close_button(GTK_ALIGN_END, 8, 8);

    // A strip 3 pixels high along the bottom edge, as wide as the toast; draw_drain scales the bar
    // inside it, so the layout is not redone while it drains.
    if (content_.drain_bar) {
      drain_ = gtk_drawing_area_new();
      gtk_widget_set_size_request(drain_, -1, 3);
      gtk_widget_set_valign(drain_, GTK_ALIGN_END);
      gtk_widget_set_halign(drain_, GTK_ALIGN_FILL);
      g_signal_connect(drain_, "draw", G_CALLBACK(+[](GtkWidget* w, cairo_t* cr, gpointer self) -> gboolean {
                         static_cast<GtkToastView*>(self)->draw_drain(cr, gtk_widget_get_allocated_width(w),
                                                                      gtk_widget_get_allocated_height(w));
                         return TRUE;
                       }),
                       this);
      gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), drain_);
    }
  }

  // The part of the bar that is left, from 1 down to 0: 5 s into a drain of 20 s it is 1 - 5 / 20
  // = 0.75. When not running it is the value kept by freeze_drain, and a drain without a duration
  // is empty at once, which also avoids dividing by zero.
  double drain_scale(double now) const {
    if (!drain_running_) return drain_frozen_scale_;
    if (drain_seconds_ <= 0) return 0;
    return clamp01(1 - (now - drain_start_) / drain_seconds_);
  }

  // Paints a faint track over the full width and the remaining bar on top of it. After
  // freeze_drain both fade together: 0.1 s into the 0.4 s fade, alpha is 0.75.
  void draw_drain(cairo_t* cr, double w, double h) {
    const double now = monotonic_seconds();
    double alpha = 1;
    if (drain_fade_start_ > 0) alpha = 1 - clamp01((now - drain_fade_start_) / kDrainFadeSeconds);
    const double base = content_.dark ? 1 : 0;
    cairo_set_source_rgba(cr, base, base, base, (content_.dark ? 0.14 : 0.08) * alpha);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_fill(cr);
    // Before the drain has started or been frozen, both times are 0 and the bar is shown full.
    const double scale = drain_start_ > 0 || drain_fade_start_ > 0 ? drain_scale(now) : 1;
    cairo_set_source_rgba(cr, base, base, base, (content_.dark ? 0.85 : 0.75) * alpha);
    cairo_rectangle(cr, 0, 0, w * scale, h);
    cairo_fill(cr);
  }

  // Puts the toast at the fraction t of its move, with t from 0 to 1. From x = 100 to 200, t = 0.5
  // gives 175 with ease-out and 125 with ease-in. Width and height take their target values at
  // once; the window itself is just moved and faded.
  void apply_move(double t) {
    const double e = easing_ == Easing::EaseOut ? ease_out(t) : ease_in(t);
    current_.x = move_from_.x + (move_to_.x - move_from_.x) * e;
    current_.y = move_from_.y + (move_to_.y - move_from_.y) * e;
    current_.width = move_to_.width;
    current_.height = move_to_.height;
    alpha_ = alpha_from_ + (alpha_to_ - alpha_from_) * e;
    // Rounded to the nearest pixel, since a plain cast would turn 99.6 into 99.
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(current_.x)),
                    static_cast<int>(std::lround(current_.y)));
    gtk_widget_set_opacity(window_, alpha_);
  }

  // Advances the move and the close button's fade by the clock and not by counting frames, so slow
  // frames make them coarser but not longer. A start time of 0 marks an animation as finished; it
  // is cleared only after the final state has been applied.
  void tick() {
    const double now = monotonic_seconds();
    if (move_start_ > 0) {
      const double t = move_seconds_ <= 0 ? 1 : clamp01((now - move_start_) / move_seconds_);
      apply_move(t);
      if (t >= 1) move_start_ = 0;
    }
    if (close_ != nullptr && close_start_ > 0) {
      const double t = clamp01((now - close_start_) / kCloseFadeSeconds);
      close_alpha_ = close_from_ + (close_to_ - close_from_) * t;
      gtk_widget_set_opacity(close_, close_alpha_);
      if (t >= 1) {
        close_start_ = 0;
        // A button that is merely transparent would still take clicks, so it is hidden once faded
        // out.
        if (close_to_ == 0) gtk_widget_hide(close_);
      }
    }
    // The pulsing border and the draining bar change every frame.
    gtk_widget_queue_draw(window_);
  }

  // A copy, because the draw and signal handlers read it long after the constructor has returned.
  ToastContent content_;
  // Held by reference, so the listener has to outlive the view.
  ToastViewListener& listener_;
  // The frame as last applied, and the starting point of the next animate.
  Rect current_;
  double shown_at_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* content_box_ = nullptr;
  GtkWidget* close_ = nullptr;
  GtkWidget* status_ = nullptr;
  GtkWidget* chooser_ = nullptr;
  GtkWidget* icon_area_ = nullptr;
  GtkWidget* drain_ = nullptr;
  // In the order of the content's buttons; hidden ones stay in the list so that the indexes keep
  // their meaning.
  std::vector<GtkWidget*> buttons_;
  GdkPixbuf* icon_ = nullptr;
  GdkPixbuf* badge_ = nullptr;
  double badge_start_ = 0;

  Rect move_from_;
  Rect move_to_;
  double alpha_ = 0;
  double alpha_from_ = 0;
  double alpha_to_ = 0;
  // Monotonic seconds; 0 means that no move is under way.
  double move_start_ = 0;
  double move_seconds_ = 0;
  Easing easing_ = Easing::EaseOut;

  double close_alpha_ = 0;
  double close_from_ = 0;
  double close_to_ = 0;
  // 0 when no fade is running, as with move_start_.
  double close_start_ = 0;

  double drain_start_ = 0;
  double drain_seconds_ = 0;
  bool drain_running_ = false;
  double drain_frozen_scale_ = 1;
  // Set by freeze_drain; while it is 0 the bar is drawn at full strength.
  double drain_fade_start_ = 0;

  bool iconified_ = false;
  bool obscured_ = false;
};

}  // namespace

// Answers null without a display, where no GTK window can be made, so the caller has to check the
// result. A new toast is transparent until its first animate.
std::unique_ptr<ToastView> create_toast_window(const ToastContent& content, const Rect& frame,
                                               ToastViewListener& listener) {
  if (gdk_display_get_default() == nullptr) return nullptr;
  return std::make_unique<GtkToastView>(content, frame, listener);
}

}  // namespace corvane::notifications_panel
