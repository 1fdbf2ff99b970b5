// The engine's model-file operations: download of a built-in model, its cancellation, and deletion.
#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "net/file_download.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "whisper_engine/download_registry.h"
#include "whisper_engine/whisper_engine.h"

namespace corvane::whisper_engine {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "corvane::whisper_engine::model_download";
constexpr std::chrono::seconds REPORT_INTERVAL{2};
// How long a cancellation waits for the download it stopped to remove its part file.
constexpr std::chrono::milliseconds CANCEL_SETTLE_POLL{50};
// With the 50 ms poll this bounds the wait of cancel_download at about 3 seconds.
constexpr int CANCEL_SETTLE_POLLS = 60;
constexpr std::string_view CANCELLED = "Download cancelled by user";

// Matches the exact name and answers null for any other, custom models included. The pointer leads
// into the static table, so a Transfer can carry it to another thread.
const BuiltInModel* find_built_in(std::string_view name) {
  for (const auto& model : built_in_models()) {
    if (model.name == name) return &model;
  }
  return nullptr;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(MIB); }

// Truncates, so 199 of 200 bytes give 99 and only a complete body gives 100. An unknown total (0)
// gives 0 instead of a division by zero. The cap at 255 keeps the conversion to eight bits defined
// when more bytes arrive than were announced.
std::uint8_t percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  const double value = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return value >= 255.0 ? 255 : static_cast<std::uint8_t>(value);
}

// The status as the messages show it: "Available", "Downloading { progress: 40 }", ...
std::string debug_form(const ModelStatus& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, model_status::Available>) {
          return "Available";
        } else if constexpr (std::is_same_v<S, model_status::Missing>) {
          return "Missing";
        } else if constexpr (std::is_same_v<S, model_status::Downloading>) {
          return fmt::format("Downloading {{ progress: {} }}", s.progress);
        } else if constexpr (std::is_same_v<S, model_status::Error>) {
          return fmt::format("Error(\"{}\")", s.message);
        } else {
          // The last branch takes every alternative not named above, so it compiles only while
          // that is Corrupted or a type with the same two fields. Doubled braces print as single
          // ones.
          return fmt::format("Corrupted {{ file_size: {}, expected_min_size: {} }}", s.file_size,
                             s.expected_min_size);
        }
      },
      status);
}

// All that the blocking thread needs, held by value so that it does not depend on the coroutine
// that started it. The two cells in entry are shared pointers: a copy of this struct still sees a
// cancellation and still feeds the shown progress.
struct Transfer {
  std::string name;
  const BuiltInModel* model = nullptr;
  std::string url;
  fs::path models_dir;
  fs::path destination;
  std::chrono::milliseconds no_data_timeout{};
  DownloadRegistry::Entry entry;
  DownloadProgress callback;
};

// The blocking body of a download: request, stream into a fresh part file, check, rename.
util::Status run_transfer(const Transfer& t) {
  std::error_code ec;
  // A failed existence query also reads as "not there"; the creation then follows and supplies the
  // error text.
  if (!fs::exists(t.models_dir, ec)) {
    if (auto made = util::create_private_dirs(t.models_dir); !made) {
      return util::fail("Failed to create models directory: " + made.error());
    }
  }
  // The shared cell is stored first, so a listing made from within the callback already shows the
  // new value. The callback may be empty.
  auto report = [&](std::uint8_t progress) {
    t.entry.progress->store(progress);
    if (t.callback) t.callback(progress);
  };
  net::FileDownloadRules rules;
  rules.final_path = t.destination;
  rules.part = net::PartMode::Fresh;
  rules.no_data_timeout = t.no_data_timeout;
  rules.buffer_bytes = 0;  // every piece goes straight to the file
  // The flag is set from another thread through the registry, hence an atomic that is read anew on
  // each call.
  rules.cancelled = [&] { return t.entry.cancel->load(); };
  rules.report_interval = REPORT_INTERVAL;
  rules.report_each_piece_without_total = false;
  rules.percent = percent;
  rules.on_body = [&](const net::BodyStart& body) {
    CZ_INFO("Received response with status: {}", body.head.status_line());
    CZ_INFO("Response successful, content length: {} bytes ({:.1f} MB)", body.total, mib(body.total));
    if (body.total == 0) CZ_WARN("Content length is 0 or unknown - download may not show accurate progress");
    CZ_INFO("Starting streaming download...");
    CZ_INFO("Expected size: {:.1f} MB", mib(body.total));
    // Sets the shown progress to 0 as soon as the body starts, before the first timed report is
    // due.
    report(0);
  };
  rules.on_progress = [&](const net::FileProgress& p) {
    CZ_INFO("Download progress: {}% ({:.1f} MB / {:.1f} MB)", p.percent, mib(p.bytes), mib(p.total));
    report(p.percent);
  };
  // Takes over rules whose callbacks refer to report and t. It is declared after them and so
  // destroyed before them, an order to keep.
  net::FileDownload download(std::move(rules));
  CZ_INFO("Sending GET request to: {}", util::redact_url(t.url));
  auto got = download.fetch(t.url);
  if (!got) {
    using Kind = net::FileDownloadFailure::Kind;
    const auto& error = got.error();
    // Transport messages can quote the request URL, so URLs are redacted before the text reaches
    // the caller.
    const std::string text = util::redact_urls_in_text(error.message);
    if (!download.part_path().empty()) {
      CZ_WARN("Download failed for {}, cleaned up partial file: {}", t.name, util::redact_path(download.part_path()));
    }
    switch (error.kind) {
      case Kind::Cancelled:
        CZ_INFO("Download cancelled for {}", t.name);
        return util::fail(std::string(CANCELLED));
      case Kind::Status:
      // Both kinds are read as answers of the server, so error.head is used without a check here,
      // while Stalled has to test it.
      case Kind::RangeMismatch:
        CZ_INFO("Received response with status: {}", error.head->status_line());
        return util::fail("Download failed with status: " + error.head->status_line());
      case Kind::Open:
        return util::fail("Failed to create file: " + error.message);
      case Kind::Write:
        return util::fail("Failed to write chunk to file: " + error.message);
      case Kind::Flush:
        return util::fail("Failed to flush file: " + error.message);
      case Kind::NoResponse:
        return util::fail("Failed to start download: " + text);
      case Kind::Stalled:
        // A stall can come before or after the response head. Whether a head is present decides if
        // the message speaks of starting the download or of reading the body.
        return util::fail((error.head ? "Failed to read chunk: " : "Failed to start download: ") + text);
      case Kind::Short:
        return util::fail(fmt::format("Failed to read chunk: the body ended at {} of {} bytes", error.bytes,
                                      error.total));
      default:
        return util::fail("Failed to read chunk: " + text);
    }
  }
  CZ_INFO("Streaming download completed: {} bytes", got->bytes);
  // 100 means that the body has arrived, not that the model is accepted: the size check, the
  // header check and the rename follow and can still fail.
  report(100);
  const std::uint64_t minimum = minimum_file_size(*t.model);
  // Catches a body that ended normally but is too small to be the model, such as a short page sent
  // in its place. For "tiny" anything below 69206016 bytes is refused.
  if (got->bytes < minimum) {
    return util::fail(fmt::format("Downloaded file failed validation: the file has {} bytes, at least {} expected",
                                  got->bytes, minimum));
  }
  // The part file is checked, not the destination, so a file with a wrong header never takes the
  // place of a working model.
  if (auto header = validate_model_file_header(download.part_path()); !header) {
    return util::fail("Downloaded file failed validation: " + header.error());
  }
  if (auto committed = download.commit(); !committed) {
    return util::fail("Failed to move the downloaded file into place: " + committed.error());
  }
  return util::ok();
}

}  // namespace

// Changes only entries already in the map; a running download whose name is not listed there adds
// nothing. The registry's progress replaces whatever status the entry had.
void WhisperEngine::overlay_downloads(std::map<std::string, ModelInfo>& map) const {
  for (const auto& [name, progress] : downloads_->progress()) {
    if (auto it = map.find(name); it != map.end()) it->second.status = model_status::Downloading{progress};
  }
}

bool WhisperEngine::is_downloading(const std::string& model_name) const { return downloads_->running(model_name); }

// Wraps the transfer with its registration: note the old status, reserve the name, run, release
// the name, and on failure put the old status back. A name can be reserved once at a time, so a
// second call for it fails without changing any status.
shell::Task<util::Status> WhisperEngine::download_model(std::string model_name, DownloadProgress progress) {
  CZ_INFO("Starting download for model: {}", model_name);
  std::optional<ModelStatus> before;
  {
    // Taken before begin, so that this download does not show up in its own snapshot. The block
    // also frees the map before the long wait below.
    auto map = co_await available_models();
    if (auto it = map.find(model_name); it != map.end()) before = it->second.status;
  }
  auto entry = downloads_->begin(model_name);
  if (!entry) {
    CZ_WARN("Download already in progress for model: {}", model_name);
    co_return util::fail("Download already in progress for model: " + model_name);
  }
  auto result = co_await download_model_inner(model_name, std::move(progress), entry->cancel, entry->progress);
  // Needed on success and failure alike: until the name is released, further downloads of it are
  // refused and cancel_download goes on waiting. It comes before the status is restored, so the
  // ended download no longer counts as running by then.
  downloads_->end(model_name);
  if (!result) {
    // The older file (if any) is untouched: the entry goes back to what it was before this download.
    ModelStatus restored = model_status::Missing{};
    // A Downloading snapshot belongs to an earlier download that ended before begin succeeded.
    // Restoring it would show a download that nobody runs, so Missing is used.
    if (before && !std::holds_alternative<model_status::Downloading>(*before)) restored = *before;
    co_await set_model_status(model_name, std::move(restored), std::nullopt);
    co_return result;
  }
  co_return util::ok();
}

shell::Task<util::Status> WhisperEngine::download_model_inner(std::string model_name, DownloadProgress progress,
                                                              std::shared_ptr<std::atomic<bool>> cancel,
                                                              std::shared_ptr<std::atomic<std::uint8_t>> shown_progress) {
  // An unknown name is refused only here, when it is already registered; the caller's call to end
  // covers this return too.
  const BuiltInModel* model = find_built_in(model_name);
  if (!model) co_return util::fail("Unsupported model: " + model_name);
  Transfer transfer;
  transfer.name = model_name;
  transfer.model = model;
  // For "tiny" the URL ends in "/resolve/main/ggml-tiny.bin", and the same file name is used in
  // the models folder. The slash is added here, so base_url is expected without one at its end.
  transfer.url = download_options_.base_url + "/resolve/main/" + model_file_name(model->name);
  transfer.models_dir = models_dir_;
  transfer.destination = models_dir_ / model_file_name(model->name);
  transfer.no_data_timeout = download_options_.no_data_timeout;
  transfer.entry.cancel = std::move(cancel);
  transfer.entry.progress = std::move(shown_progress);  // the cell discovery shows
  transfer.callback = std::move(progress);
  CZ_INFO("Model URL for {}: {}", model_name, util::redact_url(transfer.url));
  CZ_INFO("Downloading to file path: {}", util::redact_paths_in_text(transfer.destination.string()));
  // Captures a copy, because the destination is needed again after the wait. The cancel and
  // progress cells stay shared between both copies.
  auto work = [transfer] { return run_transfer(transfer); };
  auto pending = runtime_.spawn_blocking(std::move(work));
  util::Status done = co_await std::move(pending);
  if (!done) co_return done;
  CZ_INFO("Download completed for model: {}", model_name);
  // Reached only after the size, the header and the rename have succeeded, so Available is never
  // set for an unchecked file.
  co_await set_model_status(model_name, model_status::Available{}, transfer.destination);
  co_return util::ok();
}

shell::Task<void> WhisperEngine::cancel_download(std::string model_name) {
  CZ_INFO("Cancelling download for model: {}", model_name);
  if (!downloads_->cancel(model_name)) {
    CZ_INFO("No download of {} is running; nothing to cancel", model_name);
    co_return;
  }
  // The download removes its own part file when it sees its token; wait a bounded while so that the reply comes
  // after the clean-up.
  for (int i = 0; i < CANCEL_SETTLE_POLLS && downloads_->running(model_name); ++i) {
    co_await shell::sleep_for(CANCEL_SETTLE_POLL);
  }
}

shell::Task<util::Result<std::string>> WhisperEngine::delete_model(std::string model_name) {
  CZ_INFO("Attempting to delete model: {}", model_name);
  std::optional<ModelInfo> info;
  {
    auto map = co_await available_models();
    if (auto it = map.find(model_name); it != map.end()) info = it->second;
  }
  if (!info) co_return util::fail(fmt::format("Model '{}' not found", model_name));
  CZ_INFO("Model '{}' has status: {}", model_name, debug_form(info->status));
  const bool available = std::holds_alternative<model_status::Available>(info->status);
  // Points into info, so info must stay unchanged while this pointer is in use.
  const auto* corrupted = std::get_if<model_status::Corrupted>(&info->status);
  // Refuses Missing, Downloading and Error, so the file of a running download is not removed under
  // it.
  if (!available && !corrupted) {
    co_return util::fail(fmt::format("Can only delete corrupted or available models. Model '{}' has status: {}",
                                     model_name, debug_form(info->status)));
  }
  if (available) {
    CZ_INFO("Deleting available model '{}' (for cleanup)", model_name);
  } else {
    CZ_INFO("Deleting corrupted model '{}' (file size: {} bytes, expected min: {} bytes)", model_name,
            corrupted->file_size, corrupted->expected_min_size);
  }
  const fs::path path = info->path;
  // Three outcomes: true for removed, false for nothing there, and an error for a file that could
  // not be removed.
  auto work = [path]() -> util::Result<bool> {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is removed. The target of a link is left alone.
    if (!fs::exists(fs::symlink_status(path, ec))) return false;
    // remove also answers false without an error code when the file vanished after the check
    // above; the fixed text covers that case.
    if (!fs::remove(path, ec)) return util::fail(ec ? ec.message() : std::string("not removed"));
    return true;
  };
  auto pending = runtime_.spawn_blocking(std::move(work));
  util::Result<bool> removed = co_await std::move(pending);
  if (!removed) co_return util::fail(fmt::format("Failed to delete file '{}': {}", path.string(), removed.error()));
  // An absent file is not a failure: the wanted state is reached, so the status is still set to
  // Missing and success is answered.
  if (!*removed) {
    CZ_WARN("File '{}' does not exist, nothing to delete", util::redact_path(path));
  } else if (available) {
    CZ_INFO("Successfully deleted available model file: {}", util::redact_path(path));
  } else {
    CZ_INFO("Successfully deleted corrupted file: {}", util::redact_path(path));
  }
  co_await set_model_status(model_name, model_status::Missing{}, std::nullopt);
  co_return available ? fmt::format("Successfully deleted model '{}'", model_name)
                      : fmt::format("Successfully deleted corrupted model '{}'", model_name);
}

}  // namespace corvane::whisper_engine
