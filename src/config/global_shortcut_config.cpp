#include "config/global_shortcut_config.h"

#include <unistd.h>

#include <array>
#include <stdexcept>
#include <atomic>
#include <cmath>

#include "config/app_paths.h"
#include "config/config_files.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::config::global_shortcut {

std::mutex SHORTCUT_LOCK;

namespace {

constexpr std::string_view kLogTarget = "corvane::config::global_shortcut";

std::atomic<std::uint64_t> TMP_COUNTER{0};

util::Result<FloatingButtonPosition> button_from_json(const OrderedJson& value) {
  FloatingButtonPosition p;
  const std::array<StrictField, 2> fields{{
      {"vertical", true,
       [&](const OrderedJson& v) -> util::Status {
         auto s = strict_string(v);
         if (!s) return util::fail(s.error());
         p.vertical = *s;
         return util::ok();
       }},
      {"horizontal", true,
       [&](const OrderedJson& v) -> util::Status {
         auto s = strict_string(v);
         if (!s) return util::fail(s.error());
         p.horizontal = *s;
         return util::ok();
       }},
  }};
  if (auto read = read_strict_object(value, "FloatingButtonPosition", fields); !read) return util::fail(read.error());
  return p;
}

util::Result<PillPosition> pill_from_json(const OrderedJson& value) {
  PillPosition p;
  const std::array<StrictField, 2> fields{{
      {"x", true,
       [&](const OrderedJson& v) -> util::Status {
         auto f = strict_f64(v);
         if (!f) return util::fail(f.error());
         p.x = *f;
         return util::ok();
       }},
      {"y", true,
       [&](const OrderedJson& v) -> util::Status {
         auto f = strict_f64(v);
         if (!f) return util::fail(f.error());
         p.y = *f;
         return util::ok();
       }},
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

// The record read tolerantly, with the text of a file that exists but does not read as the record.
struct TolerantRead {
  GlobalShortcutConfig config;
  std::optional<std::string> malformed_text;
};

TolerantRead read_tolerant(const std::filesystem::path& file) {
  auto text = read_config_text(file);
  if (!text || !*text) return {};
  auto value = parse_config_strict(**text);
  if (!value) return {GlobalShortcutConfig{}, **text};
  auto config = from_json_strict(*value);
  if (!config) return {GlobalShortcutConfig{}, **text};
  return {std::move(*config), std::nullopt};
}

template <class Change>
util::Status locked_update(Change change) {
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  std::lock_guard lock(SHORTCUT_LOCK);
  auto current = read_tolerant(*path);
  if (current.malformed_text) {
    if (auto kept = keep_malformed_copy(*path, *current.malformed_text); !kept) return kept;
  }
  return write_config_at(*path, change(std::move(current.config)));
}

}  // namespace

FloatingButtonPosition default_floating_button_position() { return {"top", "center"}; }

bool effective_pill_enabled(const GlobalShortcutConfig& config) {
  return config.pill_enabled.value_or(config.enabled);
}

void from_json(const util::OrderedJson& value, GlobalShortcutConfig& config) {
  auto parsed = from_json_strict(value);
  if (!parsed) throw std::invalid_argument(parsed.error());
  config = std::move(*parsed);
}

util::Result<GlobalShortcutConfig> from_json_strict(const util::OrderedJson& value) {
  GlobalShortcutConfig c;
  const std::array<StrictField, 5> fields{{
      {"enabled", false,
       [&](const OrderedJson& v) -> util::Status {
         auto b = strict_bool(v);
         if (!b) return util::fail(b.error());
         c.enabled = *b;
         return util::ok();
       }},
      {"custom_shortcut", false,
       [&](const OrderedJson& v) -> util::Status {
         if (v.is_null()) return util::ok();
         auto s = strict_string(v);
         if (!s) return util::fail(s.error());
         c.custom_shortcut = *s;
         return util::ok();
       }},
      {"floating_button_position", false,
       [&](const OrderedJson& v) -> util::Status {
         auto p = button_from_json(v);
         if (!p) return util::fail(p.error());
         c.floating_button_position = *p;
         return util::ok();
       }},
      {"pill_position_pt", false,
       [&](const OrderedJson& v) -> util::Status {
         if (v.is_null()) return util::ok();
         auto p = pill_from_json(v);
         if (!p) return util::fail(p.error());
         c.pill_position_pt = *p;
         return util::ok();
       }},
      {"pill_enabled", false,
       [&](const OrderedJson& v) -> util::Status {
         if (v.is_null()) return util::ok();
         auto b = strict_bool(v);
         if (!b) return util::fail(b.error());
         c.pill_enabled = *b;
         return util::ok();
       }},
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
  auto path = get_config_file_path(FILE_NAME);
  if (!path) return util::fail(path.error());
  auto text = read_config_text(*path);
  if (!text) return util::fail("Failed to read global shortcut config: " + text.error());
  if (!*text) return GlobalShortcutConfig{};
  auto value = parse_config_strict(**text);
  if (!value) return util::fail("Failed to parse global shortcut config: " + value.error());
  auto config = from_json_strict(*value);
  if (!config) return util::fail("Failed to parse global shortcut config: " + config.error());
  return config;
}

GlobalShortcutConfig read_config_at(const std::filesystem::path& file) { return read_tolerant(file).config; }

util::Status write_config_at(const std::filesystem::path& file, const GlobalShortcutConfig& config) {
  const std::uint64_t n = TMP_COUNTER.fetch_add(1);
  const std::string temp =
      file.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp";
  return write_config_file(file, temp, to_file_text(config), "Failed to write global shortcut config: ");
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
  auto config = global_shortcut::get_global_shortcut_config();
  if (!config) return util::fail(config.error());
  return to_answer(*config);
}

util::Result<util::OrderedJson> save_global_shortcut_config(const GlobalShortcutConfig& config) {
  CZ_INFO("Saving global shortcut config: {}", debug_form(config));
  if (auto saved = update_config(SaveChange{config}); !saved) return util::fail(saved.error());
  CZ_INFO("Global shortcut config saved successfully");
  return util::OrderedJson(nullptr);
}

}  // namespace command
}  // namespace corvane::config::global_shortcut
