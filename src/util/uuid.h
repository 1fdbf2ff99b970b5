// Random identifiers.
#pragma once

#include <string>

namespace corvane::util {

// A random version 4 UUID, hyphenated lower-case ("xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx"), from the
// operating system's secure random source.
std::string random_uuid_v4();

}  // namespace corvane::util
