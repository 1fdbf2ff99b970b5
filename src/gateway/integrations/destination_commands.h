// The two commands of Settings > Integrations that act on one webhook destination of one client (the pair
// consumerId, destination): `decide_destination` stores the user's decision and `test_destination` sends one test
// event through an allowed destination and reports whether it arrived. The "host" argument may be a destination
// key or any URL: `host_of` normalises it, and a text it cannot read is used trimmed of surrounding white space.
//
//   decide_destination {"consumerId", "host", "allow"} → the client's `Destination` of a fresh snapshot; the
//       decision is stored (created when the pair had no row), then "automation_egress_decision" ("allowed" or
//       "denied_not_approved"), "integrations-consumers-changed" and the door announcement follow. A client or
//       destination missing from the snapshot is "consumer_not_found" "there is no consumer '{id}' any more"
//       (the decision stays stored).
//   test_destination {"consumerId", "host"} → `DestinationTest` {"ok", "status", "message"}, read from the row of
//       this test's own delivery: "api_off" while webhook egress is not live; "invalid_input" "{key} is not
//       approved for this app yet, so nothing was sent" unless the destination is allowed, and "this app has no
//       subscription pointed at {key}" when no subscription of the client's unrevoked tokens has that key. A
//       failed delivery is a reply with "ok" false, not an error; no row (egress went off first) reads status
//       null.
//
// Both fail with "db" "the app database is not available yet" before the database is registered and "the
// integrations database could not be reached: {error}" when a statement fails.
// Concurrency: tasks on the shell's runtime; statements on the blocking pool. The test waits for its delivery
// (one attempt, bounded by the delivery's own limits).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "database/pool.h"
#include "gateway/integrations/integrations_error.h"
#include "gateway/integrations/snapshot.h"
#include "gateway/webhooks/store.h"
#include "shell/dispatcher.h"

namespace corvane::gateway {

struct DestinationTest {
  bool ok = false;
  std::optional<std::int64_t> status;
  std::string message;
};
util::OrderedJson to_json(const DestinationTest& test);

// The destination key of the page's "host": `host_of`, else the text trimmed of surrounding white space.
std::string destination_key(std::string_view host);

// The subscription the test goes through: the newest of the first unrevoked token (in the database's order) of
// the client that has one whose URL has `key`; none when no such subscription exists or it is gone when read.
database::DbResult<std::optional<webhooks::store::WebhookRow>> subscription_for(const database::Pool& pool,
                                                                                 std::string_view consumer_id,
                                                                                 std::string_view key);

shell::Task<std::expected<DestinationTest, IntegrationsError>> test_destination(shell::Shell& shell,
                                                                                std::string consumer_id,
                                                                                std::string host);
shell::Task<std::expected<snapshot::Destination, IntegrationsError>> decide_destination(shell::Shell& shell,
                                                                                        std::string consumer_id,
                                                                                        std::string host, bool allow);

// The two entries, as `gateway_commands` lists them.
std::vector<shell::CommandEntry> destination_commands();

}  // namespace corvane::gateway
