// The file choosers (GtkFileChooserNative, fitted to the screen) and the message dialogs; each answers its caller
// once, on the main thread, when it closes.
#include "shell/gtk/gtk_shell_impl.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/gtk/window_size.h"

namespace corvane::shell::gtk {

namespace {

// What sets the four file pickers apart. It moves to the heap when the dialog is shown and is
// freed by the response handler; `answer` gets an empty list when nothing was chosen.
struct FileDialogRequest {
  GtkFileChooserAction action;
  bool multiple;
  std::function<void(std::vector<std::filesystem::path>)> answer;
};

// A dialog without a title of its caller's is named after what it does, so the desktop never shows a nameless
// window.
const char* file_dialog_title(const FileDialogOptions& options, GtkFileChooserAction action) {
  // The pointer is into `options`, so it is valid only as long as they are; the caller uses it at
  // once.
  if (!options.title.empty()) return options.title.c_str();
  switch (action) {
    case GTK_FILE_CHOOSER_ACTION_SAVE: return "Save as";
    case GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER: return "Choose a folder";
    default: return "Choose a file";
  }
}

// At realize, once the chooser has taken its remembered size, caps it to fit its screen. The cap is a maximum-size
// hint rather than one resize: the chooser sets its own default size again whenever its contents change (at show,
// on a change of mode), and GTK keeps every later size within the hint.
void fit_chooser_to_screen(GtkWidget* widget, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GtkWindow* parent = gtk_window_get_transient_for(window);
  // The parent's window comes first because the chooser has not been placed yet, and it should be
  // sized for the screen its parent is on. A parent not yet realized has no GdkWindow, in which
  // case the chooser's own is used.
  GdkWindow* near = parent && gtk_widget_get_window(GTK_WIDGET(parent)) ? gtk_widget_get_window(GTK_WIDGET(parent))
                                                                          : gtk_widget_get_window(widget);
  GdkMonitor* monitor = near ? gdk_display_get_monitor_at_window(display, near) : gdk_display_get_primary_monitor(display);
  if (!monitor) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  const WindowSize most = fit_dialog({area.width, area.height}, {area.width, area.height});
  // Without a usable size no hint is set, since a maximum of 0 would squeeze the chooser instead
  // of fitting it.
  if (most.width <= 0 || most.height <= 0) return;
  GdkGeometry hints{};
  hints.max_width = most.width;
  hints.max_height = most.height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MAX_SIZE);
  int width = 0, height = 0;
  gtk_window_get_default_size(window, &width, &height);
  // An unset default size is -1, which passes this test and survives std::min unchanged. With a
  // cap of 1200x800, a remembered 1400x700 becomes 1200x700.
  if (width > most.width || height > most.height) {
    gtk_window_set_default_size(window, std::min(width, most.width), std::min(height, most.height));
  }
}

// GTK's own chooser (used where no desktop portal shows one) is a toplevel the native dialog makes at once; a
// portal's dialog is the desktop's to size.
void fit_new_choosers(GList* before) {
  // Comparing with the earlier list finds just the choosers made in between, so one that is
  // already open does not get a second handler. The lists own only their links, not the windows.
  GList* after = gtk_window_list_toplevels();
  for (GList* l = after; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && !g_list_find(before, l->data)) {
      g_signal_connect_after(l->data, "realize", G_CALLBACK(fit_chooser_to_screen), nullptr);
    }
  }
  g_list_free(after);
}

// The work may run after the caller has returned, so the options are copied and the request is
// moved in; `impl` is held by reference and must outlive the posted task.
void start_file_dialog(GtkShell::Impl& impl, const FileDialogOptions& options, FileDialogRequest request) {
  impl.on_main_or_post([&impl, options, request = std::move(request)]() mutable {
    const char* accept = request.action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
    // Has to be taken before the native dialog is created, because GTK's own chooser already
    // exists when that call returns.
    GList* before = gtk_window_list_toplevels();
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(file_dialog_title(options, request.action),
                                                               impl.dialog_parent(), request.action, accept, "_Cancel");
    fit_new_choosers(before);
    g_list_free(before);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
    if (request.action == GTK_FILE_CHOOSER_ACTION_SAVE) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.starting_folder) gtk_file_chooser_set_current_folder(chooser, options.starting_folder->c_str());
    // GTK accepts a suggested name only in the modes that type one, so the name is ignored when
    // opening.
    if (!options.file_name.empty() && request.action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_current_name(chooser, options.file_name.c_str());
    }
    for (const auto& f : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // The patterns are case-sensitive, so each extension is added in both cases: "Mp4" gives
        // *.mp4 and *.MP4, while a file ending in .Mp4 matches neither. The casts to unsigned char
        // matter because tolower and toupper are undefined for negative values.
        std::string lower_ext = ext, upper_ext = ext;
        for (auto& c : lower_ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        for (auto& c : upper_ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        gtk_file_filter_add_pattern(filter, ("*." + lower_ext).c_str());
        gtk_file_filter_add_pattern(filter, ("*." + upper_ext).c_str());
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // From here the response handler owns the request. It frees it on its first run, so it must
    // not run twice for one dialog.
    auto* held = new FileDialogRequest(std::move(request));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                       std::unique_ptr<FileDialogRequest> req(static_cast<FileDialogRequest*>(data));
                       std::vector<std::filesystem::path> picked;
                       // Cancelling or closing the dialog skips this block, and the empty list is
                       // what tells the caller that nothing was picked.
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         for (GSList* f = files; f; f = f->next) {
                           // Each name is a separate GLib allocation, copied into a path and freed
                           // here; the list's links are freed after the loop.
                           picked.emplace_back(static_cast<char*>(f->data));
                           g_free(f->data);
                         }
                         g_slist_free(files);
                       }
                       // Drops the reference from gtk_file_chooser_native_new, which has kept the
                       // dialog alive since it was shown. The names have to be read before this.
                       g_object_unref(d);
                       // An exception must not unwind through GLib's C frames, so whatever the
                       // caller's answer throws is caught and logged here.
                       try {
                         req->answer(std::move(picked));
                       } catch (...) {
                         detail::log_task_exception("dialog answer", std::current_exception());
                       }
                     }),
                     held);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
}

PathAnswer single(PathAnswer answer) { return answer; }

}  // namespace

void GtkShell::pick_file(const FileDialogOptions& options, PathAnswer answer) {
  start_file_dialog(*impl_, options,
                    {GTK_FILE_CHOOSER_ACTION_OPEN, false, [answer = single(std::move(answer))](auto paths) {
                       answer(paths.empty() ? std::nullopt : std::optional(paths.front()));
                     }});
}

// Takes the list as it is, so a cancelled dialog answers with an empty one; the single-path
// pickers turn that into an empty optional.
void GtkShell::pick_files(const FileDialogOptions& options, PathsAnswer answer) {
  start_file_dialog(*impl_, options, {GTK_FILE_CHOOSER_ACTION_OPEN, true, std::move(answer)});
}

void GtkShell::pick_folder(const FileDialogOptions& options, PathAnswer answer) {
  start_file_dialog(*impl_, options,
                    {GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, [answer = std::move(answer)](auto paths) {
                       answer(paths.empty() ? std::nullopt : std::optional(paths.front()));
                     }});
}

// Only answers with the chosen path; the file is neither created nor written here.
void GtkShell::save_file(const FileDialogOptions& options, PathAnswer answer) {
  start_file_dialog(*impl_, options,
                    {GTK_FILE_CHOOSER_ACTION_SAVE, false, [answer = std::move(answer)](auto paths) {
                       answer(paths.empty() ? std::nullopt : std::optional(paths.front()));
                     }});
}

namespace {

// Shared by message() and ask(), which differ in the cancel button and in what they do with the
// result. The options are copied, as the dialog may be built after the caller has returned.
void start_message_dialog(GtkShell::Impl& impl, const MessageDialogOptions& options, bool with_cancel,
                          std::function<void(bool)> answer) {
  impl.on_main_or_post([&impl, options, with_cancel, answer = std::move(answer)]() mutable {
    // Any kind other than Error and Warning is shown as information.
    GtkMessageType type = options.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
    // The text goes through "%s" so that a percent sign in it, as in "100% done", is shown and not
    // read as a format.
    GtkWidget* dialog = gtk_message_dialog_new(impl.dialog_parent(), GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                               options.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
    if (with_cancel) {
      gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.empty() ? "_Cancel" : options.cancel_label.c_str(),
                            GTK_RESPONSE_CANCEL);
    }
    // The underscore in the default labels marks the mnemonic letter; a caller's own label can use
    // it the same way.
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.empty() ? "_OK" : options.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    auto* held = new std::function<void(bool)>(std::move(answer));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                       std::unique_ptr<std::function<void(bool)>> a(static_cast<std::function<void(bool)>*>(data));
                       // The dialog is gone before the answer runs, so an answer that opens
                       // another dialog does not stack it on this one. Only the OK button gives
                       // true; Cancel, Escape and closing the window all give false.
                       gtk_widget_destroy(GTK_WIDGET(d));
                       try {
                         (*a)(response == GTK_RESPONSE_OK);
                       } catch (...) {
                         detail::log_task_exception("dialog answer", std::current_exception());
                       }
                     }),
                     held);
    gtk_widget_show(dialog);
  });
}

}  // namespace

// The result is dropped because every way of closing counts the same here, and `closed` may be
// empty.
void GtkShell::message(const MessageDialogOptions& options, std::function<void()> closed) {
  start_message_dialog(*impl_, options, false, [closed = std::move(closed)](bool) {
    if (closed) closed();
  });
}

void GtkShell::ask(const MessageDialogOptions& options, BoolAnswer answer) {
  start_message_dialog(*impl_, options, true, std::move(answer));
}

}  // namespace corvane::shell::gtk
