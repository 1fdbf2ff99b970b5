/*
 * Keeps a store's contents in memory as a map of JSON values and rewrites the whole file after a
 * change. Opening goes from the name check to the table of open stores, then to reading and
 * parsing, and ends in a FileKvStore that later callers of the same name share. Reads are answered
 * from the map; changes edit the map first and then save. Two locks order this work: where both
 * are held, save_mutex_ is taken before mutex_.
 */
#include "shell/kv_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "util/bounded_read.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::shell {
namespace {

constexpr std::string_view kLogTarget = "corvane::shell::kv_store";

using Contents = std::map<std::string, OrderedJson, std::less<>>;

// The store's contents. A file that is not a JSON object store fails, or, with `replace_malformed`, is kept as
// "<name>.bak" and reads as an empty store.
Result<Contents> read_contents(const std::filesystem::path& path, bool replace_malformed) {
  auto read = util::read_bounded_regular_file(path);
  if (!read) return util::fail("Failed to read store " + path.string() + ": " + read.error());
  // The result has two layers: the outer one carries a read error, the inner one may hold no text,
  // which gives an empty store and not a failure.
  if (!*read) return Contents{};
  const std::string& text = **read;
  Contents contents;
  // An empty file (a crash of an older writer, or a user's touch) reads as an empty store.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return contents;
  auto parsed = util::parse_strict(text);
  std::string fault;
  if (!parsed) {
    fault = "Failed to parse store " + path.string() + ": " + parsed.error();
  } else if (!parsed->is_object()) {
    fault = "Store " + path.string() + " is not a JSON object";
  }
  if (fault.empty()) {
    for (auto& [key, value] : parsed->items()) contents.emplace(key, value);
    return contents;
  }
  // Without the flag the file is left as it is and the caller gets the fault.
  if (!replace_malformed) return util::fail(fault);
  const std::string backup_name = path.filename().string() + ".bak";
  // The copy must succeed before an empty store is returned, because the next save writes over the
  // original path. For "a.json" the text goes to "a.json.bak" in the same folder.
  auto kept = util::durable_atomic_write(path.parent_path() / backup_name, util::unique_temp_name(backup_name), text);
  if (!kept) return util::fail("Failed to keep malformed store as " + backup_name + ": " + kept.error());
  CZ_WARN("Kept the malformed store {} as {}; it starts empty ({})", path.filename().string(), backup_name,
          util::redact_paths_in_text(fault));
  return contents;
}

class FileKvStore final : public KvStore {
 public:
  FileKvStore(std::filesystem::path path, Contents contents) : path_(std::move(path)), contents_(std::move(contents)) {}

  std::string file_name() const override { return path_.filename().string(); }

  // Returns a copy, so the caller holds nothing inside the map once the lock is released. A stored
  // JSON null comes back as a value, unlike a missing key.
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
    if (auto saved = put(key, std::move(value)); !saved) {
      CZ_WARN("Failed to save store {}: {}", file_name(), util::redact_paths_in_text(saved.error()));
    }
  }

  // Changes the map, saves, and takes the change back if the save fails. With 1 stored, a failed
  // put of 2 restores 1; if another thread has set 3 meanwhile, 3 stays.
  Status put(std::string_view key, OrderedJson value) override {
    std::optional<OrderedJson> previous;
    // Copied because `value` is moved into the map, and the undo needs it to recognise its own
    // change.
    OrderedJson written = value;
    {
      std::lock_guard lock(mutex_);
      if (auto it = contents_.find(key); it != contents_.end()) previous = it->second;
      contents_.insert_or_assign(std::string(key), std::move(value));
    }
    // mutex_ must be free here: save() locks it again, and a std::mutex is not recursive.
    auto saved = save();
    if (!saved) {
      std::lock_guard lock(mutex_);
      // Undo only this change: a value set since then stands.
      if (auto it = contents_.find(key); it != contents_.end() && it->second == written) {
        // No previous value means the key was new, so undoing it erases the entry.
        if (previous) {
          it->second = std::move(*previous);
        } else {
          contents_.erase(it);
        }
      }
    }
    return saved;
  }

  bool remove(std::string_view key) override {
    bool existed;
    {
      std::lock_guard lock(mutex_);
      auto it = contents_.find(key);
      existed = it != contents_.end();
      if (existed) contents_.erase(it);
    }
    // A missing key changes nothing, so the file is not rewritten.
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
    // Filled from the map in key order, which sorts the top-level keys. Copying under mutex_ lets
    // reads go on during the disk write.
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

  // A failed read or a malformed file leaves the contents in memory untouched. Holding save_mutex_
  // keeps this store's saves from writing between the read and the swap.
  Status reload() override {
    std::lock_guard save_lock(save_mutex_);
    auto contents = read_contents(path_, false);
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
  // Guards contents_; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::mutex save_mutex_;
  Contents contents_;
};

}  // namespace

bool is_bare_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the searched set; without it the literal would end
  // before that character.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Result<std::shared_ptr<KvStore>> open_file_store(const std::filesystem::path& path, bool replace_malformed) {
  auto contents = read_contents(path, replace_malformed);
  if (!contents) return util::fail(contents.error());
  return std::make_shared<FileKvStore>(path, std::move(*contents));
}

FileKvStores::FileKvStores(AppDataResolver app_data_dir) : app_data_dir_(std::move(app_data_dir)) {}

Result<std::shared_ptr<KvStore>> FileKvStores::open(std::string_view file_name) {
  return open_store(file_name, false);
}

Result<std::shared_ptr<KvStore>> FileKvStores::open_replacing_malformed(std::string_view file_name) {
  return open_store(file_name, true);
}

Result<std::shared_ptr<KvStore>> FileKvStores::open_store(std::string_view file_name, bool replace_malformed) {
  if (!is_bare_file_name(file_name)) return util::fail("Invalid store file name: " + std::string(file_name));
  // Held through the file read, so two callers opening one name get the same object, not two that
  // overwrite each other's saves.
  std::lock_guard lock(mutex_);
  // A store already open is returned whatever `replace_malformed` says.
  if (auto it = open_.find(file_name); it != open_.end()) return it->second;
  if (!app_data_dir_) return util::fail("failed to resolve app data dir");
  auto folder = app_data_dir_();
  if (!folder) return util::fail(folder.error());
  auto store = open_file_store(*folder / std::string(file_name), replace_malformed);
  // A failure is not remembered, so a later call tries again.
  if (!store) return store;
  open_.emplace(std::string(file_name), *store);
  return store;
}

}  // namespace corvane::shell
