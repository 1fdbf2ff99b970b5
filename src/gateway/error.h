// The one error type of the gateway's HTTP API. Every failure that a layer, an extractor or a handler answers is
// a `GatewayError`, and `to_response` turns it into one HTTP response: the variant's status and the compact JSON
// body {"error":{"code":…,"message":…,"retryable":…}} with content-type "application/json". Clients branch on
// the stable lower-case code and the retryable flag, never on the message.
//
// An internal error's text is the only detail that never reaches the client: the conversion logs it at error
// level ("gateway internal error: {}") and answers "internal error". The three denial kinds (unauthorized, both
// insufficient-scope forms, not pre-armed) store their `DenialReason` on the response for request analytics.
//
// Concurrency: pure values; the conversion takes no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "gateway/server/http_message.h"

namespace corvane::gateway {

// The variants in the order that route rows document them.
enum class GatewayErrorKind {
  NotFound,
  BadRequest,
  Unauthorized,
  Forbidden,
  InsufficientScope,
  InsufficientScopeDetail,
  ConsumerDisabled,
  NotPrearmed,
  Conflict,
  InvalidRequest,
  TooManyRequests,
  ServiceUnavailable,
  PayloadTooLarge,
  ConflictCoded,
  TooManyRequestsCoded,
  Internal,
  ApiDisabled,
};

std::string_view error_kind_name(GatewayErrorKind kind);  // "NotFound", …

struct GatewayError {
  GatewayErrorKind kind = GatewayErrorKind::Internal;
  std::string message;             // carried text (empty for the kinds with a fixed message)
  std::string code;                // ConflictCoded and TooManyRequestsCoded only
  std::uint64_t retry_after = 0;   // TooManyRequestsCoded only (seconds)

  static GatewayError not_found() { return {GatewayErrorKind::NotFound}; }
  static GatewayError bad_request(std::string m) { return {GatewayErrorKind::BadRequest, std::move(m)}; }
  static GatewayError unauthorized() { return {GatewayErrorKind::Unauthorized}; }
  // Bare, it reads "Forbidden"; a carried text replaces that message.
  static GatewayError forbidden(std::string m = {}) { return {GatewayErrorKind::Forbidden, std::move(m)}; }
  static GatewayError insufficient_scope() { return {GatewayErrorKind::InsufficientScope}; }
  static GatewayError insufficient_scope_detail(std::string m) {
    return {GatewayErrorKind::InsufficientScopeDetail, std::move(m)};
  }
  static GatewayError consumer_disabled(std::string m) { return {GatewayErrorKind::ConsumerDisabled, std::move(m)}; }
  static GatewayError not_prearmed() { return {GatewayErrorKind::NotPrearmed}; }
  static GatewayError conflict(std::string m) { return {GatewayErrorKind::Conflict, std::move(m)}; }
  static GatewayError invalid_request(std::string m) { return {GatewayErrorKind::InvalidRequest, std::move(m)}; }
  static GatewayError too_many_requests(std::string m) { return {GatewayErrorKind::TooManyRequests, std::move(m)}; }
  static GatewayError service_unavailable(std::string m) {
    return {GatewayErrorKind::ServiceUnavailable, std::move(m)};
  }
  static GatewayError payload_too_large(std::string m) { return {GatewayErrorKind::PayloadTooLarge, std::move(m)}; }
  static GatewayError conflict_coded(std::string code, std::string m) {
    return {GatewayErrorKind::ConflictCoded, std::move(m), std::move(code)};
  }
  static GatewayError too_many_requests_coded(std::string code, std::string m, std::uint64_t retry_after_seconds) {
    return {GatewayErrorKind::TooManyRequestsCoded, std::move(m), std::move(code), retry_after_seconds};
  }
  static GatewayError internal(std::string m) { return {GatewayErrorKind::Internal, std::move(m)}; }
  static GatewayError api_disabled(std::string m) { return {GatewayErrorKind::ApiDisabled, std::move(m)}; }

  // 409 "host_not_approved": a webhook destination the user has not approved.
  static GatewayError host_not_approved();

  bool operator==(const GatewayError&) const = default;
};

template <class T>
using GwResult = std::expected<T, GatewayError>;

// The status, code, client message and retryable flag the error answers with (the table of the error model).
struct ErrorDetail {
  http::status status;
  std::string code;
  std::string message;
  bool retryable = false;
};
ErrorDetail error_detail(const GatewayError& error);

// The response of an error (logs an internal error's text). Cannot fail.
GatewayResponse to_response(GatewayError error);

// ---- Conversions from the errors of the upload checks and the recording control -------------------------------

// The audio extensions an upload may have, in the order the refusal lists them.
inline constexpr std::string_view SUPPORTED_UPLOAD_EXTENSIONS[] = {"mp4", "m4a", "wav", "mp3", "flac",
                                                                  "ogg", "aac", "mkv", "webm", "wma"};

struct UploadUnsupportedExtension {
  std::string extension;
};
struct UploadEmptyBody {};
struct UploadTooLarge {
  std::uint64_t limit = 0;
};
struct UploadWriteFailed {
  std::string error;
};
using UploadError = std::variant<UploadUnsupportedExtension, UploadEmptyBody, UploadTooLarge, UploadWriteFailed>;

GatewayError from_upload_error(const UploadError& error);

struct RecordingControlError;
GatewayError from_recording_control_error(const RecordingControlError& error);

}  // namespace corvane::gateway
