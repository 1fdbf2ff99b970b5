// A modal message dialog for an error that ends the application before any window of its own could show it (a
// start-up that cannot open its database, say). Runs on the calling thread, which must be the one that
// initialised GTK; returns when the user closes the dialog. Does nothing when no display can be opened.
#pragma once

#include <string_view>

namespace corvane::shell::gtk {

void show_fatal_error_dialog(std::string_view title, std::string_view message);

}  // namespace corvane::shell::gtk
