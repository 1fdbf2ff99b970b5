// Measured levels of watched inputs, for the interface's level meter: for each watched input a small capture
// stream (mono 32-bit float at 48 kHz) whose samples are folded into 100 ms windows; each finished window gives
// its RMS and its peak (absolute sample value). A watched name is an input, or an output whose monitor (what it
// plays) is measured, found by the name the user sees or by the server's own name, inputs first; names that match
// no device, and devices whose last window is older than a second, read none.
//
// Concurrency: `watch` and `unwatch` may be called from any thread (they block for the server's round trips,
// a few milliseconds on a local server); `read` from any thread at any time, under a short lock.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace corvane::audio::capture {

inline constexpr std::chrono::milliseconds LEVEL_WINDOW{100};

struct InputLevel {
  float rms = 0;
  float peak = 0;
};

class InputLevels {
 public:
  InputLevels();
  ~InputLevels();
  InputLevels(const InputLevels&) = delete;
  InputLevels& operator=(const InputLevels&) = delete;

  // Replaces the watched devices. Errors: the server's (nothing is watched then).
  util::Status watch(const std::vector<std::string>& names);
  void unwatch();
  std::optional<InputLevel> read(const std::string& name) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::audio::capture
