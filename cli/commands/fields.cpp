#include "commands/fields.h"

#include "commands/system.h"

namespace corvane::cli::commands {

std::string field_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

const nlohmann::json& field_array(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (!object.is_object()) return empty;
  const auto found = object.find(key);
  return found != object.end() && found->is_array() ? *found : empty;
}

std::string segment(std::string_view identifier) { return system::urlencode(identifier); }

}  // namespace corvane::cli::commands
