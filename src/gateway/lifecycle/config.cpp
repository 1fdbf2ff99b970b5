/*
 * Moves the gateway's settings between the JSON file and the record. A read resolves the path,
 * checks that the bytes are UTF-8, then parses them strictly; a failure at one of these steps ends
 * in the default record. A write goes the opposite way and hands its errors back to the caller
 * instead. The two helpers at the end give the locked change operation its reader and its saver.
 */
#include "gateway/lifecycle/config.h"

#include <array>
#include <cerrno>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "gateway/fs.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "corvane::gateway::config";

util::Result<std::uint16_t> read_port(const util::OrderedJson& value) {
  auto number = config::strict_u64(value);
  if (!number) return util::fail(number.error());
  // The range is checked before the cast, which would otherwise wrap: 65535 passes, while 65536
  // would silently become port 0.
  if (*number > 0xFFFF) return util::fail("invalid value: integer `" + std::to_string(*number) + "`, expected u16");
  return static_cast<std::uint16_t>(*number);
}

util::Result<std::vector<std::string>> read_text_list(const util::OrderedJson& value) {
  if (!value.is_array()) return util::fail(config::invalid_type(value, "a sequence"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    auto text = config::strict_string(item);
    if (!text) return util::fail(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace

shell::AsyncMutex CONFIG_WRITE_LOCK;

// The key names must match those in parse_gateway_config: a key renamed only here would be skipped
// as unknown on the next read, and the saved value would be lost.
util::OrderedJson to_json(const GatewayConfig& c) {
  util::OrderedJson j = util::OrderedJson::object();
  j["lan_enabled"] = c.lan_enabled;
  j["port"] = c.port;
  j["tls_port"] = c.tls_port;
  j["remote_recording_prearmed"] = c.remote_recording_prearmed;
  j["enabled"] = c.enabled;
  j["webhooks_enabled"] = c.webhooks_enabled;
  j["deeplink_enabled"] = c.deeplink_enabled;
  j["lan_off"] = c.lan_off;
  j["webhooks_off"] = c.webhooks_off;
  // The array is created before the loop so that an empty list is still written, as [], instead of
  // the key being absent.
  j["webhook_local_allowlist"] = util::OrderedJson::array();
  for (const auto& host : c.webhook_local_allowlist) j["webhook_local_allowlist"].push_back(host);
  return j;
}

std::string to_file_text(const GatewayConfig& config) { return util::to_pretty(to_json(config)); }

util::Result<GatewayConfig> parse_gateway_config(std::string_view text) {
  auto doc = util::parse_strict(text);
  if (!doc) return util::fail(doc.error());
  // Starts from the defaults, and the fields below write straight into its members, so a member
  // that the read does not assign keeps its default.
  GatewayConfig c;
  const std::array fields = {
      config::strict_field("lan_enabled", false, c.lan_enabled, config::strict_bool),
      config::strict_field("port", false, c.port, read_port),
      config::strict_field("tls_port", false, c.tls_port, read_port),
      config::strict_field("remote_recording_prearmed", false, c.remote_recording_prearmed, config::strict_bool),
      config::strict_field("enabled", false, c.enabled, config::strict_bool),
      config::strict_field("webhooks_enabled", false, c.webhooks_enabled, config::strict_bool),
      config::strict_field("deeplink_enabled", false, c.deeplink_enabled, config::strict_bool),
      config::strict_field("lan_off", false, c.lan_off, config::strict_bool),
      config::strict_field("webhooks_off", false, c.webhooks_off, config::strict_bool),
      config::strict_field("webhook_local_allowlist", false, c.webhook_local_allowlist, read_text_list),
  };
  // On an error the half-filled record is dropped, so the caller never sees a mix of file values
  // and defaults from a rejected file.
  if (auto read = config::read_strict_object(*doc, "GatewayConfig", fields); !read) return util::fail(read.error());
  return c;
}

GatewayConfig read_gateway_config_at(const std::filesystem::path& file) {
  // The result has two layers: the outer one carries a read error, the inner one is empty when
  // there is no file to read, which is logged with the system's ENOENT text. The text itself is
  // touched only once both hold a value.
  auto text = util::read_bounded_regular_file(file);
  std::string why;
  if (!text) {
    why = text.error();
  } else if (!*text) {
    why = util::os_error_text(ENOENT);
  } else if (!util::is_valid_utf8(**text)) {
    why = "stream did not contain valid UTF-8";
  }
  if (!why.empty()) {
    CZ_DEBUG("gateway: no gateway_config.json ({}); using default (loopback)", why);
    return {};
  }
  auto parsed = parse_gateway_config(**text);
  if (!parsed) {
    CZ_DEBUG("gateway: failed to parse gateway_config.json ({}); using default (loopback)", parsed.error());
    return {};
  }
  return std::move(*parsed);
}

GatewayConfig read_gateway_config() {
  auto path = config::get_config_file_path(GATEWAY_CONFIG_FILE);
  if (!path) {
    CZ_DEBUG("gateway: failed to resolve gateway_config.json path: {}; using default (loopback)", path.error());
    return {};
  }
  return read_gateway_config_at(*path);
}

util::Status write_config_to(const std::filesystem::path& file, const GatewayConfig& config) {
  // The folder comes first because the file cannot be created in a folder that does not exist. Its
  // error is passed on unchanged, whereas a failed replacement gets a prefix of its own.
  if (auto made = config::create_config_dir(file); !made) return made;
  if (auto written = atomic_write(file, to_file_text(config)); !written) {
    return util::fail("Failed to finalize gateway config write: " + written.error());
  }
  return util::ok();
}

util::Status write_gateway_config(const GatewayConfig& config) {
  auto path = config::get_config_file_path(GATEWAY_CONFIG_FILE);
  if (!path) return util::fail(path.error());
  if (auto written = write_config_to(*path, config); !written) return written;
  CZ_INFO("Gateway config saved successfully (enabled={}, lan_enabled={}, webhooks_enabled={}, deeplink_enabled={})",
          config.enabled, config.lan_enabled, config.webhooks_enabled, config.deeplink_enabled);
  return util::ok();
}

namespace detail {
// run_locked calls this after it has obtained CONFIG_WRITE_LOCK, so a second command starts from
// the record the first one saved.
GatewayConfig read_for_change() { return read_gateway_config(); }
// The saver takes no lock itself and relies on run_locked holding it. Nothing is written unless
// the change calls it, so a change that refuses leaves the file alone.
ConfigSaver config_saver() {
  return [](const GatewayConfig& next) { return write_gateway_config(next); };
}
}  // namespace detail

}  // namespace corvane::gateway
