// The toasts' look in GTK CSS: fonts, text colours and button styles of ordinary and meeting-detection toasts in
// the dark and the light look (the window carries "cz-toast" and "cz-dark" or "cz-light"). The base colour is
// white in the dark look and black in the light one.
//
// Concurrency: GTK's main thread only.
#pragma once

#include <gdk/gdk.h>

#include <string>

namespace corvane::notifications_panel {

std::string toast_css();
// Installs the style sheet on the screen once.
void install_toast_style(GdkScreen* screen);

}  // namespace corvane::notifications_panel
