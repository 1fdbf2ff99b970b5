/*
 * Pins what a client gets for a gateway error: status, JSON body, Retry-After header and the
 * denial reason kept beside the response. Errors are built by the GatewayError factories or
 * converted from upload and recording-control failures, and to_response turns them into the
 * answer. Bodies are compared as whole strings, so wording and key order are part of the contract.
 * Internal errors hide their detail from the client, which is why some tests capture the log.
 */
#include <gtest/gtest.h>

#include "gateway/error.h"
#include "gateway/recording_control.h"
#include "util/testing/log_capture.h"

namespace corvane::gateway {
namespace {

using K = GatewayErrorKind;

TEST(GatewayErrorTest, EveryKindAnswersItsStatusAndBody) {
  struct Case {
    GatewayError error;
    unsigned status;
    const char* body;
  };
  // `retryable` does not follow from the status. Among the 409s a plain conflict is retryable and
  // host_not_approved is not; among the 503s service_unavailable is and api_disabled is not. For
  // conflict_coded the code decides: meeting_importing and recording_stopping give true,
  // not_retryable gives false.
  const Case cases[] = {
      {GatewayError::not_found(), 404, R"({"error":{"code":"not_found","message":"Not found","retryable":false}})"},
      {GatewayError::bad_request(""), 400, R"({"error":{"code":"bad_request","message":"","retryable":false}})"},
      {GatewayError::unauthorized(), 401,
       R"({"error":{"code":"unauthorized","message":"Unauthorized: this credential is not accepted. Mint and allow one in Settings > Integrations.","retryable":false}})"},
      {GatewayError::forbidden(), 403, R"({"error":{"code":"forbidden","message":"Forbidden","retryable":false}})"},
      {GatewayError::insufficient_scope(), 403,
       R"({"error":{"code":"insufficient_scope","message":"Token lacks the required scope","retryable":false}})"},
      {GatewayError::insufficient_scope_detail("needs write"), 403,
       R"({"error":{"code":"insufficient_scope","message":"needs write","retryable":false}})"},
      {GatewayError::consumer_disabled("off"), 403,
       R"({"error":{"code":"consumer_disabled","message":"off","retryable":false}})"},
      {GatewayError::not_prearmed(), 403,
       R"({"error":{"code":"not_prearmed","message":"Remote-initiated recording is not enabled; set remote_recording_prearmed in the gateway config to allow it","retryable":false}})"},
      {GatewayError::conflict("busy"), 409, R"({"error":{"code":"conflict","message":"busy","retryable":true}})"},
      {GatewayError::invalid_request("bad"), 422,
       R"({"error":{"code":"invalid_request","message":"bad","retryable":false}})"},
      {GatewayError::too_many_requests("slow"), 429,
       R"({"error":{"code":"too_many_requests","message":"slow","retryable":true}})"},
      {GatewayError::service_unavailable("later"), 503,
       R"({"error":{"code":"service_unavailable","message":"later","retryable":true}})"},
      {GatewayError::payload_too_large("big"), 413,
       R"({"error":{"code":"payload_too_large","message":"big","retryable":false}})"},
      {GatewayError::conflict_coded("meeting_importing", "m"), 409,
       R"({"error":{"code":"meeting_importing","message":"m","retryable":true}})"},
      {GatewayError::conflict_coded("recording_stopping", "m"), 409,
       R"({"error":{"code":"recording_stopping","message":"m","retryable":true}})"},
      {GatewayError::conflict_coded("not_retryable", "m"), 409,
       R"({"error":{"code":"not_retryable","message":"m","retryable":false}})"},
      {GatewayError::host_not_approved(), 409,
       R"({"error":{"code":"host_not_approved","message":"this host is not approved for delivery; approve it in Settings > Integrations","retryable":false}})"},
      {GatewayError::too_many_requests_coded("import_budget_full", "full", 30), 429,
       R"({"error":{"code":"import_budget_full","message":"full","retryable":true}})"},
      {GatewayError::internal("database is locked"), 500,
       R"({"error":{"code":"internal","message":"internal error","retryable":true}})"},
      {GatewayError::api_disabled("The Automation API is off. Enable it in Settings > Integrations."), 503,
       R"({"error":{"code":"api_disabled","message":"The Automation API is off. Enable it in Settings > Integrations.","retryable":false}})"},
  };
  for (const Case& c : cases) {
    GatewayResponse response = to_response(c.error);
    EXPECT_EQ(response.message.result_int(), c.status) << error_kind_name(c.error.kind);
    EXPECT_EQ(response.message.body(), c.body) << error_kind_name(c.error.kind);
    EXPECT_EQ(response.message[http::field::content_type], "application/json");
    // A plain 429 carries no number of seconds, so its header must be missing altogether (count
    // 0), not present and empty.
    const bool coded_retry = c.error.kind == K::TooManyRequestsCoded;
    EXPECT_EQ(response.message.count(http::field::retry_after), coded_retry ? 1u : 0u);
  }
  // size() counts bytes and the text is plain ASCII, so a typographic dash or an extra space would
  // change the 77.
  EXPECT_EQ(GatewayError::host_not_approved().message.size(), 77u);
}

TEST(GatewayErrorTest, RetryAfterCarriesTheSeconds) {
  auto response = to_response(GatewayError::too_many_requests_coded("import_budget_full", "full", 30));
  // The body has no field for the wait, so this header is the only place where the client learns
  // the 30 seconds.
  EXPECT_EQ(response.message[http::field::retry_after], "30");
}

TEST(GatewayErrorTest, OnlyTheFourDenialKindsCarryAReason) {
  // Walks the kinds by number, which relies on an enum without gaps that ends in ApiDisabled. A
  // kind added after it would not be checked here.
  for (int k = 0; k <= static_cast<int>(K::ApiDisabled); ++k) {
    GatewayError error{static_cast<K>(k), "text", "code"};
    const auto denial = to_response(error).denial;
    switch (error.kind) {
      case K::Unauthorized: EXPECT_EQ(denial, DenialReason::Unauthorized); break;
      case K::InsufficientScope:
      // Both scope kinds share one reason, so the four kinds yield three different reasons.
      case K::InsufficientScopeDetail: EXPECT_EQ(denial, DenialReason::InsufficientScope); break;
      case K::NotPrearmed: EXPECT_EQ(denial, DenialReason::NotPrearmed); break;
      // Catches the kinds not named above, so a new kind that sets a reason fails until it gets a
      // case of its own. The 403 answers forbidden and consumer_disabled belong here: the status
      // alone does not make a denial.
      default: EXPECT_FALSE(denial) << error_kind_name(error.kind);
    }
  }
}

TEST(GatewayErrorTest, InternalDetailGoesOnlyToTheLog) {
  // The capture must exist before the error is built and rendered, because the log line is written
  // in that statement.
  util::testing::LogCapture logs;
  auto response = to_response(GatewayError::internal("database is locked"));
  EXPECT_EQ(response.message.body().find("locked"), std::string::npos);
  EXPECT_EQ(logs.count_containing("gateway internal error: database is locked"), 1u);
  (void)to_response(GatewayError::conflict("database is locked"));
  // The same text in a conflict adds no line: the count stays at 1, as only the internal kind is
  // logged this way.
  EXPECT_EQ(logs.count_containing("gateway internal error"), 1u);
}

TEST(GatewayErrorTest, UploadErrorsConvert) {
  // The message quotes the refused extension and lists the supported ones in a fixed order, so
  // adding or reordering a format changes this text.
  EXPECT_EQ(from_upload_error(UploadUnsupportedExtension{"exe"}),
            GatewayError::bad_request("unsupported audio extension \"exe\"; supported: [\"mp4\", \"m4a\", \"wav\", "
                                      "\"mp3\", \"flac\", \"ogg\", \"aac\", \"mkv\", \"webm\", \"wma\"]"));
  EXPECT_EQ(from_upload_error(UploadEmptyBody{}), GatewayError::bad_request("request body was empty"));
  // The 512 is the limit that was exceeded, not the size of the upload.
  auto too_large = from_upload_error(UploadTooLarge{512});
  EXPECT_EQ(too_large, GatewayError::payload_too_large("upload exceeds the 512 byte limit"));
  EXPECT_EQ(to_response(too_large).message.result_int(), 413u);
  util::testing::LogCapture logs;
  // A failed write is the server's fault and becomes an internal error: the client sees a 500, and
  // the cause reaches the log behind the prefix "upload write failed: ".
  auto write_failed = to_response(from_upload_error(UploadWriteFailed{"disk full"}));
  EXPECT_EQ(write_failed.message.result_int(), 500u);
  EXPECT_EQ(logs.count_containing("gateway internal error: upload write failed: disk full"), 1u);
}

TEST(GatewayErrorTest, RecordingControlErrorsConvert) {
  using R = RecordingControlError::Kind;
  // The first three kinds have fixed texts and need no detail. Conflict and Internal use the
  // detail as the whole message, and DeviceNotFound puts it after a fixed prefix.
  EXPECT_EQ(from_recording_control_error({R::AlreadyRecording}), GatewayError::conflict("Recording already in progress"));
  EXPECT_EQ(from_recording_control_error({R::StartInProgress}),
            GatewayError::conflict("A recording start is already in progress"));
  EXPECT_EQ(from_recording_control_error({R::NotRecording}), GatewayError::conflict("No recording is currently active"));
  EXPECT_EQ(from_recording_control_error({R::Conflict, "stop targets another"}),
            GatewayError::conflict("stop targets another"));
  EXPECT_EQ(from_recording_control_error({R::Internal, "boom"}), GatewayError::internal("boom"));
  // An unknown device counts as a fault in the request, so it becomes a 400 and not a 404.
  EXPECT_EQ(from_recording_control_error({R::DeviceNotFound, "USB Mic"}),
            GatewayError::bad_request("requested audio device not found: USB Mic"));
  // Follows from the conversion to a plain conflict, which is retryable.
  EXPECT_TRUE(error_detail(from_recording_control_error({R::AlreadyRecording})).retryable);
}

}  // namespace
}  // namespace corvane::gateway
