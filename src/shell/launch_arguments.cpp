/*
 * Finds the automation switch in a command line or copies the line without it, never treating the
 * first entry, the program, as a switch.
 */
#include "shell/launch_arguments.h"

#include <algorithm>

namespace corvane::shell {

bool automation_requested(const std::vector<std::string>& arguments) {
  // The size test keeps begin() + 1 valid for an empty list.
  return arguments.size() > 1 && std::find(arguments.begin() + 1, arguments.end(), AUTOMATION_ARGUMENT) != arguments.end();
}

std::vector<std::string> forwarded_arguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  out.reserve(arguments.size());
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i > 0 && arguments[i] == AUTOMATION_ARGUMENT) continue;
    out.push_back(arguments[i]);
  }
  return out;
}

}  // namespace corvane::shell
