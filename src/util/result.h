// Errors travel as values: a function that can fail returns Result<T>, whose error is the message text that the
// command or route reporting it will show. Areas with richer errors define their own error types and convert
// them to text at the boundary.
#pragma once

#include <expected>
#include <string>

namespace corvane::util {

template <class T>
using Result = std::expected<T, std::string>;

using Status = std::expected<void, std::string>;

inline std::unexpected<std::string> fail(std::string message) { return std::unexpected<std::string>(std::move(message)); }

inline Status ok() { return {}; }

}  // namespace corvane::util
