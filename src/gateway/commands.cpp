/*
 * Builds the table of gateway commands the page can call and turns their outcomes into JSON
 * answers. An entry names its arguments, the shell layer hands them to the lambda, the lambda
 * awaits the function doing the work, and the outcome becomes a record or an error object.
 * Creating an app key is done here in full, from checking the input to minting the token and
 * announcing the change. The functions that other modules need for reading a consumer, recomputing
 * doors and scheduling a refresh come in through IntegrationsSeams, so a caller can supply its
 * own.
 */
#include "gateway/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "database/app_state.h"
#include "gateway/integrations/admin.h"
#include "gateway/analytics.h"
#include "gateway/auth/consumer_store.h"
#include "gateway/deeplink.h"
#include "gateway/integrations/destination_commands.h"
#include "gateway/integrations/integrations_clock.h"
#include "gateway/integrations/integrations_snapshot.h"
#include "gateway/mcp/commands.h"
#include "gateway/pairing/pairing_commands.h"
#include "gateway/lifecycle/runtime_commands.h"
#include "gateway/integrations/switch_commands.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::gateway::deeplink {

// The page's "channel" argument: exactly "app".
template <class BasicJson>
void from_json(const BasicJson& value, DeepLinkChannel& channel) {
  // Tested before the conversion, so that a number or null gives this message, with the JSON type
  // named, instead of the library's own conversion error.
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("invalid type: ") + value.type_name() + ", expected a channel text");
  }
  const auto text = value.template get<std::string>();
  if (text != "app") throw std::invalid_argument(fmt::format("unknown variant `{}`, expected `app`", text));
  channel = DeepLinkChannel::App;
}

}  // namespace corvane::gateway::deeplink

namespace corvane::gateway {
namespace {

using JsonAnswer = std::expected<util::OrderedJson, util::OrderedJson>;

// A command's answer as the page reads it: the record, or the error object.
template <class T>
JsonAnswer page_answer(std::expected<T, IntegrationsError> outcome) {
  // The error is converted first, so the branches below may dereference the outcome. They are
  // chosen at compile time by the record type, because each type needs a different conversion and
  // the others would not compile for it.
  if (!outcome) return std::unexpected(to_json(outcome.error()));
  if constexpr (std::is_void_v<T>) {
    // A command without a result answers JSON null, which still counts as success.
    return util::OrderedJson(nullptr);
  } else if constexpr (std::is_same_v<T, util::OrderedJson>) {
    // Already JSON, so it is moved through without another conversion.
    return std::move(*outcome);
  } else if constexpr (std::is_same_v<T, std::vector<snapshot::AuditRow>>) {
    // Starts as an explicit array, so that no rows give [] and not null.
    util::OrderedJson rows = util::OrderedJson::array();
    for (const auto& row : *outcome) rows.push_back(snapshot::to_json(row));
    return rows;
  } else {
    // Any other record type needs a to_json in the snapshot namespace; without one, adding a
    // command that returns it fails to compile.
    return snapshot::to_json(*outcome);
  }
}

}  // namespace

// The page's "reach" argument: exactly "computer" or "network".
template <class BasicJson>
void from_json(const BasicJson& value, Reach& reach) {
  if (!value.is_string()) {
    throw std::invalid_argument(std::string("invalid type: ") + value.type_name() + ", expected a reach text");
  }
  const auto text = value.template get<std::string>();
  // Goes through the same table that writes the stored text, so a new reach is accepted here once
  // it has a row there. The message below lists the texts by hand and has to be extended with it.
  auto parsed = parse_reach(text);
  if (!parsed) throw std::invalid_argument(fmt::format("unknown variant `{}`, expected `computer` or `network`", text));
  reach = *parsed;
}

// The answer carries the raw secret beside the consumer record. The store keeps only a hash, so
// the page cannot ask for this value again later, and the object should not be logged or kept.
util::OrderedJson to_json(const CreatedKey& key) {
  util::OrderedJson out = util::OrderedJson::object();
  out["consumer"] = snapshot::to_json(key.consumer);
  out["secret"] = key.secret;
  return out;
}

// Runs every check before the first write, so a refused request leaves no row behind. The minting
// then happens on a blocking worker, and the analytics and the change event follow only after it
// succeeded.
shell::Task<std::expected<CreatedKey, IntegrationsError>> create_app_key(shell::Shell& shell, std::string name,
                                                                         std::vector<std::string> scopes,
                                                                         std::optional<Reach> reach,
                                                                         std::optional<std::int64_t> expires_in_days) {
  auto app = shell.state().try_get<database::AppState>();
  if (!app) co_return std::unexpected(IntegrationsError{IntegrationsCode::Db, "the app database is not available yet"});
  // Trimming serves the test alone: "   " is refused, while " build " is passed on with its
  // spaces.
  if (util::utf8_trim(name).empty()) {
    co_return std::unexpected(
        IntegrationsError{IntegrationsCode::NameRequired, "Give the key a name so you recognise it later."});
  }
  // From here on the validated names are used, not the raw argument: for the delete check, the
  // stored token, the analytics count and the answer.
  auto names = admin::validated_scopes(scopes);
  if (!names) co_return std::unexpected(std::move(names.error()));
  // An absent reach means this computer only, so network access has to be asked for explicitly.
  const bool network = reach.value_or(Reach::Computer) == Reach::Network;
  // Delete and network exclude each other, whatever other scopes are held: {"read", "delete"}
  // passes for the computer and is refused for the network.
  if (network && std::find(names->begin(), names->end(), "delete") != names->end()) {
    co_return std::unexpected(IntegrationsError{
        IntegrationsCode::InvalidInput,
        "`delete` only works on this computer, so a credential that reaches the network cannot hold it"});
  }
  // Absent days are handed on as they are; ttl_of decides what they mean and which numbers it
  // refuses.
  auto lifetime = admin::ttl_of(expires_in_days);
  if (!lifetime) co_return std::unexpected(std::move(lifetime.error()));

  // Drawn before the work starts, because both the stored row and the record in the answer need
  // the same id.
  const std::string consumer_id = util::random_uuid_v4();
  // The closure runs on another thread while this coroutine is suspended, so it captures by value.
  // The name and the scope names are copied rather than moved, since the answer is built from them
  // afterwards.
  auto work = [app, consumer_id, name, names = *names, lifetime = *lifetime, network] {
    return consumer_store::provision_credential_minted(lifetime, app->database_manager.pool(), consumer_id, name,
                                                       names, ConsumerKind::Key, network);
  };
  auto pending = shell.runtime().spawn_blocking(std::move(work));
  auto minted = co_await std::move(pending);
  if (!minted) co_return std::unexpected(admin::store_error(minted.error()));

  // The count is capped before it is narrowed to 8 bits: 300 names would otherwise wrap to 44, and
  // now count as 255.
  analytics::emit_consumer_granted(analytics::ConsumerLabel::Cli, static_cast<std::uint8_t>(std::min<std::size_t>(names->size(), 255)));
  // Braces evaluate from left to right, so minted_consumer reads the complete token before its raw
  // text is moved into the secret. Swapping the two would hand it an emptied raw text.
  CreatedKey created{admin::minted_consumer(consumer_id, name, *names, network, *minted), std::move(minted->raw)};
  (void)shell.emit(CONSUMERS_CHANGED_EVENT, nullptr);
  co_return created;
}

namespace {

// After the pairing window changed: the doors recomputed (their events sent) and the fresh snapshot's doors.
shell::Task<std::expected<util::OrderedJson, IntegrationsError>> recompute_and_read_doors(shell::Shell& shell,
                                                                                       GatewayConfig config) {
  // Without the app database there is no pool to recompute with, so the step is skipped and the
  // snapshot below decides whether that is an error.
  if (auto app = shell.state().try_get<database::AppState>()) {
    auto recomputed = recompute_doors(shell, app->database_manager.pool(), config);
    co_await std::move(recomputed);
  }
  // Taken after the recompute has been awaited; started earlier, it could still show the doors as
  // they were before the change.
  auto pending = fresh_snapshot(shell);
  auto fresh = co_await std::move(pending);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  co_return snapshot::to_json(fresh->doors);
}

}  // namespace

// Supplies the functions used in normal operation. The consumer read takes the time at each call,
// not when the table is built, so expiry is judged against the current moment.
IntegrationsSeams default_integrations_seams() {
  IntegrationsSeams seams;
  seams.read_consumer = [](const database::Pool& pool, std::string_view consumer_id) {
    return snapshot::consumer_view(pool, consumer_id, integrations_now());
  };
  seams.doors_after_change = recompute_and_read_doors;
  seams.schedule_refresh = schedule_pairing_window_refresh;
  return seams;
}

std::vector<shell::CommandEntry> gateway_commands() { return gateway_commands(default_integrations_seams()); }

// The order of the parameter markers after each lambda must match the lambda's own parameters,
// because they are paired by position: AppParam stands for the shell, Arg for a required argument
// and OptArg for one that may be absent. The quoted names are the keys the page sends, so renaming
// one breaks its callers, while the C++ names are free to change.
std::vector<shell::CommandEntry> gateway_commands(IntegrationsSeams seams) {
  using shell::AppParam;
  using shell::Arg;
  using shell::CommandMode;
  using shell::OptArg;
  using Shell = std::reference_wrapper<shell::Shell>;
  std::vector<shell::CommandEntry> out;
  // Copied out once and captured by the three commands that take a consumer read: enabling,
  // revoking and changing grants.
  const admin::ConsumerRead read = seams.read_consumer;
  out.push_back(shell::command(
      "set_consumer_enabled", CommandMode::Task, 27,
      [read](Shell shell, std::string id, bool enabled) -> shell::Task<JsonAnswer> {
        auto pending = admin::set_consumer_enabled(shell.get(), std::move(id), enabled, read);
        co_return page_answer(co_await std::move(pending));
      },
      AppParam{}, Arg<std::string>{"consumerId"}, Arg<bool>{"enabled"}));
  out.push_back(shell::command(
      "revoke_consumer", CommandMode::Task, 27,
      [read](Shell shell, std::string id) -> shell::Task<JsonAnswer> {
        auto pending = admin::revoke_consumer(shell.get(), std::move(id), read);
        co_return page_answer(co_await std::move(pending));
      },
      AppParam{}, Arg<std::string>{"consumerId"}));
  // Takes no consumer read, unlike the two commands above.
  out.push_back(shell::command(
      "delete_consumer", CommandMode::Task, 27,
      [](Shell shell, std::string id) -> shell::Task<JsonAnswer> {
        auto pending = admin::delete_consumer(shell.get(), std::move(id));
        co_return page_answer(co_await std::move(pending));
      },
      AppParam{}, Arg<std::string>{"consumerId"}));
  out.push_back(shell::command(
      "update_key_grants", CommandMode::Task, 27,
      [read](Shell shell, std::string id, std::optional<std::vector<std::string>> scopes, std::optional<Reach> reach,
             std::optional<std::int64_t> days, std::optional<bool> consent) -> shell::Task<JsonAnswer> {
        // Absent scopes, reach and days stay absent, so the update can tell "not given" from a
        // value. Absent consent counts as refused, so widening a key's grants needs an explicit
        // true.
        admin::GrantChange change{std::move(scopes), reach, days, consent.value_or(false)};
        auto pending = admin::update_key_grants(shell.get(), std::move(id), std::move(change), read);
        co_return page_answer(co_await std::move(pending));
      },
      AppParam{}, Arg<std::string>{"consumerId"}, OptArg<std::vector<std::string>>{"scopes"}, OptArg<Reach>{"reach"},
      OptArg<std::int64_t>{"expiresInDays"}, OptArg<bool>{"widenConsent"}));
  // Captures just the scheduling function, which is passed on with the minutes unchecked; their
  // range is a matter for open_pairing_window.
  out.push_back(shell::command(
      "open_pairing_window", CommandMode::Task, 27,
      [schedule = seams.schedule_refresh](Shell shell, std::int64_t minutes) -> shell::Task<JsonAnswer> {
        auto pending = admin::open_pairing_window(shell.get(), minutes, schedule);
        co_return page_answer(co_await std::move(pending));
      },
      AppParam{}, Arg<std::int64_t>{"minutes"}));
  // Gets the door function from the seams, by default recompute_and_read_doors, which yields the
  // door part of a fresh snapshot.
  out.push_back(shell::command(
      "close_pairing_window", CommandMode::Task, 27,
      [doors = seams.doors_after_change](Shell shell) -> shell::Task<JsonAnswer> {
        auto pending = admin::close_pairing_window(shell.get(), doors);
        co_return page_answer(co_await std::move(pending));
      },
      AppParam{}));
  out.push_back(shell::command(
      "list_audit_recent", CommandMode::Task, 27,
      [](Shell shell, std::optional<std::int64_t> limit, std::optional<std::string> before) -> shell::Task<JsonAnswer> {
        auto pending = admin::list_audit_recent(shell.get(), limit, std::move(before));
        co_return page_answer(co_await std::move(pending));
      },
      AppParam{}, OptArg<std::int64_t>{"limit"}, OptArg<std::string>{"beforeId"}));
  // Runs as an immediate command and returns a plain status, as it awaits nothing. The channel is
  // parsed by the from_json at the top, so any text but "app" fails before the lambda runs.
  out.push_back(shell::command(
      "deeplink_drain_launch_links", CommandMode::Immediate, 27,
      [](Shell shell, deeplink::DeepLinkChannel channel) -> util::Status {
        deeplink::drain_launch_links(shell.get(), channel);
        return util::ok();
      },
      AppParam{}, Arg<deeplink::DeepLinkChannel>{"channel"}));
  out.push_back(shell::command(
      "create_app_key", shell::CommandMode::Task, 23,
      [](std::reference_wrapper<shell::Shell> shell, std::string name, std::vector<std::string> scopes,
         std::optional<Reach> reach,
         std::optional<std::int64_t> days) -> shell::Task<std::expected<util::OrderedJson, util::OrderedJson>> {
        // The reach is forwarded while still optional, which leaves the default to create_app_key
        // and keeps it in one place.
        auto pending = create_app_key(shell.get(), std::move(name), std::move(scopes), reach, days);
        auto created = co_await std::move(pending);
        if (!created) co_return std::unexpected(to_json(created.error()));
        // Calls the to_json defined above directly, because page_answer looks for record
        // conversions in the snapshot namespace and CreatedKey has its own here.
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
  // Takes no shell and no arguments; the configuration is read again at each call, so the page
  // sees its present state.
  out.push_back(shell::command("get_gateway_config", shell::CommandMode::Immediate, 27,
                               [] { return to_json(read_gateway_config()); }));
  // The other modules' commands follow the ones above, in this order, with their entries moved
  // into the one list the shell receives.
  for (auto& entry : destination_commands()) out.push_back(std::move(entry));
  for (auto& entry : pairing_commands()) out.push_back(std::move(entry));
  for (auto& entry : switch_commands()) out.push_back(std::move(entry));
  for (auto& entry : mcp::mcp_commands()) out.push_back(std::move(entry));
  return out;
}

}  // namespace corvane::gateway
