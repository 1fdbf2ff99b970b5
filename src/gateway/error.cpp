/*
 * Turns the gateway's failures into HTTP answers. Upload and recording-control errors are first
 * converted to a GatewayError; error_detail then maps its kind to status, code, message and
 * retryable flag, and to_response builds the JSON body from that. Only to_response logs, and it
 * also adds the Retry-After header and the denial reason, so a caller using error_detail alone
 * gets neither.
 */
#include "gateway/error.h"

#include <fmt/format.h>

#include "gateway/recording_control.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "corvane::gateway::error";

constexpr std::string_view UNAUTHORIZED_MESSAGE =
    "Unauthorized: this credential is not accepted. Mint and allow one in Settings > Integrations.";
constexpr std::string_view INSUFFICIENT_SCOPE_MESSAGE = "Token lacks the required scope";
constexpr std::string_view NOT_PREARMED_MESSAGE =
    "Remote-initiated recording is not enabled; set remote_recording_prearmed in the gateway config to allow it";

// Indexed by the enumerator's numeric value, so the order must match GatewayErrorKind exactly:
// ConsumerDisabled is 6 and finds the seventh name. The array length is deduced, so the compiler
// does not notice a forgotten name, and the lookup would then read the wrong entry or past the
// end.
constexpr std::string_view KIND_NAMES[] = {
    "NotFound",        "BadRequest",         "Unauthorized",    "Forbidden",     "InsufficientScope",
    "InsufficientScopeDetail", "ConsumerDisabled", "NotPrearmed", "Conflict",    "InvalidRequest",
    "TooManyRequests", "ServiceUnavailable", "PayloadTooLarge", "ConflictCoded", "TooManyRequestsCoded",
    "Internal",        "ApiDisabled"};

// Kinds not listed give no reason, ConsumerDisabled and Forbidden among them although they also
// answer 403. A new denial kind has to be added here by hand.
std::optional<DenialReason> denial_of(GatewayErrorKind kind) {
  switch (kind) {
    case GatewayErrorKind::Unauthorized: return DenialReason::Unauthorized;
    case GatewayErrorKind::InsufficientScope:
    case GatewayErrorKind::InsufficientScopeDetail: return DenialReason::InsufficientScope;
    case GatewayErrorKind::NotPrearmed: return DenialReason::NotPrearmed;
    default: return std::nullopt;
  }
}

}  // namespace

std::string_view error_kind_name(GatewayErrorKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

GatewayError GatewayError::host_not_approved() {
  return conflict_coded("host_not_approved",
                        "this host is not approved for delivery; approve it in Settings > Integrations");
}

ErrorDetail error_detail(const GatewayError& e) {
  using K = GatewayErrorKind;
  using S = http::status;
  switch (e.kind) {
    case K::NotFound: return {S::not_found, "not_found", "Not found", false};
    case K::BadRequest: return {S::bad_request, "bad_request", e.message, false};
    case K::Unauthorized: return {S::unauthorized, "unauthorized", std::string(UNAUTHORIZED_MESSAGE), false};
    case K::Forbidden: return {S::forbidden, "forbidden", e.message.empty() ? "Forbidden" : e.message, false};
    case K::InsufficientScope:
      return {S::forbidden, "insufficient_scope", std::string(INSUFFICIENT_SCOPE_MESSAGE), false};
    case K::InsufficientScopeDetail: return {S::forbidden, "insufficient_scope", e.message, false};
    case K::ConsumerDisabled: return {S::forbidden, "consumer_disabled", e.message, false};
    case K::NotPrearmed: return {S::forbidden, "not_prearmed", std::string(NOT_PREARMED_MESSAGE), false};
    case K::Conflict: return {S::conflict, "conflict", e.message, true};
    case K::InvalidRequest: return {S::unprocessable_entity, "invalid_request", e.message, false};
    case K::TooManyRequests: return {S::too_many_requests, "too_many_requests", e.message, true};
    case K::ServiceUnavailable: return {S::service_unavailable, "service_unavailable", e.message, true};
    case K::PayloadTooLarge: return {S::payload_too_large, "payload_too_large", e.message, false};
    case K::ConflictCoded:
      // Retrying is suggested for these two codes alone. Any other coded conflict, such as
      // host_not_approved, answers false.
      return {S::conflict, e.code, e.message, e.code == "meeting_importing" || e.code == "recording_stopping"};
    case K::TooManyRequestsCoded: return {S::too_many_requests, e.code, e.message, true};
    // The carried message is left out on purpose of the mapping: to_response writes it to the log,
    // and the client gets this fixed text.
    case K::Internal: return {S::internal_server_error, "internal", "internal error", true};
    // Shares status 503 with ServiceUnavailable but is not retryable, so clients must tell the two
    // apart by code or flag.
    case K::ApiDisabled: return {S::service_unavailable, "api_disabled", e.message, false};
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new kind lacks its case.
  return {S::internal_server_error, "internal", "internal error", true};
}

GatewayResponse to_response(GatewayError error) {
  if (error.kind == GatewayErrorKind::Internal) {
    CZ_ERROR("gateway internal error: {}", util::redact_paths_in_text(error.message));
  }
  const ErrorDetail detail = error_detail(error);
  util::OrderedJson body = util::OrderedJson::object();
  // The first access creates the nested object, and the ordered JSON keeps insertion order: a
  // NotFound gives {"error":{"code":"not_found","message":"Not found","retryable":false}}.
  body["error"]["code"] = detail.code;
  body["error"]["message"] = detail.message;
  body["error"]["retryable"] = detail.retryable;
  GatewayResponse response = json_response(detail.status, util::to_compact(body));
  if (error.kind == GatewayErrorKind::TooManyRequestsCoded) {
    // Plain TooManyRequests carries no waiting time, so its 429 goes out without this header.
    response.message.set(http::field::retry_after, std::to_string(error.retry_after));
  }
  response.denial = denial_of(error.kind);
  return response;
}

namespace {

// The text in double quotes, with backslash escapes for quotes, backslashes and control characters.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, the bytes of non-ASCII UTF-8 text are negative and would pass the <
    // 0x20 test below; as unsigned values they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace

// std::visit needs an overload for each alternative, so a new upload error without one does not
// compile. An extension "exe" yields: unsupported audio extension "exe"; supported: ["mp4", "m4a",
// and so on. A write failure becomes Internal, which keeps its text in the log.
GatewayError from_upload_error(const UploadError& error) {
  struct Convert {
    GatewayError operator()(const UploadUnsupportedExtension& e) const {
      std::string list;
      for (std::string_view ext : SUPPORTED_UPLOAD_EXTENSIONS) {
        if (!list.empty()) list += ", ";
        list += fmt::format("\"{}\"", ext);
      }
      return GatewayError::bad_request(
          fmt::format("unsupported audio extension {}; supported: [{}]", quoted_text(e.extension), list));
    }
    GatewayError operator()(const UploadEmptyBody&) const {
      return GatewayError::bad_request("request body was empty");
    }
    GatewayError operator()(const UploadTooLarge& e) const {
      return GatewayError::payload_too_large(fmt::format("upload exceeds the {} byte limit", e.limit));
    }
    GatewayError operator()(const UploadWriteFailed& e) const {
      return GatewayError::internal("upload write failed: " + e.error);
    }
  };
  return std::visit(Convert{}, error);
}

// The conflict kinds answer 409 and are marked retryable by error_detail, whereas a missing device
// is a 400 that is not. Internal text again reaches only the log.
GatewayError from_recording_control_error(const RecordingControlError& error) {
  using K = RecordingControlError::Kind;
  switch (error.kind) {
    case K::AlreadyRecording: return GatewayError::conflict("Recording already in progress");
    case K::StartInProgress: return GatewayError::conflict("A recording start is already in progress");
    case K::NotRecording: return GatewayError::conflict("No recording is currently active");
    case K::Conflict: return GatewayError::conflict(error.text);
    case K::Internal: return GatewayError::internal(error.text);
    case K::DeviceNotFound: return GatewayError::bad_request("requested audio device not found: " + error.text);
  }
  return GatewayError::internal(error.text);
}

}  // namespace corvane::gateway
