/*
 * Passes the pill switch between the global shortcut configuration and its callers; the `command`
 * functions call the plain pair and turn its answers into JSON, with the error text unchanged.
 */
#include "config/pill_settings.h"

#include "config/global_shortcut_config.h"

namespace corvane::config::global_shortcut {

util::Result<bool> get_pill_enabled() {
  auto config = get_global_shortcut_config();
  if (!config) return util::fail(config.error());
  return effective_pill_enabled(*config);
}

util::Status set_pill_enabled(bool enabled) { return update_config(PillEnabledChange{enabled}); }

namespace command {

util::Result<util::OrderedJson> get_pill_enabled() {
  auto enabled = global_shortcut::get_pill_enabled();
  if (!enabled) return util::fail(enabled.error());
  // A bare JSON true or false, not an object around it.
  return util::OrderedJson(*enabled);
}

util::Result<util::OrderedJson> set_pill_enabled(bool enabled) {
  if (auto set = global_shortcut::set_pill_enabled(enabled); !set) return util::fail(set.error());
  return util::OrderedJson(nullptr);
}

}  // namespace command
}  // namespace corvane::config::global_shortcut
