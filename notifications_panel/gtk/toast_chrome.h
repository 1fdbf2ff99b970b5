// The "glass" chrome every toast wears, drawn with cairo: a rounded body (radius 18), a highlight line and a
// sheen at the top, a shade at the bottom, light at the left and right edges, and a border that pulses from 1.5
// to 2.5 and back every 1.2 s while the toast is on screen. Blur behind the window and the outer shadow are not
// drawn (GTK 3 cannot blur what lies behind a window).
//
// Pure drawing on a given cairo context; no state. Safe on any thread that owns the context.
#pragma once

#include <cairo.h>

namespace corvane::notifications_panel {

inline constexpr double CHROME_RADIUS = 18;

// Adds a rounded rectangle to the current path.
void rounded_rect_path(cairo_t* cr, double x, double y, double width, double height, double radius);
// The border's width `seconds` after the toast appeared: ease-in-out between 1.5 and 2.5, 1.2 s each way.
double border_width_at(double seconds);
void draw_toast_chrome(cairo_t* cr, double width, double height, bool dark, double border_width);
// The window shape of a toast without a compositor: the rounded body as a region (caller destroys it).
cairo_region_t* rounded_region(int width, int height, double radius);

}  // namespace corvane::notifications_panel
