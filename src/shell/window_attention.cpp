/*
 * Detects the optional attention interface by a run-time cross-cast, so callers need only a Window
 * reference.
 */
#include "shell/window_attention.h"

namespace corvane::shell {

Status request_attention(Window& window) {
  if (auto* attention = dynamic_cast<AttentionRequest*>(&window)) return attention->request_attention();
  return util::fail("this window cannot ask for the user's attention");
}

}  // namespace corvane::shell
