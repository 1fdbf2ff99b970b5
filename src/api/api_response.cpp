#include "api/api_response.h"

#include <utility>

namespace corvane::api {

ApiResponse ApiResponse::ok(util::OrderedJson data) { return ApiResponse{true, std::move(data), std::nullopt}; }

ApiResponse ApiResponse::failed(std::string error) { return ApiResponse{false, nullptr, std::move(error)}; }

util::OrderedJson to_json(const ApiResponse& response) {
  util::OrderedJson out = util::OrderedJson::object();
  out["success"] = response.success;
  out["data"] = response.data;
  out["error"] = response.error ? util::OrderedJson(*response.error) : util::OrderedJson(nullptr);
  return out;
}

}  // namespace corvane::api
