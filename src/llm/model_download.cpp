// The download of one built-in model's file: the sources in order, the resumed partial file, the buffered writes,
// the throttled progress, the completeness and signature checks, and the rename that makes the file the model.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <system_error>

#include "llm/model_manager.h"
#include "net/http_download.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/url.h"

namespace corvane::llm {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "corvane::llm::model_download";
constexpr std::chrono::milliseconds SETTLE_PAUSE{100};

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(MIB); }

std::uint8_t percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  return static_cast<std::uint8_t>(std::min<std::uint64_t>(done * 100 / total, 100));
}

DownloadProgress make_progress(std::uint64_t done, std::uint64_t total, double speed, std::uint8_t progress) {
  return {done, total, mb(done), total == 0 ? 0.0 : mb(total), speed, progress};
}

// Size of a regular file; none when there is none (a link is not followed) or its size cannot be read.
std::optional<std::uint64_t> regular_size(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::symlink_status(path, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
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

struct Source {
  std::string label;
  std::string url;
};

}  // namespace

std::string format_download_source_label(std::string_view url, bool is_fallback) {
  auto parsed = util::parse_url(url);
  std::string host = parsed && parsed->host && !parsed->host->empty() ? *parsed->host : "unknown-host";
  return fmt::format("{} source ({})", is_fallback ? "fallback" : "primary", host);
}

util::Status validate_gguf_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::fail(util::os_error_text(errno));
  std::array<unsigned char, 4> magic{};
  std::size_t got = 0;
  while (got < magic.size()) {
    const ssize_t n = ::read(fd, magic.data() + got, magic.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return util::fail(util::os_error_text(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (got < magic.size()) return util::fail(std::string("failed to fill whole buffer"));
  const std::string_view text(reinterpret_cast<const char*>(magic.data()), magic.size());
  if (text == "GGUF") {
    CZ_INFO("Validated GGUF file: \"{}\"", util::redact_path(path));
    return util::ok();
  }
  if (text == "ggml" || text == "ggjt" || text == "ggla") return util::ok();
  return util::fail(fmt::format("Invalid model file: magic number [{}, {}, {}, {}] doesn't match GGUF/GGML",
                                magic[0], magic[1], magic[2], magic[3]));
}

// One download's transfer: the sources, then the body of the one that answered, into the partial file.
class ModelTransfer {
 public:
  ModelTransfer(ModelManager& store, const ModelDef& model, const ProgressCallback& on_progress)
      : store_(store),
        options_(store.options_),
        model_(model),
        on_progress_(on_progress),
        final_path_(store.models_dir_ / model.gguf_file),
        partial_path_(final_path_.string() + std::string(PARTIAL_SUFFIX)) {}

  ~ModelTransfer() { close_file(); }

  // Everything after the registration; each failure has already been cleaned up when it returns.
  util::Status run() {
    const auto& name = model_.name;
    const auto sources = sources_of();
    if (sources.empty()) return fail(fmt::format("Model '{}' does not have a download source configured yet", name));
    if (auto done = take_existing_file()) return *done;

    CZ_INFO("Downloading from: {}", util::redact_url(sources.front().url));
    CZ_INFO("Saving to: {}", util::redact_path(final_path_));
    std::error_code ec;
    if (!fs::exists(store_.models_dir_, ec)) {
      if (auto made = util::create_private_dirs(store_.models_dir_); !made) return fail(made.error());
    }
    resume_from_ = regular_size(partial_path_).value_or(0);
    if (resume_from_ > 0 && (resume_from_ >> 20) > size_bounds(model_.size_mb).upper) {
      // A partial larger than any sound file can only be garbage: start over.
      CZ_WARN("Partial download of '{}' is too large ({} MB), starting over", name, resume_from_ >> 20);
      fs::remove(partial_path_, ec);
      resume_from_ = 0;
    }

    std::string last_error;
    for (const auto& source : sources) {
      CZ_INFO("Trying {} URL: {}", source.label, util::redact_url(source.url));
      auto outcome = exchange(source, last_error);
      if (!head_accepted_ && range_refused_) {
        // The partial reaches past the file's end (a sync or rename that never happened): fetch it whole.
        CZ_WARN("{} refused the range from byte {}, starting the download over", source.label, resume_from_);
        fs::remove(partial_path_, ec);
        resume_from_ = 0;
        range_refused_ = false;
        outcome = exchange(source, last_error);
      }
      if (!head_accepted_) {
        CZ_WARN("{}. Trying next URL...", util::redact_urls_in_text(last_error));
        continue;
      }
      return finish(outcome);
    }
    return fail("Failed to download from all sources: " + last_error);
  }

 private:
  util::Status fail(std::string message) {
    close_file();
    store_.cleanup_failed_download(model_.name);
    return util::fail(std::move(message));
  }

  std::vector<Source> sources_of() const {
    std::vector<Source> out;
    auto found = options_.sources.find(model_.name);
    if (found == options_.sources.end()) return out;
    const auto& [primary, fallback] = found->second;
    auto trimmed = [](const std::string& url) {
      const auto first = url.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) return std::string();
      return url.substr(first, url.find_last_not_of(" \t\r\n") - first + 1);
    };
    if (auto url = trimmed(primary); !url.empty()) out.push_back({format_download_source_label(url, false), url});
    if (auto url = trimmed(fallback); !url.empty()) out.push_back({format_download_source_label(url, true), url});
    return out;
  }

  // The GGUF-named file already there: within the tolerance it is the model (done); too large it goes; too small
  // it is an interrupted download and becomes the partial.
  std::optional<util::Status> take_existing_file() {
    const auto& name = model_.name;
    auto size = regular_size(final_path_);
    if (!size) return std::nullopt;
    const std::uint64_t a = *size >> 20;
    const auto bounds = size_bounds(model_.size_mb);
    std::error_code ec;
    if (a > bounds.upper) {
      CZ_WARN("Model '{}' exists but is too large ({} MB, expected max {} MB), deleting and re-downloading", name, a,
              bounds.upper);
      if (!fs::remove(final_path_, ec) && ec) {
        CZ_WARN("Failed to delete oversized model file: {}", util::os_error_text(ec.value()));
      }
      return std::nullopt;
    }
    if (a < bounds.lower) {
      CZ_INFO("Model '{}' exists but is incomplete ({} MB, expected min {} MB), will resume download", name, a,
              bounds.lower);
      // The longer of the two copies is kept as the partial.
      if (regular_size(partial_path_).value_or(0) < *size) {
        fs::rename(final_path_, partial_path_, ec);
      } else {
        fs::remove(final_path_, ec);
      }
      if (ec) CZ_WARN("Could not take over the incomplete model file: {}", util::os_error_text(ec.value()));
      return std::nullopt;
    }
    CZ_INFO("Model '{}' already exists and is valid ({} MB), skipping download", name, a);
    store_.set_status(name, ModelStatus::available());
    store_.unregister(name);
    if (on_progress_) on_progress_(make_progress(*size, *size, 0, *size == 0 ? 0 : 100));
    return util::ok();
  }

  // One GET. The head decides whether the body continues the partial, restarts it, or is refused (then
  // `last_error` says why and the next source is tried).
  std::expected<net::DownloadHead, net::DownloadError> exchange(const Source& source, std::string& last_error) {
    net::DownloadRequest request;
    request.url = source.url;
    request.connect_timeout = options_.connect_timeout;
    request.no_data_timeout = options_.no_data_timeout;
    if (resume_from_ > 0) {
      CZ_INFO("Resuming download from byte {} ({:.1f} MB)", resume_from_, mb(resume_from_));
      request.headers.push_back({"Range", fmt::format("bytes={}-", resume_from_)});
    }
    request.cancelled = [this] { return store_.cancel_requested(model_.name); };
    request.on_head = [&](const net::DownloadHead& head) { return begin_body(source, head, last_error); };
    request.on_piece = [this](std::string_view piece) { return take_piece(piece); };
    auto outcome = net::stream_get(request);
    if (!outcome && !head_accepted_) {
      last_error = fmt::format("{} connection failed: {}", source.label, outcome.error().message);
    }
    return outcome;
  }

  bool begin_body(const Source& source, const net::DownloadHead& head, std::string& last_error) {
    if (!head.success()) {
      last_error = fmt::format("{} returned status {}", source.label, head.status_line());
      range_refused_ = head.status == 416 && resume_from_ > 0;
      return false;
    }
    int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
    if (head.status == 206) {
      // Appending is sound only when the answer continues the partial exactly where it ends.
      if (head.content_range_start != resume_from_ || resume_from_ == 0) {
        last_error = head.content_range_start
                         ? fmt::format("{} answered a range from byte {} instead of byte {}", source.label,
                                       *head.content_range_start, resume_from_)
                         : fmt::format("{} answered a partial body without a usable Content-Range", source.label);
        return false;
      }
      // The file's total from the body's length, else from the range's size; without either the total is
      // unknown (0), as on a whole answer without a length, rather than the offset the body starts at.
      if (head.content_length) {
        total_ = *head.content_length + resume_from_;
      } else {
        total_ = head.content_range_size.value_or(0);
      }
      CZ_INFO("Server supports resume, {} MB remaining", (total_ > resume_from_ ? total_ - resume_from_ : 0) >> 20);
      done_ = resume_from_;
      flags |= O_APPEND;
    } else {
      if (resume_from_ > 0) CZ_WARN("Server doesn't support resume, starting fresh download");
      total_ = head.content_length.value_or(0);
      done_ = 0;
      flags |= O_CREAT | O_TRUNC;
    }
    CZ_INFO("Connected to {} successfully (status: {})", source.label, head.status_line());
    fd_ = ::open(partial_path_.c_str(), flags, 0600);
    if (fd_ < 0) {
      const std::string reason = util::os_error_text(errno);
      body_error_ = (flags & O_APPEND) ? "Failed to open file for append: " + reason
                                       : "Failed to create file: " + reason;
      head_accepted_ = true;
      return false;
    }
    head_accepted_ = true;
    // Owner-only whoever made the partial first: the helper loads this file as it is.
    ::fchmod(fd_, 0600);
    buffer_.reserve(options_.buffer_bytes);
    CZ_INFO("Total size: {} MB", total_ >> 20);
    if (on_progress_) on_progress_(make_progress(done_, total_, 0, percent(done_, total_)));
    CZ_INFO("Starting at {:.1f} MB / {:.1f} MB", mb(done_), mb(total_));
    last_percent_ = percent(done_, total_);
    start_ = last_report_ = options_.clock();
    start_offset_ = done_;
    return true;
  }

  bool take_piece(std::string_view piece) {
    if (store_.cancel_requested(model_.name)) {
      cancelled_ = true;
      return false;
    }
    if (buffer_.size() + piece.size() > options_.buffer_bytes) {
      std::string error;
      if (!write_buffer(error)) {
        body_error_ = "Error writing to file: " + error;
        return false;
      }
    }
    if (piece.size() >= options_.buffer_bytes) {
      std::string error;
      if (!write_all(fd_, piece.data(), piece.size(), error)) {
        body_error_ = "Error writing to file: " + error;
        return false;
      }
    } else {
      buffer_.insert(buffer_.end(), piece.begin(), piece.end());
    }
    done_ += piece.size();
    since_report_ += piece.size();
    const std::uint8_t p = percent(done_, total_);
    const bool complete = done_ >= total_;
    const auto now = options_.clock();
    if (!complete && p <= last_percent_ && now - last_report_ < options_.report_interval) return true;
    double speed = 0;
    const double since = std::chrono::duration<double>(now - last_report_).count();
    const double elapsed = std::chrono::duration<double>(now - start_).count();
    if (since > 0) {
      speed = mb(since_report_) / since;
    } else if (elapsed > 0) {
      speed = mb(done_ - start_offset_) / elapsed;
    }
    CZ_INFO("Download: {:.1f} MB / {:.1f} MB ({:.1f} MB/s)", mb(done_), mb(total_), speed);
    store_.set_status(model_.name, ModelStatus::downloading(complete ? 100 : p));
    if (on_progress_) on_progress_(make_progress(done_, total_, speed, p));
    last_percent_ = p;
    last_report_ = now;
    since_report_ = 0;
    return true;
  }

  // Writes out what the buffer holds and empties it.
  bool write_buffer(std::string& error) {
    if (buffer_.empty()) return true;
    const bool ok = fd_ >= 0 && write_all(fd_, buffer_.data(), buffer_.size(), error);
    buffer_.clear();
    return ok;
  }

  // Closes the partial, keeping what was received (a failure to write the rest is ignored).
  void close_file() {
    if (fd_ < 0) return;
    std::string ignored;
    write_buffer(ignored);
    ::close(fd_);
    fd_ = -1;
  }

  util::Status finish(const std::expected<net::DownloadHead, net::DownloadError>& outcome) {
    const auto& name = model_.name;
    if (cancelled_ || (!outcome && outcome.error().kind == net::DownloadError::Kind::Cancelled)) {
      CZ_INFO("Download cancelled for model: {}", name);
      return fail(std::string(DOWNLOAD_CANCELLED));
    }
    if (body_error_) return fail(*body_error_);
    if (!outcome) {
      const auto& error = outcome.error();
      if (error.kind == net::DownloadError::Kind::Stalled) {
        CZ_WARN("Download timeout for {}: no data received for 10 seconds", name);
        return fail(std::string(DOWNLOAD_TIMEOUT));
      }
      CZ_ERROR("Download error for {}: {}", name, util::redact_urls_in_text(error.message));
      return fail("Stream interrupted - Network unstable: " + error.message);
    }
    if (std::string error; !write_buffer(error)) return fail("Failed to flush file: " + error);
    // A body that ended before its announced length stays a partial, to be resumed.
    if (total_ > 0 && done_ != total_) {
      CZ_WARN("Download of {} ended at {} of {} bytes", name, done_, total_);
      return fail(fmt::format("Stream interrupted - Network unstable: the body ended at {} of {} bytes", done_,
                              total_));
    }
    // Without an announced length nothing above checked the size: a body outside the model's bounds is no model.
    if (const auto bounds = size_bounds(model_.size_mb); total_ == 0 && !bounds.contains(done_ >> 20)) {
      CZ_WARN("Download of {} has {} MB, outside the expected {}-{} MB", name, done_ >> 20, bounds.lower,
              bounds.upper);
      std::error_code ec;
      close_file();
      fs::remove(partial_path_, ec);
      return fail(fmt::format("File validation failed: the download has {} MB, expected {}-{} MB", done_ >> 20,
                              bounds.lower, bounds.upper));
    }
    if (::fsync(fd_) != 0) return fail("Failed to flush file: " + util::os_error_text(errno));
    close_file();
    CZ_INFO("Download completed for model: {}", name);
    store_.set_status(name, ModelStatus::downloading(100));
    if (on_progress_) on_progress_(make_progress(total_, total_, 0, total_ == 0 ? 0 : 100));
    options_.sleep(SETTLE_PAUSE);

    if (auto valid = validate_gguf_file(partial_path_); !valid) {
      CZ_ERROR("Downloaded file failed validation: {}", valid.error());
      std::error_code ec;
      fs::remove(partial_path_, ec);
      return fail("File validation failed: " + valid.error());
    }
    std::error_code ec;
    fs::rename(partial_path_, final_path_, ec);
    if (ec) return fail("Failed to move the downloaded file into place: " + util::os_error_text(ec.value()));
    util::sync_parent_directory(store_.models_dir_);
    {
      std::unique_lock lock(store_.infos_mutex_);
      if (auto found = store_.infos_.find(name); found != store_.infos_.end()) {
        found->second.status = ModelStatus::available();
        found->second.path = final_path_;
      }
    }
    store_.unregister(name);
    return util::ok();
  }

  ModelManager& store_;
  const DownloadOptions& options_;
  const ModelDef& model_;
  const ProgressCallback& on_progress_;
  const fs::path final_path_;
  const fs::path partial_path_;
  std::uint64_t resume_from_ = 0;
  bool head_accepted_ = false;
  bool range_refused_ = false;  // the last answer was 416 to a range request
  bool cancelled_ = false;
  std::optional<std::string> body_error_;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t start_offset_ = 0;
  std::uint64_t since_report_ = 0;
  std::uint8_t last_percent_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_report_;
};

util::Status ModelManager::download_model_detailed(const std::string& name, const ProgressCallback& on_progress) {
  CZ_INFO("Starting download for model: {}", name);
  if (is_downloading(name)) {
    CZ_WARN("Download already in progress for model: {}", name);
    return util::fail(std::string("Download already in progress"));
  }
  auto model = get_model_by_name(name);
  if (!model) return util::fail("Unknown model: " + name);
  if (!try_register(name)) {
    CZ_WARN("Download already in progress for model: {}", name);
    return util::fail(std::string("Download already in progress"));
  }
  set_status(name, ModelStatus::downloading(0));
  ModelTransfer transfer(*this, *model, on_progress);
  return transfer.run();
}

}  // namespace corvane::llm
