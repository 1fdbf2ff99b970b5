// Downloads of Parakeet model files: one catalogue model's files fetched into its folder one by one, resumed with
// range requests, reported as weighted progress, stoppable by a cancel request, given up when no data arrives for
// the no-data limit, and checked before the model reads `Available`.
//
//   auto& downloads = engine->downloads();
//   auto done = co_await downloads.download_model("parakeet-tdt-0.6b-v3-int8", on_progress);   // Status
//   downloads.cancel_download("parakeet-tdt-0.6b-v3-int8");                                    // from elsewhere
//
// Files are written as "<file>.partial" (owner-only, in an owner-only folder) and renamed to their final name,
// flushed and synced, only once they hold every byte the server announced; a final-named file is thus complete
// unless it is below its completeness threshold (99 % of its expected size), in which case it is taken as a
// partial. Partial files stay on disk after every failure, so the next attempt credits them and resumes each with
// "Range: bytes=<size>-". A 416 answer deletes the partial and fetches the file whole; a 200 answer to a range
// starts the file over; a 206 that does not start where the partial ends is refused and the partial kept as it
// was. Sources: the mirror first for v3 models (one more attempt on hub v3 when no response at
// all came back; an HTTP status never moves to another base), hub v2 for v2 models, hub v3 always for the FP32
// encoder's data file. An empty mirror goes straight to hub v3.
//
// Errors are message texts (the interface shows them): "Download already in progress for model: {}",
// "Model {} not found", "Download cancelled by user", "Download timeout - No data received for 10 seconds. ...",
// "Download failed for {} with status: {}", "Download completed but validation failed: {}" and the others listed
// in model_download.cpp's failure paths.
//
// Concurrency: one download per model at a time; several models may download at once, each file fetched by
// `net::FileDownload`. The bookkeeping (who runs, cancel requests) sits behind one plain mutex held only for a few
// instructions. Cancel requests are per run: a start never clears another run's request, and a model's mark stays
// with its running download until that download's loop has ended, so a start of a model whose cancelled download
// is still ending waits for it (two writers never share a file). The transfer itself runs on the runtime's
// blocking pool; progress reports and catalogue updates happen on the awaiting task, in order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parakeet_engine/parakeet_engine.h"
#include "shell/runtime.h"
#include "util/result.h"

namespace corvane::parakeet_engine {

inline constexpr std::string_view DOWNLOAD_CANCELLED = "Download cancelled by user";
inline constexpr std::string_view DOWNLOAD_TIMEOUT =
    "Download timeout - No data received for 10 seconds. Partial file saved; retry will resume from where it left "
    "off.";
inline constexpr std::string_view PARTIAL_SUFFIX = ".partial";

// The three base addresses a file's address is built from ("<base>/<file name>"). An empty mirror means none.
struct DownloadSources {
  std::string hub_v3;
  std::string hub_v2;
  std::string mirror_v3;

  // The public ONNX exports; no mirror.
  static DownloadSources built_in();
};

// One progress report, a value copied to the callback.
struct DetailedDownloadProgress {
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  double downloaded_mb = 0;
  double total_mb = 0;
  double speed_mbps = 0;
  std::uint8_t percent = 0;  // 0 to 100
};

using ProgressCallback = std::function<void(DetailedDownloadProgress)>;

// Expected file sizes in bytes by model: they weight progress and tell a complete file from a partial one.
struct ExpectedSizes {
  std::map<std::string, std::uint64_t, std::less<>> v3_int8;
  std::map<std::string, std::uint64_t, std::less<>> v2_int8;
  std::map<std::string, std::uint64_t, std::less<>> fp32;

  // FP32 models use `fp32`, Int8 models whose name holds "-v2-" `v2_int8`, other Int8 models `v3_int8`.
  std::optional<std::uint64_t> find(std::string_view model_name, QuantizationType quantization,
                                    std::string_view file) const;
  // The real sizes of the published files.
  static const ExpectedSizes& built_in();
};

// A file counts as complete at 99 % of its expected size, truncated.
std::uint64_t completeness_threshold(std::uint64_t expected);

// Whether a name is a v2 model ("-v2-").
bool is_v2_model(std::string_view name);

struct DownloadOptions {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  DownloadSources sources = DownloadSources::built_in();
  ExpectedSizes sizes = ExpectedSizes::built_in();
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds request_timeout{3'600'000};  // each request, body included
  std::chrono::milliseconds no_data_limit{10'000};
  std::chrono::milliseconds report_spacing{500};  // reports come no closer unless the percentage rises
  std::chrono::milliseconds speed_window{100};    // below it the speed is the average since the start
  std::size_t buffer_bytes = 8u * 1024u * 1024u;
  Clock clock = [] { return std::chrono::steady_clock::now(); };
};

class ModelDownloads {
 public:
  explicit ModelDownloads(ParakeetEngine& engine, DownloadOptions options = {});

  // Tests: replaces the options (sources, limits, clock) before any download starts.
  void set_options(DownloadOptions options);

  // Downloads every file of the catalogue model `name` into its folder, then checks the folder and marks the
  // model `Available`. The catalogue reads `Downloading { progress }` meanwhile and `Missing` after a failure.
  // The callback, when given, receives each report on this task (about two a second unless the percentage
  // rises, every piece when the server announces no length, and a last one at 100).
  shell::Task<util::Status> download_model(std::string name, ProgressCallback on_progress);

  // Asks the running download of `name` (if any) to stop and marks a catalogued name `Missing`. Never fails and
  // never waits; partial files stay.
  shell::Task<void> cancel_download(std::string name);

  // Asks the running download of `name` to stop without touching the catalogue; whether one was registered.
  bool request_cancel(std::string_view name);

  // Whether a download of `name` is registered (running, or waiting for a cancelled one to end).
  bool is_downloading(std::string_view name) const;

  // Removes the folder of an `Available` or `Corrupted` model (on the blocking pool) and marks it `Missing`.
  // Success: "Successfully deleted Parakeet model '{}'". Errors: "Parakeet model '{}' not found",
  // "Can only delete corrupted or available Parakeet models. Model '{}' has status: {:?}",
  // "Failed to delete directory '{}': {}". A folder already gone counts as deleted.
  shell::Task<util::Result<std::string>> delete_model(std::string name);

 private:
  struct Run {
    std::uint64_t generation = 0;
    std::shared_ptr<std::atomic<bool>> cancel;
  };

  // Removes the run's mark (when it is still its own) and marks a catalogued name `Missing`.
  shell::Task<void> cleanup_failed_download(std::string name, std::uint64_t generation);
  void release(const std::string& name, std::uint64_t generation);
  std::shared_ptr<shell::AsyncMutex> run_lock(const std::string& name);
  DownloadOptions options() const;

  ParakeetEngine& engine_;
  mutable std::mutex mutex_;
  DownloadOptions options_;                                           // guarded by mutex_
  std::map<std::string, Run, std::less<>> runs_;                      // guarded by mutex_
  std::map<std::string, std::shared_ptr<shell::AsyncMutex>> locks_;  // guarded by mutex_; one writer per model
  std::uint64_t next_generation_ = 1;                                 // guarded by mutex_
};

}  // namespace corvane::parakeet_engine
