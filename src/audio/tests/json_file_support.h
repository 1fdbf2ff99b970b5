// Reads a JSON file a test's meeting folder holds (metadata.json, transcripts.json) as one ordered document.
#pragma once

#include <filesystem>
#include <fstream>

#include "util/json.h"

namespace corvane::audio::testing {

inline util::OrderedJson read_json(const std::filesystem::path& p) {
  std::ifstream in(p);
  return util::OrderedJson::parse(in);
}

}  // namespace corvane::audio::testing
