/*
 * Sends requests through a router built in the test process and checks which of its steps answers:
 * hardening, path and method matching, authentication, the scope check or the handler. The
 * RouterTest fixture uses fake layers that take a scope name as the bearer token and count their
 * calls in a shared LayerCalls, so a test can also tell which layers did not run. The other tests
 * build routers with default layers or small tables of their own to check the defaults, path
 * decoding, table validation and body limits. The last test pins the route table by position, so
 * adding or moving a row means changing its expected list and the row indexes after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "gateway/routes/health.h"
#include "gateway/routes/router.h"
#include "gateway/server_version.h"
#include "gateway/tests/gateway_test_support.h"
#include "gateway/webhook_counters.h"

namespace corvane::gateway {
namespace {

using testing::fake_layers;
using testing::LayerCalls;
using testing::run_task;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The health body carries the process-wide webhook counters, which delivery tests in the same process raise:
    // each test here starts them at zero and gives the earlier counts back when it ends.
    saved_dropped_ = DROPPED_WEBHOOK_EVENTS.exchange(0);
    saved_failed_ = DELIVERIES_FAILED.exchange(0);
    // The health reply is compared as text, so the version in it has to be a known one.
    set_server_version("1.11.2");
    calls_ = std::make_shared<LayerCalls>();
    // The state has no application services, so a handler that needs them answers an internal
    // error. Tests use that answer as proof that the handler was reached.
    auto built = build_router(GatewayState{}, fake_layers(calls_));
    ASSERT_TRUE(built) << built.error();
    router_ = std::move(*built);
  }

  // The token text is the scope that the fake layer grants, for example "read"; an empty one sends
  // no authorization header at all. The call blocks until the reply is there, which keeps the
  // captured request alive long enough.
  GatewayResponse send(http::verb method, std::string_view target, std::string token = {}, std::string body = {}) {
    GatewayRequest request = make_request(method, target, std::move(body));
    if (!token.empty()) request.head.set(http::field::authorization, "Bearer " + token);
    return run_task(runtime_, [this, &request]() { return router_.handle(std::move(request)); });
  }

  // Needs a reply with a JSON error body. The router's own 404 and 405 replies have empty bodies
  // and are checked by status and header instead.
  static std::string error_code(const GatewayResponse& response) {
    return util::parse_strict(response.message.body()).value()["error"]["code"].get<std::string>();
  }

  // Adds the saved counts instead of assigning them, so that increments made during the test are
  // kept as well.
  void TearDown() override {
    DROPPED_WEBHOOK_EVENTS += saved_dropped_;
    DELIVERIES_FAILED += saved_failed_;
  }

  // Declared first and therefore destroyed last, after the router whose handlers run on it.
  shell::Runtime runtime_{2, 1};
  std::shared_ptr<LayerCalls> calls_;
  Router router_;
  std::uint64_t saved_dropped_ = 0;
  std::uint64_t saved_failed_ = 0;
};

TEST_F(RouterTest, HealthAnswersWithoutTokenIgnoringQueryAndBody) {
  const std::string expected =
      R"({"status":"ok","version":"1.11.2","webhooks":{"events_dropped":0,"deliveries_failed":0}})";
  for (const auto* target : {"/health", "/health?x=1"}) {
    auto response = send(http::verb::get, target, {}, "ignored body");
    EXPECT_EQ(response.message.result(), http::status::ok) << target;
    EXPECT_EQ(response.message.body(), expected) << target;
    EXPECT_EQ(response.message[http::field::content_type], "application/json");
  }
  EXPECT_EQ(calls_->authenticate, 0);

  // HEAD is answered from the GET route: no body, but the content length that GET would have sent.
  auto head = send(http::verb::head, "/health");
  EXPECT_EQ(head.message.result(), http::status::ok);
  EXPECT_TRUE(head.message.body().empty());
  EXPECT_EQ(head.message[http::field::content_length], std::to_string(expected.size()));

  auto post = send(http::verb::post, "/health");
  EXPECT_EQ(post.message.result(), http::status::method_not_allowed);
  EXPECT_EQ(post.message[http::field::allow], "GET,HEAD");
  EXPECT_TRUE(post.message.body().empty());
  // Still zero after the 405 too, so a public path stays public for methods it does not have.
  EXPECT_EQ(calls_->authenticate, 0);
}

// Raises the counters by different amounts, 3 and 2, so that swapped fields would be noticed. They
// are lowered again before the expectations, and the process-wide totals stay as they were.
TEST_F(RouterTest, HealthReadsTheWebhookCounters) {
  DROPPED_WEBHOOK_EVENTS += 3;
  DELIVERIES_FAILED += 2;
  HealthResponse health = current_health();
  DROPPED_WEBHOOK_EVENTS -= 3;
  DELIVERIES_FAILED -= 2;
  EXPECT_EQ(health.webhooks.events_dropped, 3u);
  EXPECT_EQ(health.webhooks.deliveries_failed, 2u);
}

// Without a token an unknown path looks the same as a protected one, so a caller cannot probe
// which paths exist. Just a caller who passes authentication sees the 404.
TEST_F(RouterTest, UnknownPathsAuthenticateFirstAndAreNotAudited) {
  // The second path shows that a trailing slash matches neither the list nor a meeting with an
  // empty id.
  for (const auto* target : {"/v1/unknown", "/v1/meetings/", "/", "/v1/meetings/a/b/c/d"}) {
    auto refused = send(http::verb::get, target);
    EXPECT_EQ(refused.message.result(), http::status::unauthorized) << target;
    EXPECT_EQ(error_code(refused), "unauthorized");
    EXPECT_EQ(refused.denial, DenialReason::Unauthorized);
    auto missing = send(http::verb::get, target, "read");
    EXPECT_EQ(missing.message.result(), http::status::not_found) << target;
    EXPECT_TRUE(missing.message.body().empty());
  }
  EXPECT_EQ(calls_->audit, 0);
}

// The Allow header lists the methods in the order of the table's rows, with HEAD placed after GET.
// Webhooks have their POST row first, which gives "POST,GET,HEAD".
TEST_F(RouterTest, MissingMethodsAnswer405WithTheirAllowList) {
  struct Case {
    http::verb method;
    const char* target;
    const char* allow;
  };
  // The two jobs paths would also fit the GET route /v1/jobs/:id with "diarization" or "import" as
  // the id. They answer 405 because the static path wins and has just a POST row.
  for (const Case& c : {Case{http::verb::put, "/v1/meetings/abc", "GET,HEAD,PATCH,DELETE"},
                        Case{http::verb::get, "/v1/jobs/diarization", "POST"},
                        Case{http::verb::get, "/v1/jobs/import", "POST"},
                        Case{http::verb::options, "/v1/webhooks", "POST,GET,HEAD"},
                        Case{http::verb::post, "/v1/config/vad", "GET,HEAD,PUT"}}) {
    auto response = send(c.method, c.target, "read");
    EXPECT_EQ(response.message.result(), http::status::method_not_allowed) << c.target;
    EXPECT_EQ(response.message[http::field::allow], c.allow) << c.target;
    EXPECT_TRUE(response.message.body().empty());
  }
  // On protected paths the 405 comes after authentication and is audited.
  EXPECT_EQ(calls_->audit, 5);
  // Without a token the same request gets a 401, so the allow list is shown to authenticated
  // callers alone.
  EXPECT_EQ(send(http::verb::put, "/v1/meetings/abc").message.result(), http::status::unauthorized);

  // A public path answers its 405 without a token check.
  const int before = calls_->authenticate;
  auto pair = send(http::verb::get, "/v1/pair/request");
  EXPECT_EQ(pair.message.result(), http::status::method_not_allowed);
  EXPECT_EQ(pair.message[http::field::allow], "POST");
  EXPECT_EQ(calls_->authenticate, before);
}

// The cases show which scopes include others: "record" and "write" are enough for a read route,
// while "delete" is not. "write" covers neither deleting nor recording.
TEST_F(RouterTest, ScopeCheckRunsBeforeTheHandler) {
  struct Case {
    http::verb method;
    const char* target;
    const char* token;
    http::status status;
    const char* code;
  };
  // A handler's own answer shows the checks passed: the refusals of a missing search query, of an undecodable
  // delete query and of a webhook body without its content type.
  for (const Case& c : {
           Case{http::verb::get, "/openapi.json", "delete", http::status::forbidden, "insufficient_scope"},
           Case{http::verb::get, "/v1/search", "record", http::status::bad_request, "bad_request"},
           Case{http::verb::get, "/v1/search", "write", http::status::bad_request, "bad_request"},
           Case{http::verb::delete_, "/v1/meetings/m1", "write", http::status::forbidden, "insufficient_scope"},
           Case{http::verb::delete_, "/v1/meetings/m1?delete_files=1", "delete", http::status::bad_request,
                "bad_request"},
           Case{http::verb::post, "/v1/recording/start", "write", http::status::forbidden, "insufficient_scope"},
           Case{http::verb::post, "/v1/webhooks", "read", http::status::bad_request, "bad_request"},
           Case{http::verb::post, "/v1/webhooks", "delete", http::status::forbidden, "insufficient_scope"},
           Case{http::verb::get, "/v1/meetings", "none", http::status::forbidden, "insufficient_scope"},
       }) {
    auto response = send(c.method, c.target, c.token);
    EXPECT_EQ(response.message.result(), c.status) << c.target << " " << c.token;
    EXPECT_EQ(error_code(response), c.code) << c.target << " " << c.token;
  }
  // The reply also carries the reason as a value of its own, next to the JSON body.
  auto refused = send(http::verb::get, "/v1/meetings", "delete");
  EXPECT_EQ(refused.denial, DenialReason::InsufficientScope);
}

TEST_F(RouterTest, PublicPollRowSkipsAuthenticationAndRefusesUndecodablePaths) {
  // The handler ran: without application services it answers the internal error.
  auto poll = send(http::verb::get, "/v1/pair/xyz");
  EXPECT_EQ(poll.message.result(), http::status::internal_server_error);
  // %FF decodes to a byte that cannot occur in UTF-8. The path is refused before the handler runs,
  // in plain text and not in the JSON error form.
  auto bad = send(http::verb::get, "/v1/pair/%FF");
  EXPECT_EQ(bad.message.result(), http::status::bad_request);
  EXPECT_EQ(bad.message[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(bad.message.body().find("{"), std::string::npos);
  EXPECT_EQ(calls_->authenticate, 0);
}

// A router built without layers is closed by default: whatever the token says, protected and
// unknown paths get a 401, and just the public ones still answer.
TEST(RouterDefaults, WithoutAnAuthenticationLayerEveryProtectedRequestIs401) {
  shell::Runtime runtime{2, 1};
  auto router = build_router(GatewayState{});
  ASSERT_TRUE(router) << router.error();
  for (const auto* target : {"/openapi.json", "/v1/meetings", "/v1/nothing"}) {
    GatewayRequest request = make_request(http::verb::get, target);
    request.head.set(http::field::authorization, "Bearer anything");
    auto response = run_task(runtime, [&] { return router->handle(std::move(request)); });
    EXPECT_EQ(response.message.result(), http::status::unauthorized) << target;
  }
  GatewayRequest health = make_request(http::verb::get, "/health");
  EXPECT_EQ(run_task(runtime, [&] { return router->handle(std::move(health)); }).message.result(), http::status::ok);
}

// The hardening layer runs ahead of everything else. The request goes to /health, which needs no
// token, and is refused all the same.
TEST(RouterDefaults, HardeningRefusalAnswersBeforeRouting) {
  shell::Runtime runtime{2, 1};
  RouterLayers layers;
  // Returning an error ends the request with that error; an empty optional would let it continue
  // to routing.
  layers.hardening = [](const GatewayState&, const GatewayRequest&) -> std::optional<GatewayError> {
    return GatewayError::forbidden();
  };
  auto router = build_router(GatewayState{}, std::move(layers));
  ASSERT_TRUE(router);
  GatewayRequest request = make_request(http::verb::get, "/health");
  auto response = run_task(runtime, [&] { return router->handle(std::move(request)); });
  EXPECT_EQ(response.message.result(), http::status::forbidden);
  EXPECT_EQ(response.message.body(), R"({"error":{"code":"forbidden","message":"Forbidden","retryable":false}})");
}

// Builds a handler that writes the path parameters it received, in their order, so a test can read
// the result of the matching from the body.
MethodRoute echo_params_route(Method method) {
  return {method, [](RequestContext& context) -> shell::Task<HandlerResult> {
            std::string out;
            for (const auto& [name, value] : context.path_params) out += name + "=" + value + ";";
            co_return json_response(http::status::ok, out);
          }};
}

TEST(RouterMatching, StaticSegmentsWinAndParametersArriveDecoded) {
  shell::Runtime runtime{2, 1};
  std::vector<RouteRow> rows;
  // The row with two parameters comes first on purpose: a path that starts with "special" fits it
  // too, so the choice of the static row cannot come from the table order.
  rows.push_back(RouteRow{.path = "/v1/items/:id/:part", .method = Method::Get, .build = echo_params_route});
  rows.push_back(RouteRow{.path = "/v1/items/special/:part", .method = Method::Get, .build = echo_params_route});
  auto router = build_router(GatewayState{}, {}, rows);
  ASSERT_TRUE(router) << router.error();
  auto get = [&](std::string_view target) {
    GatewayRequest request = make_request(http::verb::get, target);
    return run_task(runtime, [&] { return router->handle(std::move(request)); }).message.body();
  };
  // The path is split at its slashes before it is decoded. "c%2Fd" is therefore one segment that
  // arrives as "c/d", and the query is not part of it.
  EXPECT_EQ(get("/v1/items/a%20b/c%2Fd?x=1"), "id=a b;part=c/d;");
  // No "id" appears here, which shows that the row with the static segment was chosen.
  EXPECT_EQ(get("/v1/items/special/x"), "part=x;");
}

TEST(RouterBuild, MalformedTablesAreRefused) {
  std::vector<RouteRow> twice{RouteRow{.path = "/v1/a", .method = Method::Get, .build = echo_params_route},
                              RouteRow{.path = "/v1/a", .method = Method::Get, .build = echo_params_route}};
  auto dup = build_router(GatewayState{}, {}, twice);
  ASSERT_FALSE(dup);
  // Rows are counted from zero in the message, so the second of the two equal rows is number 1.
  EXPECT_NE(dup.error().find("route row 1"), std::string::npos);
  std::vector<RouteRow> relative{RouteRow{.path = "v1/a", .method = Method::Get, .build = echo_params_route}};
  EXPECT_FALSE(build_router(GatewayState{}, {}, relative));
  // The same path may appear more than once as long as the methods differ; a duplicate is the pair
  // of path and method.
  std::vector<RouteRow> two_methods{RouteRow{.path = "/v1/a", .method = Method::Get, .build = echo_params_route},
                                    RouteRow{.path = "/v1/a", .method = Method::Post, .build = echo_params_route}};
  EXPECT_TRUE(build_router(GatewayState{}, {}, two_methods));
}

// The limit is looked up from the request head alone, so it is known before any body is read. The
// import upload has none, and a path without a route falls back to the ordinary limit.
TEST(RouterBuild, BodyLimitIsPerRoute) {
  auto router = build_router(GatewayState{});
  ASSERT_TRUE(router);
  auto limit = [&](http::verb method, std::string_view target) {
    return router->body_limit(make_request(method, target).head);
  };
  EXPECT_EQ(limit(http::verb::post, "/v1/jobs/import?filename=a.wav"), std::nullopt);
  EXPECT_EQ(limit(http::verb::post, "/v1/meetings/m/summary/regenerate"), BODY_LIMIT);
  EXPECT_EQ(limit(http::verb::put, "/v1/config/vad"), BODY_LIMIT);
  EXPECT_EQ(limit(http::verb::get, "/v1/unknown"), BODY_LIMIT);
}

// Three digits in the order read-only, idempotent, destructive. "011" for deleting a meeting means
// that it changes data, can be repeated with the same outcome and destroys something.
std::string flags(const RouteRow& row) {
  return std::string(row.read_only ? "1" : "0") + (row.idempotent ? "1" : "0") + (row.destructive ? "1" : "0");
}

// Compares the table row by row, since clients and the numeric indexes below depend on its
// contents and order.
TEST(RouteTable, RowsKeepTheirOrderScopesAndFlags) {
  const std::vector<std::string> expected = {
      "GET /health - 110",
      "POST /v1/pair/request - 000",
      "GET /v1/pair/:id - 110",
      "GET /openapi.json read 110",
      "GET /v1/whoami read 110",
      "GET /v1/meetings read 110",
      "GET /v1/meetings/:id read 110",
      "PATCH /v1/meetings/:id write 000",
      "DELETE /v1/meetings/:id delete 011",
      "GET /v1/meetings/:id/transcript read 110",
      "GET /v1/meetings/:id/summary read 110",
      "PUT /v1/meetings/:id/summary write 010",
      "POST /v1/meetings/:id/summary/regenerate write 000",
      "GET /v1/meetings/:id/summary/operations/:operation_id read 110",
      "GET /v1/meetings/:id/summary/operations/:operation_id/wait read 110",
      "PUT /v1/meetings/:id/speaker-labels write 010",
      "GET /v1/meetings/:id/export read 110",
      "GET /v1/search read 110",
      "GET /v1/config/:section read 110",
      "PUT /v1/config/:section write 010",
      "GET /v1/jobs read 110",
      "POST /v1/jobs/diarization write 000",
      "POST /v1/jobs/import write 000",
      "POST /v1/jobs/:id/cancel write 010",
      "POST /v1/jobs/:id/pause write 010",
      "POST /v1/jobs/:id/resume write 010",
      "POST /v1/jobs/:id/retry write 000",
      "GET /v1/jobs/:id read 110",
      "GET /v1/jobs/:id/wait read 110",
      "GET /v1/devices read 110",
      "GET /v1/models read 110",
      "GET /v1/recording read 110",
      "POST /v1/recording/start record 000",
      "POST /v1/recording/stop record 010",
      "POST /v1/recording/pause record 010",
      "POST /v1/recording/resume record 010",
      "GET /v1/recording/wait read 110",
      "POST /v1/webhooks read 000",
      "GET /v1/webhooks read 110",
      "GET /v1/webhooks/:id read 110",
      "DELETE /v1/webhooks/:id read 010",
      "GET /v1/webhooks/:id/deliveries read 110",
      "POST /v1/webhooks/:id/test read 000",
  };
  // Stops the test on a different size, because the loop and the indexes below would otherwise
  // read past the end of a list.
  ASSERT_EQ(ROWS.size(), expected.size());
  for (std::size_t i = 0; i < ROWS.size(); ++i) {
    const RouteRow& row = ROWS[i];
    // A row without a scope is public and shown as "-".
    const std::string scope = row.scope ? std::string(scope_text(*row.scope)) : "-";
    EXPECT_EQ(std::string(method_text(row.method)) + " " + std::string(row.path) + " " + scope + " " + flags(row),
              expected[i])
        << "row " << i;
    // Declared path parameters are the ":" segments in order.
    std::vector<std::string_view> params;
    // Each round finds "/:" and takes the text up to the next slash. In
    // /v1/meetings/:id/transcript it finds position 12 and the next slash at 16, so it takes 16 -
    // 12 - 2 = 2 characters from position 14, "id". A parameter at the end of the path has no next
    // slash and runs to the end.
    for (std::size_t at = row.path.find("/:"); at != std::string_view::npos; at = row.path.find("/:", at + 1)) {
      const std::size_t end = row.path.find('/', at + 1);
      params.push_back(row.path.substr(at + 2, end == std::string_view::npos ? end : end - at - 2));
    }
    EXPECT_EQ(row.path_params, params) << "row " << i;
  }
  // The declared columns that clients read: bodies and query parameters.
  EXPECT_EQ(ROWS[22].request_body.kind, RequestBodyKind::Kind::Raw);
  // Checked with ASSERT because the elements are indexed right after. Row 22, counted from zero,
  // is the import upload, whose file name comes in the query because the body is the raw file.
  ASSERT_EQ(ROWS[22].query_params.size(), 5u);
  EXPECT_TRUE(ROWS[22].query_params[0].required);
  EXPECT_EQ(ROWS[22].query_params[0].name, "filename");
  EXPECT_EQ(ROWS[19].request_body.kind, RequestBodyKind::Kind::FreeJson);
  EXPECT_EQ(ROWS[1].request_body.text, "PairRequestBody");
  EXPECT_EQ(ROWS[36].query_params[0].name, "until");
  EXPECT_TRUE(ROWS[36].query_params[0].required);
  EXPECT_EQ(ROWS[8].query_params[0].type, ParamType::Boolean);
  EXPECT_EQ(ROWS[38].response.kind, ResponseKind::Kind::JsonArray);
  // Compared as a whole list, so the order of the error kinds counts here, unlike in the loop
  // below.
  EXPECT_EQ(ROWS[42].errors, (std::vector<GatewayErrorKind>{GatewayErrorKind::NotFound, GatewayErrorKind::Forbidden,
                                                            GatewayErrorKind::ConflictCoded,
                                                            GatewayErrorKind::Internal}));
  // The waits document their share's refusal.
  for (std::size_t wait : {14u, 28u, 36u}) {
    // Rows 14, 28 and 36 are the waits for a summary operation, a job and the recording. Just the
    // presence of this error is checked, wherever it stands in the list.
    const auto& errors = ROWS[wait].errors;
    EXPECT_NE(std::find(errors.begin(), errors.end(), GatewayErrorKind::TooManyRequestsCoded), errors.end())
        << ROWS[wait].path;
  }
}

}  // namespace
}  // namespace corvane::gateway
