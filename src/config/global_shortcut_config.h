// The global hot key and floating-pill settings, kept in "global_shortcut_config.json": whether the hot key is
// registered at start-up and which one, the floating button's anchor, the pill's last position and its switch.
// Every key is optional when read, but a key of the wrong kind makes the file malformed. Every change is a
// read-modify-write under SHORTCUT_LOCK, written durably with a per-write temporary name, so concurrent changes of
// different keys (the interface, the pill, the gateway) never lose each other. A malformed file that an update
// replaces is first kept as "global_shortcut_config.json.bak".
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "util/json.h"
#include "util/result.h"

namespace corvane::config::global_shortcut {

inline constexpr std::string_view FILE_NAME = "global_shortcut_config.json";
// The hot key registered at start-up when none is stored.
inline constexpr std::string_view DEFAULT_SHORTCUT = "Option+M";

struct FloatingButtonPosition {
  std::string vertical;
  std::string horizontal;
  bool operator==(const FloatingButtonPosition&) const = default;
};

struct PillPosition {
  double x = 0;
  double y = 0;
  bool operator==(const PillPosition&) const = default;
};

// "top" and "center".
FloatingButtonPosition default_floating_button_position();

struct GlobalShortcutConfig {
  bool enabled = false;
  std::optional<std::string> custom_shortcut;
  FloatingButtonPosition floating_button_position = default_floating_button_position();
  std::optional<PillPosition> pill_position_pt;
  std::optional<bool> pill_enabled;  // absent: the pill follows `enabled`
  bool operator==(const GlobalShortcutConfig&) const = default;
};

// The effective pill switch: `pill_enabled` when set, else `enabled`.
bool effective_pill_enabled(const GlobalShortcutConfig& config);

// Strict reader of the file and of a command argument (every key optional; `enabled` and
// `floating_button_position` refuse null; nested records need both their keys).
util::Result<GlobalShortcutConfig> from_json_strict(const util::OrderedJson& value);
// The command dispatcher's decoder of the argument (found by argument-dependent lookup): throws
// std::invalid_argument carrying from_json_strict's message.
void from_json(const util::OrderedJson& value, GlobalShortcutConfig& config);
// All five keys in field order, null for absent optional values.
std::string to_file_text(const GlobalShortcutConfig& config);
util::OrderedJson to_answer(const GlobalShortcutConfig& config);
// "GlobalShortcutConfig { enabled: false, custom_shortcut: None, ... }", as the save log line shows it.
std::string debug_form(const GlobalShortcutConfig& config);

// The strict getter. Missing file: the default record. Errors: the path error,
// "Failed to read global shortcut config: {}", "Failed to parse global shortcut config: {}". Takes no lock.
util::Result<GlobalShortcutConfig> get_global_shortcut_config();

// The tolerant reader: a missing, unreadable or malformed file gives the default record, silently.
GlobalShortcutConfig read_config_at(const std::filesystem::path& file);
// Creates the folder and replaces the file durably under "global_shortcut_config.json.<pid>.<n>.tmp" (n counts this
// writer's writes from 0). Errors: "Failed to create config directory: {}", "Failed to write global shortcut
// config: {}".
util::Status write_config_at(const std::filesystem::path& file, const GlobalShortcutConfig& config);

// The changes of update_config: set the pill switch; or merge a saved record (`enabled`, `custom_shortcut`,
// `floating_button_position` from it; `pill_position_pt` and `pill_enabled` only when it sets them).
struct PillEnabledChange {
  bool enabled;
};
struct SaveChange {
  GlobalShortcutConfig config;
};
using ShortcutChange = std::variant<PillEnabledChange, SaveChange>;

GlobalShortcutConfig apply_change(GlobalShortcutConfig current, const ShortcutChange& change);

// The locked read-modify-write. Errors: the path error, the backup error of a malformed file, write_config_at's.
util::Status update_config(const ShortcutChange& change);

// Stores the pill's position in points (called when the pill is hidden); only `pill_position_pt` changes. A
// position that is not finite is refused ("Invalid pill position: ...") and nothing is written.
util::Status set_pill_position(double x, double y);

// Start-up: the hot key to register, or nullopt when the shortcut is disabled or the file cannot be read (each
// case logged as the setup sequence reports it).
std::optional<std::string> startup_shortcut_to_register();

// The process-wide lock of every read-modify-write of the file.
extern std::mutex SHORTCUT_LOCK;

namespace command {
util::Result<util::OrderedJson> get_global_shortcut_config();
util::Result<util::OrderedJson> save_global_shortcut_config(const GlobalShortcutConfig& config);
}  // namespace command

}  // namespace corvane::config::global_shortcut
