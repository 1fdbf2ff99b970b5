/*
 * Holds the preset table and serves it as a copied list, as a lookup by id and, through a command,
 * as a JSON array. The rows contain views of string literals and of the model arrays, which live
 * for the whole run, so copies of a row stay valid after the call. The command goes through the
 * same list and the same to_json, and keeps the table's order.
 */
#include "speech/presets.h"

#include <array>

namespace corvane::speech {

namespace {

constexpr std::uint32_t RATE = 16000;

// The model arrays need static storage because the rows keep spans over them, not copies; a list
// built on the spot would leave a dangling span.
constexpr std::array<std::string_view, 2> GROQ_MODELS = {"whisper-large-v3", "whisper-large-v3-turbo"};
constexpr std::array<std::string_view, 1> OPENAI_MODELS = {"whisper-1"};
constexpr std::array<std::string_view, 1> TOGETHER_MODELS = {"whisper-large-v3"};
constexpr std::array<std::string_view, 2> FIREWORKS_MODELS = {"whisper-v3", "whisper-v3-turbo"};
constexpr std::array<std::string_view, 4> DEEPGRAM_MODELS = {"nova-3", "nova-2", "enhanced", "base"};
constexpr std::array<std::string_view, 1> ASSEMBLYAI_MODELS = {"universal"};

using PT = ProviderType;

// Initialised by position: the four flags after the rate are API key required, base URL required,
// interim results and diarization. Swapping two of them still compiles. The Deepgram row's true,
// false, true, true thus means a key, no base URL to enter, and support for both features.
const std::array<ProviderPreset, 9> PRESETS = {{
    {"localWhisper", "Whisper (Local)", PT::LocalBatch, std::nullopt, "small", RATE, false, false, false, false, {}},
    {"parakeet", "Parakeet (Local)", PT::LocalBatch, std::nullopt, "parakeet-tdt-0.6b-v3-int8", RATE, false, false,
     false, false, {}},
    {"groq", "Groq", PT::RemoteBatch, "https://api.groq.com/openai", "whisper-large-v3", RATE, true, false, false,
     false, GROQ_MODELS},
    {"openai", "OpenAI", PT::RemoteBatch, "https://api.openai.com", "whisper-1", RATE, true, false, false, false,
     OPENAI_MODELS},
    {"together", "Together AI", PT::RemoteBatch, "https://api.together.xyz", "whisper-large-v3", RATE, true, false,
     false, false, TOGETHER_MODELS},
    {"fireworks", "Fireworks AI", PT::RemoteBatch, "https://api.fireworks.ai", "whisper-v3", RATE, true, false, false,
     false, FIREWORKS_MODELS},
    {"openai-compatible", "OpenAI-Compatible", PT::RemoteBatch, std::nullopt, "", RATE, false, true, false, false, {}},
    {"deepgram", "Deepgram", PT::RemoteStreaming, "wss://api.deepgram.com/v1/listen", "nova-3", RATE, true, false,
     true, true, DEEPGRAM_MODELS},
    {"assemblyai", "AssemblyAI", PT::RemoteStreaming, "wss://api.assemblyai.com/v2/realtime/ws", "universal", RATE,
     true, false, true, false, ASSEMBLYAI_MODELS},
}};

}  // namespace

std::vector<ProviderPreset> get_provider_presets() { return {PRESETS.begin(), PRESETS.end()}; }

// A linear scan returning a copy of the row; an unknown id gives an empty optional, not a default
// engine.
std::optional<ProviderPreset> find_provider_preset(std::string_view provider_id) {
  for (const auto& p : PRESETS) {
    if (p.name == provider_id) return p;
  }
  return std::nullopt;
}

util::OrderedJson to_json(const ProviderPreset& p) {
  util::OrderedJson j = util::OrderedJson::object();
  j["name"] = p.name;
  j["displayName"] = p.display_name;
  j["providerType"] = provider_type_name(p.provider_type);
  // The openai-compatible row has no default here yet sets requiresBaseUrl, so a reader must cope
  // with the key being absent exactly when the user has to supply the address.
  if (p.default_base_url) j["defaultBaseUrl"] = *p.default_base_url;
  j["defaultModel"] = p.default_model;
  j["preferredSampleRate"] = p.preferred_sample_rate;
  j["requiresApiKey"] = p.requires_api_key;
  j["requiresBaseUrl"] = p.requires_base_url;
  j["supportsInterimResults"] = p.supports_interim_results;
  j["supportsDiarization"] = p.supports_diarization;
  // Starting from an explicit array makes a row without models, such as the local ones, answer []
  // here.
  util::OrderedJson models = util::OrderedJson::array();
  for (auto m : p.available_models) models.push_back(m);
  j["availableModels"] = std::move(models);
  return j;
}

std::vector<shell::CommandEntry> provider_preset_commands() {
  std::vector<shell::CommandEntry> out;
  // The handler captures nothing and builds its answer afresh on each call, so the entry can
  // outlive this function.
  out.push_back(shell::command("get_provider_presets", shell::CommandMode::Immediate, 8, []() {
    util::OrderedJson list = util::OrderedJson::array();
    for (const auto& p : get_provider_presets()) list.push_back(to_json(p));
    return list;
  }));
  return out;
}

}  // namespace corvane::speech
