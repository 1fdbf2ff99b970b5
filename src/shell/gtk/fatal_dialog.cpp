/*
 * Blocks the calling thread in GTK's own nested loop until the dialog is closed, then drains the
 * pending events so that the window really leaves the screen.
 */
#include "shell/gtk/fatal_dialog.h"

#include <gtk/gtk.h>

#include <string>

namespace corvane::shell::gtk {

void show_fatal_error_dialog(std::string_view title, std::string_view message) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  // A string_view need not end in a null character, which GTK's "%s" arguments require.
  const std::string heading(title);
  const std::string text(message);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             heading.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Corvane Zyle");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace corvane::shell::gtk
