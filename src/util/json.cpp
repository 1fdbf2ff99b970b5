#include "util/json.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace corvane::util {
namespace {

template <class J>
std::string dump(const J& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

}  // namespace

std::string to_pretty(const OrderedJson& value) { return dump(value, 2); }
std::string to_pretty(const Json& value) { return dump(value, 2); }
std::string to_compact(const OrderedJson& value) { return dump(value, -1); }
std::string to_compact(const Json& value) { return dump(value, -1); }

double f32_for_answer(float value) {
  if (!std::isfinite(value)) return static_cast<double>(value);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0;
  std::from_chars(buf, res.ptr, out);
  return out;
}

Result<OrderedJson> parse_strict(std::string_view text) {
  // Track the keys seen in every open object so that a repeated key is refused.
  std::vector<std::vector<std::string>> open_keys;
  std::string duplicate;
  auto callback = [&](int /*depth*/, nlohmann::ordered_json::parse_event_t event, OrderedJson& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    switch (event) {
      case E::object_start: open_keys.emplace_back(); break;
      case E::object_end:
        if (!open_keys.empty()) open_keys.pop_back();
        break;
      case E::key: {
        const auto& key = parsed.get_ref<const std::string&>();
        auto& keys = open_keys.back();
        for (const auto& k : keys) {
          if (k == key && duplicate.empty()) duplicate = key;
        }
        keys.push_back(key);
        break;
      }
      default: break;
    }
    return true;
  };
  try {
    OrderedJson value = OrderedJson::parse(text.begin(), text.end(), callback, true, false);
    if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
    return value;
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace corvane::util
