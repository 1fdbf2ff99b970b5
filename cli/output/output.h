// The three output modes of every subcommand: a rendering for people (default), the answer as compact JSON with
// sorted keys (`--json`), or nothing but errors (`--quiet`). `json` wins over `quiet`; `quiet` never silences
// errors. Pure functions; the texts carry no final line break (callers add it).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvane::cli::output {

struct OutputFlags {
  bool json = false;
  bool quiet = false;
};

// Compact JSON with sorted keys and raw UTF-8 (invalid bytes are replaced, never thrown on).
std::string compact(const nlohmann::json& value);
// The same, pretty-printed with two-space indentation.
std::string pretty(const nlohmann::json& value);

// json: compact; quiet: empty; else a string bare, an object one "key: value" line per entry in key order (string
// values bare, others compact), anything else compact.
std::string format_body(const OutputFlags& flags, const nlohmann::json& value);

// json: {"error":message}; else "error: " + message.
std::string format_error(const OutputFlags& flags, const std::string& message);

// json: {"version":version}; quiet: the version alone; else "corvane-zyle " + version.
std::string format_version(const OutputFlags& flags, const std::string& version);

}  // namespace corvane::cli::output
