// Deep links on the command line: which arguments are links of the application's scheme, and the link each one
// stands for. One test serves every place that asks (the launch list, a forwarded second launch, the choice
// whether a second launch raises the main window), so a link is never raised for and dropped, or delivered
// twice.
//
// An argument is a link when, with tabs and line breaks removed and leading blanks (spaces and control
// characters) skipped, it starts with "corvanezyle:" in any ASCII case. The link is that cleaned text: what a
// URL parser would read from the argument. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::shell {

// The deep-link scheme of the application (registered through the .desktop file).
inline constexpr std::string_view DEEP_LINK_SCHEME = "corvanezyle";

// The link an argument stands for, or none when it is not one of the application's scheme.
std::optional<std::string> deep_link_in_argument(std::string_view argument);

// The links among a command line's arguments after the program (the first), in order.
std::vector<std::string> deep_links_in_arguments(const std::vector<std::string>& arguments);

}  // namespace corvane::shell
