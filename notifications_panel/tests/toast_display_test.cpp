// The real entry points on an Xvfb display of this binary's own: toasts at their computed frames (read back from
// a capture of the root window), the window hints GDK writes at map (read by xprop), and xdotool's clicks
// reaching this binary's own exported callbacks.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "notifications/toast_module.h"
#include "notifications_panel/gtk/app_icons.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"
// Last: the X11 headers define names such as None and Status.
#include <gdk/gdkx.h>

namespace {

std::mutex answers_mutex;
std::vector<std::string> answers;

std::vector<std::string> received() {
  std::lock_guard lock(answers_mutex);
  return answers;
}

}  // namespace

extern "C" void core_on_notification_confirm(const char* toast_id, const char* deep_link) noexcept {
  std::lock_guard lock(answers_mutex);
  answers.push_back(std::string("confirm ") + toast_id + " " + deep_link);
}
extern "C" void core_on_notification_dismiss(const char* toast_id) noexcept {
  std::lock_guard lock(answers_mutex);
  answers.push_back(std::string("dismiss ") + toast_id);
}

namespace {

using corvane::util::ChildGuard;

ToastText t(const std::string& s) { return ToastText{s.data(), s.size()}; }

bool show(const std::string& title, const std::string& link, const std::string& button, const std::string& app,
          double countdown) {
  const std::string message = "Body";
  const std::string none;
  return show_notification(t(title), t(message), t(link), t(button), 0, t(app), countdown, t(none));
}

// Runs the main context until `done` answers true or `seconds` have passed.
bool pump(
    double seconds, const std::function<bool()>& done = [] { return false; }) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

GtkWidget* toast_titled(const std::string& title) {
  GList* toplevels = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* l = toplevels; l != nullptr; l = l->next) {
    auto* w = GTK_WIDGET(l->data);
    const char* name = gtk_window_get_title(GTK_WINDOW(w));
    if (name != nullptr && title == name && gtk_widget_get_mapped(w)) found = w;
  }
  g_list_free(toplevels);
  return found;
}

GtkWidget* find_button(GtkWidget* root, const std::function<bool(GtkWidget*)>& match) {
  if (GTK_IS_BUTTON(root) && match(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GtkWidget* hit = nullptr;
  std::pair<const std::function<bool(GtkWidget*)>*, GtkWidget**> state{&match, &hit};
  gtk_container_forall(
      GTK_CONTAINER(root),
      +[](GtkWidget* child, gpointer data) {
        auto* s = static_cast<std::pair<const std::function<bool(GtkWidget*)>*, GtkWidget**>*>(data);
        if (*s->second == nullptr) *s->second = find_button(child, *s->first);
      },
      &state);
  return hit;
}

GtkWidget* button_labelled(GtkWidget* window, const std::string& label) {
  return find_button(window, [&](GtkWidget* b) {
    const char* text = gtk_button_get_label(GTK_BUTTON(b));
    return text != nullptr && label == text;
  });
}

GtkWidget* close_button(GtkWidget* window) {
  return find_button(
      window, [](GtkWidget* b) { return gtk_style_context_has_class(gtk_widget_get_style_context(b), "cz-close"); });
}

// The centre of a widget in root coordinates.
std::pair<int, int> centre_on_screen(GtkWidget* widget) {
  GtkWidget* top = gtk_widget_get_toplevel(widget);
  int x = 0;
  int y = 0;
  gtk_widget_translate_coordinates(widget, top, gtk_widget_get_allocated_width(widget) / 2,
                                   gtk_widget_get_allocated_height(widget) / 2, &x, &y);
  int ox = 0;
  int oy = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return {ox + x, oy + y};
}

std::string run(const std::vector<std::string>& argv) {
  auto child = ChildGuard::spawn(argv, {.pipe_stdout = true});
  if (!child) return "spawn failed: " + child.error();
  auto out = std::move(*child).wait_with_output();
  return out ? out->stdout_data : "wait failed";
}

void click_at(std::pair<int, int> p) {
  run({"/usr/bin/xdotool", "mousemove", std::to_string(p.first), std::to_string(p.second), "click", "1"});
}

struct Pixel {
  int r, g, b;
  bool operator==(const Pixel&) const = default;
};
Pixel pixel(GdkPixbuf* shot, int x, int y) {
  const guchar* p =
      gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
  return {p[0], p[1], p[2]};
}
GdkPixbuf* capture_root() {
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
}

// A display of this binary's own: xdotool moves the one pointer of a display, and windows of tests running beside
// this one on a shared display could cover the toasts. Started once; it ends with the process.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return;
    auto child =
        ChildGuard::spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                          {.pipe_stdout = true, .inherit_stderr = false});
    if (!child) return;
    auto line = child->read_stdout_line(std::chrono::seconds(20));
    if (!line || line->end != corvane::util::LineRead::End::Line) return;
    std::string number = line->line;
    while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
    if (number.empty()) return;
    xvfb_ = std::move(*child);
    name_ = ":" + number;
    setenv("DISPLAY", name_.c_str(), 1);
  }
  bool ready() const { return !name_.empty(); }

 private:
  ChildGuard xvfb_;
  std::string name_;
};
PrivateDisplay& private_display() {
  static PrivateDisplay display;
  return display;
}

bool have_tools() { return access("/usr/bin/xdotool", X_OK) == 0 && access("/usr/bin/xprop", X_OK) == 0; }

class ToastDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!private_display().ready()) GTEST_SKIP() << "no Xvfb to start";
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "the display does not open";
    if (!have_tools()) GTEST_SKIP() << "xdotool or xprop missing";
    // The stack is laid out on the monitor under the pointer: keep it on the first one, away from the toasts.
    run({"/usr/bin/xdotool", "mousemove", "5", "500"});
  }
};

TEST_F(ToastDisplayTest, ToastsStandAtTheirFramesWithTheirHintsAndClicksReachTheCallbacks) {
  GdkPixbuf* before = capture_root();
  // From another thread, as the application's blocking pool calls it.
  std::thread caller([] {
    EXPECT_TRUE(show("Saved", "open_meeting", "", "", 0));
    EXPECT_TRUE(show("Meeting detected", "start_recording", "", "Zoom", 0));
  });
  caller.join();
  GtkWidget* ordinary = nullptr;
  GtkWidget* start = nullptr;
  ASSERT_TRUE(pump(5, [&] {
    ordinary = toast_titled("Saved. Body");
    start = toast_titled("Meeting detected. Body");
    return ordinary != nullptr && start != nullptr;
  }));
  pump(0.8);  // the slide-ins run out

  GdkRectangle monitor;
  gdk_monitor_get_workarea(gdk_display_get_monitor_at_point(gdk_display_get_default(), 5, 500), &monitor);
  const GdkRectangle expected_ordinary{monitor.x + monitor.width - 395, monitor.y + 15, 380, 64};
  const GdkRectangle expected_start{monitor.x + monitor.width / 2 - 190, monitor.y + 15, 380, 120};
  GdkPixbuf* after = capture_root();
  for (const auto& [frame, name] : {std::pair{expected_ordinary, "ordinary"}, std::pair{expected_start, "start"}}) {
    SCOPED_TRACE(name);
    const int mid_x = frame.x + frame.width / 2;
    const int mid_y = frame.y + frame.height / 2;
    // Just inside each edge the toast's light body shows; just outside, what was there before.
    for (const auto& [x, y] : {std::pair{frame.x + 3, mid_y}, std::pair{frame.x + frame.width - 4, mid_y},
                               std::pair{mid_x, frame.y + 3}, std::pair{mid_x, frame.y + frame.height - 5}}) {
      const Pixel p = pixel(after, x, y);
      EXPECT_GT(p.r + p.g + p.b, 3 * 180) << x << "," << y;
    }
    for (const auto& [x, y] : {std::pair{frame.x - 3, mid_y}, std::pair{frame.x + frame.width + 2, mid_y},
                               std::pair{mid_x, frame.y + frame.height + 2}}) {
      EXPECT_EQ(pixel(after, x, y), pixel(before, x, y)) << x << "," << y;
    }
  }
  g_object_unref(before);
  g_object_unref(after);

  for (GtkWidget* w : {ordinary, start}) {
    const auto xid = gdk_x11_window_get_xid(gtk_widget_get_window(w));
    const std::string props =
        run({"/usr/bin/xprop", "-id", std::to_string(xid), "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE", "WM_HINTS"});
    for (const char* hint :
         {"_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_STICKY",
          "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER", "Client accepts input or input focus: False"}) {
      EXPECT_NE(props.find(hint), std::string::npos) << hint << " in\n" << props;
    }
  }

  GtkWidget* start_button = button_labelled(start, "Start Recording");
  ASSERT_NE(start_button, nullptr);
  click_at(centre_on_screen(start_button));
  ASSERT_TRUE(pump(5, [] { return received().size() >= 2; }));

  // The ordinary toast's close button shows once the pointer is over the toast.
  run({"/usr/bin/xdotool", "mousemove", std::to_string(expected_ordinary.x + 200),
       std::to_string(expected_ordinary.y + 32)});
  GtkWidget* close = close_button(ordinary);
  ASSERT_NE(close, nullptr);
  ASSERT_TRUE(pump(3, [&] { return gtk_widget_get_visible(close) && gtk_widget_get_opacity(close) > 0.99; }));
  click_at(centre_on_screen(close));
  ASSERT_TRUE(pump(5, [] { return received().size() >= 3; }));

  const auto got = received();
  ASSERT_EQ(got.size(), 3u);
  const std::string start_id = got[0].substr(8, 36);
  EXPECT_EQ(got[0], "confirm " + start_id + " start_recording:Zoom");
  EXPECT_EQ(got[1], "dismiss " + start_id);
  EXPECT_TRUE(got[2].starts_with("dismiss "));
  EXPECT_NE(got[2], got[1]);
  EXPECT_TRUE(pump(
      3, [] { return toast_titled("Saved. Body") == nullptr && toast_titled("Meeting detected. Body") == nullptr; }));
}

// Runs the tests matching `filter` in a child of this binary with `environment` and the marker variable set;
// answers whether they passed. A child keeps process-wide state (an opened display, GLib's cached folders) of
// other tests here from hiding what the test is about.
void expect_child_passes(const std::string& filter, std::vector<std::pair<std::string, std::string>> environment) {
  environment.emplace_back("CORVANE_TOAST_TEST_CHILD", "1");
  auto child = ChildGuard::spawn({"/proc/self/exe", "--gtest_filter=" + filter},
                                 {.pipe_stdout = true, .environment = std::move(environment)});
  ASSERT_TRUE(child.has_value());
  auto out = std::move(*child).wait_with_output();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->status.exited() && out->status.code() == 0) << out->stdout_data;
  EXPECT_NE(out->stdout_data.find("[  PASSED  ] 1 test"), std::string::npos) << out->stdout_data;
}
bool in_child() { return std::getenv("CORVANE_TOAST_TEST_CHILD") != nullptr; }

// Without a display: the entry point still answers true, and nothing follows.
TEST(ToastNoDisplayTest, ShowAnswersTrueAndNothingFollows) {
  if (!in_child()) {
    expect_child_passes("ToastNoDisplayTest.*", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    return;
  }
  ASSERT_FALSE(gtk_init_check(nullptr, nullptr));
  EXPECT_TRUE(show("Saved", "open_meeting", "Open", "", 1));
  EXPECT_TRUE(show("Meeting detected", "start_recording", "", "Zoom", 1));
  const std::string link = "start_recording";
  EXPECT_TRUE(set_notification_ready(t(link)));
  EXPECT_TRUE(dismiss_notifications_with_deep_link(t(link)));
  pump(2);
  EXPECT_TRUE(received().empty());
}

// A meeting application's badge comes from an installed application's entry, found by its name; the name never
// becomes a path.
TEST(ToastAppIconTest, InstalledApplicationsByExactNameThenPrefix) {
  if (!in_child()) {
    if (!private_display().ready()) GTEST_SKIP() << "no Xvfb to start";
    corvane::util::testing::TempDir data("cz-toast-apps");
    corvane::util::testing::write_file(data.path() / "applications" / "meetly.desktop",
                                       "[Desktop Entry]\nType=Application\nName=Meetly Rooms\nExec=true\n"
                                       "Icon=audio-card\n");
    expect_child_passes("ToastAppIconTest.*", {{"XDG_DATA_HOME", data.path().string()}});
    return;
  }
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  for (const char* name : {"Meetly Rooms", "Meetly Rooms Huddle"}) {
    GdkPixbuf* icon = corvane::notifications_panel::app_icon_for_name(name, 20);
    ASSERT_NE(icon, nullptr) << name;
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 20);
    g_object_unref(icon);
  }
  for (const char* name : {"Meetly", "Me", "../../../usr/share/icons/Adwaita/48x48/legacy/audio-card", ""}) {
    EXPECT_EQ(corvane::notifications_panel::app_icon_for_name(name, 20), nullptr) << name;
  }
}

}  // namespace
