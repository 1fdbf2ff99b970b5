/*
 * Fetches the files of one Parakeet model into its folder, resuming partial ones, and deletes
 * installed models, keeping the engine's status for the model in step. A download registers a run
 * under the mutex, waits for that model's own async lock, builds a Plan from the catalogue, the
 * size tables and what is on disk, and runs a Transfer on a blocking thread. The Transfer takes
 * the files one after another and sends reports through a channel, which the coroutine applies to
 * the status and the callback. Only after the channel closes does it read the outcome, validate
 * the folder and mark the model available.
 */
#include "parakeet_engine/model_download.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "net/file_download.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"

namespace corvane::parakeet_engine {
namespace {

constexpr std::string_view kLogTarget = "corvane::parakeet_engine::model_download";
// 1,048,576 bytes. Every size and speed here is divided by this, so `speed_mbps` counts these
// units per second, not megabits.
constexpr double MB = 1024.0 * 1024.0;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Size of a regular file, none when there is none (a link is not followed).
std::optional<std::uint64_t> regular_size(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  // A link or a directory under the expected name counts as absent, so it is neither skipped as
  // complete nor resumed.
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

// Appends the suffix to the whole file name, extension included, and keeps the same directory, so
// that giving a file its final name is a rename within one folder.
fs::path partial_path(const fs::path& final_path) {
  return final_path.parent_path() / (final_path.filename().string() + std::string(PARTIAL_SUFFIX));
}

// Without an expected size the file is never skipped as complete and adds nothing to the plan's
// total.
struct FileJob {
  std::string name;
  std::optional<std::uint64_t> expected;
};

// What the blocking side needs to fetch one model's files.
struct Plan {
  std::string model;
  fs::path folder;
  bool v2 = false;
  // Chosen once for the model; `fetch` still takes the FP32 encoder data file from `hub_v3`
  // whatever this holds.
  std::string primary_base;
  std::string hub_v3;
  std::vector<FileJob> files;
  std::uint64_t total = 0;
  // Bytes on disk before the transfer starts, from complete files and partials alike. The overall
  // count starts here, and speeds subtract it so that resumed bytes do not look like fresh ones.
  std::uint64_t already = 0;
};

// Carries two percentages: the one in `progress` can reach 100, while `working` stops at 99 when
// the total is known, so the status does not look finished before validation.
struct Report {
  DetailedDownloadProgress progress;
  std::uint8_t working = 0;  // the catalogue's Downloading progress
};

// `cancelled` decides the clean-up in `download_model`: a cancelled run only gives up its entry,
// while other failures also set the status to Missing.
struct Failure {
  std::string message;
  bool cancelled = false;
};

using Outcome = std::expected<void, Failure>;

// The file-by-file transfer, run on a blocking thread. Each report goes to `emit`; the caller's task applies it.
class Transfer {
 public:
  // Plan, options and cancel flag are held by reference and must outlive the transfer; the worker
  // lambda owns copies of them for that purpose.
  Transfer(const Plan& plan, const DownloadOptions& options, const std::atomic<bool>& cancel,
           std::function<void(Report)> emit)
      : plan_(plan), options_(options), cancel_(cancel), emit_(std::move(emit)) {}

  std::uint64_t downloaded() const { return downloaded_; }

  // Stops at the first file that fails. Files finished before it keep their final names, so the
  // next attempt can skip those with a known size.
  Outcome run() {
    downloaded_ = plan_.already;
    start_ = options_.clock();
    for (file_index_ = 0; file_index_ < plan_.files.size(); ++file_index_) {
      if (auto done = fetch(plan_.files[file_index_]); !done) return done;
    }
    return {};
  }

  // A total of 0 gives 0 percent instead of a division by zero. The cap at 100 comes before the
  // narrowing to 8 bits, because files may be larger than their listed sizes and an uncapped 300
  // would wrap to 44. For example, 150 of 200 bytes gives 75.
  static DetailedDownloadProgress make_progress(std::uint64_t downloaded, std::uint64_t total, double speed) {
    DetailedDownloadProgress out;
    out.downloaded_bytes = downloaded;
    out.total_bytes = total;
    out.downloaded_mb = static_cast<double>(downloaded) / MB;
    out.total_mb = static_cast<double>(total) / MB;
    out.speed_mbps = speed;
    out.percent = total == 0 ? 0
                             : static_cast<std::uint8_t>(std::min<std::uint64_t>(
                                   100, static_cast<std::uint64_t>(static_cast<double>(downloaded) /
                                                                   static_cast<double>(total) * 100.0)));
    return out;
  }

 private:
  Outcome fail(std::string message) { return std::unexpected(Failure{std::move(message), false}); }

  // Skips a file that is already complete, otherwise downloads it to its partial name, tries the
  // second source if the first gave no response, and renames it at the end. Returning early on a
  // complete file leaves `downloaded_` alone, since its bytes are already in `plan_.already`.
  Outcome fetch(const FileJob& file) {
    const fs::path final_path = plan_.folder / file.name;
    const fs::path partial = partial_path(final_path);
    if (file.expected) {
      if (auto size = regular_size(final_path); size && *size >= completeness_threshold(*file.expected)) {
        CZ_INFO("Skipping complete file: {} ({:.2} MB, expected: {:.2} MB)", file.name, *size / MB,
                *file.expected / MB);
        return {};
      }
    }
    const std::string base = file.name == FP32_ENCODER_DATA_FILE ? plan_.hub_v3 : plan_.primary_base;
    const std::uint64_t existing = regular_size(partial).value_or(0);
    CZ_INFO("Downloading file {}/{}: {} (resuming from {} bytes)", file_index_ + 1, plan_.files.size(), file.name,
            existing);
    if (existing > 0) CZ_INFO("Resuming download from byte {}", existing);

    net::FileDownload download(rules(file, final_path, existing));
    auto got = download.fetch(base + "/" + file.name);
    // Captures `got` by reference, so the same test serves again after the fallback reassigns it.
    // A lost response after a restart is left out: it does not trigger the fallback and is
    // reported by `failure` as a failed retry.
    auto no_response = [&] { return !got && got.error().kind == Kind::NoResponse && !got.error().after_restart; };
    if (no_response()) {
      // The fallback makes sense only when it leads to a different source of the same file: not
      // for v2 models, whose files are not in the v3 repository, and not when the first request
      // already went to `hub_v3`.
      const bool fallback = !plan_.v2 && file.name != FP32_ENCODER_DATA_FILE && base != plan_.hub_v3;
      if (!fallback) return fail(fmt::format("Failed to start download for {}: {}", file.name, got.error().message));
      CZ_WARN("CDN download failed for {}: {}. Trying HuggingFace fallback...", file.name,
              util::redact_urls_in_text(got.error().message));
      // Copied before `got` is overwritten, because the combined message needs both causes.
      const std::string first_error = got.error().message;
      got = download.fetch(plan_.hub_v3 + "/" + file.name);
      if (no_response()) {
        return fail(fmt::format("Failed to download {} from both CDN and HuggingFace: CDN={}, HF={}", file.name,
                                first_error, got.error().message));
      }
    }
    if (!got) return failure(file, existing, got.error());
    // The body is whole and synced: give it its final name.
    if (auto moved = download.commit(); !moved) {
      return fail(fmt::format("Failed to flush file {}: {}", file.name, moved.error()));
    }
    CZ_INFO("Completed download: {} ({:.2} MB, overall progress: {:.1}%)", file.name, got->bytes / MB,
            plan_.total > 0 ? static_cast<double>(downloaded_) / static_cast<double>(plan_.total) * 100.0 : 0.0);
    return {};
  }

  // This engine's part of one file's download: its part file, limits, logs and reports.
  net::FileDownloadRules rules(const FileJob& file, const fs::path& final_path, std::uint64_t existing) {
    // The overall count already includes the bytes being resumed, so the base and the file's own
    // starting point are remembered together and only the difference is added later. Both must be
    // set before the first piece arrives.
    file_base_ = downloaded_;
    file_start_ = existing;
    auto start_over = [this, &file](net::StartOver why, std::uint64_t dropped) {
      if (why == net::StartOver::RangeNotSatisfiable) {
        CZ_WARN("Server returned 416 Range Not Satisfiable for {}", file.name);
        CZ_WARN("File {} incomplete ({}/{} bytes). Deleting and retrying.", file.name, dropped,
                file.expected.value_or(0));
        CZ_INFO("Retrying {} without resume", file.name);
      } else {
        CZ_WARN("Server doesn't support resume for {}, starting fresh download", file.name);
      }
      // The discarded bytes were counted as done, so they are taken out again. With a base of 300
      // and 100 dropped bytes, the base becomes 200, and 150 newly fetched bytes then bring the
      // overall count to 350. The `min` keeps the unsigned subtraction from wrapping below zero.
      file_base_ -= std::min(file_base_, dropped);
      downloaded_ = file_base_;
    };
    auto body_start = [this](const net::BodyStart& body) {
      if (body.appending) CZ_INFO("Server supports resume, remaining: {} bytes", body.head.content_length.value_or(0));
      // Replaces the assumed starting point with the one the body really has, which matters after
      // a restart.
      file_start_ = body.bytes;
    };
    // Every piece moves the overall count; the percentage is the whole model's.
    auto overall_percent = [this](std::uint64_t bytes, std::uint64_t total) {
      file_bytes_ = bytes;
      file_total_ = total;
      // With a base of 300 and a resume from byte 100, reaching byte 150 of the file gives 350
      // overall.
      downloaded_ = file_base_ + (bytes - file_start_);
      return working_percent();
    };
    // The callbacks capture this object and the file entry by reference. That holds because the
    // FileDownload using them is local to `fetch` and ends before either does.
    return {.final_path = final_path,
            .kept_suffix = std::string(PARTIAL_SUFFIX),
            .resume_from = existing,
            .connect_timeout = options_.connect_timeout,
            .no_data_timeout = options_.no_data_limit,
            .total_timeout = options_.request_timeout,
            .buffer_bytes = options_.buffer_bytes,
            .cancelled = [this] { return cancel_.load(); },
            .report_interval = options_.report_spacing,
            .percent = overall_percent,
            .on_progress = [this](const net::FileProgress& p) { report(p); },
            .on_body = body_start,
            .on_start_over = start_over,
            .clock = options_.clock};
  }

  // Turns each kind of download failure into the message shown to the user. `existing` is the size
  // the resume was requested from and separates the range errors.
  Outcome failure(const FileJob& file, std::uint64_t existing, const net::FileDownloadFailure& error) {
    const auto& name = file.name;
    switch (error.kind) {
      case Kind::Cancelled:
        CZ_INFO("Download cancelled for {}", plan_.model);
        return std::unexpected(Failure{std::string(DOWNLOAD_CANCELLED), true});
      case Kind::Stalled:
        CZ_WARN("Download timeout for {}: no data received for {} seconds", plan_.model,
                options_.no_data_limit.count() / 1000.0);
        return fail(std::string(DOWNLOAD_TIMEOUT));
      case Kind::Status:
        if (error.after_restart) return fail(fmt::format("Retry failed for {} with status: {}", name, error.head->status_line()));
        return fail(fmt::format("Download failed for {} with status: {}", name, error.head->status_line()));
      case Kind::RangeMismatch:
        // Appending would splice the wrong bytes into the file; the partial stays as it was.
        if (existing == 0) {
          return fail(fmt::format("Download failed for {}: the server answered a partial body to a request for the "
                                  "whole file",
                                  name));
        }
        if (!error.head->content_range_start) {
          return fail(fmt::format("Download failed for {}: the server answered a partial body without a usable "
                                  "Content-Range",
                                  name));
        }
        return fail(fmt::format("Download failed for {}: the server answered from byte {} instead of byte {}", name,
                                *error.head->content_range_start, existing));
      case Kind::Delete:
        return fail(fmt::format("Failed to delete incomplete file {}: {}", name, error.message));
      case Kind::Open:
        if (error.appending) return fail(fmt::format("Failed to open file for resume {}: {}", name, error.message));
        return fail(fmt::format("Failed to create file {}: {}", name, error.message));
      case Kind::Write:
        return fail(fmt::format("Failed to write chunk to file: {}", error.message));
      case Kind::Flush:
        return fail(fmt::format("Failed to flush file {}: {}", name, error.message));
      // The connection ended cleanly but before the announced length, so it is reported like an
      // interrupted stream, with the byte counts.
      case Kind::Short:
        return fail(fmt::format("Stream interrupted - Network unstable: {} ended at {} of {} bytes", name, error.bytes,
                                error.total));
      // Reached only after a restart, since `fetch` handles the other lost responses itself; hence
      // the wording about a retry.
      case Kind::NoResponse:
        return fail(fmt::format("Retry failed for {}: {}", name, error.message));
      case Kind::Transport: {
        CZ_ERROR("Download error for {}: {}", plan_.model, util::redact_urls_in_text(error.message));
        // A timeout is tested first, so a connection attempt that timed out is reported as a
        // timeout and not as a failed connection.
        const char* kind = error.timed_out        ? "Connection timeout - Check your internet"
                           : error.connect_failed ? "Connection failed - Check your internet"
                                                  : "Stream interrupted - Network unstable";
        return fail(fmt::format("{}: {}", kind, error.message));
      }
    }
    return fail("Download error: " + error.message);
  }

  // With a known total this is the share of bytes, held at 99. Without one each file counts
  // equally: the second of four files, half loaded, gives (1 + 0.5) / 4, shown as 37. The file's
  // total is raised to at least 1 to avoid dividing by zero.
  std::uint8_t working_percent() const {
    double p = 0;
    if (plan_.total > 0) {
      p = std::min(99.0, static_cast<double>(downloaded_) / static_cast<double>(plan_.total) * 100.0);
    } else {
      const double part = static_cast<double>(file_bytes_) / static_cast<double>(std::max<std::uint64_t>(file_total_, 1));
      p = (static_cast<double>(file_index_) + part) / static_cast<double>(plan_.files.size()) * 100.0;
    }
    return static_cast<std::uint8_t>(std::clamp(static_cast<long>(p), 0L, 255L));
  }

  void report(const net::FileProgress& p) {
    double speed = 0;
    // Uses the rate since the last report when that span is long enough to be meaningful, and
    // otherwise the average since the transfer began.
    if (p.since_report >= options_.speed_window) {
      speed = static_cast<double>(p.since_report_bytes) / MB / seconds(p.since_report);
    } else if (const auto now = options_.clock(); now > start_) {
      // A restart can push the count below the starting amount; the test then gives 0 instead of a
      // huge unsigned value.
      const std::uint64_t fresh = downloaded_ > plan_.already ? downloaded_ - plan_.already : 0;
      speed = static_cast<double>(fresh) / MB / seconds(now - start_);
    }
    emit_(Report{make_progress(downloaded_, plan_.total, speed), p.percent});
  }

  using Kind = net::FileDownloadFailure::Kind;
  const Plan& plan_;
  const DownloadOptions& options_;
  const std::atomic<bool>& cancel_;
  std::function<void(Report)> emit_;
  std::size_t file_index_ = 0;
  std::uint64_t downloaded_ = 0;
  std::uint64_t file_base_ = 0;   // `downloaded_` when the current file's body started
  std::uint64_t file_start_ = 0;  // the current file's bytes then
  std::uint64_t file_bytes_ = 0;
  std::uint64_t file_total_ = 0;
  Clock::time_point start_;
};

// What the blocking side hands back: the reports in order, then the outcome once the channel closes.
struct TransferResult {
  shell::Channel<Report> reports;
  std::optional<Outcome> outcome;  // written before `reports` is closed
  std::uint64_t downloaded = 0;    // likewise
};

}  // namespace

// ---- Sources and sizes ----------------------------------------------------------------------------------------

DownloadSources DownloadSources::built_in() {
  // The bases carry no trailing slash, because `fetch` joins base and file name with one.
  return DownloadSources{
      .hub_v3 = "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/main",
      .hub_v2 = "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v2-onnx/resolve/main",
      .mirror_v3 = "",
  };
}

const ExpectedSizes& ExpectedSizes::built_in() {
  // Int8 sizes are kept per version because the decoder and vocabulary differ: a complete v2
  // decoder of about 9,000,000 bytes would look unfinished against the v3 figure of 18,200,000.
  static const ExpectedSizes sizes{
      .v3_int8 = {{"encoder-model.int8.onnx", 652'000'000},
                  {"decoder_joint-model.int8.onnx", 18'200'000},
                  {"nemo128.onnx", 140'000},
                  {"vocab.txt", 93'900}},
      .v2_int8 = {{"encoder-model.int8.onnx", 652'000'000},
                  {"decoder_joint-model.int8.onnx", 9'000'000},
                  {"nemo128.onnx", 140'000},
                  {"vocab.txt", 9'380}},
      .fp32 = {{"encoder-model.onnx", 41'770'866},
               {"encoder-model.onnx.data", 2'435'420'160},
               {"decoder_joint-model.onnx", 72'520'893},
               {"nemo128.onnx", 140'000},
               {"vocab.txt", 93'900}},
  };
  return sizes;
}

std::optional<std::uint64_t> ExpectedSizes::find(std::string_view model_name, QuantizationType quantization,
                                                  std::string_view file) const {
  // FP32 is tested first, so the version in the name matters only for the other quantisations. A
  // file not in the table has no known size, which callers must handle.
  const auto& table = quantization == QuantizationType::FP32 ? fp32 : is_v2_model(model_name) ? v2_int8 : v3_int8;
  auto found = table.find(file);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

// Listed sizes are approximate, so 99 percent is enough to count as complete. The result is
// rounded down: 9,380 gives 9,286.
std::uint64_t completeness_threshold(std::uint64_t expected) {
  return static_cast<std::uint64_t>(static_cast<double>(expected) * 0.99);
}

// The hyphens on both sides are part of the match: a name ending in "-v2" does not count as v2.
bool is_v2_model(std::string_view name) { return name.find("-v2-") != std::string_view::npos; }

// ---- Bookkeeping ----------------------------------------------------------------------------------------------

ModelDownloads::ModelDownloads(ParakeetEngine& engine, DownloadOptions options)
    : engine_(engine), options_(std::move(options)) {}

void ModelDownloads::set_options(DownloadOptions options) {
  std::lock_guard lock(mutex_);
  options_ = std::move(options);
}

DownloadOptions ModelDownloads::options() const {
  std::lock_guard lock(mutex_);
  return options_;
}

// Stays true for a cancelled run until that run releases its entry, because it may still be
// writing files.
bool ModelDownloads::is_downloading(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return runs_.find(name) != runs_.end();
}

// Only raises the flag; the run notices it by itself and removes its own entry. Returns false when
// no run is registered.
bool ModelDownloads::request_cancel(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(name);
  if (found == runs_.end()) return false;
  found->second.cancel->store(true);
  return true;
}

// Creates the model's lock on first use. The shared pointer lets the caller wait on it after
// `mutex_` is released, so one model's wait does not block the others.
std::shared_ptr<shell::AsyncMutex> ModelDownloads::run_lock(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = locks_[name];
  if (!slot) slot = std::make_shared<shell::AsyncMutex>();
  return slot;
}

// The generation check protects a successor: if run 1 is cancelled and run 2 has replaced its
// entry, the late release by run 1 finds generation 2 and leaves it alone.
void ModelDownloads::release(const std::string& name, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(name);
  if (found != runs_.end() && found->second.generation == generation) runs_.erase(found);
}

// Leaves the files on disk, so a later download can resume them.
shell::Task<void> ModelDownloads::cleanup_failed_download(std::string name, std::uint64_t generation) {
  release(name, generation);
  co_await engine_.set_model_status(name, status::Missing{});
}

shell::Task<void> ModelDownloads::cancel_download(std::string name) {
  CZ_INFO("Cancelling download for Parakeet model: {}", name);
  request_cancel(name);
  co_await engine_.set_model_status(name, status::Missing{});
  CZ_INFO("Cancelled download for {} \u2014 partial files preserved for resume", name);
}

// ---- The download ---------------------------------------------------------------------------------------------

shell::Task<util::Status> ModelDownloads::download_model(std::string name, ProgressCallback on_progress) {
  CZ_INFO("Starting download for Parakeet model: {}", name);
  Run run;
  {
    std::lock_guard lock(mutex_);
    auto found = runs_.find(name);
    // Only a run that is not cancelled blocks a new one. A cancelled run's entry is replaced at
    // once, and the lock below makes the new run wait for it to finish.
    if (found != runs_.end() && !found->second.cancel->load()) {
      CZ_WARN("Download already in progress for Parakeet model: {}", name);
      co_return util::fail(fmt::format("Download already in progress for model: {}", name));
    }
    run = Run{next_generation_++, std::make_shared<std::atomic<bool>>(false)};
    runs_[name] = run;
  }
  // A cancelled download of this model may still be ending: its files are not ours until it has.
  auto writer = run_lock(name);
  // The guard lives until the coroutine returns, so it also covers validation and the final
  // status.
  auto writing = co_await writer->lock();
  // The cancel may have come while this run was waiting for the lock; nothing has been touched
  // yet, so giving up the entry is enough.
  if (run.cancel->load()) {
    release(name, run.generation);
    co_return util::fail(std::string(DOWNLOAD_CANCELLED));
  }

  auto entry = co_await engine_.model_entry(name);
  if (!entry) {
    release(name, run.generation);
    co_return util::fail(fmt::format("Model {} not found", name));
  }
  co_await engine_.set_model_status(name, status::Downloading{0});

  // One copy serves the whole run, so a later `set_options` affects only later downloads. The
  // local hides the method's name, hence `this->`.
  const DownloadOptions options = this->options();
  Plan plan;
  plan.model = name;
  plan.folder = entry->path;
  plan.v2 = is_v2_model(name);
  plan.hub_v3 = options.sources.hub_v3;
  plan.primary_base = plan.v2 ? options.sources.hub_v2
                      : options.sources.mirror_v3.empty() ? options.sources.hub_v3
                                                          : options.sources.mirror_v3;
  for (const auto& file : engine_.catalogue().files(entry->quantization)) {
    plan.files.push_back({file.name, options.sizes.find(name, entry->quantization, file.name)});
  }

  std::error_code ec;
  if (!fs::exists(fs::symlink_status(plan.folder, ec))) {
    if (auto created = util::create_private_dirs(plan.folder); !created) {
      co_await cleanup_failed_download(name, run.generation);
      co_return util::fail(fmt::format("Failed to create model directory: {}", created.error()));
    }
  }
  for (const auto& file : plan.files) {
    plan.total += file.expected.value_or(0);
    const fs::path final_path = plan.folder / file.name;
    auto final_size = regular_size(final_path);
    std::optional<std::uint64_t> size;
    // For an expected 9,380 bytes, a final file of 9,300 counts as complete, while one of 9,000 is
    // treated as a partial. `fetch` repeats this test, so both must use the same threshold.
    if (final_size && file.expected && *final_size >= completeness_threshold(*file.expected)) {
      size = final_size;
    } else {
      size = regular_size(partial_path(final_path));
      // A final-named file below its threshold is a partial left by an older download: resume it.
      if (!size && final_size) {
        // Done only when no partial exists, since the rename would replace it. If it fails, the
        // bytes are not counted and `fetch` starts from zero.
        fs::rename(final_path, partial_path(final_path), ec);
        if (!ec) size = final_size;
      }
    }
    // Capped at the expected size so that one oversized file cannot hide bytes still missing from
    // another.
    if (size) plan.already += std::min(*size, file.expected.value_or(*size));
  }
  CZ_INFO("Starting weighted download for {} files, total size: {:.2} MB (already downloaded: {:.2} MB)",
          plan.files.size(), plan.total / MB, plan.already / MB);
  if (on_progress) on_progress(Transfer::make_progress(plan.already, plan.total, 0));

  const auto started = options.clock();
  auto result = std::make_shared<TransferResult>();
  // Everything is captured by value, and the result is shared, so the worker does not depend on
  // the coroutine's locals.
  auto work = [result, plan, options, cancel = run.cancel]() {
    auto emit = [&result](Report report) { result->reports.send(std::move(report)); };
    Transfer transfer(plan, options, *cancel, emit);
    result->outcome = transfer.run();
    result->downloaded = transfer.downloaded();
    // Closing comes last: it ends the receive loop, which then reads the outcome and the byte
    // count.
    result->reports.close();
  };
  if (auto* runtime = shell::Runtime::current()) {
    runtime->spawn_blocking_detached(std::move(work));
  } else {
    // Without a runtime the transfer runs to its end here, and the loop below then drains the
    // queued reports.
    work();
  }
  while (true) {
    auto report = co_await result->reports.receive();
    if (!report) break;
    // A cancel has already set the status the interface must see; a report queued before it must not undo it.
    if (!run.cancel->load()) {
      co_await engine_.set_model_status(name, status::Downloading{std::min<std::uint8_t>(report->working, 100)});
    }
    if (on_progress) on_progress(report->progress);
  }
  // A missing outcome becomes a failure, so it cannot pass for success.
  const Outcome outcome = result->outcome.value_or(std::unexpected(Failure{"Download error: transfer ended", false}));
  if (!outcome) {
    if (outcome.error().cancelled) {
      release(name, run.generation);
    } else {
      co_await cleanup_failed_download(name, run.generation);
    }
    co_return util::fail(outcome.error().message);
  }

  if (on_progress) {
    const double elapsed = seconds(options.clock() - started);
    const std::uint64_t fresh = result->downloaded > plan.already ? result->downloaded - plan.already : 0;
    // Reports the full total even if files were accepted slightly below their listed sizes, so a
    // known total ends at 100 percent.
    auto last = Transfer::make_progress(plan.total, plan.total, elapsed > 0 ? fresh / MB / elapsed : 0);
    if (plan.total == 0) last.percent = 0;
    on_progress(last);
  }
  if (auto valid = engine_.validate_model_directory(plan.folder); !valid) {
    CZ_ERROR("Post-download validation failed for {}: {}", name, valid.error());
    co_await cleanup_failed_download(name, run.generation);
    co_return util::fail(fmt::format("Download completed but validation failed: {}", valid.error()));
  }
  // The status is set before the entry is released. A delete arriving in between still sees a
  // running download and is refused.
  co_await engine_.set_model_status(name, status::Available{}, plan.folder);
  release(name, run.generation);
  CZ_INFO("Download completed for Parakeet model: {}", name);
  co_return util::ok();
}

// ---- Delete ---------------------------------------------------------------------------------------------------

shell::Task<util::Result<std::string>> ModelDownloads::delete_model(std::string name) {
  CZ_INFO("Attempting to delete Parakeet model: {}", name);
  auto entry = co_await engine_.model_entry(name);
  if (!entry) co_return util::fail(fmt::format("Parakeet model '{}' not found", name));
  ModelStatus current = entry->status;
  // A scan may have overwritten the status of a model whose download runs; its files are still being written.
  if (is_downloading(name) && !std::holds_alternative<status::Downloading>(current)) current = status::Downloading{0};
  CZ_INFO("Parakeet model '{}' has status: {}", name, status_text(current));
  const bool deletable = std::holds_alternative<status::Available>(current) ||
                         std::holds_alternative<status::Corrupted>(current);
  if (!deletable) {
    co_return util::fail(fmt::format(
        "Can only delete corrupted or available Parakeet models. Model '{}' has status: {}", name,
        status_text(current)));
  }
  const fs::path folder = entry->path;
  std::error_code ec;
  const auto folder_status = fs::symlink_status(folder, ec);
  if (ec || !fs::exists(folder_status)) {
    CZ_WARN("Directory '{}' does not exist, nothing to delete", util::redact_path(folder));
  } else {
    // Only a folder inside the engine's own folder is ever removed.
    if (!util::strictly_inside(folder.lexically_normal(), engine_.models_dir().lexically_normal())) {
      co_return util::fail(fmt::format("Failed to delete directory '{}': {}", folder.string(),
                                       "not inside the Parakeet models folder"));
    }
    // Copies the path because it may run on another thread. An empty string means success.
    auto remove = [folder]() -> std::string {
      std::error_code error;
      fs::remove_all(folder, error);
      return error ? error.message() : std::string();
    };
    std::string failure;
    if (auto* runtime = shell::Runtime::current()) {
      auto pending = runtime->spawn_blocking(std::move(remove));
      failure = co_await std::move(pending);
    } else {
      failure = remove();
    }
    if (!failure.empty()) {
      // The status is left as it was, so the delete can be tried again.
      co_return util::fail(fmt::format("Failed to delete directory '{}': {}", folder.string(), failure));
    }
    CZ_INFO("Successfully deleted Parakeet model directory: {}", util::redact_path(folder));
  }
  // Also reached when the folder was already gone, which corrects a stale status. Partial files
  // went with the folder, so the next download starts from zero.
  co_await engine_.set_model_status(name, status::Missing{});
  co_return fmt::format("Successfully deleted Parakeet model '{}'", name);
}

}  // namespace corvane::parakeet_engine
