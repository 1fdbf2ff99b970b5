/*
 * Binds shortcut names to handlers through keybinder, with the work moved to the main thread. The
 * factory checks the display type before it touches keybinder, then hands out the object. Each
 * public method passes a lambda to on_main, so the handler map is used from one thread and needs
 * no lock. A key press travels from keybinder through on_key to the stored Handler.
 */
#include "shell/gtk/x11_global_shortcuts.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <future>
#include <map>
#include <string>
#include <thread>

namespace corvane::shell::gtk {
namespace {

// Xlib's headers (gdkx.h) define macros that clash with our names; the display's type name tells X11 apart.
bool on_x11_display() {
  GdkDisplay* display = gdk_display_get_default();
  return display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display";
}

void on_key(const char*, void* data) { (*static_cast<GlobalShortcuts::Handler*>(data))(true); }

class X11GlobalShortcuts final : public GlobalShortcuts {
 public:
  explicit X11GlobalShortcuts(Shell& shell) : shell_(shell) {}

  bool is_registered(std::string_view accelerator) override {
    return on_main([&] { return handlers_.contains(accelerator); });
  }

  util::Status register_shortcut(std::string_view accelerator, Handler handler) override {
    return on_main([&]() -> util::Status {
      if (handlers_.contains(accelerator)) return util::fail(fmt::format("{} is already bound", accelerator));
      auto owned = std::make_unique<Handler>(std::move(handler));
      std::string name(accelerator);
      // keybinder keeps the raw pointer it is given; the Handler stays at that heap address when
      // `owned` moves into the map. On failure nothing enters the map and `owned` frees the
      // handler.
      if (!keybinder_bind(name.c_str(), on_key, owned.get())) {
        return util::fail(fmt::format("the key {} could not be grabbed (another client holds it, or no such key)", name));
      }
      handlers_.emplace(std::move(name), std::move(owned));
      return util::ok();
    });
  }

  util::Status unregister_shortcut(std::string_view accelerator) override {
    return on_main([&]() -> util::Status {
      auto it = handlers_.find(accelerator);
      if (it == handlers_.end()) return util::fail(fmt::format("{} is not registered", accelerator));
      // Unbind comes before erase, since keybinder still holds the pointer to the handler that
      // erase frees.
      keybinder_unbind(it->first.c_str(), on_key);
      handlers_.erase(it);
      return util::ok();
    });
  }

 private:
  // Runs `work` on the main thread and waits for its answer (at once when already there).
  template <class F>
  auto on_main(F work) -> decltype(work()) {
    // Queueing from the main thread and then waiting would block the very thread that has to run
    // the task.
    if (std::this_thread::get_id() == main_thread_) return work();
    std::promise<decltype(work())> promise;
    auto answer = promise.get_future();
    shell_.run_on_main_thread([&] { promise.set_value(work()); });
    return answer.get();
  }

  Shell& shell_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::map<std::string, std::unique_ptr<Handler>, std::less<>> handlers_;  // main thread only
};

}  // namespace

util::Result<std::shared_ptr<GlobalShortcuts>> create_x11_global_shortcuts(Shell& shell) {
  if (!on_x11_display()) return util::fail(std::string(NO_SHORTCUT_SERVICE));
  keybinder_init();
  keybinder_set_use_cooked_accelerators(FALSE);
  return std::shared_ptr<GlobalShortcuts>(std::make_shared<X11GlobalShortcuts>(shell));
}

}  // namespace corvane::shell::gtk
