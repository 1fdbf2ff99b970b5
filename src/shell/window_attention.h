// A window's request for the user's attention: the desktop marks the window (the urgency hint) without moving the
// focus to it. Kept beside the window interface of shell.h as its own small interface, which the GTK and the
// headless windows implement; a window without it answers "this window cannot ask for the user's attention".
// Any thread (the shell marshals window requests itself).
#pragma once

#include "shell/shell.h"

namespace corvane::shell {

class AttentionRequest {
 public:
  virtual ~AttentionRequest() = default;
  virtual Status request_attention() = 0;
};

// The window's request_attention when it implements it; else the error above.
Status request_attention(Window& window);

}  // namespace corvane::shell
