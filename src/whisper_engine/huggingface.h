// Custom Whisper models taken from the model hub, the local half: the "custom" folder inside the Whisper models
// folder, holding flat for each model its file (named after the URL's last segment, extension "bin" or "ggml")
// and a sidecar "<file>.meta" with the source URL as typed; reading what the user typed (a repository id
// "org/repo" or a file link on the hub); the GGML header checks; the listing, display names and removal of the
// models on disk; the reading of a repository tree as the hub reports it; and the feature's error type.
//
// A file link is accepted only on the hub's own origin (scheme, host or "www." + host, port), since the hub token
// follows the link; its download URL is the parsed URL with only the path's third segment turned into
// "resolve". File names given to the folder operations must be bare names (no "/", "\" or "..").
//
// Errors are HfDownloadError values whose display() is what the interface shows. The header checks and the
// listing never fail (a read problem is a negative answer, a bad entry is skipped). Everything is synchronous,
// keeps no state and may be called from any thread; the folder operations block on small file reads and writes.
// The custom folder is created owner-only (0700); a sidecar is written durably, 0600.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvane::whisper_engine::huggingface {

inline constexpr std::string_view CUSTOM_DIR_NAME = "custom";
inline constexpr std::string_view META_SUFFIX = ".meta";
inline constexpr std::string_view CUSTOM_ID_PREFIX = "custom:";
inline constexpr std::string_view REPO_INPUT_HINT = "Enter a repo (e.g., org/repo) or a full Hugging Face URL";
inline constexpr std::string_view UNSAFE_FILENAME =
    "Invalid filename: must not contain path separators or '..'";

// The hub's origin: the host check of file links (and its refusal text) and the base URL of downloads and
// listings. Tests point it at a loopback hub, which may be plain http.
struct HubOrigin {
  std::string scheme = "https";
  std::string host = "huggingface.co";
  std::optional<std::uint16_t> port;  // none: the scheme's default

  std::string base_url() const;  // "https://huggingface.co"
};
const HubOrigin& default_hub();

struct HfDownloadError {
  enum class Kind { InvalidUrl, AuthRequired, NotFound, Network, InvalidModel, UnsupportedFormat, AlreadyExists,
                    Cancelled, Io };
  Kind kind = Kind::Io;
  std::string message;  // the payload: a message, or the file name of AlreadyExists

  static HfDownloadError invalid_url(std::string message) { return {Kind::InvalidUrl, std::move(message)}; }
  static HfDownloadError io(std::string message) { return {Kind::Io, std::move(message)}; }

  // "Invalid URL: {}", "Authentication required", "Model not found", "Network error: {}", "Downloaded file is
  // not a valid GGML model", "Unsupported model format: {}", "Model '{}' already exists", "Download cancelled",
  // "I/O error: {}".
  std::string display() const;
  bool operator==(const HfDownloadError&) const = default;
};

template <class T>
using HfResult = std::expected<T, HfDownloadError>;

// A parsed link to one model file on the hub.
struct HuggingFaceUrl {
  std::string original_url;  // the text parsed, unchanged
  std::string download_url;
  std::string filename;      // the path's last segment
  std::string repo_id;       // segments 1 and 2 joined by "/"
  std::string display_name;

  // The text as received (not trimmed). Refusals, all InvalidUrl: "Invalid URL format: …", "Missing host",
  // "Only Hugging Face URLs are supported (huggingface.co)", "URL must include
  // org/repo/resolve|blob/revision/filename", "URL path must contain /resolve/ or /blob/", "File must be a GGML
  // Whisper model (.bin or .ggml). GGUF format is not supported by whisper.cpp. Got .{ext}".
  static HfResult<HuggingFaceUrl> parse(std::string_view text, const HubOrigin& hub = default_hub());

  bool operator==(const HuggingFaceUrl&) const = default;
};

struct DirectUrl {
  HuggingFaceUrl url;
  bool operator==(const DirectUrl&) const = default;
};
struct Repo {
  std::string repo_id;
  bool operator==(const Repo&) const = default;
};
// What the user typed into the field for adding a custom model. JSON: {"type":"DirectUrl", the five URL keys} or
// {"type":"Repo","repoId":…}.
using HfInput = std::variant<DirectUrl, Repo>;

// Trims the text; "http://" / "https://" (lower case) go to HuggingFaceUrl::parse; else exactly two non-empty
// parts of letters, digits, "-", "." and "_" (neither "." nor "..") form a repository id; else REPO_INPUT_HINT.
HfResult<HfInput> parse_input(std::string_view text, const HubOrigin& hub = default_hub());

// One custom model on disk.
struct CustomModelInfo {
  std::string id;  // "custom:" + filename
  std::string display_name;
  std::string filename;
  std::uint64_t file_size_bytes = 0;
  std::optional<std::string> source_url;  // the sidecar, trimmed; none when missing, unreadable or blank
  bool is_valid = false;                  // validate_ggml_header
  bool operator==(const CustomModelInfo&) const = default;
};

// One model file offered by a hub repository.
struct RepoModelFile {
  std::string filename;  // last "/" segment of the path
  std::uint64_t size_bytes = 0;
  std::string display_name;
  std::string download_url;  // base URL + "/" + repo + "/resolve/main/" + full path
  std::string repo_id;
  bool operator==(const RepoModelFile&) const = default;
};

util::OrderedJson to_json(const HuggingFaceUrl& url);
util::OrderedJson to_json(const HfInput& input);
util::OrderedJson to_json(const CustomModelInfo& info);
util::OrderedJson to_json(const RepoModelFile& file);
util::Result<HfInput> hf_input_from_json(const util::OrderedJson& value);

// "ggml-medium-q5_0.bin" → "Medium Q5 0", "whisper-small.en.bin" → "Small.en", "MODEL.bin" → "Model".
std::string derive_display_name(std::string_view filename);

// The first four bytes are one of the GGML magics ("lmgg", "fmgg", "ggml", "ggmf") and the file has 8 bytes.
bool validate_ggml_header(const std::filesystem::path& file);
// The header's weight type (u32 at byte 44, little-endian) after an accepted magic; none on any failure.
std::optional<std::uint32_t> read_ggml_ftype(const std::filesystem::path& file);

// The custom folder of a Whisper models folder.
std::filesystem::path custom_models_dir(const std::filesystem::path& models_dir);
// Creates the folder with its missing parents, 0700: Io "Failed to create custom models directory: {}".
HfResult<void> ensure_custom_dir(const std::filesystem::path& folder);
// "<model>.meta" holds exactly the source URL: Io "Failed to write .meta sidecar: {}".
HfResult<void> write_meta_sidecar(const std::filesystem::path& model_file, std::string_view source_url);
// Links are followed (a broken link is absent); an unsafe name is absent.
bool custom_model_exists(const std::filesystem::path& folder, std::string_view filename);
// The model files of the folder sorted by name byte-wise; empty when it is missing or unreadable (warning).
std::vector<CustomModelInfo> scan_custom_models(const std::filesystem::path& folder);
// Deletes the model file (a missing one is fine) and then its sidecar (failures there are ignored). Unsafe names:
// InvalidUrl UNSAFE_FILENAME; Io "Failed to remove model: {}".
HfResult<void> remove_custom_model(const std::filesystem::path& folder, std::string_view filename);
// The model files ("type" "file", path extension "bin"/"ggml") of the hub's tree listing, sorted by size
// ascending (stable); the size is "lfs"."size", else "size", else 0.
std::vector<RepoModelFile> parse_repo_tree_response(std::string_view repo_id,
                                                    std::span<const util::OrderedJson> entries,
                                                    const HubOrigin& hub = default_hub());

}  // namespace corvane::whisper_engine::huggingface
