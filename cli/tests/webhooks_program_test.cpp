/*
 * Runs the webhooks commands as a child process against a scripted gateway and compares both
 * sides: the text printed and the requests received. Answers are scripted by method and target
 * before a run, and the requests pile up over all runs of a test, so their indexes follow the
 * order of the runs.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "scripted_gateway.h"

namespace corvane::cli::testing {
namespace {

// The approval_state here is allowed, yet the readable output of add prints its pending notice:
// that text does not follow this field.
const std::string CREATED =
    R"({"id":"w1","url":"https://hooks.example/in","events":["meeting.created","summary.completed"],)"
    R"("delivery_mode":"at-least-once","approval_state":"allowed","hmac_secret":"c2VjcmV0"})";

TEST(CliWebhooks, AddSendsTheCleanedEventsAndShowsTheSecretOnce) {
  ScriptedGateway gateway;
  gateway.on("POST /v1/webhooks", StubReply::json(201, CREATED));
  // The list is split at commas, trimmed and rid of empty pieces, so this untidy value is sent as
  // two names.
  const auto human = gateway.run({"webhooks", "add", "--url", "https://hooks.example/in", "--events",
                                  " meeting.created, ,summary.completed,"});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_EQ(human.out,
            "id: w1\n"
            "url: https://hooks.example/in\n"
            "events: meeting.created,summary.completed\n"
            "approval: pending until the operator approves this destination in the app\n"
            "  (Settings > Integrations). Nothing is delivered before that.\n"
            "  read the live state with `corvane-zyle webhooks get w1` - only `allowed` delivers\n"
            "hmac_secret: c2VjcmV0\n"
            "  shown once and never returned again - store it now; it signs every delivery\n");
  const std::vector<std::string> add{"webhooks", "add", "--url", "u", "--events", "e"};
  auto quiet = add;
  quiet.insert(quiet.begin(), "--quiet");
  // The secret is printed even with --quiet, because it cannot be fetched again later.
  EXPECT_EQ(gateway.run(quiet).out, "hmac_secret: c2VjcmV0\n");
  auto json = add;
  json.insert(json.begin(), "--json");
  EXPECT_EQ(gateway.run(json).out, nlohmann::json::parse(CREATED).dump() + "\n");
  // An answer without hmac_secret leaves --quiet with nothing to print.
  gateway.on("POST /v1/webhooks", StubReply::json(201, R"({"id":"w2","url":"u","events":["e"]})"));
  EXPECT_EQ(gateway.run(quiet).out, "");

  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 4u);
  // The keys are in sorted order, events before url, not in the order of the options.
  EXPECT_EQ(requests[0].body, R"({"events":["meeting.created","summary.completed"],"url":"https://hooks.example/in"})");
  EXPECT_EQ(requests[1].body, R"({"events":["e"],"url":"u"})");
}

TEST(CliWebhooks, ReadsShowApprovalAndDeliveryOutcomes) {
  ScriptedGateway gateway;
  gateway.on("GET /v1/webhooks/w1", StubReply::json(200, R"({"id":"w1","url":"u","events":["e"],
      "delivery_mode":"at-least-once","approval_state":"pending","status":"active"})"));
  // The second delivery has no last_attempt_at and a null response_status; both become empty
  // cells, and the row ends without trailing blanks.
  gateway.on("GET /v1/webhooks/w1/deliveries", StubReply::json(200, R"([
      {"id":"d1","event":"e","status":"failed","attempts":3,"last_attempt_at":"t","response_status":500},
      {"id":"d2","event":"e","status":"queued","attempts":0,"response_status":null}])"));
  // The query string is part of the scripted target. An empty list still prints its header line.
  gateway.on("GET /v1/webhooks?all=true", StubReply::json(200, "[]"));
  EXPECT_EQ(gateway.run({"webhooks", "get", "w1"}).out,
            "id: w1\nurl: u\nevents: e\ndelivery_mode: at-least-once\napproval_state: pending\n"
            "  only `allowed` delivers - approve this destination in the app\n"
            "  (Settings > Integrations); the CLI cannot approve it.\n"
            "status: active\n");
  EXPECT_EQ(gateway.run({"webhooks", "deliveries", "w1"}).out,
            "ID  EVENT  STATUS  ATTEMPTS  LAST_ATTEMPT_AT  RESPONSE_STATUS\n"
            "d1  e      failed  3         t                500\n"
            "d2  e      queued  0\n");
  EXPECT_EQ(gateway.run({"webhooks", "list", "--all"}).out, "ID  URL  EVENTS  DELIVERY_MODE  CREATED_AT\n");
  EXPECT_EQ(gateway.run({"webhooks", "test", "w1"}).out,
            "test delivery queued for webhook w1\n"
            "  it takes the same egress path as a real one - consent, allowlist, kill switch -\n"
            "  so an unapproved destination still receives nothing\n");
  EXPECT_EQ(gateway.targets(),
            (std::vector<std::string>{"GET /v1/webhooks/w1", "GET /v1/webhooks/w1/deliveries",
                                      "GET /v1/webhooks?all=true", "POST /v1/webhooks/w1/test"}));
  EXPECT_EQ(gateway.requests().back().body, "{}");
}

TEST(CliWebhooks, RemoveGoesAheadOnlyWhenConfirmedOrAtATerminal) {
  ScriptedGateway gateway;
  // No --yes and no terminal: the command stops before it contacts the gateway, as the empty
  // request list confirms.
  const auto refused = gateway.run({"webhooks", "remove", "w1"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err,
            "error: removing webhook w1 is destructive and standard input is not a terminal: re-run with --yes to "
            "confirm\n");
  EXPECT_TRUE(gateway.requests().empty());
  // There is no --yes here either; the second argument gives the child a terminal, which is enough
  // to go ahead.
  EXPECT_EQ(gateway.run({"webhooks", "remove", "w1"}, true).out, "webhook w1 removed\n");
  // The slash in the id must arrive as %2F, or the request would address another path.
  EXPECT_EQ(gateway.run({"--json", "webhooks", "remove", "w/1", "--yes"}).out, "null\n");
  EXPECT_EQ(gateway.targets(), (std::vector<std::string>{"DELETE /v1/webhooks/w1", "DELETE /v1/webhooks/w%2F1"}));
}

}  // namespace
}  // namespace corvane::cli::testing
