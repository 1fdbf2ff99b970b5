// The progress report of a long engine run: a whole percentage (0 … 100) and a short text, called on the run's
// own thread. An empty function means nobody listens.
#pragma once

#include <functional>
#include <string_view>

namespace corvane::diarize_core {

using ProgressCallback = std::function<void(unsigned percent, std::string_view text)>;

inline void report_progress(const ProgressCallback& progress, unsigned percent, std::string_view text) {
  if (progress) progress(percent, text);
}

}  // namespace corvane::diarize_core
