// The store of the built-in summary models' GGUF files: one folder (<app data>/models/summary, owner-only), the
// last known status of every catalogue model, the downloads that run and the per-model cancel requests.
//
//   auto store = ModelManager::new_with_models_dir(app_data / "models" / "summary");   // Result<shared_ptr>
//   (*store)->init();                           // creates the folder, scans it
//   (*store)->list_models();                    // ModelInfo records in catalogue order
//   (*store)->download_model_detailed("qwen3.5:2b", on_progress);   // blocks for the whole transfer
//
// Status of a model: a scan reads the size of <folder>/<gguf file> against the catalogue size ±10 % (whole MiB,
// both bounds inclusive): available inside, corrupted outside, not downloaded when missing, error when its size
// cannot be read. A download keeps its model "downloading" through scans.
//
// Downloads: the body goes to "<gguf file>.partial" (0600), resumed from its length with "Range: bytes=E-"; a 206
// is appended only when its Content-Range starts at E, otherwise the next source is tried. The partial is synced
// and renamed onto the GGUF name only once it holds every announced byte (the whole body when no length came)
// and starts with a GGUF/GGML signature, so a GGUF-named file is never a truncated download. A GGUF-named file
// below the lower bound is taken over as the partial. Partials survive cancellation, stalls and body errors;
// they are removed only when they fail the signature check, are too large, or the model is deleted. Sources come
// from one table (models.h), tried in order, empty addresses skipped.
//
// Errors are message texts shown to the user: "Unknown model: {}", "Download already in progress", "Model '{}'
// does not have a download source configured yet", "Failed to download from all sources: {}", "Download
// cancelled", "Download timeout - No data received for 10 seconds. ...", "File validation failed: {}", the
// file-system texts, and the others of model_manager.cpp's failure paths.
//
// Concurrency: every operation may be called from any thread; each blocks its caller (run them on the blocking
// pool). The three pieces of state have their own locks, each held only for a copy, insertion, removal or swap,
// never two at once. One download per model at a time; downloads of different models run side by side, each with
// its own connection and file. A cancel request names one model and is cleared only by that model's next start.
// The progress callback runs on the downloading thread, between pieces, in transfer order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "llm/models.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::llm {

inline constexpr std::uint64_t MIB = 1024ull * 1024ull;
inline constexpr std::string_view PARTIAL_SUFFIX = ".partial";
inline constexpr std::string_view DOWNLOAD_CANCELLED = "Download cancelled";
inline constexpr std::string_view DOWNLOAD_TIMEOUT =
    "Download timeout - No data received for 10 seconds. Partial file saved; retry will resume from where it left "
    "off.";

struct ModelStatus {
  enum class Kind { NotDownloaded, Downloading, Available, Corrupted, Error };
  Kind kind = Kind::NotDownloaded;
  std::uint8_t progress = 0;            // Downloading
  std::uint64_t file_size = 0;          // Corrupted: the file's size in MiB
  std::uint64_t expected_min_size = 0;  // Corrupted: the lower bound in MiB
  std::string message;                  // Error

  static ModelStatus not_downloaded() { return {}; }
  static ModelStatus downloading(std::uint8_t progress) { return {Kind::Downloading, progress, 0, 0, {}}; }
  static ModelStatus available() { return {Kind::Available, 0, 0, 0, {}}; }
  static ModelStatus corrupted(std::uint64_t size, std::uint64_t min) { return {Kind::Corrupted, 0, size, min, {}}; }
  static ModelStatus error(std::string message) { return {Kind::Error, 0, 0, 0, std::move(message)}; }
  bool operator==(const ModelStatus&) const = default;
};

// {"type":"not_downloaded"}, {"type":"downloading","progress":40}, {"type":"available"},
// {"type":"corrupted","file_size":1142,"expected_min_size":1143}, {"type":"error","message":"…"}.
util::OrderedJson to_json(const ModelStatus& status);

struct ModelInfo {
  std::string name;
  std::string display_name;
  ModelStatus status;
  std::filesystem::path path;  // the model file's full path, also when it does not exist
  std::uint64_t size_mb = 0;   // the catalogue's expected size
  std::uint32_t context_size = 0;
  std::string description;
  std::string provider_name;
  std::string gguf_file;
};

// The record with its keys in field order.
util::OrderedJson to_json(const ModelInfo& info);

// The tolerance of a catalogue size S in MiB: S × 0.9 and S × 1.1, truncated; both inclusive.
struct SizeBounds {
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
  bool contains(std::uint64_t mb) const { return lower <= mb && mb <= upper; }
};
SizeBounds size_bounds(std::uint64_t size_mb);

// One progress report of a download.
struct DownloadProgress {
  std::uint64_t downloaded_bytes = 0;  // the file's bytes so far, a resumed part included
  std::uint64_t total_bytes = 0;       // 0 when the server gave no length
  double downloaded_mb = 0;
  double total_mb = 0;
  double speed_mbps = 0;
  std::uint8_t progress = 0;  // percent; 0 when the total is unknown
};
using ProgressCallback = std::function<void(DownloadProgress)>;

// "primary source (huggingface.co)" / "fallback source (…)"; "unknown-host" when the URL has none.
std::string format_download_source_label(std::string_view url, bool is_fallback);

// Ok when the file starts with "GGUF", "ggml", "ggjt" or "ggla". Errors: "Invalid model file: magic number
// [60, 33, 68, 79] doesn't match GGUF/GGML", or the file-system text when it cannot be opened or read.
util::Status validate_gguf_file(const std::filesystem::path& path);

struct DownloadOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  DownloadSourceTable sources = built_in_download_sources();
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds no_data_timeout{10'000};
  std::size_t buffer_bytes = 8u * 1024u * 1024u;
  std::chrono::milliseconds report_interval{500};
  Clock clock = [] { return std::chrono::steady_clock::now(); };
  // The settle pauses (after a cancel request, before the signature check).
  Sleep sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
};

class ModelManager {
 public:
  // The store of `models_dir`; without one, $XDG_CONFIG_HOME/Corvane/models/summary (else ~/.config/…), and
  // "Could not find system data directory" when neither is known. Touches no file.
  static util::Result<std::shared_ptr<ModelManager>> new_with_models_dir(std::optional<std::filesystem::path> models_dir,
                                                                         DownloadOptions options = {});

  const std::filesystem::path& models_dir() const { return models_dir_; }

  // Creates the folder (0700, parents too) when missing, then scans. Error: the file-system text.
  util::Status init();
  // Rebuilds every catalogue model's status from the folder (a running download keeps its own). Never fails.
  void scan_models();
  // Copies of the last scan's records with the downloads' statuses, in catalogue order; empty before a scan.
  std::vector<ModelInfo> list_models() const;
  std::optional<ModelInfo> get_model_info(std::string_view name) const;
  // Scans first when `refresh`; then whether the model reads available.
  bool is_model_ready(std::string_view name, bool refresh);
  // Removes the model's file and its partial; a missing file is no error. Errors: "Unknown model: {}", the
  // file-system text (the status then stays).
  util::Status delete_model(std::string_view name);
  // Unregisters the download of `name` and marks it not downloaded.
  void cleanup_failed_download(std::string_view name);

  // Downloads the catalogue model `name` (see the file comment); succeeds at once, with one report at 100, when
  // a file within the tolerance is already there. Blocks for the whole transfer.
  util::Status download_model_detailed(const std::string& name, const ProgressCallback& on_progress);
  // Asks the running download of `name` to stop at its next piece (or within a second while none arrives), marks
  // the model not downloaded and pauses 100 ms.
  void cancel_download(const std::string& name);

  // Tests: whether a download of `name` is registered.
  bool is_downloading(std::string_view name) const;

 private:
  ModelManager(std::filesystem::path models_dir, DownloadOptions options);
  friend class ModelTransfer;

  void set_status(std::string_view name, ModelStatus status);
  bool try_register(const std::string& name);
  void unregister(std::string_view name);
  bool cancel_requested(std::string_view name) const;

  std::filesystem::path models_dir_;
  DownloadOptions options_;
  mutable std::shared_mutex infos_mutex_;
  std::map<std::string, ModelInfo, std::less<>> infos_;  // guarded by infos_mutex_
  mutable std::mutex downloads_mutex_;
  std::set<std::string, std::less<>> active_;           // guarded by downloads_mutex_
  std::set<std::string, std::less<>> cancel_requests_;  // guarded by downloads_mutex_
};

}  // namespace corvane::llm
