/*
 * Checks the JSON type before each typed read, so a missing or mistyped field becomes an empty
 * result instead of an exception, and builds the nulls and encoded path pieces that requests
 * carry.
 */
#include "commands/fields.h"

#include "commands/system.h"

namespace corvane::cli::commands {

std::string field_text(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return "";
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

// The reference points into `object` or at the shared static, so `object` must outlive it.
const nlohmann::json& field_array(const nlohmann::json& object, std::string_view key) {
  static const nlohmann::json empty = nlohmann::json::array();
  if (!object.is_object()) return empty;
  const auto found = object.find(key);
  return found != object.end() && found->is_array() ? *found : empty;
}

std::string join_texts(const nlohmann::json& array, std::string_view separator) {
  std::string out;
  if (!array.is_array()) return out;
  bool first = true;
  for (const auto& item : array) {
    // Skipped items leave no stray separator: ["a", 3, "b"] with ", " gives "a, b".
    if (!item.is_string()) continue;
    if (!first) out += separator;
    out += item.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

nlohmann::json text_or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::string segment(std::string_view identifier) { return system::urlencode(identifier); }

}  // namespace corvane::cli::commands
