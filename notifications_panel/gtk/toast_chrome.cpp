#include "notifications_panel/gtk/toast_chrome.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <cmath>

namespace corvane::notifications_panel {
namespace {

// A linear gradient from colour (r, g, b, alpha) at (x0, y0) to clear at (x1, y1), filling the given band.
void band(cairo_t* cr, double x, double y, double w, double h, double x0, double y0, double x1, double y1, double r,
          double g, double b, double alpha) {
  cairo_pattern_t* p = cairo_pattern_create_linear(x0, y0, x1, y1);
  cairo_pattern_add_color_stop_rgba(p, 0, r, g, b, alpha);
  cairo_pattern_add_color_stop_rgba(p, 1, r, g, b, 0);
  cairo_rectangle(cr, x, y, w, h);
  cairo_set_source(cr, p);
  cairo_fill(cr);
  cairo_pattern_destroy(p);
}

}  // namespace

void rounded_rect_path(cairo_t* cr, double x, double y, double w, double h, double r) {
  r = std::min(r, std::min(w, h) / 2);
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

double border_width_at(double seconds) {
  constexpr double kLeg = 1.2;
  double phase = std::fmod(std::max(0.0, seconds), 2 * kLeg) / kLeg;  // 0..2
  if (phase > 1) phase = 2 - phase;
  const double eased = phase * phase * (3 - 2 * phase);
  return 1.5 + eased;
}

void draw_toast_chrome(cairo_t* cr, double w, double h, bool dark, double border_width) {
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);

  rounded_rect_path(cr, 0, 0, w, h, CHROME_RADIUS);
  cairo_clip(cr);
  // The body stands in for the blurred popover material.
  if (dark) {
    cairo_set_source_rgba(cr, 30 / 255.0, 30 / 255.0, 33 / 255.0, 0.94);
  } else {
    cairo_set_source_rgba(cr, 246 / 255.0, 246 / 255.0, 248 / 255.0, 0.94);
  }
  cairo_paint(cr);

  // Highlight line along the top.
  cairo_rectangle(cr, 0, 0, w, 1);
  cairo_set_source_rgba(cr, 1, 1, 1, dark ? 0.06 : 0.5);
  cairo_fill(cr);
  // Sheen under the top: coloured at its lower edge, clear at the top.
  band(cr, 0, 0, w, 12, 0, 12, 0, 0, 1, 1, 1, dark ? 0.03 : 0.15);
  // Shade above the bottom: coloured at its upper edge, clear at the bottom.
  band(cr, 0, h - 10, w, 10, 0, h - 10, 0, h, 0, 0, 0, dark ? 0.12 : 0.04);
  // Light on the left and right edges, fading inwards.
  band(cr, 0, 0, 6, h, 0, 0, 6, 0, 1, 1, 1, dark ? 0.04 : 0.12);
  band(cr, w - 6, 0, 6, h, w, 0, w - 6, 0, 1, 1, 1, dark ? 0.04 : 0.12);

  // The border, inside the body so the clip keeps all of it.
  const double inset = border_width / 2;
  rounded_rect_path(cr, inset, inset, w - border_width, h - border_width, CHROME_RADIUS - inset);
  if (dark) {
    cairo_set_source_rgba(cr, 1, 1, 1, 0.5);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 0.3);
  }
  cairo_set_line_width(cr, border_width);
  cairo_stroke(cr);
  cairo_restore(cr);
}

cairo_region_t* rounded_region(int width, int height, double radius) {
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  rounded_rect_path(cr, 0, 0, width, height, radius);
  cairo_set_source_rgba(cr, 0, 0, 0, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  return region;
}

}  // namespace corvane::notifications_panel
