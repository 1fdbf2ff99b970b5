/*
 * Holds the fixed model catalogue and turns a pair of prompts into the text a model expects.
 * get_available_models writes out the entries and passes each through with_sources, which copies
 * in the addresses found under the model's name in built_in_download_sources. get_model_by_name
 * and get_model_path search that same list. An entry's template_name is the key format_prompt
 * takes: it picks a template, strips turn markers from both prompts and then fills the
 * placeholders. The download table is the one thing kept between calls that is built at run time,
 * and it is never changed afterwards.
 */
#include "llm/models.h"

#include <array>

namespace corvane::llm {
namespace {

// The public model hub's download form: repository, "/resolve/main/", file.
constexpr std::string_view HUB = "https://huggingface.co";

// Joins the parts as they are, without escaping, so both arguments must already be valid in a URL
// path.
std::string hub(std::string_view repository, std::string_view file) {
  return std::string(HUB) + "/" + std::string(repository) + "/resolve/main/" + std::string(file);
}

// The reference stays valid for the whole run because both the table and the empty fallback are
// static. An unknown name gives two empty addresses, not an error.
const DownloadSources& sources_of(std::string_view name) {
  static const DownloadSources none;
  const auto& table = built_in_download_sources();
  auto found = table.find(name);
  return found == table.end() ? none : found->second;
}

// Afterwards fallback_url always holds a value, possibly "", so test it for emptiness and not just
// for presence.
ModelDef with_sources(ModelDef model) {
  const auto& sources = sources_of(model.name);
  model.download_url = sources.primary;
  model.fallback_url = sources.fallback;
  return model;
}

SamplingParams qwen_sampling(float temperature, std::int32_t top_k, float top_p, float presence, float repeat,
                             std::int32_t last_n) {
  // Positional initialisation: the order must follow the fields of SamplingParams. The stop text
  // is the marker that closes a turn in QWEN_TEMPLATE, so the two have to change together.
  return {temperature, top_k, top_p, presence, repeat, last_n, {"<|im_end|>"}};
}
// A presence penalty of 0 and a repeat penalty of 1 are the neutral values. The stop text matches
// the turn end in GEMMA_TEMPLATE.
SamplingParams gemma_sampling() { return {0.1f, 20, 0.88f, 0.0f, 1.0f, 0, {"<end_of_turn>"}}; }

// The system prompt travels in a user turn of its own, and the text ends with an open model turn
// for the answer.
constexpr std::string_view GEMMA_TEMPLATE =
    "<start_of_turn>user\n{system_prompt}<end_of_turn>\n<start_of_turn>user\n{user_prompt}<end_of_turn>\n"
    "<start_of_turn>model\n";
constexpr std::string_view LFM2_TEMPLATE =
    "<|startoftext|><|im_start|>system\n{system_prompt}<|im_end|>\n<|im_start|>user\n{user_prompt}<|im_end|>\n"
    "<|im_start|>assistant\n";
// Ends with an empty, already closed think block, so generation starts at the answer itself.
constexpr std::string_view QWEN_TEMPLATE =
    "<|im_start|>system\n{system_prompt}<|im_end|>\n<|im_start|>user\n{user_prompt}<|im_end|>\n"
    "<|im_start|>assistant\n<think>\n\n</think>\n\n";

// Markers of a newly added template belong in this list too, or without_markers will let them
// through.
constexpr std::array<std::string_view, 5> TURN_MARKERS = {"<|im_start|>", "<|im_end|>", "<|startoftext|>",
                                                          "<start_of_turn>", "<end_of_turn>"};

// The search resumes behind the inserted text, so a placeholder inside the replacement is neither
// expanded again nor able to cause an endless loop. The searched text must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The prompt without any turn marker, removed until none is left (a marker split by another closes up again).
std::string without_markers(std::string_view prompt) {
  std::string text(prompt);
  // Take an im_end marker placed in the middle of an im_start marker: the first pass removes the
  // inner one, the halves join into a full im_start, and the second pass removes that. The third
  // finds nothing and ends the loop. It must end, since each removal shortens the text.
  for (bool changed = true; changed;) {
    changed = false;
    for (auto marker : TURN_MARKERS) {
      for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
        text.erase(at, marker.size());
        changed = true;
      }
    }
  }
  return text;
}

}  // namespace

const DownloadSourceTable& built_in_download_sources() {
  // The Qwen files are the hub's first source (their mirror has no address); the Gemma files' first source, the
  // maker's server, has none, so the hub is their second.
  static const DownloadSourceTable table = {
      {"qwen3.5:2b", {hub("unsloth/Qwen3.5-2B-GGUF", "Qwen3.5-2B-Q4_K_M.gguf"), ""}},
      {"qwen3.5:4b", {hub("unsloth/Qwen3.5-4B-GGUF", "Qwen3.5-4B-Q4_K_M.gguf"), ""}},
      {"gemma3:4b", {"", hub("bartowski/google_gemma-3-4b-it-GGUF", "google_gemma-3-4b-it-Q4_K_M.gguf")}},
      {"gemma3:1b", {"", hub("unsloth/gemma-3-1b-it-GGUF", "gemma-3-1b-it-Q8_0.gguf")}},
  };
  return table;
}

// The two address fields are missing from the initialisers because with_sources fills them, which
// requires each name to match a key of the download table. gguf_file is the local name and may
// differ from the hub's, as it does for gemma3:4b. size_mb feeds the size check of the model
// store, so a replaced file needs its new size here.
std::vector<ModelDef> get_available_models() {
  return {
      with_sources(ModelDef{.name = "qwen3.5:2b",
               .display_name = "Qwen 3.5 2B (Balanced)",
               .gguf_file = "Qwen3.5-2B-Q4_K_M.gguf",
               .template_name = "qwen3.5_nonthinking",
               .sampling = qwen_sampling(0.2f, 20, 0.8f, 0.3f, 1.05f, 256),
               .description = "Balanced Qwen 3.5 model for built-in summaries. Higher quality with modest local "
                              "requirements.",
               .provider_name = "Qwen",
               .size_mb = 1270,
               .context_size = 32768}),
      with_sources(ModelDef{.name = "qwen3.5:4b",
               .display_name = "Qwen 3.5 4B (High Quality)",
               .gguf_file = "Qwen3.5-4B-Q4_K_M.gguf",
               .template_name = "qwen3.5_nonthinking",
               .sampling = qwen_sampling(0.0f, 1, 1.0f, 0.0f, 1.0f, 0),
               .description = "High-quality Qwen 3.5 model for built-in summaries. Best local Qwen option in the "
                              "current lineup.",
               .provider_name = "Qwen",
               .size_mb = 2614,
               .context_size = 32768}),
      with_sources(ModelDef{.name = "gemma3:4b",
               .display_name = "Gemma 3 4B (Balanced)",
               .gguf_file = "gemma-3-4b-it-Q4_K_M.gguf",
               .template_name = "gemma3",
               .sampling = gemma_sampling(),
               .description = "Balanced model. Great quality/speed trade-off. Requires ~3.5GB RAM.",
               .provider_name = "Google",
               .size_mb = 2374,
               .context_size = 32768}),
      with_sources(ModelDef{.name = "gemma3:1b",
               .display_name = "Gemma 3 1B (Fast)",
               .gguf_file = "gemma-3-1b-it-Q8_0.gguf",
               .template_name = "gemma3",
               .sampling = gemma_sampling(),
               .description = "Fastest model. Runs on any hardware with ~1GB RAM. Good for quick summaries.",
               .provider_name = "Google",
               .size_mb = 1019,
               .context_size = 32768}),
  };
}

std::optional<ModelDef> get_model_by_name(std::string_view name) {
  for (auto& model : get_available_models()) {
    // Moving is fine here: the list is a temporary copy that lives until the loop ends.
    if (model.name == name) return std::move(model);
  }
  return std::nullopt;
}

// Matches the store's own file location when the store was created with the same models/summary
// folder.
util::Result<std::filesystem::path> get_model_path(const std::filesystem::path& app_data_dir, std::string_view name) {
  auto model = get_model_by_name(name);
  if (!model) return util::fail("Unknown model: " + std::string(name));
  return app_data_dir / "models" / "summary" / model->gguf_file;
}

util::Result<std::string> format_prompt(std::string_view template_name, std::string_view system_prompt,
                                        std::string_view user_prompt) {
  std::string_view chosen;
  if (template_name == "gemma3" || template_name == "gemma3n") {
    chosen = GEMMA_TEMPLATE;
  } else if (template_name == "lfm2_transcript") {
    chosen = LFM2_TEMPLATE;
  } else if (template_name == "qwen3.5_nonthinking") {
    chosen = QWEN_TEMPLATE;
  } else {
    return util::fail("Unknown template: " + std::string(template_name));
  }
  std::string prompt(chosen);
  // Markers are stripped from the prompts before insertion, never from the finished prompt, where
  // the template's own markers must survive.
  replace_all(prompt, "{system_prompt}", without_markers(system_prompt));
  replace_all(prompt, "{user_prompt}", without_markers(user_prompt));
  return prompt;
}

}  // namespace corvane::llm
