// Custom Whisper models from the model hub, the network half: the repository listing and the download of one
// model file into the custom models folder, checked on the fly for a usable GGML header.
//
// Both requests go to the hub's origin (HubOrigin; tests point it at a loopback hub); the token travels only as
// a sensitive "Authorization: Bearer …" header, only on a request to the hub's own origin, and is never
// forwarded across a redirect to another scheme, host or port. A request to https never follows a redirect to
// http. The listing is read whole up to 16 MiB.
//
// A download writes a unique ".part" file beside its target and renames it into place only after the body ended,
// the header passed and the file was flushed; every failure removes the part file. A file name is reserved for the
// download that writes it: a second download of the same name fails with AlreadyExists before any request.
// cancel_custom_downloads stops every custom download running at that moment (seen within a second, also while
// no byte arrives) and nothing later. A download that receives no byte for the no-data limit fails.
//
// Blocking: both operations block their thread for the whole exchange (run them on the blocking pool); the
// progress reporter runs on that thread. Any number may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_download.h"
#include "whisper_engine/huggingface.h"

namespace corvane::whisper_engine::huggingface {

inline constexpr std::string_view F32_UNSUPPORTED =
    "F32 models are not supported by whisper.cpp. Please download the F16 or quantized version instead.";
// The size of the GGML header checked before the body is kept.
inline constexpr std::size_t HEADER_CHECK_BYTES = 48;

struct HubRequestOptions {
  HubOrigin hub = default_hub();
  std::chrono::milliseconds no_data_timeout = net::DOWNLOAD_NO_DATA_LIMIT;
};

// Receives the bytes written so far and the announced total (0 when none), once per piece written.
using HfProgress = std::function<void(std::uint64_t downloaded, std::uint64_t total)>;

// True when the URL's scheme, host (or "www." + host) and port are the hub's.
bool on_hub_origin(std::string_view url, const HubOrigin& hub);

// GET {hub}/api/models/{repo}/tree/main?recursive=true. The id must be what parse_input reads as a repository
// (else InvalidUrl REPO_INPUT_HINT, nothing sent). Errors: Network "Failed to fetch repo: {}", AuthRequired
// (401, 403), NotFound (404), Network "HTTP {}" ("500 Internal Server Error"), Network "Failed to parse
// response: {}".
HfResult<std::vector<RepoModelFile>> list_repo_models(std::string_view repo_id, const std::optional<std::string>& token,
                                                      const HubRequestOptions& options = {});

// Downloads the parsed file into `folder` (the custom models folder) and answers the new model. Errors:
// AlreadyExists (the file exists or is being downloaded), ensure_custom_dir's, Io "Invalid filename (path
// traversal rejected)", Network "Failed to connect: {}", AuthRequired, NotFound, Network "HTTP {}", Io "Failed
// to create file: {}", Cancelled, Network "Stream error: {}", InvalidModel, UnsupportedFormat F32_UNSUPPORTED,
// Io "Write error: {}", Io "Flush error: {}", Io "Failed to move the downloaded file into place: {}",
// write_meta_sidecar's (the model then stays).
HfResult<CustomModelInfo> download_hf_model(const HuggingFaceUrl& url, const std::filesystem::path& folder,
                                            const std::optional<std::string>& token, const HfProgress& progress,
                                            const HubRequestOptions& options = {});

// Stops the custom downloads running now; answers how many were asked to stop.
std::size_t cancel_custom_downloads();

}  // namespace corvane::whisper_engine::huggingface
