/*
 * Pins the JSON envelope of a gateway event: sorted keys, absent fields left out, the rendered
 * time and a derived event id. Tests fill a GatewayEvent by hand or through make_event and read
 * what canonical_value returns, as JSON or as compact text. The event id depends on the event and
 * not on the delivery id, so two deliveries of one event carry the same id.
 */
#include <gtest/gtest.h>

#include "gateway/events/envelope.h"
#include "util/json.h"

namespace corvane::gateway::events {
namespace {

TEST(EventEnvelope, KeysAreSortedAbsentOnesLeftOutAndTheIdIsStable) {
  GatewayEvent event;
  event.event = "summary.completed";
  event.resource_id = "m1";
  // Unix seconds as text. The spaces around them are ignored, and the value renders as 10:00:00 on
  // 2025-01-01.
  event.occurred_at = " 1735725600 ";
  event.seq = 7;
  event.content_preserved = true;
  event.message = "Regeneration failed; the previous summary was restored";
  const std::string body = util::to_compact(canonical_value(event, std::string("d-1")));
  // Cut off before the id, so the expected text needs no digest and shows only the order of the
  // first keys.
  EXPECT_EQ(body.substr(0, body.find("\"event_id\"")),
            R"({"content_preserved":true,"delivery_id":"d-1","event":"summary.completed",)");
  const auto value = canonical_value(event);
  EXPECT_EQ(value["occurred_at"], "2025-01-01T10:00:00+00:00");
  EXPECT_EQ(value["resource"], util::Json({{"id", "m1"}, {"kind", "meeting"}}));
  EXPECT_FALSE(value.contains("delivery_id"));
  EXPECT_FALSE(value.contains("still_recording"));
  EXPECT_EQ(value["event_id"], canonical_value(event, std::string("d-2"))["event_id"]);
  const std::string id = value["event_id"];
  // 32 hex digits and four dashes, the first after eight digits.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  // Only seq differs, so two events alike in everything else, even in the same second, still get
  // different ids.
  GatewayEvent next = event;
  next.seq = 8;
  EXPECT_NE(canonical_value(next)["event_id"], value["event_id"]);
  next.occurred_at = "soon";
  EXPECT_EQ(canonical_value(next)["occurred_at"], "soon");
}

TEST(EventEnvelope, ResourceKindsAndSequenceNumbers) {
  // The part before the dot decides the kind: recording and transcript both belong to a meeting,
  // webhook to a subscription, and an unlisted prefix gives "unknown".
  EXPECT_EQ(resource_kind_for("job.completed"), "job");
  EXPECT_EQ(resource_kind_for("recording.started"), "meeting");
  EXPECT_EQ(resource_kind_for("transcript.updated"), "meeting");
  EXPECT_EQ(resource_kind_for("webhook.test"), "subscription");
  EXPECT_EQ(resource_kind_for("job"), "job");
  EXPECT_EQ(resource_kind_for("other.thing"), "unknown");
  const auto first = make_event("job.completed", "j");
  const auto second = make_event("job.completed", std::nullopt);
  // The counter is shared by the process, so neighbours are compared instead of fixed numbers.
  // This holds only while nothing else makes an event between the two calls.
  EXPECT_EQ(second.seq, first.seq + 1);
  EXPECT_TRUE(canonical_value(second)["resource"]["id"].is_null());
}

}  // namespace
}  // namespace corvane::gateway::events

namespace corvane::gateway::events {
namespace {

TEST(EventEnvelope, EventIdIsTheDigestOfTheFivePartsAsAUuidText) {
  GatewayEvent event;
  event.event = "recording.started";
  event.resource_id = "m1";
  // The digest takes the rendered time, not these stored seconds, so a change in how times are
  // rendered would also change the ids.
  event.occurred_at = "1735725600";
  event.seq = 0;
  // sha256sum of "corvane.gateway.event.v1|recording.started|m1|2025-01-01T10:00:00+00:00|0"
  EXPECT_EQ(canonical_value(event)["event_id"], "3636749e-0899-78ed-a4bb-79ac0f070291");
  EXPECT_EQ(canonical_value(event, std::string("a"))["event_id"], canonical_value(event, std::string("b"))["event_id"]);
  EXPECT_EQ(util::to_compact(canonical_value(event)),
            R"({"event":"recording.started","event_id":"3636749e-0899-78ed-a4bb-79ac0f070291",)"
            R"("occurred_at":"2025-01-01T10:00:00+00:00","resource":{"id":"m1","kind":"meeting"},"schema_version":1})");
}

TEST(EventEnvelope, OccurredAtRendersWholeSecondsAroundTheEpoch) {
  // -1 is the last second before the epoch. "12.5" is not a whole number and comes back as it was,
  // neither rounded nor refused.
  const std::pair<const char*, const char*> cases[] = {
      {"0", "1970-01-01T00:00:00+00:00"},
      {"86400", "1970-01-02T00:00:00+00:00"},
      {"-1", "1969-12-31T23:59:59+00:00"},
      {"12.5", "12.5"},
  };
  for (const auto& [stored, rendered] : cases) EXPECT_EQ(rendered_occurred_at(stored), rendered) << stored;
}

}  // namespace
}  // namespace corvane::gateway::events
