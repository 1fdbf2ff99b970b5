/*
 * Reaches the floating operations by a run-time cross-cast from Window to FloatingWindow and
 * returns the implementation's own Status, or NOT_FLOATING on a null cast.
 */
#include "shell/floating_window.h"

namespace corvane::shell {

Status show_floating(Window& window) {
  auto* floating = dynamic_cast<FloatingWindow*>(&window);
  return floating ? floating->show_floating() : util::fail(std::string(NOT_FLOATING));
}

Status set_dark(Window& window, bool dark) {
  auto* floating = dynamic_cast<FloatingWindow*>(&window);
  return floating ? floating->set_dark(dark) : util::fail(std::string(NOT_FLOATING));
}

}  // namespace corvane::shell
