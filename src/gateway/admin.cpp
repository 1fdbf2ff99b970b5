/*
 * Turns what the Settings commands receive into checked values and turns store results into what
 * they return. Bad scope names and lifetimes become errors here, while the record builder expects
 * names that were already checked and quietly drops unknown ones.
 */
#include "gateway/admin.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvane::gateway::admin {

IntegrationsError store_error(const database::DbError& error) {
  if (error.kind == database::DbErrorKind::InvalidArgument) {
    return {IntegrationsCode::ConsumerNotFound, error.message};
  }
  return {IntegrationsCode::Db, error.text()};
}

std::expected<std::vector<std::string>, IntegrationsError> validated_scopes(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!parse_scope(name)) {
      return std::unexpected(IntegrationsError{IntegrationsCode::InvalidInput,
                                               fmt::format("`{}` is not a permission this app can grant", name)});
    }
  }
  // The list is returned only once each name has passed, so one bad name refuses the whole
  // request.
  return names;
}

std::expected<std::optional<token_store::Lifetime>, IntegrationsError> ttl_of(std::optional<std::int64_t> days) {
  // The outer result is a success and the inner optional is empty, which means no expiry and not
  // an error.
  if (!days) return std::optional<token_store::Lifetime>();
  if (*days < 1 || *days > MAX_KEY_DAYS) {
    return std::unexpected(IntegrationsError{
        IntegrationsCode::InvalidInput,
        fmt::format("{} is not a usable lifetime: choose 1 to {} days, or no expiry at all", *days, MAX_KEY_DAYS)});
  }
  // The range check above keeps this product small: 30 days give 720 hours, and the maximum gives
  // 87,600.
  return std::optional<token_store::Lifetime>(std::chrono::hours(24) * *days);
}

snapshot::Consumer minted_consumer(const std::string& consumer_id, const std::string& name,
                                   const std::vector<std::string>& scope_names, bool network,
                                   const token_store::MintedToken& minted) {
  snapshot::Consumer consumer;
  consumer.id = consumer_id;
  consumer.kind = ConsumerKind::Key;
  consumer.name = name;
  for (Scope scope : scopes_lenient(scope_names)) {
    // Repeats are dropped at their later places: write, read, write becomes write, read.
    if (std::find(consumer.scopes.begin(), consumer.scopes.end(), scope) == consumer.scopes.end()) {
      consumer.scopes.push_back(scope);
    }
  }
  consumer.reach = network ? Reach::Network : Reach::Computer;
  consumer.created_at = minted.created_at;
  consumer.expires_at = minted.expires_at;
  return consumer;
}

}  // namespace corvane::gateway::admin
