/*
 * Serves the webhook subscription routes: create, list, read, delete, list deliveries and send a
 * test. Creation first makes the checks that need no database, then counts the owner's rows,
 * resolves the host, and stores the row together with any consent request. Handlers for one
 * subscription share a path that checks the owner and runs the handler's own step in the same
 * blocking job. Database work owns copies of its inputs, because it runs off the request's task. A
 * test delivery runs on a spawned task that the response does not wait for.
 */
#include "gateway/routes/webhooks.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "gateway/integrations/egress_consent.h"
#include "gateway/routes/handler_support.h"
#include "gateway/integrations/snapshot.h"
#include "gateway/integrations/switches.h"
#include "gateway/types/requests.h"
#include "gateway/webhooks/delivery.h"
#include "gateway/webhooks/scope_gate.h"
#include "gateway/webhooks/target.h"
#include "util/json.h"
#include "util/log.h"
#include "util/time_format.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::routes::webhooks";
// The refusal text in check_request spells out both modes again, so a change to them must be made
// there too.
constexpr std::string_view AT_LEAST_ONCE = "at-least-once";
constexpr std::string_view AT_MOST_ONCE = "at-most-once";

namespace webhook_store = webhooks::store;
namespace delivery = webhooks::delivery;
using database::Value;
using util::OrderedJson;

// Shared by create and test, so both refuse with the same code while webhooks are off.
GatewayError webhooks_disabled() {
  return GatewayError::conflict_coded("webhooks_disabled",
                                      "webhooks are disabled; enable them in Settings > Integrations");
}

// Works for records that have a to_json(); an empty vector gives an empty array, not null.
template <class T>
OrderedJson json_list(const std::vector<T>& records) {
  OrderedJson out = OrderedJson::array();
  for (const auto& record : records) out.push_back(record.to_json());
  return out;
}

HandlerResult json_reply(http::status status, const OrderedJson& body) {
  return json_response(status, util::to_compact(body));
}

// ---- Create ---------------------------------------------------------------------------------------------------

struct Checked {
  std::string url;  // the canonical form: what every later step reads, what is stored and what is posted to
  // One of the two mode words, with the default already filled in.
  std::string mode;
};

// Steps 1 to 8: everything judged without the database.
GwResult<Checked> check_request(const CreateWebhookRequest& body, const AuthContext& who) {
  // Tested first, so while webhooks are off even a malformed subscription gets this answer.
  if (!delivery::egress_live()) return std::unexpected(webhooks_disabled());
  if (body.events.empty()) return std::unexpected(GatewayError::bad_request("events must not be empty"));
  // The scopes follow from the events asked for. The error carries the name of the unknown event,
  // which goes into the message.
  auto scopes = webhooks::scope_gate::required_scopes_for(body.events);
  if (!scopes) return std::unexpected(GatewayError::bad_request("unknown event: " + scopes.error()));
  // One missing scope refuses the whole request: if the events need two scopes and the token holds
  // one, the list is not cut down to the permitted events.
  for (Scope required : *scopes) {
    if (!scope_satisfied(who.scopes, required)) return std::unexpected(GatewayError::insufficient_scope());
  }
  // Compares the text as sent, in lower case only, before it is brought into canonical form.
  if (!body.url.starts_with("http://") && !body.url.starts_with("https://")) {
    return std::unexpected(GatewayError::bad_request("url must start with http:// or https://"));
  }
  auto url = webhooks::canonical_target(body.url);
  if (!url) return std::unexpected(GatewayError::bad_request(url.error()));
  // Judges the canonical URL, so the text that passes is the text that is stored. What the name
  // resolves to is left to the DNS step in create.
  if (delivery::is_obviously_unsafe_host(*url, *webhook_local_allowlist())) {
    return std::unexpected(GatewayError::bad_request("url host is not allowed (loopback/private)"));
  }
  // Only an absent mode gets the default. A given one must match exactly, so "At-Most-Once" is
  // refused.
  std::string mode = body.delivery_mode.value_or(std::string(AT_LEAST_ONCE));
  if (mode != AT_LEAST_ONCE && mode != AT_MOST_ONCE) {
    return std::unexpected(
        GatewayError::bad_request(R"(delivery_mode must be one of ["at-least-once", "at-most-once"])"));
  }
  return Checked{std::move(*url), std::move(mode)};
}

// The first column of the one row as text; none for no row or NULL.
database::DbResult<std::optional<std::string>> optional_text(const database::Pool& pool, std::string_view sql,
                                                             const std::string& key) {
  auto c = pool.acquire();
  if (!c) return database::db_fail(c.error());
  auto value = (*c)->query_optional<std::optional<std::string>>(
      sql, std::vector<Value>{Value(key)}, [](const database::Statement& s) { return s.get_opt_text(0); });
  if (!value) return database::db_fail(value.error());
  // The outer optional is empty when there is no row, the inner one when the column is NULL; both
  // are flattened to none here, while a database error has already returned above.
  return value->value_or(std::nullopt);
}

// Step 13: a client's first subscription to a destination files a pending consent row; the approval to announce
// when this call filed it. Never fails: a failed insert is logged, an unknown client skips the request.
std::optional<snapshot::PendingApproval> request_consent(const database::Pool& pool, const std::string& token_id,
                                                         const std::string& url) {
  auto consumer = optional_text(pool, "SELECT consumer_id FROM gateway_tokens WHERE id = ?", token_id);
  // A failed read, a missing token row and a NULL client all leave alike. The webhook is already
  // stored by then, so its creation still succeeds, with no approval to announce.
  if (!consumer || !*consumer) return std::nullopt;
  // Consent is kept per client and per key taken from the URL, not per webhook, so later
  // subscriptions with the same key find the row already there.
  auto key = egress_consent::host_of(url);
  if (!key) return std::nullopt;
  const std::string& consumer_id = **consumer;
  // Wanted for display only: when the name cannot be read, the client's id takes its place.
  auto name = optional_text(pool, "SELECT name FROM gateway_consumers WHERE id = ?", consumer_id);
  snapshot::PendingApproval approval;
  // Client "c1" and key "host" give "c1:host", the same pair the consent row is requested with.
  approval.id = consumer_id + ":" + *key;
  approval.kind = "webhook";
  approval.consumer_id = consumer_id;
  approval.who = name && *name ? **name : consumer_id;
  approval.what = *key;
  approval.created_at = util::rfc3339(util::now_utc());
  bool filed = false;
  // The callback is what tells a new row from an existing one. The flag is read right after the
  // call, so a repeated request leaves it false and the user is not asked twice.
  auto requested = egress_consent::request(pool, consumer_id, *key, [&filed] { filed = true; });
  if (!requested) {
    CZ_WARN("gateway: egress consent request for {} failed: {}", *key, requested.error().text());
    return std::nullopt;
  }
  if (!filed) return std::nullopt;
  return approval;
}

// What the insert job hands back to the request's task; approval is empty when no new consent row
// was filed.
struct Stored {
  webhook_store::CreatedWebhook created;
  std::optional<snapshot::PendingApproval> approval;
};

// Steps 9 and 11 to 13 around the name check of step 10.
shell::Task<HandlerResult> create(RequestContext& context) {
  auto body = co_await GwJson<CreateWebhookRequest>::extract(context.request);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto who = caller(context);
  if (!who) co_return std::unexpected(std::move(who.error()));
  auto checked = check_request(*body, *who);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  auto deps = deps_of(context);
  if (!deps) co_return std::unexpected(std::move(deps.error()));

  // An early refusal that saves the DNS look-up, not the final word: two requests arriving one
  // below the cap can both pass here. That is why the cap is handed to create_impl again.
  auto count = [deps = *deps, token = who->token_id]() -> GwResult<void> {
    auto n = webhook_store::count_by_owner(deps->pool(), token);
    if (!n) return std::unexpected(internal_of(n.error()));
    // Equality already refuses, because the new webhook would be one more.
    if (*n >= WEBHOOK_CAP_PER_TOKEN) return std::unexpected(GatewayError::bad_request("webhook limit reached"));
    return {};
  };
  auto counting = on_blocking_pool(context.state, std::move(count));
  if (auto counted = co_await std::move(counting); !counted) co_return std::unexpected(std::move(counted.error()));

  auto options = delivery::registered_options((*deps)->app());
  Allowlist allowlist = webhook_local_allowlist();  // read again: a change since step 7 applies here
  auto checking = delivery::registration_dns_precheck((*deps)->app().runtime(), checked->url, allowlist, options);
  // A false answer refuses the request before anything is stored.
  if (!co_await std::move(checking)) {
    co_return std::unexpected(GatewayError::bad_request("url resolves to a blocked local/private address"));
  }

  auto insert = [deps = *deps, token = who->token_id, events = body->events, target = *checked]() -> GwResult<Stored> {
    auto made = webhook_store::create_impl(deps->pool(), token, target.url, events, target.mode, WEBHOOK_CAP_PER_TOKEN);
    if (!made) return std::unexpected(internal_of(made.error()));
    // A result that holds no CreatedWebhook means the cap was reached at the insert itself, for
    // instance by another request that went through after the count.
    auto* created = std::get_if<webhook_store::CreatedWebhook>(&*made);
    if (!created) return std::unexpected(GatewayError::bad_request("webhook limit reached"));
    // Consent is requested only after the row is made, so a refused or failed insert files
    // nothing.
    return Stored{std::move(*created), request_consent(deps->pool(), token, target.url)};
  };
  auto inserting = on_blocking_pool(context.state, std::move(insert));
  auto stored = co_await std::move(inserting);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Announced from the request's task once the database job has succeeded. The reply is 201
  // whether or not an approval is pending.
  if (stored->approval) (*deps)->host()->emit(EGRESS_APPROVAL_REQUEST_EVENT, snapshot::to_json(*stored->approval));
  co_return json_reply(http::status::created, stored->created.to_json());
}

// ---- List -----------------------------------------------------------------------------------------------------

shell::Task<HandlerResult> list_webhooks(RequestContext& context) {
  auto params = GwQuery<WebhookListParams>::extract(context.request);
  if (!params) co_return std::unexpected(std::move(params.error()));
  auto who = caller(context);
  if (!who) co_return std::unexpected(std::move(who.error()));
  if (params->all) {
    // Delete must itself be in the list; scope_satisfied is not asked. The scope is tested before
    // the kind of client, so a caller lacking both is told about the scope.
    if (std::find(who->scopes.begin(), who->scopes.end(), Scope::Delete) == who->scopes.end()) {
      co_return std::unexpected(GatewayError::insufficient_scope());
    }
    if (who->kind != ConsumerKind::FirstParty) co_return std::unexpected(GatewayError::forbidden());
  }
  auto deps = deps_of(context);
  if (!deps) co_return std::unexpected(std::move(deps.error()));
  auto read = [deps = *deps, all = params->all, token = who->token_id]() -> HandlerResult {
    // Without all, the caller sees only the rows of its own token.
    auto rows = all ? webhook_store::list_all(deps->pool()) : webhook_store::list_by_owner(deps->pool(), token);
    if (!rows) return std::unexpected(internal_of(rows.error()));
    return json_reply(http::status::ok, json_list(*rows));
  };
  auto reading = on_blocking_pool(context.state, std::move(read));
  co_return co_await std::move(reading);
}

// ---- One subscription -----------------------------------------------------------------------------------------

// The owner check, then `then` with the row, as one piece of blocking work. Not a coroutine: `then` may be a
// temporary lambda with captures (shell/runtime.h's coroutine-temporary rule).
using OwnedStep = std::function<HandlerResult(const database::Pool&, const webhook_store::WebhookRow&)>;
// The caller and the dependencies are settled at once on the request's task. The returned function
// copies them and the id, so it holds no reference to the context when it runs on the pool.
GwResult<std::function<HandlerResult()>> owned_work(const RequestContext& context, OwnedStep then) {
  auto who = caller(context);
  if (!who) return std::unexpected(std::move(who.error()));
  auto deps = deps_of(context);
  if (!deps) return std::unexpected(std::move(deps.error()));
  return [deps = *deps, who = *who, id = std::string(context.path_param("id")), then = std::move(then)]() {
    // The step below gets the row read here, in the same job, and never runs for a missing webhook
    // or one of another owner.
    auto row = require_owner(deps->pool(), who, id);
    if (!row) return HandlerResult(std::unexpected(std::move(row.error())));
    return then(deps->pool(), *row);
  };
}

shell::Task<HandlerResult> run_owned(const GatewayState& state, GwResult<std::function<HandlerResult()>>* work) {
  // Takes over the pointer that with_owned released, so each way out of the coroutine frees it.
  // The state is only referenced and must still be alive when the task runs.
  std::unique_ptr<GwResult<std::function<HandlerResult()>>> owned(work);
  if (!*owned) co_return std::unexpected(std::move(owned->error()));
  auto working = on_blocking_pool(state, std::move(**owned));
  co_return co_await std::move(working);
}

// Runs `then` on the caller's own subscription.
shell::Task<HandlerResult> with_owned(RequestContext& context, OwnedStep then) {
  // The step is moved into the heap object before this plain function returns, so the handler's
  // temporary lambda can go while the task is still pending.
  auto work = std::make_unique<GwResult<std::function<HandlerResult()>>>(owned_work(context, std::move(then)));
  return run_owned(context.state, work.release());
}

// The approval of a subscription that must still exist: 404 when it vanished, 500 when the read fails.
GwResult<webhook_store::Approval> approval_of(const database::Pool& pool, const std::string& id) {
  auto approval = webhook_store::approval_for(pool, id);
  if (!approval) return std::unexpected(internal_of(approval.error()));
  if (!*approval) return std::unexpected(GatewayError::not_found());
  return **approval;
}

OrderedJson detail_json(const webhook_store::WebhookRow& row, const webhook_store::Approval& approval) {
  OrderedJson events = OrderedJson::array();
  for (const auto& name : row.events) events.push_back(name);
  OrderedJson out = OrderedJson::object();
  out["id"] = row.id;
  out["url"] = row.url;
  out["events"] = std::move(events);
  out["delivery_mode"] = row.delivery_mode;
  out["approval_state"] = egress_consent::name(approval.state);
  // A missing status is written as null, so the key is present in each reply.
  out["status"] = approval.status ? OrderedJson(*approval.status) : OrderedJson(nullptr);
  return out;
}

shell::Task<HandlerResult> get_one(RequestContext& context) {
  return with_owned(context, [](const database::Pool& pool, const webhook_store::WebhookRow& row) -> HandlerResult {
    // A second read after the owner check; a webhook deleted between the two gives 404 and not a
    // half-filled reply.
    auto approval = approval_of(pool, row.id);
    if (!approval) return std::unexpected(std::move(approval.error()));
    return json_reply(http::status::ok, detail_json(row, *approval));
  });
}

shell::Task<HandlerResult> remove(RequestContext& context) {
  return with_owned(context, [](const database::Pool& pool, const webhook_store::WebhookRow& row) -> HandlerResult {
    // Deletes by id alone and relies on the owner check that with_owned has just made; called
    // elsewhere, it would need that check first.
    auto deleted = webhook_store::delete_by_id(pool, row.id);
    if (!deleted) return std::unexpected(internal_of(deleted.error()));
    return empty_response(http::status::ok);
  });
}

shell::Task<HandlerResult> deliveries(RequestContext& context) {
  return with_owned(context, [](const database::Pool& pool, const webhook_store::WebhookRow& row) -> HandlerResult {
    // The count of rows asked for is capped by the constant, so a long history does not make the
    // reply grow without limit.
    auto rows = webhook_store::list_deliveries(pool, row.id, WEBHOOK_DELIVERIES_LISTED);
    if (!rows) return std::unexpected(internal_of(rows.error()));
    return json_reply(http::status::ok, json_list(*rows));
  });
}

// The pool, row and allowlist are taken by value, so they live in this coroutine's frame after the
// request has ended. The shell is a bare pointer and must outlive the delivery.
shell::Task<void> run_test_delivery(shell::Shell* app, database::Pool pool, webhook_store::WebhookRow row,
                                    Allowlist allowlist) {
  auto delivering = delivery::deliver_one(app->runtime(), std::move(pool), std::move(row), "webhook.test",
                                          std::nullopt, std::nullopt, std::nullopt, delivery::RetrySchedule{},
                                          std::move(allowlist), delivery::registered_options(*app));
  co_await std::move(delivering);
}

shell::Task<HandlerResult> test(RequestContext& context) {
  // Asked before the webhook is looked up, so while webhooks are off even an unknown id gets this
  // answer.
  if (!delivery::egress_live()) co_return std::unexpected(webhooks_disabled());
  auto deps = deps_of(context);
  if (!deps) co_return std::unexpected(std::move(deps.error()));
  // The step can return only a HandlerResult, so the row travels out through this shared slot,
  // which is filled only when the test may go ahead.
  auto owned = std::make_shared<std::optional<webhook_store::WebhookRow>>();
  auto checking = with_owned(context, [owned](const database::Pool& pool,
                                              const webhook_store::WebhookRow& row) -> HandlerResult {
    auto approval = approval_of(pool, row.id);
    if (!approval) return std::unexpected(std::move(approval.error()));
    // No status counts as active. Consent must be Allowed as well: a webhook without a status
    // whose consent is still pending is refused.
    const bool active = !approval->status || *approval->status == "active";
    if (approval->state != egress_consent::ConsentState::Allowed || !active) {
      return std::unexpected(GatewayError::host_not_approved());
    }
    *owned = row;
    return empty_response(http::status::accepted);
  });
  auto checked = co_await std::move(checking);
  // Past this point the slot is filled, since the step sets it just before its only success reply;
  // the dereference below depends on that.
  if (!checked) co_return checked;
  shell::Shell* app = &(*deps)->app();
  // The lambda is no coroutine: it moves its captures into run_test_delivery's parameters, so
  // nothing refers back to it once the delivery is under way. The allowlist is read now, not at
  // creation.
  app->runtime().spawn_task(
      [app, pool = (*deps)->pool(), row = std::move(**owned), allowlist = webhook_local_allowlist()]() mutable {
        return run_test_delivery(app, std::move(pool), std::move(row), std::move(allowlist));
      });
  // The 202 says only that the test was accepted; how the delivery went is not part of it.
  co_return checked;
}

}  // namespace

// An absent all means false, the caller's own list; a malformed value is an error.
std::expected<WebhookListParams, std::string> WebhookListParams::from_query(const QueryFields& fields) {
  auto all = fields.optional_bool("all");
  if (!all) return std::unexpected(all.error());
  return WebhookListParams{all->value_or(false)};
}

// An unknown id gives 404, another token's webhook 403. Ownership is by token id alone: a webhook
// made with token "t1" is refused to "t2", even if both belong to the same client.
GwResult<webhook_store::WebhookRow> require_owner(const database::Pool& pool, const AuthContext& caller,
                                                  std::string_view id) {
  auto row = webhook_store::get(pool, id);
  if (!row) return std::unexpected(internal_of(row.error()));
  if (!*row) return std::unexpected(GatewayError::not_found());
  if ((*row)->owner_token_id != caller.token_id) return std::unexpected(GatewayError::forbidden());
  return std::move(**row);
}

// The handler is fixed as a template argument and the method is passed in by the caller, so these
// builders do not name a method themselves.
MethodRoute create_webhook_route(Method method) { return bind_handler<create>(method); }
MethodRoute list_webhooks_route(Method method) { return bind_handler<list_webhooks>(method); }
MethodRoute get_webhook_route(Method method) { return bind_handler<get_one>(method); }
MethodRoute delete_webhook_route(Method method) { return bind_handler<remove>(method); }
MethodRoute webhook_deliveries_route(Method method) { return bind_handler<deliveries>(method); }
MethodRoute test_webhook_route(Method method) { return bind_handler<test>(method); }

}  // namespace corvane::gateway
