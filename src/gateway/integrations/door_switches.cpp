/*
 * Changes the gateway's switches, each time by copying the current record, altering the copy and
 * passing it to the persist function. Most changes take effect only after a successful save.
 * Turning the API off, directly or by undo, is the exception: the runtime flags drop even when the
 * save fails. Switching the API also leaves a pending undo that undo_impl can later spend. Callers
 * hold the config lock throughout, since two changes starting from the same record would overwrite
 * each other.
 */
#include "gateway/integrations/door_switches.h"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

#include "gateway/analytics.h"
#include "gateway/integrations/pending_undo.h"
#include "gateway/integrations/switches.h"
#include "gateway/webhooks/guard.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

// The flag picks between the two messages, so it must be true only where the runtime flags have
// already been switched off.
IntegrationsError persist_failed(bool api_now_off) {
  return IntegrationsError{IntegrationsCode::PersistFailed,
                           std::string(api_now_off ? PERSIST_FAILED_OFF : PERSIST_FAILED_UNCHANGED)};
}

// The flags of one operator change of the API or webhook switches.
void publish_switches(bool api_enabled, bool webhooks_enabled) {
  // Raised before the flags are stored. With the default memory order, a thread that loads the new
  // WEBHOOKS_LIVE with acquire or stronger also sees the raised generation.
  CONFIG_GENERATION.fetch_add(1);
  set_gateway_enabled(api_enabled);
  // Webhooks need both switches: with the API off and webhooks on, this stores false.
  WEBHOOKS_LIVE.store(api_enabled && webhooks_enabled);
}

// Saves `next`; on success reports the door and answers it.
std::expected<GatewayConfig, IntegrationsError> save_door(const GatewayConfig& next, const ConfigSaver& persist,
                                                          analytics::Door door, bool open) {
  if (!persist(next)) return std::unexpected(persist_failed(false));
  analytics::emit_door_changed(door, open);
  return next;
}

IntegrationsError invalid_host_port() {
  return IntegrationsError{IntegrationsCode::InvalidHostPort, "Enter host:port, e.g. 127.0.0.1:5678"};
}

}  // namespace

std::expected<ApiSwitched, IntegrationsError> set_api_enabled_impl(const GatewayConfig& current, bool enabled,
                                                                   const ConfigSaver& persist, util::TimePoint now) {
  GatewayConfig next = current;
  next.enabled = enabled;
  const bool saved = static_cast<bool>(persist(next));
  // Switching off is published whether or not it was saved; switching on only when saved. A failed
  // save thus ends as "off now" for off and as "nothing changed" for on.
  if (!enabled || saved) {
    publish_switches(enabled, current.webhooks_enabled);
    analytics::emit_enabled_changed(enabled, analytics::Surface::Ui);
  }
  if (!saved) return std::unexpected(persist_failed(!enabled));
  // Records the values from before the change, taken from `current` and not from `next`. A failed
  // save has returned by now and leaves any earlier undo in place.
  const auto undo = replace_pending_undo({current.enabled, current.lan_off, current.webhooks_off}, now);
  return ApiSwitched{std::move(next), snapshot::UndoToken{undo.token, util::rfc3339(undo.expires_at)}};
}

std::expected<GatewayConfig, IntegrationsError> set_lan_enabled_impl(const GatewayConfig& current, bool enabled,
                                                                     const ConfigSaver& persist) {
  GatewayConfig next = current;
  next.lan_enabled = enabled;
  return save_door(next, persist, analytics::Door::Http, enabled);
}

std::expected<GatewayConfig, IntegrationsError> set_deeplink_enabled_impl(const GatewayConfig& current, bool enabled,
                                                                          const ConfigSaver& persist) {
  GatewayConfig next = current;
  next.deeplink_enabled = enabled;
  return save_door(next, persist, analytics::Door::Deeplink, enabled);
}

std::expected<GatewayConfig, IntegrationsError> set_webhooks_enabled_impl(const GatewayConfig& current, bool enabled,
                                                                          const ConfigSaver& persist) {
  GatewayConfig next = current;
  next.webhooks_enabled = enabled;
  auto saved = save_door(next, persist, analytics::Door::Webhooks, enabled);
  // Published only after a save, in both directions, unlike the API switch. While the API is off,
  // turning webhooks on is stored in the record but WEBHOOKS_LIVE stays false.
  if (saved) publish_switches(next.enabled, next.webhooks_enabled);
  return saved;
}

std::expected<GatewayConfig, IntegrationsError> set_door_off_impl(const GatewayConfig& current, DoorKind door, bool off,
                                                                  const ConfigSaver& persist) {
  GatewayConfig next = current;
  (door == DoorKind::Lan ? next.lan_off : next.webhooks_off) = off;
  // The record stores "off" while analytics reports "open", hence the negation. The Lan door is
  // reported under the name Http.
  return save_door(next, persist, door == DoorKind::Lan ? analytics::Door::Http : analytics::Door::Webhooks, !off);
}

std::expected<std::string, IntegrationsError> normalize_local_target(std::string_view entry) {
  const std::string normalized = util::ascii_lower(util::utf8_trim(entry));
  // The last colon splits the entry, so an IPv6 address in brackets keeps its own: "[::1]:5678"
  // gives host "[::1]" and port "5678".
  const auto colon = normalized.rfind(':');
  if (colon == std::string::npos) return std::unexpected(invalid_host_port());
  const std::string_view host = std::string_view(normalized).substr(0, colon);
  std::string_view port_text = std::string_view(normalized).substr(colon + 1);
  if (port_text.starts_with('+')) port_text.remove_prefix(1);
  // The empty check is needed because all_of is true for an empty range.
  if (port_text.empty() || host.empty() ||
      !std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(invalid_host_port());
  }
  unsigned long port = 0;
  const auto [end, error] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // A number too large for the type comes back as an error from from_chars; 0 and 65536 parse but
  // fall outside the range.
  if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
    return std::unexpected(invalid_host_port());
  }

  // make_address does not take brackets, so they are stripped for parsing only. The permit check
  // below still gets the host as written.
  std::string_view bare = host;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  boost::system::error_code parse_error;
  const auto address = boost::asio::ip::make_address(std::string(bare), parse_error);
  // Asks whether a list holding just this entry would let the address through; if not, storing it
  // would be pointless. A host name such as "localhost" does not parse as an address and skips
  // this check.
  if (!parse_error && webhooks::delivery::is_forbidden_ip(address) &&
      !webhooks::delivery::allowlist_permits(host, static_cast<std::uint16_t>(port), address, {normalized})) {
    return std::unexpected(IntegrationsError{IntegrationsCode::TargetNeverAllowed,
                                             "Link-local and metadata addresses can never be allowed."});
  }
  return normalized;
}

std::expected<GatewayConfig, IntegrationsError> set_webhook_local_targets_impl(const GatewayConfig& current,
                                                                               const std::vector<std::string>& targets,
                                                                               const ConfigSaver& persist) {
  std::vector<std::string> kept;
  for (const auto& target : targets) {
    auto entry = normalize_local_target(target);
    if (!entry) return std::unexpected(std::move(entry.error()));
    // Compared after normalising, so "LOCALHOST:5678" and " localhost:5678" count as a repeat.
    if (std::find(kept.begin(), kept.end(), *entry) != kept.end()) {
      return std::unexpected(IntegrationsError{IntegrationsCode::TargetAlreadyAllowed, "That target is already allowed"});
    }
    kept.push_back(std::move(*entry));
  }
  GatewayConfig next = current;
  next.webhook_local_allowlist = kept;
  if (!persist(next)) return std::unexpected(persist_failed(false));
  // The live list is replaced only after the save, so a failed save leaves it matching the stored
  // record. `kept` was copied into `next` above and can be moved here.
  set_webhook_local_allowlist(std::move(kept));
  return next;
}

std::expected<GatewayConfig, IntegrationsError> undo_impl(const GatewayConfig& current, std::string_view token,
                                                          util::TimePoint now, const ConfigSaver& persist) {
  // The undo is used up before the save is tried, so a token cannot be retried after a failed
  // write.
  auto saved = matching_undo(token, now, true);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // Starts from the current record, so other settings changed since the switch, such as
  // lan_enabled, survive the undo.
  GatewayConfig restored = current;
  restored.enabled = saved->api_enabled;
  restored.lan_off = saved->lan_off;
  restored.webhooks_off = saved->webhooks_off;
  const bool written = static_cast<bool>(persist(restored));
  // Same rule as set_api_enabled_impl: going back to off takes effect even unsaved, going back to
  // on needs the save.
  if (!saved->api_enabled || written) publish_switches(saved->api_enabled, current.webhooks_enabled);
  if (!written) return std::unexpected(persist_failed(!saved->api_enabled));
  return restored;
}

}  // namespace corvane::gateway
