// The webhook routes (rows 37 to 42): a client subscribes a URL of its own to gateway events, lists, reads and
// deletes its subscriptions, reads their recent deliveries and sends one a test event.
//
//   POST /v1/webhooks  {"url", "events", "delivery_mode"?}: checked in this order, the first failure answering:
//       webhooks live (409 "webhooks_disabled"), events not empty, every name subscribable (scope_gate.h), the
//       token grants each required scope (403), the raw URL starts "http://" or "https://" (case-sensitive),
//       parses with a host, names no forbidden address literally unless the local allowlist opens it, the mode is
//       one of the two (absent or null: "at-least-once"), the token holds fewer than 50 subscriptions, and no
//       address the name resolves to is forbidden and unopened (a lookup that fails or times out passes). Then
//       stores the subscription (the cap kept by the insert itself) and answers 201 `CreatedWebhook`, the only
//       answer that ever shows the signing secret; its approval is the client's decision for the destination
//       as it stood before this call. A client's first subscription to a destination files a pending consent row
//       and emits "integrations-egress-approval-request" (`PendingApproval`); a failure there is only logged.
//   GET /v1/webhooks[?all=true]: the caller token's own subscriptions, newest first; with all=true every
//       subscription, for a token holding `delete` (else 403 insufficient_scope) of the first-party client (else
//       403 forbidden).
//   GET, DELETE /v1/webhooks/:id, GET …/:id/deliveries (newest 100), POST …/:id/test: only the token that created
//       the subscription may touch it (`require_owner`: 404 unknown, 403 "Forbidden" for any other token). The
//       read answers `WebhookDetailDto` (never the secret); the delete answers 200 with an empty body and leaves
//       the delivery rows and consent in place. The test needs webhooks live (checked before the owner), an
//       allowed destination and a null or "active" status (else 409 "host_not_approved"), then starts one
//       "webhook.test" delivery with a single attempt on a task of its own and answers 202 at once.
//
// Errors: `GatewayError` values; database failures are the internal error (detail only in the log).
// Concurrency: every statement runs on the blocking pool; the handlers hold no lock. The name check holds one
// permit of DELIVERY_SEMAPHORE; the test's delivery owns copies of the pool handle, the row and the allowlist.
#pragma once

#include <expected>
#include <string>

#include "gateway/routes/extract.h"
#include "gateway/routes/table.h"
#include "gateway/webhooks/store.h"

namespace corvane::gateway {

inline constexpr std::string_view EGRESS_APPROVAL_REQUEST_EVENT = "integrations-egress-approval-request";
inline constexpr std::int64_t WEBHOOK_CAP_PER_TOKEN = 50;
inline constexpr std::int64_t WEBHOOK_DELIVERIES_LISTED = 100;

// The list route's query: "all" exactly true or false, absent meaning false.
struct WebhookListParams {
  bool all = false;
  static std::expected<WebhookListParams, std::string> from_query(const QueryFields& fields);
};

// The subscription when the caller's token created it: 404 for no such subscription, 403 "Forbidden" for one of
// another token (of the same client too), 500 when the read fails. Blocking: call from a blocking worker.
GwResult<webhooks::store::WebhookRow> require_owner(const database::Pool& pool, const AuthContext& caller,
                                                    std::string_view id);

MethodRoute create_webhook_route(Method method);
MethodRoute list_webhooks_route(Method method);
MethodRoute get_webhook_route(Method method);
MethodRoute delete_webhook_route(Method method);
MethodRoute webhook_deliveries_route(Method method);
MethodRoute test_webhook_route(Method method);

}  // namespace corvane::gateway
