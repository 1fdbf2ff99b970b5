/*
 * Maps an error code to its wire text and retryable flag, and builds from both the JSON object
 * sent to the page.
 */
#include "gateway/integrations/integrations_error.h"

#include <array>

namespace corvane::gateway {
namespace {

// Indexed by the enumerator's value, so the order must match IntegrationsCode: Db is 4 and finds
// "db". A text left out would shift the later ones and leave an empty last entry without a compile
// error.
constexpr std::array<std::string_view, 20> CODES{
    "api_off",          "lan_off",          "port_in_use",
    "tls_cert",         "db",               "persist_failed",
    "name_required",    "invalid_host_port", "invalid_input",
    "target_already_allowed", "target_never_allowed", "consumer_not_found",
    "revoke_failed",    "pairing_window_expired", "pairing_not_found",
    "client_not_supported", "sidecar_missing", "scope_widen_refused",
    "import_in_flight", "internal"};

}  // namespace

std::string_view code_text(IntegrationsCode code) { return CODES[static_cast<std::size_t>(code)]; }

bool is_retryable(IntegrationsCode code) {
  return code == IntegrationsCode::Db || code == IntegrationsCode::PersistFailed ||
         code == IntegrationsCode::RevokeFailed || code == IntegrationsCode::Internal;
}

util::OrderedJson to_json(const IntegrationsError& error) {
  util::OrderedJson out = util::OrderedJson::object();
  out["code"] = std::string(code_text(error.code));
  out["message"] = error.message;
  out["retryable"] = is_retryable(error.code);
  return out;
}

}  // namespace corvane::gateway
