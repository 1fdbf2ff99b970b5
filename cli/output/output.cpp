#include "output/output.h"

namespace corvane::cli::output {

std::string compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty(const nlohmann::json& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string format_body(const OutputFlags& flags, const nlohmann::json& value) {
  if (flags.json) return compact(value);
  if (flags.quiet) return "";
  if (value.is_string()) return value.get<std::string>();
  if (!value.is_object()) return compact(value);
  std::string out;
  for (const auto& [key, entry] : value.items()) {
    if (!out.empty()) out += "\n";
    out += key + ": " + (entry.is_string() ? entry.get<std::string>() : compact(entry));
  }
  return out;
}

std::string format_error(const OutputFlags& flags, const std::string& message) {
  if (flags.json) return compact(nlohmann::json{{"error", message}});
  return "error: " + message;
}

std::string format_version(const OutputFlags& flags, const std::string& version) {
  if (flags.json) return compact(nlohmann::json{{"version", version}});
  if (flags.quiet) return version;
  return "corvane-zyle " + version;
}

}  // namespace corvane::cli::output
