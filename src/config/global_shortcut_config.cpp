#include "config/global_shortcut_config.h"

#include <array>
#include <cmath>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::config::global_shortcut {

std::mutex SHORTCUT_LOCK;

namespace {

constexpr std::string_view kLogTarget = "corvane::config::global_shortcut";

constexpr ConfigFile kFile{FILE_NAME, "global shortcut config"};

util::Result<FloatingButtonPosition> button_from_json(const OrderedJson& value) {
  FloatingButtonPosition p;
  const std::array<StrictField, 2> fields{{
      strict_field("vertical", true, p.vertical, strict_string),
      strict_field("horizontal", true, p.horizontal, strict_string),
  }};
  if (auto read = read_strict_object(value, "FloatingButtonPosition", fields); !read) return util::fail(read.error());
  return p;
}

util::Result<PillPosition> pill_from_json(const OrderedJson& value) {
  PillPosition p;
  const std::array<StrictField, 2> fields{{
      strict_field("x", true, p.x, strict_f64),
      strict_field("y", true, p.y, strict_f64),
  }};
  if (auto read = read_strict_object(value, "PillPosition", fields); !read) return util::fail(read.error());
  return p;
}

OrderedJson to_value(const GlobalShortcutConfig& c) {
  OrderedJson doc = OrderedJson::object();
  doc["enabled"] = c.enabled;
  doc["custom_shortcut"] = c.custom_shortcut ? OrderedJson(*c.custom_shortcut) : OrderedJson(nullptr);
  doc["floating_button_position"] =
      OrderedJson{{"vertical", c.floating_button_position.vertical},
                  {"horizontal", c.floating_button_position.horizontal}};
  doc["pill_position_pt"] = c.pill_position_pt
                                ? OrderedJson{{"x", c.pill_position_pt->x}, {"y", c.pill_position_pt->y}}
                                : OrderedJson(nullptr);
  doc["pill_enabled"] = c.pill_enabled ? OrderedJson(*c.pill_enabled) : OrderedJson(nullptr);
  return doc;
}

std::string f64_debug(double v) {
  std::string s = OrderedJson(v).dump();
  return s == "null" ? (std::isnan(v) ? "NaN" : (v > 0 ? "inf" : "-inf")) : s;
}

template <class Change>
util::Status locked_update(Change change) {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  std::lock_guard lock(SHORTCUT_LOCK);
  return update_record_file<GlobalShortcutConfig>(*path, from_json_strict, change, write_config_at);
}

}  // namespace

FloatingButtonPosition default_floating_button_position() { return {"top", "center"}; }

bool effective_pill_enabled(const GlobalShortcutConfig& config) {
  return config.pill_enabled.value_or(config.enabled);
}

void from_json(const util::OrderedJson& value, GlobalShortcutConfig& config) {
  assign_or_throw(from_json_strict(value), config);
}

util::Result<GlobalShortcutConfig> from_json_strict(const util::OrderedJson& value) {
  GlobalShortcutConfig c;
  const std::array<StrictField, 5> fields{{
      strict_field("enabled", false, c.enabled, strict_bool),
      nullable_field("custom_shortcut", c.custom_shortcut, strict_string),
      strict_field("floating_button_position", false, c.floating_button_position, button_from_json),
      nullable_field("pill_position_pt", c.pill_position_pt, pill_from_json),
      nullable_field("pill_enabled", c.pill_enabled, strict_bool),
  }};
  if (auto read = read_strict_object(value, "GlobalShortcutConfig", fields); !read) return util::fail(read.error());
  return c;
}

std::string to_file_text(const GlobalShortcutConfig& config) { return util::to_pretty(to_value(config)); }

util::OrderedJson to_answer(const GlobalShortcutConfig& config) { return to_value(config); }

std::string debug_form(const GlobalShortcutConfig& c) {
  std::string shortcut = c.custom_shortcut ? "Some(" + quoted_debug(*c.custom_shortcut) + ")" : "None";
  std::string pill = c.pill_position_pt ? "Some(PillPosition { x: " + f64_debug(c.pill_position_pt->x) +
                                              ", y: " + f64_debug(c.pill_position_pt->y) + " })"
                                        : "None";
  std::string pill_enabled = c.pill_enabled ? (*c.pill_enabled ? "Some(true)" : "Some(false)") : "None";
  return fmt::format(
      "GlobalShortcutConfig {{ enabled: {}, custom_shortcut: {}, floating_button_position: FloatingButtonPosition "
      "{{ vertical: {}, horizontal: {} }}, pill_position_pt: {}, pill_enabled: {} }}",
      c.enabled, shortcut, quoted_debug(c.floating_button_position.vertical),
      quoted_debug(c.floating_button_position.horizontal), pill, pill_enabled);
}

util::Result<GlobalShortcutConfig> get_global_shortcut_config() {
  return load_config_record(kFile, ConfigParse::Strict, GlobalShortcutConfig{}, from_json_strict);
}

GlobalShortcutConfig read_config_at(const std::filesystem::path& file) { 
  return read_record_tolerant<GlobalShortcutConfig>(file, from_json_strict).record;
}

util::Status write_config_at(const std::filesystem::path& file, const GlobalShortcutConfig& config) {
  return write_config_file(file, util::unique_temp_name(file.filename().string()), to_file_text(config),
                           "Failed to write " + std::string(kFile.what) + ": ");
}

GlobalShortcutConfig apply_change(GlobalShortcutConfig current, const ShortcutChange& change) {
  if (const auto* pill = std::get_if<PillEnabledChange>(&change)) {
    current.pill_enabled = pill->enabled;
    return current;
  }
  const auto& saved = std::get<SaveChange>(change).config;
  GlobalShortcutConfig next = saved;
  if (!saved.pill_position_pt) next.pill_position_pt = current.pill_position_pt;
  if (!saved.pill_enabled) next.pill_enabled = current.pill_enabled;
  return next;
}

util::Status update_config(const ShortcutChange& change) {
  return locked_update([&](GlobalShortcutConfig current) { return apply_change(std::move(current), change); });
}

util::Status set_pill_position(double x, double y) {
  // A non-finite number would be written as null, which every later strict read refuses.
  if (!std::isfinite(x) || !std::isfinite(y)) {
    return util::fail("Invalid pill position: x=" + f64_debug(x) + ", y=" + f64_debug(y));
  }
  return locked_update([&](GlobalShortcutConfig current) {
    current.pill_position_pt = PillPosition{x, y};
    return current;
  });
}

std::optional<std::string> startup_shortcut_to_register() {
  auto config = get_global_shortcut_config();
  if (!config) {
    CZ_ERROR("Failed to load global shortcut config: {}", util::redact_paths_in_text(config.error()));
    return std::nullopt;
  }
  if (!config->enabled) {
    CZ_INFO("Global shortcut is disabled in config, skipping auto-registration");
    return std::nullopt;
  }
  CZ_INFO("Global shortcut is enabled in config, auto-registering...");
  return config->custom_shortcut.value_or(std::string(DEFAULT_SHORTCUT));
}

namespace command {

util::Result<util::OrderedJson> get_global_shortcut_config() {
  return record_answer(global_shortcut::get_global_shortcut_config());
}

util::Result<util::OrderedJson> save_global_shortcut_config(const GlobalShortcutConfig& config) {
  CZ_INFO("Saving global shortcut config: {}", debug_form(config));
  if (auto saved = update_config(SaveChange{config}); !saved) return util::fail(saved.error());
  CZ_INFO("Global shortcut config saved successfully");
  return util::OrderedJson(nullptr);
}

}  // namespace command
}  // namespace corvane::config::global_shortcut
