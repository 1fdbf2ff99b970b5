#include "gateway/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "database/app_state.h"
#include "gateway/admin.h"
#include "gateway/analytics.h"
#include "gateway/consumer_store.h"
#include "gateway/integrations_snapshot.h"
#include "gateway/mcp/commands.h"
#include "gateway/pairing_commands.h"
#include "gateway/switch_commands.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::gateway {

// The page's "reach" argument: exactly "computer" or "network".
template <class BasicJson>
void from_json(const BasicJson& value, Reach& reach) {
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("invalid type: ") + value.type_name() + ", expected a reach text");
  }
  const auto text = value.template get<std::string>();
  auto parsed = parse_reach(text);
  if (!parsed) throw std::invalid_argument(fmt::format("unknown variant `{}`, expected `computer` or `network`", text));
  reach = *parsed;
}

util::OrderedJson to_json(const CreatedKey& key) {
  util::OrderedJson out = util::OrderedJson::object();
  out["consumer"] = snapshot::to_json(key.consumer);
  out["secret"] = key.secret;
  return out;
}

shell::Task<std::expected<CreatedKey, IntegrationsError>> create_app_key(shell::Shell& shell, std::string name,
                                                                         std::vector<std::string> scopes,
                                                                         std::optional<Reach> reach,
                                                                         std::optional<std::int64_t> expires_in_days) {
  auto app = shell.state().try_get<database::AppState>();
  if (!app) co_return std::unexpected(IntegrationsError{IntegrationsCode::Db, "the app database is not available yet"});
  if (util::utf8_trim(name).empty()) {
    co_return std::unexpected(
        IntegrationsError{IntegrationsCode::NameRequired, "Give the key a name so you recognise it later."});
  }
  auto names = admin::validated_scopes(scopes);
  if (!names) co_return std::unexpected(std::move(names.error()));
  const bool network = reach.value_or(Reach::Computer) == Reach::Network;
  if (network && std::find(names->begin(), names->end(), "delete") != names->end()) {
    co_return std::unexpected(IntegrationsError{
        IntegrationsCode::InvalidInput,
        "`delete` only works on this computer, so a credential that reaches the network cannot hold it"});
  }
  auto lifetime = admin::ttl_of(expires_in_days);
  if (!lifetime) co_return std::unexpected(std::move(lifetime.error()));

  const std::string consumer_id = util::random_uuid_v4();
  auto work = [app, consumer_id, name, names = *names, lifetime = *lifetime, network] {
    return consumer_store::provision_credential_minted(lifetime, app->database_manager.pool(), consumer_id, name,
                                                       names, ConsumerKind::Key, network);
  };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  auto minted = co_await std::move(pending);
  if (!minted) co_return std::unexpected(admin::store_error(minted.error()));

  analytics::emit_consumer_granted(analytics::ConsumerLabel::Cli, static_cast<std::uint8_t>(std::min<std::size_t>(names->size(), 255)));
  CreatedKey created{admin::minted_consumer(consumer_id, name, *names, network, *minted), std::move(minted->raw)};
  (void)shell.emit(CONSUMERS_CHANGED_EVENT, nullptr);
  co_return created;
}

std::vector<shell::CommandEntry> gateway_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "create_app_key", shell::CommandMode::Task, 23,
      [](std::reference_wrapper<shell::Shell> shell, std::string name, std::vector<std::string> scopes,
         std::optional<Reach> reach,
         std::optional<std::int64_t> days) -> shell::Task<std::expected<util::OrderedJson, util::OrderedJson>> {
        auto pending = create_app_key(shell.get(), std::move(name), std::move(scopes), reach, days);
        auto created = co_await std::move(pending);
        if (!created) co_return std::unexpected(to_json(created.error()));
        co_return to_json(*created);
      },
      shell::AppParam{}, shell::Arg<std::string>{"name"}, shell::Arg<std::vector<std::string>>{"scopes"},
      shell::OptArg<Reach>{"reach"}, shell::OptArg<std::int64_t>{"expiresInDays"}));
  out.push_back(shell::command(
      "get_integrations_snapshot", shell::CommandMode::Task, 27,
      [](std::reference_wrapper<shell::Shell> shell) -> shell::Task<std::expected<util::OrderedJson, util::OrderedJson>> {
        auto pending = snapshot::get_integrations_snapshot(shell.get());
        auto built = co_await std::move(pending);
        if (!built) co_return std::unexpected(to_json(built.error()));
        co_return snapshot::to_json(*built);
      },
      shell::AppParam{}));
  out.push_back(shell::command("get_gateway_config", shell::CommandMode::Immediate, 27,
                               [] { return to_json(read_gateway_config()); }));
  for (auto& entry : pairing_commands()) out.push_back(std::move(entry));
  for (auto& entry : switch_commands()) out.push_back(std::move(entry));
  for (auto& entry : mcp::mcp_commands()) out.push_back(std::move(entry));
  return out;
}

}  // namespace corvane::gateway
