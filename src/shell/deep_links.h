// Deep links on the command line: which arguments are links of the application's scheme, and the link each one
// stands for. One test serves every place that asks (the launch list, a forwarded second launch, the choice
// whether a second launch raises the main window), so a link is never raised for and dropped, or delivered
// twice.
//
// An argument is a link when, with tabs and line breaks removed and leading blanks (spaces and control
// characters) skipped, it starts with "corvanezyle:" in any ASCII case. The link is that cleaned text: what a
// URL parser would read from the argument.
//
// What a link asks for: the host and the first non-empty path segment, compared exactly ("meeting/{id}" opens a
// meeting, its id kept percent-encoded; "record/start" and "record/stop"); query, fragment and user information
// are never read, and a link whose serialised form is longer than DEEP_LINK_MAX_BYTES asks for nothing. For the
// log, `redact_deeplink_args` cuts every link of the scheme down to its scheme, host and path. Pure functions;
// any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/url.h"

namespace corvane::shell {

// The deep-link scheme of the application (registered through the .desktop file).
inline constexpr std::string_view DEEP_LINK_SCHEME = "corvanezyle";

// Links longer than this (serialised) are ignored; exactly this long is still read.
inline constexpr std::size_t DEEP_LINK_MAX_BYTES = 4096;

struct DeepLinkAction {
  enum class Kind { OpenMeeting, RecordStart, RecordStop };
  Kind kind = Kind::OpenMeeting;
  std::string meeting_id;  // OpenMeeting only, as the link wrote it

  bool operator==(const DeepLinkAction&) const = default;
};

// The action of a parsed link; none for another scheme, no host, another host or segment, or an oversized link.
std::optional<DeepLinkAction> parse_deeplink(const util::Url& url);
// The same for a text; none when it is not a URL.
std::optional<DeepLinkAction> parse_deeplink(std::string_view url);

// Each argument that parses as a URL of the scheme becomes "corvanezyle://{host}{path}"; the others stay.
std::vector<std::string> redact_deeplink_args(const std::vector<std::string>& arguments);

// The link an argument stands for, or none when it is not one of the application's scheme.
std::optional<std::string> deep_link_in_argument(std::string_view argument);

// The links among a command line's arguments after the program (the first), in order.
std::vector<std::string> deep_links_in_arguments(const std::vector<std::string>& arguments);

}  // namespace corvane::shell
