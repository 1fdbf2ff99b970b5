// Reading fields of the gateway's answers for the human renderings: a missing or mistyped field is never an
// error, it renders empty. Pure functions.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane::cli::commands {

// The field's value when `object` is an object holding it as a JSON string; "" otherwise.
std::string field_text(const nlohmann::json& object, std::string_view key);

// The field's value when it is an array; an empty array otherwise.
const nlohmann::json& field_array(const nlohmann::json& object, std::string_view key);

// The path segment for an identifier typed by the user: percent-encoded, so it can never reach another route or
// add a query ("m1?delete_files=true" stays one identifier).
std::string segment(std::string_view identifier);

}  // namespace corvane::cli::commands
