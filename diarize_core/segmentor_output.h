// Where the engine's progress lines go. Besides its log records (target SEGMENTOR_LOG_TARGET) the engine prints
// lines beginning "[segmentor]" to standard error; segmentor_print is that one road, so a test or a host can take
// the lines instead by installing a hook. Lines pass the log redaction (user folders in paths) before they reach
// the hook or standard error.
//
// Thread-safe: the hook is swapped and called under one lock, so lines from several threads never interleave.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::diarize_core {

inline constexpr std::string_view SEGMENTOR_LOG_TARGET = "corvane::diarize_core::segmentor";

// Receives one line, without its line break.
using SegmentorPrintHook = std::function<void(std::string_view line)>;

// Installs `hook` for every later line and answers the one it replaces; an empty hook restores standard error.
SegmentorPrintHook set_segmentor_print_hook(SegmentorPrintHook hook);

// Prints one line (the caller includes the "[segmentor] " prefix).
void segmentor_print(std::string_view line);

// The seconds from `start` until now: the timings the progress lines report.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace corvane::diarize_core
