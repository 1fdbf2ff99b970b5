// The answer envelope of the custom endpoint's commands: {"success","data","error"}, all three keys always
// written, in that order. A failure is carried inside the envelope as a normal answer, never as a command error.
#pragma once

#include <optional>
#include <string>

#include "util/json.h"

namespace corvane::api {

struct ApiResponse {
  bool success = true;
  util::OrderedJson data;  // null when there is nothing to give
  std::optional<std::string> error;

  // success true, the payload, error null.
  static ApiResponse ok(util::OrderedJson data = nullptr);
  // success false, data null, the failure text.
  static ApiResponse failed(std::string error);
};

util::OrderedJson to_json(const ApiResponse& response);

}  // namespace corvane::api
