// A text that may be missing, as the records of this area write it into JSON: the text, or null.
#pragma once

#include <optional>
#include <string>

#include "util/json.h"

namespace corvane::api {

inline util::OrderedJson or_null(const std::optional<std::string>& value) {
  return value ? util::OrderedJson(*value) : util::OrderedJson(nullptr);
}

}  // namespace corvane::api
