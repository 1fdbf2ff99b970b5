#include "parakeet_engine/model_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "net/http_client.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/meeting_folder_guard.h"

namespace corvane::parakeet_engine {
namespace {

constexpr std::string_view kLogTarget = "corvane::parakeet_engine::model_download";
constexpr double MB = 1024.0 * 1024.0;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Size of a regular file, none when there is none (a link is not followed).
std::optional<std::uint64_t> regular_size(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

fs::path partial_path(const fs::path& final_path) {
  return final_path.parent_path() / (final_path.filename().string() + std::string(PARTIAL_SUFFIX));
}

std::uint64_t announced_length(const net::HttpResponse& head) {
  auto value = head.header("Content-Length");
  if (!value) return 0;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  return ec == std::errc() ? n : 0;
}

bool write_all(int fd, const char* data, std::size_t n, std::string& error) {
  while (n > 0) {
    const ssize_t written = ::write(fd, data, n);
    if (written < 0) {
      if (errno == EINTR) continue;
      error = util::os_error_text(errno);
      return false;
    }
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}

struct FileJob {
  std::string name;
  std::optional<std::uint64_t> expected;
};

// What the blocking side needs to fetch one model's files.
struct Plan {
  std::string model;
  fs::path folder;
  bool v2 = false;
  std::string primary_base;
  std::string hub_v3;
  std::vector<FileJob> files;
  std::uint64_t total = 0;
  std::uint64_t already = 0;
};

struct Report {
  DetailedDownloadProgress progress;
  std::uint8_t working = 0;  // the catalogue's Downloading progress
};

struct Failure {
  std::string message;
  bool cancelled = false;
};

using Outcome = std::expected<void, Failure>;

// The file-by-file transfer, run on a blocking thread. Each report goes to `emit`; the caller's task applies it.
class Transfer {
 public:
  Transfer(const Plan& plan, const DownloadOptions& options, net::HttpClient& client,
           const std::atomic<bool>& cancel, std::function<void(Report)> emit)
      : plan_(plan), options_(options), client_(client), cancel_(cancel), emit_(std::move(emit)) {
    buffer_.reserve(options_.buffer_bytes);
  }

  std::uint64_t downloaded() const { return downloaded_; }

  Outcome run() {
    downloaded_ = plan_.already;
    start_ = last_report_ = options_.clock();
    for (file_index_ = 0; file_index_ < plan_.files.size(); ++file_index_) {
      if (auto done = fetch(plan_.files[file_index_]); !done) return done;
    }
    return {};
  }

 private:
  enum class Phase { First, RetryWhole };

  // The state of one exchange, filled by the hooks curl calls.
  struct Exchange {
    Phase phase = Phase::First;
    std::uint64_t existing = 0;
    bool head_seen = false;
    bool got_416 = false;
    std::optional<std::string> refused;  // a head that ends the file (status, file error)
    std::optional<std::string> write_error;
    std::optional<std::string> flush_error;
    bool cancelled = false;
    bool stalled = false;
    Clock::time_point last_data;
  };

  Outcome fail(std::string message) { return std::unexpected(Failure{std::move(message), false}); }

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
    Exchange ex;
    ex.existing = regular_size(partial).value_or(0);
    CZ_INFO("Downloading file {}/{}: {} (resuming from {} bytes)", file_index_ + 1, plan_.files.size(), file.name,
            ex.existing);
    if (ex.existing > 0) CZ_INFO("Resuming download from byte {}", ex.existing);

    auto sent = send(base + "/" + file.name, file, partial, ex);
    const bool no_response = !sent && !ex.head_seen && !ex.cancelled && !ex.stalled;
    if (no_response) {
      const bool fallback = !plan_.v2 && file.name != FP32_ENCODER_DATA_FILE && base != plan_.hub_v3;
      if (!fallback) return fail(fmt::format("Failed to start download for {}: {}", file.name, sent.error().message));
      CZ_WARN("CDN download failed for {}: {}. Trying HuggingFace fallback...", file.name,
              util::redact_urls_in_text(sent.error().message));
      const std::string first_error = sent.error().message;
      ex = Exchange{.existing = ex.existing};
      sent = send(plan_.hub_v3 + "/" + file.name, file, partial, ex);
      if (!sent && !ex.head_seen && !ex.cancelled && !ex.stalled) {
        return fail(fmt::format("Failed to download {} from both CDN and HuggingFace: CDN={}, HF={}", file.name,
                                first_error, sent.error().message));
      }
    }
    if (ex.got_416) {
      CZ_WARN("Server returned 416 Range Not Satisfiable for {}", file.name);
      CZ_WARN("File {} incomplete ({}/{} bytes). Deleting and retrying.", file.name, ex.existing,
              file.expected.value_or(0));
      std::error_code ec;
      fs::remove(partial, ec);
      if (ec) return fail(fmt::format("Failed to delete incomplete file {}: {}", file.name, ec.message()));
      downloaded_ -= std::min(downloaded_, ex.existing);
      CZ_INFO("Retrying {} without resume", file.name);
      const std::string url = (no_response ? plan_.hub_v3 : base) + "/" + file.name;
      ex = Exchange{.phase = Phase::RetryWhole};
      sent = send(url, file, partial, ex);
      if (!sent && !ex.head_seen && !ex.cancelled && !ex.stalled) {
        return fail(fmt::format("Retry failed for {}: {}", file.name, sent.error().message));
      }
    }
    return finish(file, final_path, partial, ex, sent);
  }

  // One GET; the head decides whether the body is appended, starts the file over or is not wanted.
  net::HttpOutcome send(const std::string& url, const FileJob& file, const fs::path& partial, Exchange& ex) {
    net::HttpRequest request;
    request.url = url;
    request.decompress = false;
    if (ex.existing > 0 && ex.phase == Phase::First) {
      request.headers.push_back({"Range", fmt::format("bytes={}-", ex.existing)});
    }
    ex.last_data = options_.clock();
    request.on_head = [&](const net::HttpResponse& head) { return begin_body(head, file, partial, ex); };
    request.body_sink = [&](std::string_view piece) { return take_piece(piece, ex); };
    request.cancelled = [&] {
      if (cancel_.load()) {
        ex.cancelled = true;
        return true;
      }
      if (options_.clock() - ex.last_data >= options_.no_data_limit) {
        ex.stalled = true;
        return true;
      }
      return false;
    };
    auto outcome = client_.send(request);
    if (outcome && fd_ >= 0) {
      std::string error;
      if (!flush_buffer(error)) ex.flush_error = error;
    }
    close_file();
    return outcome;
  }

  bool begin_body(const net::HttpResponse& head, const FileJob& file, const fs::path& partial, Exchange& ex) {
    ex.head_seen = true;
    const long status = head.status;
    const std::uint64_t length = announced_length(head);
    if (ex.phase == Phase::RetryWhole && (status < 200 || status > 299)) {
      ex.refused = fmt::format("Retry failed for {} with status: {}", file.name, head.status_line());
      return false;
    }
    if (ex.phase == Phase::First && status == 416) {
      ex.got_416 = true;
      return false;
    }
    if (status < 200 || status > 299) {
      ex.refused = fmt::format("Download failed for {} with status: {}", file.name, head.status_line());
      return false;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    if (status == 206 && ex.phase == Phase::First) {
      CZ_INFO("Server supports resume, remaining: {} bytes", length);
      file_total_ = length + ex.existing;
      file_bytes_ = ex.existing;
      flags |= O_APPEND;
    } else {
      if (ex.phase == Phase::First && ex.existing > 0) {
        CZ_WARN("Server doesn't support resume for {}, starting fresh download", file.name);
        downloaded_ -= std::min(downloaded_, ex.existing);
      }
      file_total_ = length;
      file_bytes_ = 0;
      flags |= O_TRUNC;
    }
    fd_ = ::open(partial.c_str(), flags, 0600);
    if (fd_ < 0) {
      const bool resume = (flags & O_APPEND) != 0;
      const std::string reason = util::os_error_text(errno);
      ex.refused = resume ? fmt::format("Failed to open file for resume {}: {}", file.name, reason)
                          : fmt::format("Failed to create file {}: {}", file.name, reason);
      return false;
    }
    return true;
  }

  bool take_piece(std::string_view piece, Exchange& ex) {
    if (cancel_.load()) {
      ex.cancelled = true;
      return false;
    }
    ex.last_data = options_.clock();
    if (buffer_.size() + piece.size() > options_.buffer_bytes) {
      std::string error;
      if (!flush_buffer(error)) {
        ex.write_error = error;
        return false;
      }
    }
    if (piece.size() >= options_.buffer_bytes) {
      std::string error;
      if (!write_all(fd_, piece.data(), piece.size(), error)) {
        ex.write_error = error;
        return false;
      }
    } else {
      buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    }
    file_bytes_ += piece.size();
    downloaded_ += piece.size();
    since_report_ += piece.size();
    report_if_due();
    return true;
  }

  bool flush_buffer(std::string& error) {
    if (buffer_.empty()) return true;
    const bool ok = fd_ >= 0 && write_all(fd_, buffer_.data(), buffer_.size(), error);
    buffer_.clear();
    return ok;
  }

  void close_file() {
    if (fd_ < 0) return;
    std::string ignored;
    flush_buffer(ignored);
    ::close(fd_);
    fd_ = -1;
  }

  Outcome finish(const FileJob& file, const fs::path& final_path, const fs::path& partial, Exchange& ex,
                 const net::HttpOutcome& sent) {
    if (ex.cancelled) {
      CZ_INFO("Download cancelled for {}", plan_.model);
      return std::unexpected(Failure{std::string(DOWNLOAD_CANCELLED), true});
    }
    if (ex.stalled) {
      CZ_WARN("Download timeout for {}: no data received for {} seconds", plan_.model,
              options_.no_data_limit.count() / 1000.0);
      return fail(std::string(DOWNLOAD_TIMEOUT));
    }
    if (ex.refused) return fail(*ex.refused);
    if (ex.write_error) return fail(fmt::format("Failed to write chunk to file: {}", *ex.write_error));
    if (!sent) {
      const auto& error = sent.error();
      CZ_ERROR("Download error for {}: {}", plan_.model, util::redact_urls_in_text(error.message));
      const char* kind = error.is_timeout()   ? "Connection timeout - Check your internet"
                         : error.is_connect() ? "Connection failed - Check your internet"
                         : error.after_headers ? "Stream interrupted - Network unstable"
                                               : "Download error";
      return fail(fmt::format("{}: {}", kind, error.message));
    }
    if (ex.flush_error) return fail(fmt::format("Failed to flush file {}: {}", file.name, *ex.flush_error));
    if (!ex.head_seen) return fail(fmt::format("Download failed for {} with status: no response", file.name));
    if (file_total_ > 0 && file_bytes_ != file_total_) {
      return fail(fmt::format("Stream interrupted - Network unstable: {} ended at {} of {} bytes", file.name,
                              file_bytes_, file_total_));
    }
    // The body is whole: make it durable, then give it its final name.
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 || ::fsync(fd) != 0) {
      const int err = errno;
      if (fd >= 0) ::close(fd);
      return fail(fmt::format("Failed to flush file {}: {}", file.name, util::os_error_text(err)));
    }
    ::close(fd);
    std::error_code ec;
    fs::rename(partial, final_path, ec);
    if (ec) return fail(fmt::format("Failed to flush file {}: {}", file.name, ec.message()));
    util::sync_parent_directory(plan_.folder);
    CZ_INFO("Completed download: {} ({:.2} MB, overall progress: {:.1}%)", file.name, file_bytes_ / MB,
            plan_.total > 0 ? static_cast<double>(downloaded_) / static_cast<double>(plan_.total) * 100.0 : 0.0);
    return {};
  }

  void report_if_due() {
    const auto now = options_.clock();
    double p = 0;
    if (plan_.total > 0) {
      p = std::min(99.0, static_cast<double>(downloaded_) / static_cast<double>(plan_.total) * 100.0);
    } else {
      const double part = static_cast<double>(file_bytes_) / static_cast<double>(std::max<std::uint64_t>(file_total_, 1));
      p = (static_cast<double>(file_index_) + part) / static_cast<double>(plan_.files.size()) * 100.0;
    }
    const auto working = static_cast<std::uint8_t>(std::clamp(static_cast<long>(p), 0L, 255L));
    const auto since = now - last_report_;
    if (since < options_.report_spacing && working <= last_percent_ && file_total_ > file_bytes_) return;
    double speed = 0;
    if (since >= options_.speed_window) {
      speed = static_cast<double>(since_report_) / MB / seconds(since);
    } else if (now > start_) {
      const std::uint64_t fresh = downloaded_ > plan_.already ? downloaded_ - plan_.already : 0;
      speed = static_cast<double>(fresh) / MB / seconds(now - start_);
    }
    last_percent_ = working;
    last_report_ = now;
    since_report_ = 0;
    emit_(Report{progress(speed), working});
  }

  DetailedDownloadProgress progress(double speed) const {
    return make_progress(downloaded_, plan_.total, speed);
  }

 public:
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
  const Plan& plan_;
  const DownloadOptions& options_;
  net::HttpClient& client_;
  const std::atomic<bool>& cancel_;
  std::function<void(Report)> emit_;
  std::vector<char> buffer_;
  int fd_ = -1;
  std::size_t file_index_ = 0;
  std::uint64_t downloaded_ = 0;
  std::uint64_t file_bytes_ = 0;
  std::uint64_t file_total_ = 0;
  std::uint64_t since_report_ = 0;
  std::uint8_t last_percent_ = 0;
  Clock::time_point start_;
  Clock::time_point last_report_;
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
  return DownloadSources{
      .hub_v3 = "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v3-onnx/resolve/main",
      .hub_v2 = "https://huggingface.co/istupakov/parakeet-tdt-0.6b-v2-onnx/resolve/main",
      .mirror_v3 = "",
  };
}

const ExpectedSizes& ExpectedSizes::built_in() {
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
  const auto& table = quantization == QuantizationType::FP32 ? fp32 : is_v2_model(model_name) ? v2_int8 : v3_int8;
  auto found = table.find(file);
  if (found == table.end()) return std::nullopt;
  return found->second;
}

std::uint64_t completeness_threshold(std::uint64_t expected) {
  return static_cast<std::uint64_t>(static_cast<double>(expected) * 0.99);
}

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

bool ModelDownloads::is_downloading(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return runs_.find(name) != runs_.end();
}

bool ModelDownloads::request_cancel(std::string_view name) {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(name);
  if (found == runs_.end()) return false;
  found->second.cancel->store(true);
  return true;
}

std::shared_ptr<shell::AsyncMutex> ModelDownloads::run_lock(const std::string& name) {
  std::lock_guard lock(mutex_);
  auto& slot = locks_[name];
  if (!slot) slot = std::make_shared<shell::AsyncMutex>();
  return slot;
}

void ModelDownloads::release(const std::string& name, std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  auto found = runs_.find(name);
  if (found != runs_.end() && found->second.generation == generation) runs_.erase(found);
}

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
    if (found != runs_.end() && !found->second.cancel->load()) {
      CZ_WARN("Download already in progress for Parakeet model: {}", name);
      co_return util::fail(fmt::format("Download already in progress for model: {}", name));
    }
    run = Run{next_generation_++, std::make_shared<std::atomic<bool>>(false)};
    runs_[name] = run;
  }
  // A cancelled download of this model may still be ending: its files are not ours until it has.
  auto writer = run_lock(name);
  auto writing = co_await writer->lock();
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
  auto client = net::HttpClient::create(net::HttpLimits{
      .connect_timeout = options.connect_timeout,
      .total_timeout = options.request_timeout,
      .max_idle_connections = 1,
  });
  if (!client) {
    co_await cleanup_failed_download(name, run.generation);
    co_return util::fail(fmt::format("Failed to create HTTP client: {}", client.error()));
  }

  for (const auto& file : plan.files) {
    plan.total += file.expected.value_or(0);
    const fs::path final_path = plan.folder / file.name;
    auto final_size = regular_size(final_path);
    std::optional<std::uint64_t> size;
    if (final_size && file.expected && *final_size >= completeness_threshold(*file.expected)) {
      size = final_size;
    } else {
      size = regular_size(partial_path(final_path));
      // A final-named file below its threshold is a partial left by an older download: resume it.
      if (!size && final_size) {
        fs::rename(final_path, partial_path(final_path), ec);
        if (!ec) size = final_size;
      }
    }
    if (size) plan.already += std::min(*size, file.expected.value_or(*size));
  }
  CZ_INFO("Starting weighted download for {} files, total size: {:.2} MB (already downloaded: {:.2} MB)",
          plan.files.size(), plan.total / MB, plan.already / MB);
  if (on_progress) on_progress(Transfer::make_progress(plan.already, plan.total, 0));

  const auto started = options.clock();
  auto result = std::make_shared<TransferResult>();
  auto work = [result, plan, options, client = *client, cancel = run.cancel]() {
    auto emit = [&result](Report report) { result->reports.send(std::move(report)); };
    Transfer transfer(plan, options, *client, *cancel, emit);
    result->outcome = transfer.run();
    result->downloaded = transfer.downloaded();
    result->reports.close();
  };
  if (auto* runtime = shell::Runtime::current()) {
    runtime->spawn_blocking_detached(std::move(work));
  } else {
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
    auto last = Transfer::make_progress(plan.total, plan.total, elapsed > 0 ? fresh / MB / elapsed : 0);
    if (plan.total == 0) last.percent = 0;
    on_progress(last);
  }
  if (auto valid = engine_.validate_model_directory(plan.folder); !valid) {
    CZ_ERROR("Post-download validation failed for {}: {}", name, valid.error());
    co_await cleanup_failed_download(name, run.generation);
    co_return util::fail(fmt::format("Download completed but validation failed: {}", valid.error()));
  }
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
      co_return util::fail(fmt::format("Failed to delete directory '{}': {}", folder.string(), failure));
    }
    CZ_INFO("Successfully deleted Parakeet model directory: {}", util::redact_path(folder));
  }
  co_await engine_.set_model_status(name, status::Missing{});
  co_return fmt::format("Successfully deleted Parakeet model '{}'", name);
}

}  // namespace corvane::parakeet_engine
