// Faults the page caught and reported (a part of the interface that failed to draw, an event listener that
// threw): the bridge's "report" message, written into the program's log as one error line. The page's console is
// written nowhere, so without this a report of such a fault has nothing to go on.
//
// What the page sends is untrusted text of any size: each field is cut to a bound, its line breaks and other
// control characters become blanks (one report is one log line, and cannot forge another), and it is redacted
// here already (URL queries and credentials, user folders, secrets), before the log's own per-line pass, so that
// even a sink without that pass never stores a token or a user's folder that the page's text held. Pure apart
// from the log call; any thread.
#pragma once

#include <string>
#include <string_view>

#include "util/json.h"

namespace corvane::shell {

// The log target of page reports.
inline constexpr std::string_view PAGE_REPORT_LOG_TARGET = "corvane::shell::page";

// The longest part kept of each field, in Unicode scalar values; a longer one ends in "…".
inline constexpr std::size_t PAGE_REPORT_WHAT_MAX = 200;
inline constexpr std::size_t PAGE_REPORT_MESSAGE_MAX = 2000;
inline constexpr std::size_t PAGE_REPORT_STACK_MAX = 4000;

// The log line of one report message ({"what", "message", "stack"}, each a text; a field missing or of another
// type counts as empty): "Page fault in window <label>: <what>: <message> (stack: <stack>)", the stack part only
// when there is one.
std::string page_report_line(std::string_view window_label, const util::OrderedJson& message);

// Writes that line at error level under PAGE_REPORT_LOG_TARGET.
void log_page_report(std::string_view window_label, const util::OrderedJson& message);

}  // namespace corvane::shell
