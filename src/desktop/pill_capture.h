// Whether the recording pill can be kept out of screen capture. This desktop offers no way to hide a window from
// capture, so the answer is always "unsupported" with its reason (never a claim that hiding is on).
#pragma once

#include "shell/dispatcher.h"
#include "util/json.h"

namespace corvane::desktop::pill {

inline constexpr std::string_view CAPTURE_UNSUPPORTED_REASON = "Linux cannot hide this window from screen capture.";

// {"status":"unsupported","reason":CAPTURE_UNSUPPORTED_REASON}
util::OrderedJson pill_capture_status();

// The command get_pill_capture_status.
shell::CommandEntry pill_capture_status_command();

}  // namespace corvane::desktop::pill
