// The gateway's settings: the record `GatewayConfig` kept in `gateway_config.json` in the application-data folder,
// its reader, its writer and the lock under which the Integrations commands change it.
//
// Reading never fails: a missing, unreadable, non-UTF-8 or malformed file gives the whole default record (every
// switch off, ports 8420 and 8421, no allowed local webhook targets) with one debug line; one bad value discards
// the whole file, and the reader never writes. Keys the record does not know are skipped; a known key given twice,
// a switch that is not true/false, a port outside 0..65535 or a list that is not an array of strings make the file
// unparsable. The file holds the ten keys in declaration order, two-space indented, no newline after the "}".
//
// Writing replaces the whole file through the gateway's atomic write (fs.h), creating the folder (0700) first;
// the previous file stays untouched when a step fails. There is no cached copy: every reader reads the file
// afresh, and sees the old or the new file whole.
//
// Concurrency: reads and writes take no lock of their own. CONFIG_WRITE_LOCK is held, by with_config_locked
// only, across a whole read, change and write, so that two Integrations commands neither lose each other's change
// nor collide on the one temporary file name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "shell/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::gateway {

inline constexpr std::string_view GATEWAY_CONFIG_FILE = "gateway_config.json";

struct GatewayConfig {
  bool lan_enabled = false;                // the LAN listener (HTTPS on all interfaces at tls_port) is wanted
  std::uint16_t port = 8420;               // the loopback HTTP listener (127.0.0.1)
  std::uint16_t tls_port = 8421;           // the LAN HTTPS listener
  bool remote_recording_prearmed = false;  // a recording may be started through the API
  bool enabled = false;                    // the Automation API is switched on
  bool webhooks_enabled = false;
  bool deeplink_enabled = false;
  bool lan_off = false;       // the LAN door has been switched off
  bool webhooks_off = false;  // the webhooks door has been switched off
  std::vector<std::string> webhook_local_allowlist;  // host:port texts webhooks may target though local

  bool operator==(const GatewayConfig&) const = default;
};

// The record with its ten keys in declaration order (the file's form pretty, the get_gateway_config answer compact).
util::OrderedJson to_json(const GatewayConfig& config);
// The file's text.
std::string to_file_text(const GatewayConfig& config);
// The record read from a file's text by the rules above; the error is the parser's message.
util::Result<GatewayConfig> parse_gateway_config(std::string_view text);

// The record in the application-data folder, or the defaults (with a debug line saying why).
GatewayConfig read_gateway_config();
// The record in `file`, or the defaults, as read_gateway_config.
GatewayConfig read_gateway_config_at(const std::filesystem::path& file);

// Saves the record in the application-data folder; logs "Gateway config saved successfully (...)" on success.
// Errors: the path service's text ("Failed to get app data directory: {}") or write_config_to's.
util::Status write_gateway_config(const GatewayConfig& config);

// Creates the folder of `file`, then replaces the file. Errors: "Failed to create config directory: {}",
// "Failed to finalize gateway config write: {}".
util::Status write_config_to(const std::filesystem::path& file, const GatewayConfig& config);

// Held across every read-change-write of the file.
extern shell::AsyncMutex CONFIG_WRITE_LOCK;

// How a change operation saves the record it changed (write_gateway_config).
using ConfigSaver = std::function<util::Status(const GatewayConfig&)>;

namespace detail {
template <class T>
struct TaskValue {
  using type = void;
  static constexpr bool is_task = false;
};
template <class T>
struct TaskValue<shell::Task<T>> {
  using type = T;
  static constexpr bool is_task = true;
};

GatewayConfig read_for_change();
ConfigSaver config_saver();

// Owns `change`, released from a unique_ptr by with_config_locked: only a pointer crosses into the coroutine
// (shell/runtime.h's coroutine-temporary rule).
template <class R, class Value>
shell::Task<Value> run_locked(std::function<R(GatewayConfig, const ConfigSaver&)>* change) {
  std::unique_ptr<std::function<R(GatewayConfig, const ConfigSaver&)>> owned(change);
  auto guard = co_await CONFIG_WRITE_LOCK.lock();
  const ConfigSaver save = config_saver();
  if constexpr (TaskValue<R>::is_task) {
    auto pending = (*owned)(read_for_change(), save);
    if constexpr (std::is_void_v<Value>) {
      co_await std::move(pending);
    } else {
      Value value = co_await std::move(pending);
      co_return value;
    }
  } else if constexpr (std::is_void_v<Value>) {
    (*owned)(read_for_change(), save);
  } else {
    co_return (*owned)(read_for_change(), save);
  }
}
}  // namespace detail

// Awaits CONFIG_WRITE_LOCK, reads the current record with read_gateway_config, runs `change(record, save)` and
// releases the lock once the change is done; answers what the change answered. The change is a plain function,
// or one answering a Task, which is awaited while the lock is held.
template <class Change>
auto with_config_locked(Change change) {
  using R = std::invoke_result_t<Change&, GatewayConfig, const ConfigSaver&>;
  using Value = std::conditional_t<detail::TaskValue<R>::is_task, typename detail::TaskValue<R>::type, R>;
  auto owned = std::make_unique<std::function<R(GatewayConfig, const ConfigSaver&)>>(std::move(change));
  return detail::run_locked<R, Value>(owned.release());
}

}  // namespace corvane::gateway
