#include "shell/kv_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::shell {
namespace {

constexpr std::string_view kLogTarget = "corvane::shell::kv_store";

using Contents = std::map<std::string, OrderedJson, std::less<>>;

Result<Contents> read_contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int err = errno;
    if (err == ENOENT) return Contents{};
    return util::fail("Failed to read store " + path.string() + ": " + util::os_error_text(err));
  }
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return util::fail("Failed to read store " + path.string() + ": " + util::os_error_text(errno));
  std::string text = buffer.str();
  Contents contents;
  // An empty file (a crash of an older writer, or a user's touch) reads as an empty store.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return contents;
  auto parsed = util::parse_strict(text);
  if (!parsed) return util::fail("Failed to parse store " + path.string() + ": " + parsed.error());
  if (!parsed->is_object()) return util::fail("Store " + path.string() + " is not a JSON object");
  for (auto& [key, value] : parsed->items()) contents.emplace(key, value);
  return contents;
}

class FileKvStore final : public KvStore {
 public:
  FileKvStore(std::filesystem::path path, Contents contents) : path_(std::move(path)), contents_(std::move(contents)) {}

  std::string file_name() const override { return path_.filename().string(); }

  std::optional<OrderedJson> get(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    auto it = contents_.find(key);
    if (it == contents_.end()) return std::nullopt;
    return it->second;
  }

  bool has(std::string_view key) const override {
    std::lock_guard lock(mutex_);
    return contents_.find(key) != contents_.end();
  }

  void set(std::string_view key, OrderedJson value) override {
    {
      std::lock_guard lock(mutex_);
      contents_.insert_or_assign(std::string(key), std::move(value));
    }
    auto_save();
  }

  bool remove(std::string_view key) override {
    bool existed;
    {
      std::lock_guard lock(mutex_);
      auto it = contents_.find(key);
      existed = it != contents_.end();
      if (existed) contents_.erase(it);
    }
    if (existed) auto_save();
    return existed;
  }

  void clear() override {
    {
      std::lock_guard lock(mutex_);
      contents_.clear();
    }
    auto_save();
  }

  std::vector<std::string> keys() const override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(contents_.size());
    for (const auto& [key, value] : contents_) out.push_back(key);
    return out;
  }

  Status save() override {
    // One writer at a time, and each writes the contents as they are when it starts: the last save to start
    // is the last to land.
    std::lock_guard save_lock(save_mutex_);
    OrderedJson document = OrderedJson::object();
    {
      std::lock_guard lock(mutex_);
      for (const auto& [key, value] : contents_) document[key] = value;
    }
    const auto folder = path_.parent_path();
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      std::filesystem::create_directories(folder, ec);
      if (ec) return util::fail("Failed to create folder " + folder.string() + ": " + ec.message());
      ::chmod(folder.c_str(), 0700);
    }
    return util::durable_atomic_write(path_, util::unique_temp_name(file_name()), util::to_pretty(document));
  }

  Status reload() override {
    std::lock_guard save_lock(save_mutex_);
    auto contents = read_contents(path_);
    if (!contents) return util::fail(contents.error());
    std::lock_guard lock(mutex_);
    contents_ = std::move(*contents);
    return util::ok();
  }

 private:
  void auto_save() {
    if (auto saved = save(); !saved) {
      CZ_WARN("Failed to save store {}: {}", file_name(), util::redact_paths_in_text(saved.error()));
    }
  }

  std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::mutex save_mutex_;
  Contents contents_;
};

}  // namespace

bool is_bare_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::shared_ptr<KvStore>> open_file_store(const std::filesystem::path& path) {
  auto contents = read_contents(path);
  if (!contents) return util::fail(contents.error());
  return std::make_shared<FileKvStore>(path, std::move(*contents));
}

FileKvStores::FileKvStores(AppDataResolver app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}

Result<std::shared_ptr<KvStore>> FileKvStores::open(std::string_view file_name) {
  if (!is_bare_file_name(file_name)) return util::fail("Invalid store file name: " + std::string(file_name));
  std::lock_guard lock(mutex_);
  if (auto it = open_.find(file_name); it != open_.end()) return it->second;
  if (!app_data_dir_) return util::fail("failed to resolve app data dir");
  auto folder = app_data_dir_();
  if (!folder) return util::fail(folder.error());
  auto store = open_file_store(*folder / std::string(file_name));
  if (!store) return store;
  open_.emplace(std::string(file_name), *store);
  return store;
}

}  // namespace corvane::shell
