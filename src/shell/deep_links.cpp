#include "shell/deep_links.h"

namespace corvane::shell {

std::optional<std::string> deep_link_in_argument(std::string_view argument) {
  std::string cleaned;
  cleaned.reserve(argument.size());
  for (char c : argument)
    if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
  std::size_t start = 0;
  while (start < cleaned.size() && static_cast<unsigned char>(cleaned[start]) <= 0x20) ++start;
  cleaned.erase(0, start);
  if (cleaned.size() <= DEEP_LINK_SCHEME.size() || cleaned[DEEP_LINK_SCHEME.size()] != ':') return std::nullopt;
  for (std::size_t k = 0; k < DEEP_LINK_SCHEME.size(); ++k) {
    char c = cleaned[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != DEEP_LINK_SCHEME[k]) return std::nullopt;
  }
  return cleaned;
}

std::vector<std::string> deep_links_in_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    if (auto link = deep_link_in_argument(arguments[i])) links.push_back(std::move(*link));
  }
  return links;
}

}  // namespace corvane::shell
