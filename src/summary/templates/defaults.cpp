/*
 * Finds a built-in template's text by scanning the table for an equal id; the membership test
 * reuses that same lookup.
 */
#include "summary/templates/defaults.h"

namespace corvane::summary::templates {

std::optional<std::string_view> get_default_template_markdown(std::string_view id) {
  for (const auto& t : DEFAULT_TEMPLATES) {
    if (t.id == id) return t.markdown;
  }
  return std::nullopt;
}

bool is_default_template(std::string_view id) { return get_default_template_markdown(id).has_value(); }

}  // namespace corvane::summary::templates
