// The download of one built-in model's file: the sources in order, this engine's rules for `net::FileDownload`
// (its partial file, messages, statuses and reports), the size and signature checks, and the rename that makes the
// file the model.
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
#include "net/file_download.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/url.h"

namespace corvane::llm {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "corvane::llm::model_download";
// Time between the last progress report and the signature check in finish().
constexpr std::chrono::milliseconds SETTLE_PAUSE{100};

double mb(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(MIB); }

// Rounds down, so 999 of 1000 bytes gives 99. The cap holds the result at 100 when more bytes
// arrived than were announced, and an unknown total (0) gives 0 instead of a division by zero.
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

struct Source {
  std::string label;
  std::string url;
};

}  // namespace

std::string format_download_source_label(std::string_view url, bool is_fallback) {
  // Only the host goes into the label, so the path and query of the address stay out of the texts
  // built from it.
  auto parsed = util::parse_url(url);
  std::string host = parsed && parsed->host && !parsed->host->empty() ? *parsed->host : "unknown-host";
  return fmt::format("{} source ({})", is_fallback ? "fallback" : "primary", host);
}

// Reads just the first four bytes. It tells a model file from something else, such as a saved
// error page, but says nothing about the rest of the content.
util::Status validate_gguf_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::fail(util::os_error_text(errno));
  std::array<unsigned char, 4> magic{};
  std::size_t got = 0;
  // read() may return fewer bytes than asked for, so the loop goes on until four are there or the
  // file ends.
  while (got < magic.size()) {
    const ssize_t n = ::read(fd, magic.data() + got, magic.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close(), which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return util::fail(util::os_error_text(err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The file ended before four bytes, the empty file included.
  if (got < magic.size()) return util::fail(std::string("failed to fill whole buffer"));
  const std::string_view text(reinterpret_cast<const char*>(magic.data()), magic.size());
  if (text == "GGUF") {
    CZ_INFO("Validated GGUF file: \"{}\"", util::redact_path(path));
    return util::ok();
  }
  if (text == "ggml" || text == "ggjt" || text == "ggla") return util::ok();
  // The bytes print as decimal numbers: a file starting with "Not found" gives [78, 111, 116, 32].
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

  // Everything after the registration; each failure has already been cleaned up when it returns.
  util::Status run() {
    const auto& name = model_.name;
    const auto sources = sources_of();
    // This comes before the look at the disk, so a model without a source fails even when its file
    // is already there.
    if (sources.empty()) return fail(fmt::format("Model '{}' does not have a download source configured yet", name));
    // A value here means the file on disk is already the model; an empty optional means go on and
    // download.
    if (auto done = take_existing_file()) return *done;

    CZ_INFO("Downloading from: {}", util::redact_url(sources.front().url));
    CZ_INFO("Saving to: {}", util::redact_path(final_path_));
    std::error_code ec;
    if (!fs::exists(store_.models_dir_, ec)) {
      if (auto made = util::create_private_dirs(store_.models_dir_); !made) return fail(made.error());
    }
    // Measured after take_existing_file(), which may just have turned an incomplete model file
    // into the partial.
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
      if (resume_from_ > 0) CZ_INFO("Resuming download from byte {} ({:.1f} MB)", resume_from_, mb(resume_from_));
      // The rules are built anew for each source because they copy resume_from_, which a refused
      // range resets to 0. They also refer to `source`, so the download must not outlive this pass
      // of the loop.
      net::FileDownload download(rules(source));
      auto got = download.fetch(source.url);
      if (!got) {
        // A refusal moves on to the next source. Any other failure, like a success, falls through
        // to finish(), which ends the whole download.
        if (auto refused = refusal(source, got.error())) {
          last_error = std::move(*refused);
          CZ_WARN("{}. Trying next URL...", util::redact_urls_in_text(last_error));
          continue;
        }
      }
      return finish(download, got);
    }
    // Reached when each source refused; the text names the last refusal only, the earlier ones are
    // in the log.
    return fail("Failed to download from all sources: " + last_error);
  }

 private:
  // The way out for every failure once the name is registered: the store is cleaned up before the
  // caller gets the text. A new failure path in this class must use it too, not a bare util::fail.
  util::Status fail(std::string message) {
    store_.cleanup_failed_download(model_.name);
    return util::fail(std::move(message));
  }

  std::vector<Source> sources_of() const {
    std::vector<Source> out;
    // A model with no configured entry yields an empty list, which run() reports as an error.
    auto found = options_.sources.find(model_.name);
    if (found == options_.sources.end()) return out;
    const auto& [primary, fallback] = found->second;
    auto trimmed = [](const std::string& url) {
      const auto first = url.find_first_not_of(" \t\r\n");
      if (first == std::string::npos) return std::string();
      // The end search cannot miss, as a non-blank character was found above. For "  ab " first is
      // 2 and last is 3, so substr(2, 2) gives "ab".
      return url.substr(first, url.find_last_not_of(" \t\r\n") - first + 1);
    };
    // The order matters, since run() tries the list from the front. A blank address is skipped, so
    // a lone fallback is still tried.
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
    // Whole MiB, rounded down: 1,073,741,823 bytes count as 1023. A size equal to either bound is
    // accepted.
    const std::uint64_t a = *size >> 20;
    const auto bounds = size_bounds(model_.size_mb);
    std::error_code ec;
    if (a > bounds.upper) {
      CZ_WARN("Model '{}' exists but is too large ({} MB, expected max {} MB), deleting and re-downloading", name, a,
              bounds.upper);
      // remove() returns false without an error when the file is already gone, which needs no
      // warning. A real error is only logged, and the download goes on.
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
        // The rename replaces a shorter partial. On a tie the existing partial stays and the other
        // copy goes: with 300 MiB in both, "less than" is false.
        fs::rename(final_path_, partial_path_, ec);
      } else {
        fs::remove(final_path_, ec);
      }
      if (ec) CZ_WARN("Could not take over the incomplete model file: {}", util::os_error_text(ec.value()));
      return std::nullopt;
    }
    CZ_INFO("Model '{}' already exists and is valid ({} MB), skipping download", name, a);
    // Success does not pass through fail(), so the registration is given up here by hand. The
    // status is set first, so the name is not released while it still reads as downloading.
    store_.set_status(name, ModelStatus::available());
    store_.unregister(name);
    if (on_progress_) on_progress_(make_progress(*size, *size, 0, *size == 0 ? 0 : 100));
    return util::ok();
  }

  // This model's part of the download: its partial, limits, logs and reports.
  net::FileDownloadRules rules(const Source& source) {
    net::FileDownloadRules r;
    r.final_path = final_path_;
    r.kept_suffix = std::string(PARTIAL_SUFFIX);
    r.resume_from = resume_from_;
    r.connect_timeout = options_.connect_timeout;
    r.no_data_timeout = options_.no_data_timeout;
    r.buffer_bytes = options_.buffer_bytes;
    // Asks the store each time it is called, so a cancel requested from elsewhere during the
    // transfer is seen.
    r.cancelled = [this] { return store_.cancel_requested(model_.name); };
    r.report_interval = options_.report_interval;
    r.clock = options_.clock;
    r.on_start_over = [this, &source](net::StartOver why, std::uint64_t) {
      if (why == net::StartOver::RangeIgnored) {
        CZ_WARN("Server doesn't support resume, starting fresh download");
        return;
      }
      // Logged before the reset, as the message needs the old offset. With 0 stored, later sources
      // also begin at the first byte.
      CZ_WARN("{} refused the range from byte {}, starting the download over", source.label, resume_from_);
      resume_from_ = 0;
    };
    r.on_body = [this, &source](const net::BodyStart& body) {
      if (body.appending) {
        // The comparison guards the unsigned subtraction: a total below the bytes already held
        // would otherwise wrap to a huge number.
        CZ_INFO("Server supports resume, {} MB remaining", (body.total > body.bytes ? body.total - body.bytes : 0) >> 20);
      }
      CZ_INFO("Connected to {} successfully (status: {})", source.label, body.head.status_line());
      CZ_INFO("Total size: {} MB", body.total >> 20);
      // The first report starts at the resumed offset: 500 MiB held of 2000 MiB shows 25 percent
      // at speed 0.
      if (on_progress_) on_progress_(make_progress(body.bytes, body.total, 0, percent(body.bytes, body.total)));
      CZ_INFO("Starting at {:.1f} MB / {:.1f} MB", mb(body.bytes), mb(body.total));
    };
    r.on_progress = [this](const net::FileProgress& p) {
      // The speed covers the time since the last report: 10 MiB in 0.5 s is 20 MB/s. If that
      // interval is zero, the average since the start is used, without the resumed bytes: at 300
      // MiB, begun at 100 MiB, 4 s give 50 MB/s. If both are zero it stays 0.
      double speed = 0;
      const double since = std::chrono::duration<double>(p.since_report).count();
      const double elapsed = std::chrono::duration<double>(p.since_start).count();
      if (since > 0) {
        speed = mb(p.since_report_bytes) / since;
      } else if (elapsed > 0) {
        speed = mb(p.bytes - p.start_offset) / elapsed;
      }
      CZ_INFO("Download: {:.1f} MB / {:.1f} MB ({:.1f} MB/s)", mb(p.bytes), mb(p.total), speed);
      store_.set_status(model_.name, ModelStatus::downloading(p.bytes >= p.total ? 100 : p.percent));
      if (on_progress_) on_progress_(make_progress(p.bytes, p.total, speed, p.percent));
    };
    return r;
  }

  // Why a source gave no body to keep (the next source is tried); none when its failure ends the download.
  std::optional<std::string> refusal(const Source& source, const net::FileDownloadFailure& error) const {
    using Kind = net::FileDownloadFailure::Kind;
    // The kinds listed here leave room for another source to try. Cancellation, a stall, a short
    // body and file errors reach the default, so the fallback is not tried after them.
    switch (error.kind) {
      case Kind::NoResponse:
        return fmt::format("{} connection failed: {}", source.label, error.message);
      case Kind::Status:
        return fmt::format("{} returned status {}", source.label, error.head->status_line());
      case Kind::RangeMismatch:
        // Appending is sound only when the answer continues the partial exactly where it ends.
        if (error.head->content_range_start) {
          // With 1000 bytes held and an answer starting at byte 0, the text reads "from byte 0
          // instead of byte 1000".
          return fmt::format("{} answered a range from byte {} instead of byte {}", source.label,
                             *error.head->content_range_start, resume_from_);
        }
        return fmt::format("{} answered a partial body without a usable Content-Range", source.label);
      case Kind::Delete:
        return fmt::format("{} refused the range and the partial could not be deleted: {}", source.label,
                           error.message);
      default:
        return std::nullopt;
    }
  }

  // Takes both outcomes: a failure that refusal() did not claim, or a fetched body still under its
  // partial name. The order for a body is size, signature, rename, status, release of the name.
  util::Status finish(net::FileDownload& download, const std::expected<net::FileFetched, net::FileDownloadFailure>& got) {
    using Kind = net::FileDownloadFailure::Kind;
    const auto& name = model_.name;
    if (!got) {
      const auto& error = got.error();
      switch (error.kind) {
        case Kind::Cancelled:
          CZ_INFO("Download cancelled for model: {}", name);
          return fail(std::string(DOWNLOAD_CANCELLED));
        case Kind::Open:
          // `appending` tells whether a partial was being continued or a new file begun.
          return fail((error.appending ? "Failed to open file for append: " : "Failed to create file: ") + error.message);
        case Kind::Write:
          return fail("Error writing to file: " + error.message);
        case Kind::Stalled:
          CZ_WARN("Download timeout for {}: no data received for 10 seconds", name);
          return fail(std::string(DOWNLOAD_TIMEOUT));
        case Kind::Flush:
          return fail("Failed to flush file: " + error.message);
        case Kind::Short:
          // A body that ended before its announced length stays a partial, to be resumed.
          CZ_WARN("Download of {} ended at {} of {} bytes", name, error.bytes, error.total);
          return fail(fmt::format("Stream interrupted - Network unstable: the body ended at {} of {} bytes",
                                  error.bytes, error.total));
        default:
          CZ_ERROR("Download error for {}: {}", name, util::redact_urls_in_text(error.message));
          return fail("Stream interrupted - Network unstable: " + error.message);
      }
    }
    // A total of 0 means the server announced no length.
    const std::uint64_t total = got->total;
    const std::uint64_t done = got->bytes;
    std::error_code ec;
    // Without an announced length nothing above checked the size: a body outside the model's bounds is no model.
    if (const auto bounds = size_bounds(model_.size_mb); total == 0 && !bounds.contains(done >> 20)) {
      CZ_WARN("Download of {} has {} MB, outside the expected {}-{} MB", name, done >> 20, bounds.lower,
              bounds.upper);
      // Deleted, unlike a short body, so that a later attempt does not resume from a file of the
      // wrong size.
      fs::remove(download.part_path(), ec);
      return fail(fmt::format("File validation failed: the download has {} MB, expected {}-{} MB", done >> 20,
                              bounds.lower, bounds.upper));
    }
    CZ_INFO("Download completed for model: {}", name);
    // Still "downloading", at 100: the model reads available only after the signature check and
    // the rename below.
    store_.set_status(name, ModelStatus::downloading(100));
    if (on_progress_) on_progress_(make_progress(total, total, 0, total == 0 ? 0 : 100));
    // The name stays registered during the pause, so a second start of the same model is refused.
    options_.sleep(SETTLE_PAUSE);

    // Checked under the partial name, before the rename. take_existing_file() judges a file under
    // the final name by size alone, so a bad file renamed first would be accepted as the model on
    // the next run.
    if (auto valid = validate_gguf_file(download.part_path()); !valid) {
      CZ_ERROR("Downloaded file failed validation: {}", valid.error());
      // Resuming would keep the same wrong first bytes, so the file has to go.
      fs::remove(download.part_path(), ec);
      return fail("File validation failed: " + valid.error());
    }
    if (auto moved = download.commit(); !moved) {
      return fail("Failed to move the downloaded file into place: " + moved.error());
    }
    {
      // Status and path change under one lock, so a reader holding it sees both or neither. A name
      // without a record is passed over, and the download still succeeds. The block ends the lock
      // before unregister() is called.
      std::unique_lock lock(store_.infos_mutex_);
      if (auto found = store_.infos_.find(name); found != store_.infos_.end()) {
        found->second.status = ModelStatus::available();
        found->second.path = final_path_;
      }
    }
    store_.unregister(name);
    return util::ok();
  }

  // The store, the model and the callback are held by reference, so they must outlive the
  // transfer.
  ModelManager& store_;
  const DownloadOptions& options_;
  const ModelDef& model_;
  const ProgressCallback& on_progress_;
  // Must stay declared before partial_path_: members are initialised in this order, and the
  // partial's name is built from this path.
  const fs::path final_path_;
  const fs::path partial_path_;
  // Bytes of the partial to continue from; 0 starts at the beginning. run() sets it from the disk,
  // and a refused range resets it.
  std::uint64_t resume_from_ = 0;
};

// Blocks until the transfer ends. The returns before registration avoid fail() and its cleanup,
// which would act on the running download of the same name.
util::Status ModelManager::download_model_detailed(const std::string& name, const ProgressCallback& on_progress) {
  CZ_INFO("Starting download for model: {}", name);
  if (is_downloading(name)) {
    CZ_WARN("Download already in progress for model: {}", name);
    return util::fail(std::string("Download already in progress"));
  }
  auto model = get_model_by_name(name);
  if (!model) return util::fail("Unknown model: " + name);
  // This call decides: two callers can both pass the is_downloading() check above, but the name is
  // registered for one. It follows the model lookup, so an unknown name leaves no registration
  // behind.
  if (!try_register(name)) {
    CZ_WARN("Download already in progress for model: {}", name);
    return util::fail(std::string("Download already in progress"));
  }
  // Set after registering, so a refused second caller cannot put the running download's status
  // back to 0.
  set_status(name, ModelStatus::downloading(0));
  ModelTransfer transfer(*this, *model, on_progress);
  return transfer.run();
}

}  // namespace corvane::llm
