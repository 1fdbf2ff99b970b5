/*
 * Checks the bridge that turns the app's interface events into gateway events on a bus. The first
 * test calls the mapping directly with a payload and a lookup for the active meeting. The second
 * registers the bridge as backend listeners and follows events from notify to a bus subscriber,
 * then removes the listeners by their ids.
 */
#include <gtest/gtest.h>

#include "gateway/events/bridge.h"
#include "gateway/events/envelope.h"
#include "shell/shell.h"
#include "util/json.h"

namespace corvane::gateway::events {
namespace {

using util::OrderedJson;

// Gives the same answer on each call; nullopt means that no meeting is active.
ActiveMeeting active(std::optional<std::string> id) {
  return [id] { return id; };
}

TEST(EventBridge, MapsEachBridgedNameWithItsResourceAndCarriedFields) {
  struct Case {
    const char* name;
    OrderedJson payload;
    std::optional<std::string> active;
    const char* event;
    // Job events take a text id, so the number 7 gives none. For recording and summary events the
    // payload's meetingId wins over the active meeting (m1 over m9), and the active one fills in
    // when there is none, as with m2 and m3. transcript-update uses the active meeting only: its
    // own meetingId m1 is ignored.
    std::optional<std::string> resource;
    // Comes from a payload that is itself a text, or from its `message` field. A home directory is
    // shortened, so /home/u1/Music/a.wav becomes ~/Music/a.wav.
    std::optional<std::string> message;
    // Set only from a real boolean: the text "yes" leaves it absent.
    std::optional<bool> still_recording;
    // Copies regenerationFailed: true also adds the fixed message, false stays false, and a
    // missing field leaves this absent.
    std::optional<bool> content_preserved;
  };
  const std::vector<Case> cases = {
      {"job-created", {{"id", "j1"}}, "m9", "job.submitted", "j1", {}, {}, {}},
      {"job-removed", {{"id", 7}}, {}, "job.removed", {}, {}, {}, {}},
      {"recording-started", {{"meetingId", "m1"}}, "m9", "recording.started", "m1", {}, {}, {}},
      {"recording-error", "could not open /home/u1/Music/a.wav", {}, "recording.failed", {},
       "could not open ~/Music/a.wav", {}, {}},
      {"recording-runtime-error", "device lost", "m2", "recording.error", "m2", "device lost", {}, {}},
      {"recording-stop-failed", {{"message", "x"}, {"still_recording", "yes"}}, {}, "recording.stop_failed", {}, "x",
       {}, {}},
      {"recording-stop-failed", {{"message", "x"}, {"still_recording", true}}, {}, "recording.stop_failed", {}, "x",
       true, {}},
      {"recording-stopping-finished", nullptr, "m3", "recording.stopped", "m3", {}, {}, {}},
      {"summary-completed", {{"meetingId", "m1"}, {"regenerationFailed", true}}, {}, "summary.completed", "m1",
       std::string(REGENERATION_FAILED_MESSAGE), {}, true},
      {"summary-completed", {{"meetingId", "m1"}, {"regenerationFailed", false}}, {}, "summary.completed", "m1", {}, {},
       false},
      {"summary-completed", {{"meetingId", "m1"}}, {}, "summary.completed", "m1", {}, {}, {}},
      {"summary-failed", {{"meetingId", "m1"}}, "m9", "summary.failed", "m1", {}, {}, {}},
      {"transcript-update", {{"meetingId", "m1"}}, {}, "transcript.updated", {}, {}, {}, {}},
      {"transcript-update", {{"text", "hi"}}, "m4", "transcript.updated", "m4", {}, {}, {}},
      {"meeting-created", {{"meetingId", "m5"}}, {}, "meeting.created", "m5", {}, {}, {}},
  };
  for (const auto& c : cases) {
    auto event = interface_event_to_gateway(c.name, c.payload, active(c.active));
    ASSERT_TRUE(event) << c.name;
    EXPECT_EQ(event->event, c.event) << c.name;
    EXPECT_EQ(event->resource_id, c.resource) << c.name;
    EXPECT_EQ(event->message, c.message) << c.name;
    EXPECT_EQ(event->still_recording, c.still_recording) << c.name;
    EXPECT_EQ(event->content_preserved, c.content_preserved) << c.name;
  }
  EXPECT_FALSE(interface_event_to_gateway("job-progress", {{"id", "j1"}}, active({})));
  // With neither payload nor active meeting the event is still made, and its resource keeps the
  // `id` key with a null value.
  const auto outside = interface_event_to_gateway("transcript-update", nullptr, active({}));
  ASSERT_TRUE(outside);
  EXPECT_EQ(canonical_value(*outside)["resource"], util::Json({{"id", nullptr}, {"kind", "meeting"}}));
}

TEST(EventBridge, ListensToEveryBridgedNameUntilItsListenersAreRemoved) {
  shell::BackendListeners listeners;
  EventBus bus;
  auto receiver = bus.subscribe();
  const auto ids = spawn_event_bridge(listeners, bus, active("m1"));
  ASSERT_EQ(ids.size(), BRIDGED_EVENTS.size());
  for (const auto name : BRIDGED_EVENTS) EXPECT_EQ(listeners.count(name), 1u) << name;

  listeners.notify("job-completed", {{"id", "j1"}});
  // This name has no listener, so it must leave no gap: the next event received is
  // recording.paused.
  listeners.notify("job-progress", {{"id", "j1"}});
  listeners.notify("recording-paused", nullptr);
  auto first = receiver.try_receive();
  // The result is an optional around a variant; both are checked because std::get throws on the
  // wrong alternative.
  ASSERT_TRUE(first && std::holds_alternative<GatewayEvent>(*first));
  EXPECT_EQ(std::get<GatewayEvent>(*first).event, "job.completed");
  auto second = receiver.try_receive();
  ASSERT_TRUE(second && std::holds_alternative<GatewayEvent>(*second));
  EXPECT_EQ(std::get<GatewayEvent>(*second).event, "recording.paused");
  EXPECT_EQ(std::get<GatewayEvent>(*second).resource_id, "m1");
  EXPECT_FALSE(receiver.try_receive());

  // The bus and its receiver stay alive, so the silence afterwards can only come from the removed
  // listeners.
  for (const auto id : ids) EXPECT_TRUE(listeners.unlisten(id));
  listeners.notify("job-completed", {{"id", "j2"}});
  EXPECT_FALSE(receiver.try_receive());
}

}  // namespace
}  // namespace corvane::gateway::events
