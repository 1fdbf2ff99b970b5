// The built-in catalogue of speech engines that the transcription settings offer: two local engines, five remote
// batch services speaking the OpenAI audio-transcription protocol and two remote streaming services (catalogued
// only; no engine drives them). A constant table; any thread may read it. The synchronous command
// "get_provider_presets" answers it as a JSON array of objects, "defaultBaseUrl" left out where a row has none.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "speech/types.h"
#include "shell/dispatcher.h"
#include "util/json.h"

namespace corvane::speech {

struct ProviderPreset {
  std::string_view name;  // the provider id used everywhere else
  std::string_view display_name;
  ProviderType provider_type;
  std::optional<std::string_view> default_base_url;
  std::string_view default_model;
  std::uint32_t preferred_sample_rate;
  bool requires_api_key;
  bool requires_base_url;
  bool supports_interim_results;
  bool supports_diarization;
  std::span<const std::string_view> available_models;
};

// The nine rows in their fixed order.
std::vector<ProviderPreset> get_provider_presets();
// The row whose name equals `provider_id` exactly (case-sensitive), or none.
std::optional<ProviderPreset> find_provider_preset(std::string_view provider_id);

util::OrderedJson to_json(const ProviderPreset& preset);

// "get_provider_presets" (immediate, no arguments).
std::vector<shell::CommandEntry> provider_preset_commands();

}  // namespace corvane::speech
