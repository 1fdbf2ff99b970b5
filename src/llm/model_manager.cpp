/*
 * Keeps one in-memory record per catalogue model and answers status questions from those records,
 * not from the disk. init makes the folder and runs scan_models, which builds a fresh map from
 * file sizes and swaps it in; list_models and get_model_info then hand out copies. Between scans,
 * set_status patches single records. The download registry sits apart under its own mutex:
 * try_register enters a name, cancel_download leaves a request that cancel_requested reads, and
 * unregister takes the name out. A scan consults that registry, so a half-transferred model keeps
 * its progress and is not judged by its file.
 */
#include "llm/model_manager.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "config/app_paths.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::llm {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "corvane::llm::model_manager";

}  // namespace

// Fields that do not belong to the kind are left out, so a reader has to look at "type" first.
// There is no default case: a new kind needs its own branch here, or its object comes out without
// a "type".
util::OrderedJson to_json(const ModelStatus& status) {
  using Kind = ModelStatus::Kind;
  util::OrderedJson out;
  switch (status.kind) {
    case Kind::NotDownloaded:
      out["type"] = "not_downloaded";
      break;
    case Kind::Downloading:
      out["type"] = "downloading";
      out["progress"] = status.progress;
      break;
    case Kind::Available:
      out["type"] = "available";
      break;
    case Kind::Corrupted:
      out["type"] = "corrupted";
      out["file_size"] = status.file_size;
      out["expected_min_size"] = status.expected_min_size;
      break;
    case Kind::Error:
      out["type"] = "error";
      out["message"] = status.message;
      break;
  }
  return out;
}

util::OrderedJson to_json(const ModelInfo& info) {
  util::OrderedJson out;
  out["name"] = info.name;
  out["display_name"] = info.display_name;
  out["status"] = to_json(info.status);
  out["path"] = info.path.string();
  out["size_mb"] = info.size_mb;
  out["context_size"] = info.context_size;
  out["description"] = info.description;
  out["provider_name"] = info.provider_name;
  out["gguf_file"] = info.gguf_file;
  return out;
}

// For 2614 the products are 2352.6 and 2875.4, so the bounds become 2352 and 2875.
SizeBounds size_bounds(std::uint64_t size_mb) {
  const double s = static_cast<double>(size_mb);
  return {static_cast<std::uint64_t>(s * 0.9), static_cast<std::uint64_t>(s * 1.1)};
}

ModelManager::ModelManager(fs::path models_dir, DownloadOptions options)
    : models_dir_(std::move(models_dir)), options_(std::move(options)) {}

// The constructor is private and out of reach for make_shared, hence the plain new. The records
// start empty: until init or scan_models has run, get_model_info finds nothing and is_model_ready
// without refresh answers false.
util::Result<std::shared_ptr<ModelManager>> ModelManager::new_with_models_dir(std::optional<fs::path> models_dir,
                                                                              DownloadOptions options) {
  fs::path folder;
  if (models_dir) {
    folder = std::move(*models_dir);
  } else {
    CZ_WARN("ModelManager: No models directory provided, using fallback path");
    auto base = config::user_config_dir();
    if (!base) return util::fail(std::string("Could not find system data directory"));
    folder = *base / "Corvane" / "models" / "summary";
  }
  CZ_INFO("Built-in AI ModelManager using directory: {}", util::redact_path(folder));
  return std::shared_ptr<ModelManager>(new ModelManager(std::move(folder), std::move(options)));
}

util::Status ModelManager::init() {
  std::error_code ec;
  // A failed check also reads as "does not exist", so creation is attempted and its error is what
  // the caller sees.
  if (!fs::exists(models_dir_, ec)) {
    // Owner-only: another local user must not be able to swap a model file under the helper.
    if (auto made = util::create_private_dirs(models_dir_); !made) return made;
    CZ_INFO("Created models directory: {}", util::redact_path(models_dir_));
  }
  scan_models();
  return util::ok();
}

void ModelManager::scan_models() {
  CZ_INFO("Starting model scan in directory: {}", util::redact_path(models_dir_));
  const auto started = std::chrono::steady_clock::now();
  // Filled without holding infos_mutex_, so readers go on getting the previous records while the
  // file system is queried.
  std::map<std::string, ModelInfo, std::less<>> fresh;
  for (const auto& model : get_available_models()) {
    const fs::path path = models_dir_ / model.gguf_file;
    CZ_DEBUG("Checking model '{}' at path: {}", model.name, util::redact_path(path));
    // A registered download keeps its whole old record. If there is none yet, as before the first
    // scan, the model falls through and is judged by its file.
    if (is_downloading(model.name)) {
      if (auto kept = get_model_info(model.name)) {
        CZ_DEBUG("Model '{}': Preserving Downloading status during scan", model.name);
        fresh.emplace(model.name, std::move(*kept));
        continue;
      }
    }
    ModelStatus status;
    std::error_code ec;
    const auto st = fs::status(path, ec);
    // A failed status query counts as missing too; the status keeps its default kind,
    // NotDownloaded.
    if (ec || !fs::exists(st)) {
      CZ_DEBUG("Model '{}': NOT FOUND", model.name);
    } else {
      // Fails for a path that exists but has no file size, such as a directory; that becomes
      // Error, not Corrupted.
      const auto bytes = fs::file_size(path, ec);
      if (ec) {
        const std::string reason = util::os_error_text(ec.value());
        CZ_ERROR("Model '{}': Failed to read metadata: {}", model.name, reason);
        status = ModelStatus::error("Failed to read metadata: " + reason);
      } else {
        // Rounded down to the unit of the bounds. With 1270 expected the range is 1143 to 1397: a
        // file of 1142.9 MiB reads 1142 and is corrupted, one of 1397.9 MiB reads 1397 and passes.
        const std::uint64_t mb = bytes >> 20;
        const auto bounds = size_bounds(model.size_mb);
        CZ_INFO("Model '{}': found {} MB (expected {}-{} MB)", model.name, mb, bounds.lower, bounds.upper);
        if (bounds.contains(mb)) {
          CZ_INFO("Model '{}': AVAILABLE", model.name);
          status = ModelStatus::available();
        } else {
          CZ_WARN("Model '{}': CORRUPTED (size mismatch: {} MB, expected {} MB)", model.name, mb, model.size_mb);
          status = ModelStatus::corrupted(mb, bounds.lower);
        }
      }
    }
    fresh.emplace(model.name, ModelInfo{.name = model.name,
                                        .display_name = model.display_name,
                                        .status = std::move(status),
                                        .path = path,
                                        .size_mb = model.size_mb,
                                        .context_size = model.context_size,
                                        .description = model.description,
                                        .provider_name = model.provider_name,
                                        .gguf_file = model.gguf_file});
  }
  // Taken before the move below, after which the size of fresh can no longer be relied on.
  const std::size_t count = fresh.size();
  {
    std::unique_lock lock(infos_mutex_);
    infos_ = std::move(fresh);
  }
  const auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  CZ_INFO("Model scan complete: {} models checked in {:.3f}s", count, elapsed);
}

// The map is sorted by name, which puts gemma3:1b first, while the catalogue starts with
// qwen3.5:2b. Each record is therefore ranked by its catalogue index, and a name outside the
// catalogue would rank last. The lock covers just the copying, not the sort.
std::vector<ModelInfo> ModelManager::list_models() const {
  std::map<std::string, std::size_t, std::less<>> position;
  const auto catalogue = get_available_models();
  for (std::size_t i = 0; i < catalogue.size(); ++i) position.emplace(catalogue[i].name, i);
  std::vector<ModelInfo> out;
  {
    std::shared_lock lock(infos_mutex_);
    for (const auto& [name, info] : infos_) out.push_back(info);
  }
  auto rank = [&](const ModelInfo& info) {
    auto found = position.find(info.name);
    return found == position.end() ? catalogue.size() : found->second;
  };
  std::stable_sort(out.begin(), out.end(), [&](const ModelInfo& a, const ModelInfo& b) { return rank(a) < rank(b); });
  return out;
}

// Returns a copy because the next scan replaces the whole map, which would leave a pointer or
// reference dangling.
std::optional<ModelInfo> ModelManager::get_model_info(std::string_view name) const {
  std::shared_lock lock(infos_mutex_);
  auto found = infos_.find(name);
  if (found == infos_.end()) return std::nullopt;
  return found->second;
}

bool ModelManager::is_model_ready(std::string_view name, bool refresh) {
  if (refresh) scan_models();
  auto info = get_model_info(name);
  return info && info->status.kind == ModelStatus::Kind::Available;
}

util::Status ModelManager::delete_model(std::string_view name) {
  CZ_INFO("Deleting model: {}", name);
  auto model = get_model_by_name(name);
  if (!model) return util::fail("Unknown model: " + std::string(name));
  const fs::path path = models_dir_ / model->gguf_file;
  // The partial goes too: it is the same model's bytes, and a later download must not resume a deleted model.
  for (const fs::path& file : {path, fs::path(path.string() + std::string(PARTIAL_SUFFIX))}) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a link whose target is gone is still found and
    // removed.
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    // remove returns false without an error when the file vanished after the check; that counts as
    // success.
    if (!fs::remove(file, ec) && ec) return util::fail(util::os_error_text(ec.value()));
    CZ_INFO("Deleted model file: {}", util::redact_path(file));
  }
  util::sync_parent_directory(models_dir_);
  set_status(name, ModelStatus::not_downloaded());
  return util::ok();
}

void ModelManager::cleanup_failed_download(std::string_view name) {
  // Unregistering comes first: from then on a scan judges the model by its file instead of
  // preserving the old record.
  unregister(name);
  set_status(name, ModelStatus::not_downloaded());
}

bool ModelManager::is_downloading(std::string_view name) const {
  std::lock_guard lock(downloads_mutex_);
  return active_.contains(name);
}

void ModelManager::set_status(std::string_view name, ModelStatus status) {
  std::unique_lock lock(infos_mutex_);
  // A name without a record is silently ignored, so before the first scan this changes nothing.
  if (auto found = infos_.find(name); found != infos_.end()) found->second.status = std::move(status);
}

bool ModelManager::try_register(const std::string& name) {
  std::lock_guard lock(downloads_mutex_);
  // A refused second start must return before the erase below, or it would wipe a cancel request
  // meant for the download already running.
  if (!active_.insert(name).second) return false;
  // Only this model's own earlier request is cleared: a cancel of another model still stands.
  cancel_requests_.erase(name);
  return true;
}

// Leaves any cancel request in place; try_register clears it on the next start. Unregistering an
// absent name does nothing.
void ModelManager::unregister(std::string_view name) {
  std::lock_guard lock(downloads_mutex_);
  if (auto found = active_.find(name); found != active_.end()) active_.erase(found);
}

// Reading does not consume the request, so repeated calls keep answering true until the next
// start.
bool ModelManager::cancel_requested(std::string_view name) const {
  std::lock_guard lock(downloads_mutex_);
  return cancel_requests_.contains(name);
}

void ModelManager::cancel_download(const std::string& name) {
  CZ_INFO("Cancelling download for model: {}", name);
  {
    // Released before the pause below; otherwise cancel_requested would block for that time and
    // the transfer could not notice the request.
    std::lock_guard lock(downloads_mutex_);
    cancel_requests_.insert(name);
  }
  set_status(name, ModelStatus::not_downloaded());
  options_.sleep(std::chrono::milliseconds(100));
}

}  // namespace corvane::llm
