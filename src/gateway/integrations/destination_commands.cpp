/*
 * Runs the test and the decision for one webhook destination and wraps both as shell commands.
 * Both coroutines take the pool, pass the gate and turn the host into a key before they touch the
 * database, so consent and subscriptions are looked up under the same text. A test then goes from
 * consent to subscription to one delivery, and its answer is read back from that delivery's row. A
 * decision is stored first, then announced, and answered from a snapshot built afterwards.
 * Database work is handed to the blocking pool, and reply_of turns either outcome into JSON at the
 * edge.
 */
#include "gateway/integrations/destination_commands.h"

#include <functional>
#include <type_traits>
#include <utility>

#include "gateway/integrations/admin.h"
#include "gateway/analytics.h"
#include "gateway/lifecycle/config.h"
#include "gateway/integrations/egress_consent.h"
#include "gateway/lifecycle/runtime_commands.h"
#include "gateway/integrations/switches.h"
#include "gateway/webhooks/delivery.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

namespace webhook_store = webhooks::store;
namespace delivery = webhooks::delivery;
using database::Value;
using egress_consent::ConsentState;
using util::OrderedJson;
using Reply = std::expected<OrderedJson, OrderedJson>;

IntegrationsError invalid_input(std::string message) {
  return IntegrationsError{IntegrationsCode::InvalidInput, std::move(message)};
}

// Only a row whose status is "success" counts as arrived. The response status is copied either
// way, so a row that failed with 500 gives ok false and status 500, while a missing row gives ok
// false and no status.
DestinationTest test_reply(const std::string& key, const std::optional<webhook_store::DeliveryDto>& row) {
  DestinationTest out;
  out.ok = row && row->status == "success";
  out.status = row ? row->response_status : std::nullopt;
  out.message = out.ok ? "A test event reached " + key + "." : "The test event did not reach " + key + ".";
  return out;
}

// What the test needs before its delivery: the consent, then the subscription.
using Found = std::expected<webhook_store::WebhookRow, IntegrationsError>;
// Makes blocking database calls, so it has to run on the blocking pool. Consent comes first: any
// state other than Allowed, undecided as well as denied, ends the test before subscriptions are
// read.
Found find_subscription(const database::Pool& pool, const std::string& consumer_id, const std::string& key) {
  if (egress_consent::state_for(pool, consumer_id, key) != ConsentState::Allowed) {
    return std::unexpected(invalid_input(key + " is not approved for this app yet, so nothing was sent"));
  }
  auto found = subscription_for(pool, consumer_id, key);
  // Two layers are unwrapped here: the outer one is empty when the database failed, the inner one
  // when the lookup worked but found nothing. They become different error codes.
  if (!found) return std::unexpected(db_error(found.error()));
  if (!*found) return std::unexpected(invalid_input("this app has no subscription pointed at " + key));
  return std::move(**found);
}

// Gives both commands one reply type. The branch is chosen at compile time because the two results
// have their to_json in different namespaces, so a new result type falls into the snapshot branch
// unless it gets its own.
template <class T>
Reply reply_of(const std::expected<T, IntegrationsError>& outcome) {
  if (!outcome) return std::unexpected(to_json(outcome.error()));
  if constexpr (std::is_same_v<T, DestinationTest>) {
    return to_json(*outcome);
  } else {
    return snapshot::to_json(*outcome);
  }
}

}  // namespace

// The strings are taken by value because the coroutine outlives the call that started it. The
// shell is held by reference and must stay alive until the task ends.
shell::Task<std::expected<DestinationTest, IntegrationsError>> test_destination(shell::Shell& shell,
                                                                                std::string consumer_id,
                                                                                std::string host) {
  auto pool = app_pool(shell);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  const GatewayConfig config = read_gateway_config();
  if (auto passed = gate(GatedAction::TestDestination, facts_for(config)); !passed) {
    co_return std::unexpected(std::move(passed.error()));
  }
  // Read anew for each test, so a change to the local targets applies from the next test on.
  const Allowlist allowlist = webhook_local_allowlist();
  const std::string key = destination_key(host);

  // The job owns copies of everything it uses, so nothing on the blocking thread refers to this
  // coroutine's locals.
  auto find = [pool = *pool, consumer = consumer_id, key] { return find_subscription(pool, consumer, key); };
  auto finding = shell.runtime().spawn_blocking(std::move(find));
  auto row = co_await std::move(finding);
  if (!row) co_return std::unexpected(std::move(row.error()));

  auto options = delivery::registered_options(shell);
  // The subscription row is moved into the delivery, so `row` must not be read after this call.
  auto delivering = delivery::deliver_one(shell.runtime(), *pool, std::move(*row), "webhook.test", std::nullopt,
                                          std::nullopt, std::nullopt, delivery::RetrySchedule{}, allowlist, options);
  const std::optional<std::string> delivery_id = co_await std::move(delivering);
  // Without an id there is no row to read, and the user gets an ordinary "did not reach" reply
  // instead of an error.
  if (!delivery_id) co_return test_reply(key, std::nullopt);

  // Looked up by the id just returned, so another event sent to the same subscription meanwhile
  // cannot be taken for the test's result.
  auto read = [pool = *pool, id = *delivery_id] { return webhook_store::get_delivery(pool, id); };
  auto reading = shell.runtime().spawn_blocking(std::move(read));
  auto delivered = co_await std::move(reading);
  if (!delivered) co_return std::unexpected(db_error(delivered.error()));
  // A row that is gone by now arrives as an empty optional and reads like a failed test with no
  // status.
  co_return test_reply(key, *delivered);
}

shell::Task<std::expected<snapshot::Destination, IntegrationsError>> decide_destination(shell::Shell& shell,
                                                                                        std::string consumer_id,
                                                                                        std::string host,
                                                                                        bool allow) {
  auto pool = app_pool(shell);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  const GatewayConfig config = read_gateway_config();
  if (auto passed = gate(GatedAction::Other, facts_for(config)); !passed) {
    co_return std::unexpected(std::move(passed.error()));
  }
  const std::string key = destination_key(host);

  // Allowing and refusing take different store calls, but both use the normalised key, the same
  // one that find_subscription checks before a test.
  auto store_decision = [pool = *pool, consumer = consumer_id, key, allow] {
    return allow ? egress_consent::decide(pool, consumer, key, ConsentState::Allowed)
                 : egress_consent::deny(pool, consumer, key);
  };
  auto deciding = shell.runtime().spawn_blocking(std::move(store_decision));
  auto decided = co_await std::move(deciding);
  if (!decided) co_return std::unexpected(db_error(decided.error()));

  // Reached only once the decision is stored, so neither the analytics nor the listeners hear of
  // one that failed to save. The event carries no data: a listener has to fetch the new state
  // itself.
  analytics::emit_egress_decision(allow ? analytics::EgressDecision::Allowed
                                        : analytics::EgressDecision::DeniedNotApproved);
  (void)shell.emit(CONSUMERS_CHANGED_EVENT, nullptr);
  auto recomputing = recompute_doors(shell, *pool, config);
  co_await std::move(recomputing);

  // Built after the write, so the returned destination already shows the decision. A failure from
  // here on is reported as an error although the decision stays stored.
  auto building = fresh_snapshot(shell);
  auto fresh = co_await std::move(building);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  for (const auto& consumer : fresh->consumers) {
    if (consumer.id != consumer_id) continue;
    for (const auto& destination : consumer.destinations) {
      // Compared with the key, not with the caller's text, which may have been a whole URL.
      if (destination.host == key) co_return destination;
    }
  }
  co_return std::unexpected(IntegrationsError{IntegrationsCode::ConsumerNotFound,
                                              "there is no consumer '" + consumer_id + "' any more"});
}

util::OrderedJson to_json(const DestinationTest& test) {
  OrderedJson out = OrderedJson::object();
  out["ok"] = test.ok;
  // An absent status is written as an explicit null, so the field is present in every reply.
  out["status"] = test.status ? OrderedJson(*test.status) : OrderedJson(nullptr);
  out["message"] = test.message;
  return out;
}

std::string destination_key(std::string_view host) {
  if (auto key = egress_consent::host_of(host)) return *key;
  return std::string(util::utf8_trim(host));
}

database::DbResult<std::optional<webhook_store::WebhookRow>> subscription_for(const database::Pool& pool,
                                                                       std::string_view consumer_id,
                                                                       std::string_view key) {
  // Collects the token ids first and lets the block give the connection back, so none is held
  // while the store calls below use the pool.
  std::vector<std::string> tokens;
  {
    auto c = pool.acquire();
    if (!c) return database::db_fail(c.error());
    auto rows = (*c)->query<std::string>("SELECT id FROM gateway_tokens WHERE consumer_id = ? AND is_revoked = 0",
                                         std::vector<Value>{Value(std::string(consumer_id))},
                                         [](const database::Statement& s) { return s.get_text(0); });
    if (!rows) return database::db_fail(rows.error());
    tokens = std::move(*rows);
  }
  for (const auto& token : tokens) {
    auto listed = webhook_store::list_by_owner(pool, token);
    if (!listed) return database::db_fail(listed.error());
    for (const auto& subscription : *listed) {
      // A URL that host_of cannot read yields an empty optional, which never equals a key, so that
      // subscription is passed over. The first match ends both loops.
      if (egress_consent::host_of(subscription.url) == key) return webhook_store::get(pool, subscription.id);
    }
  }
  return std::optional<webhook_store::WebhookRow>();
}

// The Arg entries stand in the same order as the lambda's parameters after the shell. Adding or
// moving a parameter means changing both lists together.
std::vector<shell::CommandEntry> destination_commands() {
  using Shell = std::reference_wrapper<shell::Shell>;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "test_destination", shell::CommandMode::Task, 26,
      [](Shell shell, std::string consumer_id, std::string host) -> shell::Task<Reply> {
        auto pending = test_destination(shell.get(), std::move(consumer_id), std::move(host));
        co_return reply_of(co_await std::move(pending));
      },
      shell::AppParam{}, shell::Arg<std::string>{"consumerId"}, shell::Arg<std::string>{"host"}));
  out.push_back(shell::command(
      "decide_destination", shell::CommandMode::Task, 27,
      [](Shell shell, std::string consumer_id, std::string host, bool allow) -> shell::Task<Reply> {
        auto pending = decide_destination(shell.get(), std::move(consumer_id), std::move(host), allow);
        co_return reply_of(co_await std::move(pending));
      },
      shell::AppParam{}, shell::Arg<std::string>{"consumerId"}, shell::Arg<std::string>{"host"},
      shell::Arg<bool>{"allow"}));
  return out;
}

}  // namespace corvane::gateway
