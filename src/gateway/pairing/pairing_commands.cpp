#include "gateway/pairing/pairing_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "database/app_state.h"
#include "gateway/analytics.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/routes/pair.h"
#include "gateway/auth/scope.h"
#include "gateway/auth/token_store.h"
#include "util/log.h"
#include "util/uuid.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway";
constexpr std::string_view NO_APP_STATE = "app state not available";

std::string not_pending(std::string_view status) {
  return fmt::format("pairing request is not pending (status: {})", status);
}

// Undoes the mint of an approval that lost its race; failures are only logged.
void revoke_orphan(const database::Pool& pool, const std::string& token_id, const std::string& consumer_id,
                   const std::string& pairing_id) {
  if (auto r = pairing_store::revoke_token(pool, token_id); !r) {
    CZ_ERROR("gateway: failed to revoke orphaned paired token {} after losing an approval race on {}: {}", token_id,
             pairing_id, r.error().text());
  }
  if (auto r = consumer_store::revoke(pool, consumer_id); !r) {
    CZ_ERROR("gateway: failed to tombstone orphaned consumer {} after losing an approval race on {}: {}",
             consumer_id, pairing_id, r.error().text());
  }
}

std::shared_ptr<database::AppState> app_state(shell::Shell& shell) {
  return shell.state().try_get<database::AppState>();
}

}  // namespace

std::optional<std::string> grant_refusal(const std::vector<std::string>& scope_names) {
  for (const auto& name : scope_names) {
    const auto scope = parse_scope(name);
    if (scope == Scope::Delete) {
      return fmt::format("scope '{}' cannot be granted to a paired client (admin and delete are loopback-only)", name);
    }
    if (!scope) return "unknown scope: " + name;
  }
  return std::nullopt;
}

util::Result<pairing_store::PairingRow> read_pending_request(const database::Pool& pool, std::string_view id) {
  auto row = pairing_store::get(pool, id);
  if (!row) return util::fail("failed to load pairing request: " + row.error().text());
  if (!*row) return util::fail("pairing request not found");
  if ((*row)->status != pairing_store::PENDING) return util::fail(not_pending((*row)->status));
  return std::move(**row);
}

util::Status grant_pairing(const database::Pool& pool, const pairing_store::PairingRow& row,
                           const std::vector<std::string>& scope_names) {
  for (const auto& name : scope_names) {
    if (std::find(row.requested_scopes.begin(), row.requested_scopes.end(), name) == row.requested_scopes.end()) {
      return util::fail("scope not requested: " + name);
    }
  }
  const std::string consumer_id = util::random_uuid_v4();
  auto minted = consumer_store::provision_credential(
      std::chrono::duration_cast<token_store::Lifetime>(PAIRED_CREDENTIAL_LIFETIME), pool, consumer_id,
      row.client_name, scope_names, ConsumerKind::Device, true, [] { return pairing_store::utc_now(); });
  if (!minted) return util::fail("failed to mint paired credential: " + minted.error().text());
  auto [token_id, raw] = std::move(*minted);

  auto recorded = pairing_store::record_approval(pool, row.id, token_id, token_store::hash_token(raw));
  if (!recorded) return util::fail("failed to record pairing approval: " + recorded.error().text());
  if (*recorded != 1) {
    revoke_orphan(pool, token_id, consumer_id, row.id);
    return util::fail("pairing request was already approved by a concurrent request");
  }
  pairing_store::stage_claim_secret(row.id, std::move(raw));
  return {};
}

util::Status record_pairing_denial(const database::Pool& pool, std::string_view id) {
  auto denied = pairing_store::record_denial(pool, id);
  if (!denied) return util::fail("failed to record pairing denial: " + denied.error().text());
  if (*denied == 1) return {};
  // Settled meanwhile: say by what.
  auto row = pairing_store::get(pool, id);
  if (!row) return util::fail("failed to load pairing request: " + row.error().text());
  if (!*row) return util::fail("pairing request not found");
  return util::fail(not_pending((*row)->status));
}

shell::Task<util::Status> approve_pairing(shell::Shell& shell, std::string pairing_id,
                                          std::vector<std::string> scope_names) {
  auto app = app_state(shell);
  if (!app) co_return util::fail(std::string(NO_APP_STATE));
  if (auto refusal = grant_refusal(scope_names)) co_return util::fail(std::move(*refusal));
  auto work = [app, pairing_id, scope_names]() -> util::Status {
    const database::Pool& pool = app->database_manager.pool();
    auto row = read_pending_request(pool, pairing_id);
    if (!row) return util::fail(std::move(row.error()));
    return grant_pairing(pool, *row, scope_names);
  };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  auto granted = co_await std::move(pending);
  if (granted) analytics::emit_pairing_outcome(analytics::PairingOutcome::Approved);
  co_return granted;
}

shell::Task<util::Status> deny_pairing(shell::Shell& shell, std::string pairing_id) {
  auto app = app_state(shell);
  if (!app) co_return util::fail(std::string(NO_APP_STATE));
  auto work = [app, pairing_id]() -> util::Status {
    const database::Pool& pool = app->database_manager.pool();
    if (auto row = read_pending_request(pool, pairing_id); !row) return util::fail(std::move(row.error()));
    return record_pairing_denial(pool, pairing_id);
  };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  auto denied = co_await std::move(pending);
  if (denied) analytics::emit_pairing_outcome(analytics::PairingOutcome::Denied);
  co_return denied;
}

shell::Task<util::Result<std::vector<pairing_store::PairingSummary>>> list_pending_pairings(shell::Shell& shell) {
  auto app = app_state(shell);
  if (!app) co_return util::fail(std::string(NO_APP_STATE));
  auto work = [app]() -> util::Result<std::vector<pairing_store::PairingSummary>> {
    auto listed = pairing_store::list_pending_active(app->database_manager.pool(), pairing_store::REQUEST_LIFETIME,
                                                     pairing_store::utc_now());
    if (!listed) return util::fail("failed to list pending pairings: " + listed.error().text());
    return std::move(*listed);
  };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  co_return co_await std::move(pending);
}

void schedule_pairing_window_refresh(shell::Shell& shell, std::chrono::nanoseconds delay) {
  const auto wait = std::max(delay, std::chrono::nanoseconds::zero());
  shell::Shell* target = &shell;
  shell.runtime().spawn_task([target, wait]() -> shell::Task<void> {
    if (wait > std::chrono::nanoseconds::zero()) co_await shell::sleep_for(wait);
    (void)target->emit(PAIRING_WINDOW_EVENT, nullptr);
  });
}

std::vector<shell::CommandEntry> pairing_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "approve_pairing", shell::CommandMode::Task, 23,
      [](std::reference_wrapper<shell::Shell> shell, std::string id,
         std::vector<std::string> scopes) -> shell::Task<util::Status> {
        auto pending = approve_pairing(shell.get(), std::move(id), std::move(scopes));
        co_return co_await std::move(pending);
      },
      shell::AppParam{}, shell::Arg<std::string>{"pairingId"}, shell::Arg<std::vector<std::string>>{"scopes"}));
  out.push_back(shell::command(
      "deny_pairing", shell::CommandMode::Task, 23,
      [](std::reference_wrapper<shell::Shell> shell, std::string id) -> shell::Task<util::Status> {
        auto pending = deny_pairing(shell.get(), std::move(id));
        co_return co_await std::move(pending);
      },
      shell::AppParam{}, shell::Arg<std::string>{"pairingId"}));
  out.push_back(shell::command(
      "list_pending_pairings", shell::CommandMode::Task, 23,
      [](std::reference_wrapper<shell::Shell> shell) -> shell::Task<util::Result<util::OrderedJson>> {
        auto pending = list_pending_pairings(shell.get());
        auto listed = co_await std::move(pending);
        if (!listed) co_return util::fail(std::move(listed.error()));
        util::OrderedJson out = util::OrderedJson::array();
        for (const auto& summary : *listed) out.push_back(pairing_store::to_json(summary));
        co_return out;
      },
      shell::AppParam{}));
  return out;
}

}  // namespace corvane::gateway
