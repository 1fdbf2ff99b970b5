#include "net/provider_utils.h"

#include <fmt/format.h>

#include "util/hash.h"
#include "util/json.h"

namespace corvane::net {

std::uint64_t hash_api_key(std::string_view key) {
  std::string bytes(key);
  bytes.push_back(static_cast<char>(0xFF));
  return util::siphash13(0, 0, bytes);
}

std::string extract_api_error_message(std::uint16_t status, std::string_view body) {
  auto parsed = util::parse_strict(body);
  if (parsed && parsed->is_object()) {
    const auto& json = *parsed;
    auto error = json.find("error");
    if (error != json.end()) {
      if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) {
          return fmt::format("API error ({}): {}", status, message->get<std::string>());
        }
      } else if (error->is_string()) {
        return fmt::format("API error ({}): {}", status, error->get<std::string>());
      }
    }
    auto message = json.find("message");
    if (message != json.end() && message->is_string()) {
      return fmt::format("API error ({}): {}", status, message->get<std::string>());
    }
  }
  return fmt::format("API returned status {}", status);
}

}  // namespace corvane::net
