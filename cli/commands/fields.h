// Reading fields of the gateway's answers for the human renderings: a missing or mistyped field is never an
// error, it renders empty. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::cli::commands {

// The field's value when `object` is an object holding it as a JSON string; "" otherwise.
std::string field_text(const nlohmann::json& object, std::string_view key);

// The field's value when it is an array; an empty array otherwise.
const nlohmann::json& field_array(const nlohmann::json& object, std::string_view key);

// The string items of `array` joined with `separator`, other items skipped; "" when it is not an array.
std::string join_texts(const nlohmann::json& array, std::string_view separator);

// The text as a JSON string, or JSON null when it was not given (request bodies send every key).
nlohmann::json text_or_null(const std::optional<std::string>& value);

// The path segment for an identifier typed by the user: percent-encoded, so it can never reach another route or
// add a query ("m1?delete_files=true" stays one identifier).
std::string segment(std::string_view identifier);

}  // namespace corvane::cli::commands
