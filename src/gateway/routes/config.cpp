/*
 * Both handlers check the section name before anything else, then await the host and build the
 * reply with `ok_config`. A read sends the stored value through `redact_at`, which also collects
 * the withheld paths. A write parses its body for that section and hands the parsed value to the
 * host. Only a meeting-detection write takes the shared lock and passes `arming_guard`, which
 * compares the stored value with the new one.
 */
#include "gateway/routes/config.h"

#include <algorithm>

#include "gateway/host.h"
#include "gateway/routes/extract.h"
#include "gateway/routes/handler_support.h"
#include "gateway/routes/recording.h"
#include "gateway/types/config_bodies.h"
#include "gateway/types/responses.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view MEETING_DETECTION = "meeting-detection";
constexpr std::string_view MISS_EVENT = "config_section_miss";

// Held from the arming guard's read to the end of the write, so no write slips between the two.
shell::AsyncMutex& meeting_detection_write_lock() {
  // Built once, on first use, so all requests contend for the same lock.
  static shell::AsyncMutex lock;
  return lock;
}

GatewayResponse ok_config(std::string section, util::Json value, std::vector<std::string> withheld) {
  auto body = to_json(ConfigDto{std::move(section), std::move(value), std::move(withheld)});
  return json_response(http::status::ok, util::to_compact(body));
}

// A non-object, a missing key and a non-boolean such as 1 or "true" all count as false.
bool holds_true(const util::Json& value, std::string_view key) {
  if (!value.is_object()) return false;
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

shell::Task<HandlerResult> get(RequestContext& ctx) {
  std::string section(ctx.path_param("section"));
  auto host = ctx.state.deps->host();
  if (!config_allowlist::is_known_section(section)) {
    host->track_event(std::string(MISS_EVENT), {});
    co_return std::unexpected(GatewayError::invalid_request(config_allowlist::unknown_section_message(section)));
  }
  auto reading = host->read_config_section(section);
  auto value = co_await std::move(reading);
  if (!value) co_return std::unexpected(std::move(value.error()));
  std::vector<std::string> withheld;
  auto redacted = config_allowlist::redact_at(std::move(*value), "", withheld);
  co_return ok_config(std::move(section), std::move(redacted), std::move(withheld));
}

// The guard of a meeting-detection write whose new value is `value`; the caller holds the write lock.
shell::Task<GwResult<void>> arming_guard(RequestContext& ctx, Host& host, const util::Json& value) {
  auto reading = host.read_config_section(std::string(MEETING_DETECTION));
  auto current = co_await std::move(reading);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // Both values go through the same test, so a write that keeps detection armed, or one that
  // disarms it, passes both checks below.
  const bool was_armed = meeting_detection_armed(*current);
  const bool will_be_armed = meeting_detection_armed(value);
  // A request without an authenticated caller counts as holding no scopes, so it cannot arm
  // detection.
  const std::vector<Scope> none;
  const auto& scopes = ctx.request.auth ? ctx.request.auth->scopes : none;
  if (config_allowlist::arming_requires_record(MEETING_DETECTION, was_armed, will_be_armed, scopes)) {
    co_return std::unexpected(
        GatewayError::insufficient_scope_detail("arming meeting-detection auto-record requires the Record scope"));
  }
  // The scope is checked first, so a remote caller lacking both the scope and the switch is told
  // about the scope. A local peer skips this check but not the one above.
  if (will_be_armed && !was_armed && !is_local_peer(ctx.request) && !ctx.state.remote_recording_prearmed) {
    co_return std::unexpected(GatewayError::not_prearmed());
  }
  co_return GwResult<void>{};
}

shell::Task<HandlerResult> put(RequestContext& ctx) {
  std::string section(ctx.path_param("section"));
  if (!config_allowlist::is_known_section(section)) {
    co_return std::unexpected(GatewayError::invalid_request(config_allowlist::unknown_section_message(section)));
  }
  // The body is read and parsed before the lock is taken, so a slow upload does not hold up other
  // meeting-detection writes.
  auto reading = read_body_text(ctx.request);
  auto bytes = co_await std::move(reading);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  auto value = parse_config_body(section, *bytes);
  if (!value) co_return std::unexpected(std::move(value.error()));
  auto host = ctx.state.deps->host();
  // Declared outside the branch so that it lives until the handler ends, past the host's write.
  // Inside the `if` it would release the lock before the write began. For the other sections it
  // stays empty.
  shell::AsyncMutex::Guard held;
  if (section == MEETING_DETECTION) {
    auto locking = meeting_detection_write_lock().lock();
    held = co_await std::move(locking);
    auto guarding = arming_guard(ctx, *host, *value);
    auto guarded = co_await std::move(guarding);
    if (!guarded) co_return std::unexpected(std::move(guarded.error()));
  }
  // The value is not moved here because the reply below still echoes it.
  auto writing = host->write_config_section(section, *value);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return ok_config(std::move(section), std::move(*value), {});
}

}  // namespace

namespace config_allowlist {

bool is_known_section(std::string_view section) {
  return std::find(KNOWN_SECTIONS.begin(), KNOWN_SECTIONS.end(), section) != KNOWN_SECTIONS.end();
}

std::string unknown_section_message(std::string_view section) {
  std::string out = "unknown config section '" + std::string(section) + "'; valid sections: ";
  for (std::size_t i = 0; i < KNOWN_SECTIONS.size(); ++i) {
    if (i) out += ", ";
    out += KNOWN_SECTIONS[i];
  }
  return out;
}

// The match is by substring, so "max_tokens" is withheld as well as "token". Any new settings key
// that contains one of the fragments disappears from reads too.
bool is_secret_key(std::string_view key) {
  const auto lowered = util::ascii_lower(key);
  for (std::string_view fragment : {"api_key", "apikey", "token", "secret", "password"}) {
    if (lowered.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Each level moves a child out, rewrites it and puts it back; scalars come back unchanged. For
// example, {"list":[{"api_key":"k","n":1}]} becomes {"list":[{"api_key":"[withheld]","n":1}]} and
// `withheld` gains "list[0].api_key".
util::Json redact_at(util::Json value, const std::string& path, std::vector<std::string>& withheld) {
  if (value.is_object()) {
    // util::Json keeps its keys in ascending byte order, the walk's order.
    for (auto it = value.begin(); it != value.end(); ++it) {
      const auto child = path.empty() ? it.key() : path + "." + it.key();
      // The key alone decides, so a null or a whole object under such a key is replaced too and
      // adds a single path.
      if (is_secret_key(it.key())) {
        withheld.push_back(child);
        it.value() = "[withheld]";
      } else {
        it.value() = redact_at(std::move(it.value()), child, withheld);
      }
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      value[i] = redact_at(std::move(value[i]), path + "[" + std::to_string(i) + "]", withheld);
    }
  }
  return value;
}

bool arming_requires_record(std::string_view section, bool was_armed, bool will_be_armed,
                            const std::vector<Scope>& scopes) {
  // Only the change from not armed to armed can need the scope; armed to armed, armed to not armed
  // and not armed to not armed give false whatever the scopes.
  return section == MEETING_DETECTION && will_be_armed && !was_armed &&
         std::find(scopes.begin(), scopes.end(), Scope::Record) == scopes.end();
}

}  // namespace config_allowlist

bool meeting_detection_armed(const util::Json& value) {
  return holds_true(value, "enabled") && holds_true(value, "auto_record_start_enabled");
}

MethodRoute config_get_route(Method method) { return bind_handler<get>(method); }
MethodRoute config_put_route(Method method) { return bind_handler<put>(method); }

}  // namespace corvane::gateway
