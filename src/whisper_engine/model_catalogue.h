// The Whisper model catalogue: the twelve built-in GGML model files the engine knows, in their fixed order (the
// order of every listing), the record of one entry with its status as the interface and the gateway receive it,
// the size rule that tells a complete file from a partial or broken one, and the header check of a model file.
//
// A built-in model lives in the models folder as "ggml-" + name + ".bin"; a custom model (from the "custom"
// folder) is named "custom:" + its file name. Sizes are counted in MiB and labelled "MB".
//
// Everything here is a plain value or a synchronous function; validate_model_file_header reads four bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.h"
#include "util/result.h"

namespace corvane::whisper_engine {

inline constexpr std::uint64_t MIB = 1048576;

namespace model_status {
struct Available {
  bool operator==(const Available&) const = default;
};
struct Missing {
  bool operator==(const Missing&) const = default;
};
struct Downloading {
  std::uint8_t progress = 0;  // percent
  bool operator==(const Downloading&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct Corrupted {
  std::uint64_t file_size = 0;
  std::uint64_t expected_min_size = 0;
  bool operator==(const Corrupted&) const = default;
};
}  // namespace model_status

// JSON: "Available", "Missing", {"Downloading":{"progress":N}}, {"Error":"…"},
// {"Corrupted":{"file_size":N,"expected_min_size":N}}.
using ModelStatus = std::variant<model_status::Available, model_status::Missing, model_status::Downloading,
                                 model_status::Error, model_status::Corrupted>;

// One catalogue entry. JSON: an object with exactly these keys in this order; "source_url" is null when absent.
struct ModelInfo {
  std::string name;
  std::filesystem::path path;
  std::uint32_t size_mb = 0;
  std::string accuracy;
  std::string speed;
  ModelStatus status = model_status::Missing{};
  std::string description;
  bool is_custom = false;
  std::optional<std::string> source_url;

  bool operator==(const ModelInfo&) const = default;
};

util::OrderedJson to_json(const ModelStatus& status);
util::OrderedJson to_json(const ModelInfo& info);

struct BuiltInModel {
  std::string_view name;
  std::uint32_t size_mb;  // nominal size
  std::string_view accuracy;
  std::string_view speed;
  std::string_view description;
};

// The twelve built-in models in catalogue order ("tiny" first).
std::span<const BuiltInModel> built_in_models();
// "ggml-" + name + ".bin".
std::string model_file_name(std::string_view name);
// A file smaller than this (floor(size_mb * 0.9) MiB, in bytes) is partial or broken.
std::uint64_t minimum_file_size(const BuiltInModel& model);

// Accepts a file whose first four bytes are a GGML or GGMF magic in either byte order ("lmgg", "ggml", "fmgg",
// "ggmf"); sizes are not judged here. Errors: "Failed to open model file: {}", "Failed to read model file
// header: {}", "Invalid model file: missing GGML magic number. Found: \"GGUF\". Note: GGUF format is not
// supported by whisper.cpp."
util::Status validate_model_file_header(const std::filesystem::path& path);

}  // namespace corvane::whisper_engine
