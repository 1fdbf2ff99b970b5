/*
 * Builds the text that StateRegistry::get fails with when no state of the requested type is
 * registered.
 */
#include "shell/state.h"

#include <fmt/format.h>

namespace corvane::shell {

std::string state_not_managed_message(std::string_view field, std::string_view command) {
  return fmt::format("state not managed for field `{}` on command `{}`. You must call `.manage()` before using this "
                     "command",
                     field, command);
}

}  // namespace corvane::shell
