/*
 * Builds the toasts' style sheet as text and adds it to a screen. A fixed part holds sizes and
 * resets, and a second part is generated once per look from a table of colours and opacities. The
 * rules select on classes that the toast window and its widgets carry, so a class renamed in one
 * place has to be renamed in the other.
 */
#include "notifications_panel/gtk/toast_style.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

namespace corvane::notifications_panel {
namespace {

// The values that differ between the looks. Colours are bare "r,g,b" triples, so the sheet can put
// them into rgb() or add an opacity in rgba(). The doubles are the opacities that go with the base
// colour.
struct Look {
  const char* name;
  const char* base;  // "r,g,b"
  const char* red;
  double label, secondary, headline, byline, record, status;
  double adaptive, adaptive_hover, adaptive_pressed, adaptive_border, adaptive_text;
  double close, close_hover, close_border;
};

// Filled by position, so the numbers must follow the order of the fields; two swapped values would
// still compile. In the light look, for example, adaptive is 0.08 and turns into rgba(0,0,0,0.08).
constexpr Look kLooks[] = {
    {"cz-dark", "255,255,255", "255,69,58", 0.85, 0.55, 0.65, 0.45, 0.7, 0.92, 0.14, 0.22, 0.32, 0.18, 0.95, 0.14, 0.22,
     0.22},
    {"cz-light", "0,0,0", "255,59,48", 0.85, 0.55, 0.4, 0.25, 0.5, 0.8, 0.08, 0.14, 0.2, 0.12, 0.85, 0.08, 0.15, 0.15},
};

}  // namespace

// The first part is not a format string and has single braces; the part in the loop goes through
// fmt, where a literal brace is doubled.
std::string toast_css() {
  std::string css = R"(
window.cz-toast, window.cz-toast overlay, window.cz-toast scrolledwindow, window.cz-toast viewport {
  background: transparent; border: none; box-shadow: none; }
window.cz-toast button { background-image: none; text-shadow: none; -gtk-icon-shadow: none; outline: none; }
window.cz-toast .cz-title { font-size: 14px; font-weight: 600; }
window.cz-toast .cz-body { font-size: 11px; }
window.cz-toast .cz-headline { font-size: 11px; font-weight: 600; }
window.cz-toast .cz-byline { font-size: 10px; }
window.cz-toast .cz-record { font-size: 13px; }
window.cz-toast .cz-app { font-size: 13px; font-weight: 500; }
window.cz-toast .cz-stop-app { font-size: 14px; }
window.cz-toast .cz-status { font-size: 12px; font-weight: 600; }
window.cz-toast button.cz-action { font-size: 14px; min-height: 28px; padding: 0 11px; border-radius: 12px; }
window.cz-toast button.cz-large { font-size: 14px; min-height: 32px; padding: 0 11px; border-radius: 12px; }
window.cz-toast button.cz-close { min-width: 18px; min-height: 18px; padding: 0; border-radius: 9px; }
window.cz-toast combobox button { min-height: 24px; padding: 0 6px; font-size: 13px; font-weight: 500; }
)";
  for (const auto& l : kLooks) {
    // The label rule colours the label nodes themselves, so a colour set on a button would not
    // reach its text. That is why the adaptive and red buttons have label rules of their own,
    // which win by being more specific. fmt writes the numbers with a decimal point in any locale,
    // as CSS needs.
    css += fmt::format(R"(
window.{n} label {{ color: rgba({b},{label}); }}
window.{n} .cz-body {{ color: rgba({b},{secondary}); }}
window.{n} .cz-headline {{ color: rgba({b},{headline}); }}
window.{n} .cz-byline {{ color: rgba({b},{byline}); }}
window.{n} .cz-record {{ color: rgba({b},{record}); }}
window.{n} .cz-status {{ color: rgba({b},{status}); }}
window.{n} combobox button, window.{n} combobox cellview {{ color: rgba({b},0.85); }}
window.{n} button.cz-action {{ background-color: rgba({b},0.08); border: 1px solid rgba({b},0.12);
  color: rgba({b},0.85); box-shadow: 0 1px 4px rgba(0,0,0,0.1); }}
window.{n} button.cz-action:hover {{ background-color: rgba({b},0.14); }}
window.{n} button.cz-adaptive {{ background-color: rgba({b},{adaptive}); border: 1px solid rgba({b},{adaptive_border});
  color: rgba({b},{adaptive_text}); box-shadow: 0 1px 2px rgba(0,0,0,0.1); }}
window.{n} button.cz-adaptive label {{ color: rgba({b},{adaptive_text}); }}
window.{n} button.cz-adaptive:hover {{ background-color: rgba({b},{adaptive_hover}); }}
window.{n} button.cz-adaptive:active {{ background-color: rgba({b},{adaptive_pressed}); }}
window.{n} button.cz-red {{ background-color: rgb({red}); border: 1px solid rgba(0,0,0,0.06); color: white;
  box-shadow: 0 1px 2px rgba({red},0.3); }}
window.{n} button.cz-red label {{ color: white; }}
window.{n} button.cz-red:hover {{ background-color: rgba({red},0.85); }}
window.{n} button.cz-red:active {{ background-color: rgba({red},0.7); }}
window.{n} button.cz-close {{ background-color: rgba({b},{close}); border: 1px solid rgba({b},{close_border});
  color: rgba({b},0.85); }}
window.{n} button.cz-close:hover {{ background-color: rgba({b},{close_hover}); }}
window.{n} button.cz-close:active {{ background-color: rgba({b},0.2); }}
)",
                       fmt::arg("n", l.name), fmt::arg("b", l.base), fmt::arg("red", l.red), fmt::arg("label", l.label),
                       fmt::arg("secondary", l.secondary), fmt::arg("headline", l.headline),
                       fmt::arg("byline", l.byline), fmt::arg("record", l.record), fmt::arg("status", l.status),
                       fmt::arg("adaptive", l.adaptive), fmt::arg("adaptive_hover", l.adaptive_hover),
                       fmt::arg("adaptive_pressed", l.adaptive_pressed), fmt::arg("adaptive_border", l.adaptive_border),
                       fmt::arg("adaptive_text", l.adaptive_text), fmt::arg("close", l.close),
                       fmt::arg("close_hover", l.close_hover), fmt::arg("close_border", l.close_border));
  }
  return css;
}

void install_toast_style(GdkScreen* screen) {
  // Remembers the last screen served, so creating further toasts on it does not stack up copies of
  // the sheet.
  static GdkScreen* installed = nullptr;
  if (screen == nullptr || screen == installed) return;
  GtkCssProvider* provider = gtk_css_provider_new();
  const std::string css = toast_css();
  gtk_css_provider_load_from_data(provider, css.c_str(), static_cast<gssize>(css.size()), nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(provider),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The screen holds its own reference to the provider, so this one can be dropped.
  g_object_unref(provider);
  installed = screen;
}

}  // namespace corvane::notifications_panel
