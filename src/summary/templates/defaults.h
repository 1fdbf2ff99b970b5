// The seven built-in summary templates, compiled in as Markdown texts (the files in builtin/), in catalogue
// order. A built-in id always means the built-in text: ids are compared byte for byte, so "Daily_Standup" is
// no built-in. Constant data; safe from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane::summary::templates {

struct DefaultTemplate {
  std::string_view id;
  std::string_view markdown;
};

inline constexpr std::size_t DEFAULT_TEMPLATE_COUNT = 7;
extern const std::array<DefaultTemplate, DEFAULT_TEMPLATE_COUNT> DEFAULT_TEMPLATES;

bool is_default_template(std::string_view id);
std::optional<std::string_view> get_default_template_markdown(std::string_view id);

}  // namespace corvane::summary::templates
