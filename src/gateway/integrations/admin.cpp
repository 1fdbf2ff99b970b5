/*
 * Carries out the consumer, pairing window and audit commands of the Integrations settings. A
 * command first takes the database state, then makes its own checks, runs its store calls on the
 * blocking pool and finishes on the resumed task. The blocking lambdas hold the shared AppState,
 * which keeps the database alive while they run. Enabling, revoking and changing grants answer
 * with the consumer read back after the write, not with one built from the request. The rules on
 * scopes, lifetimes and grants sit in plain functions that touch no database.
 */
#include "gateway/integrations/admin.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "database/app_state.h"
#include "gateway/auth/audit.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/integrations/integrations_clock.h"
#include "gateway/pairing/pairing_store.h"
#include "gateway/routes/pair.h"
#include "gateway/lifecycle/runtime_commands.h"
#include "gateway/integrations/switches.h"
#include "shell/state.h"
#include "util/log.h"

namespace corvane::gateway::admin {
namespace {

constexpr std::string_view kLogTarget = "gateway::admin";

template <class T>
using Answer = std::expected<T, IntegrationsError>;

IntegrationsError no_database() { return {IntegrationsCode::Db, "the app database is not available yet"}; }
IntegrationsError gone(std::string_view consumer_id) {
  return {IntegrationsCode::ConsumerNotFound, fmt::format("there is no consumer '{}' any more", consumer_id)};
}

std::shared_ptr<database::AppState> app_state(shell::Shell& shell) {
  return shell.state().try_get<database::AppState>();
}

// The consumer read back after a change: its absence is "there is no consumer '{id}' any more".
Answer<snapshot::Consumer> read_back(const ConsumerRead& read, const database::Pool& pool, const std::string& id) {
  auto consumer = read(pool, id);
  // The outer result is a failed read and passes through unchanged; an empty optional inside it
  // means the consumer is missing.
  if (!consumer) return std::unexpected(std::move(consumer.error()));
  if (!*consumer) return std::unexpected(gone(id));
  return std::move(**consumer);
}

// The answer of a blocking step and the analytics event it calls for: analytics are sent from a runtime thread
// (they are dropped elsewhere), so the step only says what to send.
struct Reported {
  Answer<snapshot::Consumer> answer;
  std::function<void()> report;
};

// Called after the await, once the blocking step is over. The report goes out even when the answer
// is an error, because the change was already written when the read back failed. An empty report
// means there is nothing to send.
Answer<snapshot::Consumer> sent(Reported reported) {
  if (reported.report) reported.report();
  return std::move(reported.answer);
}

// Clamps before narrowing: 300 scopes are reported as 255, where a bare cast would wrap to 44.
std::uint8_t scope_count_label(std::size_t count) { return static_cast<std::uint8_t>(std::min<std::size_t>(count, 255)); }

bool holds(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

IntegrationsError store_error(const database::DbError& error) {
  if (error.kind == database::DbErrorKind::InvalidArgument) {
    return {IntegrationsCode::ConsumerNotFound, error.message};
  }
  return {IntegrationsCode::Db, error.text()};
}

std::expected<std::vector<std::string>, IntegrationsError> validated_scopes(const std::vector<std::string>& names) {
  // One unknown name refuses the whole list. An empty list passes, and plan_grants keeps it
  // distinct from an absent one: empty asks for no scopes, absent leaves them alone.
  for (const auto& name : names) {
    if (!parse_scope(name)) {
      return std::unexpected(IntegrationsError{IntegrationsCode::InvalidInput,
                                               fmt::format("`{}` is not a permission this app can grant", name)});
    }
  }
  return names;
}

std::expected<std::optional<token_store::Lifetime>, IntegrationsError> ttl_of(std::optional<std::int64_t> days) {
  if (!days) return std::optional<token_store::Lifetime>();
  // The range is checked before the multiplication below, which an unbounded day count could
  // overflow. The largest accepted value gives 3650 × 24 = 87600 hours.
  if (*days < 1 || *days > MAX_KEY_DAYS) {
    return std::unexpected(IntegrationsError{
        IntegrationsCode::InvalidInput,
        fmt::format("{} is not a usable lifetime: choose 1 to {} days, or no expiry at all", *days, MAX_KEY_DAYS)});
  }
  return std::optional<token_store::Lifetime>(std::chrono::hours(24) * *days);
}

snapshot::Consumer minted_consumer(const std::string& consumer_id, const std::string& name,
                                   const std::vector<std::string>& scope_names, bool network,
                                   const token_store::MintedToken& minted) {
  // Filled from the request and the minted token without a database read; members not set here
  // keep the defaults of the snapshot type.
  snapshot::Consumer consumer;
  consumer.id = consumer_id;
  consumer.kind = ConsumerKind::Key;
  consumer.name = name;
  for (Scope scope : scopes_lenient(scope_names)) {
    // A linear search keeps the order of first appearance: "write", "read", "write" becomes write,
    // read.
    if (std::find(consumer.scopes.begin(), consumer.scopes.end(), scope) == consumer.scopes.end()) {
      consumer.scopes.push_back(scope);
    }
  }
  consumer.reach = network ? Reach::Network : Reach::Computer;
  consumer.created_at = minted.created_at;
  consumer.expires_at = minted.expires_at;
  return consumer;
}

analytics::ConsumerLabel label_of(ConsumerKind kind) {
  // There is no default case, so a compiler can warn when a new kind lacks a label. The return
  // after the switch covers a value outside the enumeration.
  switch (kind) {
    case ConsumerKind::FirstParty: return analytics::ConsumerLabel::Loopback;
    case ConsumerKind::Key: return analytics::ConsumerLabel::Cli;
    case ConsumerKind::Assistant: return analytics::ConsumerLabel::Mcp;
    case ConsumerKind::Device: return analytics::ConsumerLabel::Paired;
  }
  return analytics::ConsumerLabel::Cli;
}

std::expected<GrantPlan, IntegrationsError> plan_grants(std::optional<ConsumerKind> kind, Reach current_reach,
                                                        const std::vector<std::string>& current_scopes,
                                                        const GrantChange& change) {
  GrantPlan plan;
  if (change.scopes) {
    auto names = validated_scopes(*change.scopes);
    if (!names) return std::unexpected(std::move(names.error()));
    plan.scopes = std::move(*names);
  }
  // The list that will stand after the change: the requested one, else the current one. It is a
  // reference into the plan or the caller's list, so plan.scopes must not be reassigned while it
  // is in use.
  const std::vector<std::string>& effective = plan.scopes ? *plan.scopes : current_scopes;
  const Reach reach = change.reach.value_or(current_reach);
  if (reach == Reach::Network) {
    if (kind == ConsumerKind::FirstParty) {
      return std::unexpected(IntegrationsError{
          IntegrationsCode::InvalidInput,
          "the built-in CLI credential only works on this computer and cannot reach the network"});
    }
    // Judged on the outcome, not on the request alone. A key that holds "delete" and asks only for
    // network reach is refused, and so is a network key that asks for "delete"; dropping "delete"
    // and moving to the network in one change passes.
    if (holds(effective, "delete")) {
      return std::unexpected(IntegrationsError{
          IntegrationsCode::InvalidInput,
          "`delete` only works on this computer, so a credential that reaches the network cannot hold it"});
    }
  }
  // Compares names, not counts. With current read and write, asking for read alone adds nothing,
  // while asking for read and record does, although both lists have two names. An empty request
  // never counts as adding.
  const bool adds_scope =
      plan.scopes && !plan.scopes->empty() &&
      (current_scopes.empty() ||
       std::any_of(plan.scopes->begin(), plan.scopes->end(),
                   [&](const std::string& name) { return !holds(current_scopes, name); }));
  // Only the step from computer to network widens the reach; a key already on the network can be
  // sent the same reach again without consent.
  const bool widens = adds_scope || (reach == Reach::Network && current_reach == Reach::Computer);
  if (widens && !change.widen_consent) {
    return std::unexpected(
        IntegrationsError{IntegrationsCode::ScopeWidenRefused, "adding a permission needs your explicit confirmation"});
  }
  // A present value always yields a lifetime here, so an empty plan.lifetime can only mean that no
  // change was asked for.
  if (change.expires_in_days) {
    auto lifetime = ttl_of(change.expires_in_days);
    if (!lifetime) return std::unexpected(std::move(lifetime.error()));
    plan.lifetime = *lifetime;
  }
  plan.reach = change.reach;
  // Counts the effective list, repeats included, so a change of expiry alone still reports the
  // scopes the key already has.
  plan.scope_count = effective.size();
  return plan;
}

shell::Task<Answer<snapshot::Consumer>> set_consumer_enabled(shell::Shell& shell, std::string consumer_id,
                                                             bool enabled, ConsumerRead read) {
  auto app = app_state(shell);
  if (!app) co_return std::unexpected(no_database());
  // The blocking step captures this pointer for its event callback, so the shell must stay alive
  // until the step has ended.
  shell::Shell* target = &shell;
  auto work = [app, target, consumer_id, enabled, read]() -> Reported {
    const database::Pool& pool = app->database_manager.pool();
    // The change event is handed to the store as a callback, so the store decides whether and when
    // it fires. The analytics event is only prepared in this step and sent later by sent().
    auto changed = consumer_store::set_enabled(pool, consumer_id, enabled,
                                               [target] { (void)target->emit(CONSUMERS_CHANGED_EVENT, nullptr); });
    if (!changed) return {std::unexpected(store_error(changed.error())), {}};
    std::function<void()> report;
    // When the store reports no change, the consumer is still read back and answered, but no
    // analytics event is prepared.
    if (*changed) {
      if (auto kind = consumer_store::kind_of(pool, consumer_id)) {
        const auto label = label_of(*kind);
        if (enabled) {
          // Counted here because this step may block on the database; the report captures only the
          // finished label and number.
          const auto count = scope_count_label(token_store::scopes_of(pool, consumer_id).size());
          report = [label, count] { analytics::emit_consumer_granted(label, count); };
        } else {
          report = [label] { analytics::emit_consumer_revoked(label, analytics::RevokeReason::Disabled); };
        }
      }
    }
    return {read_back(read, pool, consumer_id), std::move(report)};
  };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  co_return sent(co_await std::move(pending));
}

shell::Task<Answer<snapshot::Consumer>> revoke_consumer(shell::Shell& shell, std::string consumer_id,
                                                        ConsumerRead read) {
  auto app = app_state(shell);
  if (!app) co_return std::unexpected(no_database());
  shell::Shell* target = &shell;
  auto work = [app, target, consumer_id, read]() -> Reported {
    const database::Pool& pool = app->database_manager.pool();
    // Read before the revocation, so the analytics label does not depend on what the row holds
    // afterwards.
    const auto kind = consumer_store::kind_of(pool, consumer_id);
    auto changed = consumer_store::revoke(pool, consumer_id,
                                          [target] { (void)target->emit(CONSUMERS_CHANGED_EVENT, nullptr); });
    if (!changed) {
      // Every store failure becomes RevokeFailed here, its invalid-argument refusal included; the
      // other consumer commands sort theirs through store_error.
      return {std::unexpected(IntegrationsError{IntegrationsCode::RevokeFailed, changed.error().text()}), {}};
    }
    std::function<void()> report;
    if (*changed && kind) {
      report = [label = label_of(*kind)] { analytics::emit_consumer_revoked(label, analytics::RevokeReason::Operator); };
    }
    return {read_back(read, pool, consumer_id), std::move(report)};
  };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  co_return sent(co_await std::move(pending));
}

shell::Task<Answer<void>> delete_consumer(shell::Shell& shell, std::string consumer_id) {
  auto app = app_state(shell);
  if (!app) co_return std::unexpected(no_database());
  auto work = [app, consumer_id] { return consumer_store::delete_consumer(app->database_manager.pool(), consumer_id); };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  auto removed = co_await std::move(pending);
  if (!removed) co_return std::unexpected(store_error(removed.error()));
  // False is not a database error: the store removed no row. The caller gets the same answer
  // whether the consumer is absent, still live or of a protected kind, and the change event below
  // is not sent.
  if (!*removed) {
    CZ_DEBUG("delete_consumer: no row removed for consumer '{}' (absent, live, or protected kind)", consumer_id);
    co_return std::unexpected(gone(consumer_id));
  }
  (void)shell.emit(CONSUMERS_CHANGED_EVENT, nullptr);
  co_return Answer<void>{};
}

shell::Task<Answer<snapshot::Consumer>> update_key_grants(shell::Shell& shell, std::string consumer_id,
                                                          GrantChange change, ConsumerRead read) {
  auto app = app_state(shell);
  if (!app) co_return std::unexpected(no_database());
  auto work = [app, consumer_id, change = std::move(change), read]() -> Reported {
    const database::Pool& pool = app->database_manager.pool();
    // The state before the change supplies the current reach and the revocation mark that the
    // checks below need.
    auto before = read_back(read, pool, consumer_id);
    if (!before) return {std::move(before), {}};
    // A revoked consumer can still be read, so it is turned away here, with the answer a missing
    // one gets, before any grant is written.
    if (before->revoked_at) return {std::unexpected(gone(consumer_id)), {}};
    const auto kind = consumer_store::kind_of(pool, consumer_id);
    // The reach comes from the snapshot record, but the scopes come from the token store as names,
    // the form plan_grants compares.
    auto plan = plan_grants(kind, before->reach, token_store::scopes_of(pool, consumer_id), change);
    if (!plan) return {std::unexpected(std::move(plan.error())), {}};
    // Keeping the expiry is the starting point, and only a planned lifetime replaces it: a request
    // for 30 days passes on 720 hours.
    token_store::ExpiryChange expiry = token_store::KeepExpiry{};
    if (plan->lifetime) expiry = *plan->lifetime;
    std::optional<std::string> reach;
    if (plan->reach) reach = std::string(reach_text(*plan->reach));
    if (auto written = token_store::update_grants(pool, consumer_id, plan->scopes, expiry, reach); !written) {
      return {std::unexpected(store_error(written.error())), {}};
    }
    std::function<void()> report;
    // Any accepted write is reported as a grant, even one that removes scopes or changes only the
    // expiry. Without a known kind there is no label, so nothing is sent.
    if (kind) {
      report = [label = label_of(*kind), count = scope_count_label(plan->scope_count)] {
        analytics::emit_consumer_granted(label, count);
      };
    }
    return {read_back(read, pool, consumer_id), std::move(report)};
  };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  auto after = sent(co_await std::move(pending));
  // No callback goes to the store in this command; the event is sent from the resumed task once
  // the updated consumer has been read back.
  if (after) (void)shell.emit(CONSUMERS_CHANGED_EVENT, nullptr);
  co_return after;
}

shell::Task<Answer<snapshot::PairingWindow>> open_pairing_window(shell::Shell& shell, std::int64_t minutes,
                                                      RefreshScheduler schedule) {
  auto app = app_state(shell);
  if (!app) co_return std::unexpected(no_database());
  // The length is checked before the API state, so 90 minutes with the API off is answered with
  // the message about the length.
  if (minutes < 1 || minutes > MAX_PAIRING_MINUTES) {
    co_return std::unexpected(IntegrationsError{
        IntegrationsCode::InvalidInput,
        fmt::format("a pairing window lasts between 1 and {} minutes", MAX_PAIRING_MINUTES)});
  }
  if (!effective_api_enabled()) {
    co_return std::unexpected(IntegrationsError{IntegrationsCode::ApiOff,
                                                "Automation API is off. Turn it on before opening a pairing window."});
  }
  const std::chrono::seconds length = std::chrono::minutes(minutes);
  // Fixed before the blocking step is queued, so the stored row and the answer carry the same
  // moment. Time spent waiting for the pool therefore counts against the window.
  const util::TimePoint deadline = integrations_now() + length;
  auto work = [app, deadline]() -> database::DbStatus {
    const database::Pool& pool = app->database_manager.pool();
    // The claim schema is ensured on each opening, before the window is written; if that fails, no
    // window is opened and no event is sent.
    if (auto made = pairing_store::ensure_pairing_claim_schema(pool); !made) return made;
    return pairing_store::open_window(pool, deadline);
  };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  auto opened = co_await std::move(pending);
  if (!opened) co_return std::unexpected(store_error(opened.error()));
  (void)shell.emit(PAIRING_WINDOW_EVENT, nullptr);
  // The full length is passed again after the write, so a delay counted from here ends just after
  // the deadline rather than before it. An empty scheduler is skipped, and the window still opens.
  if (schedule) schedule(shell, length);
  co_return snapshot::PairingWindow{.code = std::nullopt, .expires_at = util::rfc3339(deadline), .host = std::nullopt};
}

shell::Task<Answer<util::OrderedJson>> close_pairing_window(shell::Shell& shell, DoorsAfterChange doors) {
  auto app = app_state(shell);
  if (!app) co_return std::unexpected(no_database());
  // One reading of the configuration serves both the gate and the door recompute. It is moved into
  // the latter at the end, so nothing may use it after that.
  GatewayConfig config = read_gateway_config();
  if (auto passed = gate(GatedAction::Other, facts_for(config)); !passed) co_return std::unexpected(passed.error());
  auto work = [app] { return pairing_store::close_window(app->database_manager.pool()); };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  auto closed = co_await std::move(pending);
  if (!closed) co_return std::unexpected(db_error(closed.error()));
  (void)shell.emit(PAIRING_WINDOW_EVENT, nullptr);
  // Runs only after the window is closed in the database, so the recompute can see the closed
  // state. The callable must be set, as it is called without a test.
  auto answered = doors(shell, std::move(config));
  co_return co_await std::move(answered);
}

std::int64_t audit_page_size(std::optional<std::int64_t> limit) {
  if (!limit) return AUDIT_PAGE_LIMIT;
  // For example -5 becomes 0, 50 stays 50 and 900 becomes 500, so an oversized request gets a full
  // page instead of a refusal.
  return std::clamp<std::int64_t>(*limit, 0, AUDIT_PAGE_LIMIT);
}

shell::Task<Answer<std::vector<snapshot::AuditRow>>> list_audit_recent(shell::Shell& shell,
                                                                      std::optional<std::int64_t> limit,
                                                                      std::optional<std::string> before_id) {
  auto app = app_state(shell);
  if (!app) co_return std::unexpected(no_database());
  // The gate is passed before any work reaches the blocking pool, so a refused request never reads
  // the audit table.
  if (auto passed = gate(GatedAction::Other, facts_for(read_gateway_config())); !passed) {
    co_return std::unexpected(passed.error());
  }
  const std::int64_t size = audit_page_size(limit);
  auto work = [app, size, before_id] { return audit::page(app->database_manager.pool(), size, before_id); };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  auto rows = co_await std::move(pending);
  if (!rows) co_return std::unexpected(db_error(rows.error()));
  std::vector<snapshot::AuditRow> out;
  out.reserve(rows->size());
  for (auto& row : *rows) {
    // The values are matched by position, so their order must follow the members of AuditRow;
    // swapping two of the same type would still compile. The strings are moved because the fetched
    // rows are not used again.
    out.push_back(snapshot::AuditRow{std::move(row.id), std::move(row.timestamp), std::move(row.token_id),
                                     std::move(row.client_name), std::move(row.operation),
                                     std::move(row.resource_id), row.result});
  }
  co_return out;
}

}  // namespace corvane::gateway::admin
