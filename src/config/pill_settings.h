// The floating pill's on/off switch, stored as `pill_enabled` in the global shortcut file: when it is unset the
// pill follows the hot-key switch `enabled`.
#pragma once

#include "util/json.h"
#include "util/result.h"

namespace corvane::config::global_shortcut {

// The effective switch; the errors of get_global_shortcut_config.
util::Result<bool> get_pill_enabled();
// Sets `pill_enabled` through update_config, every other key kept.
util::Status set_pill_enabled(bool enabled);

namespace command {
util::Result<util::OrderedJson> get_pill_enabled();
util::Result<util::OrderedJson> set_pill_enabled(bool enabled);
}  // namespace command

}  // namespace corvane::config::global_shortcut
