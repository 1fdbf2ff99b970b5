#include "import/unfinished_imports.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <mutex>

#include "audio/recordings_location/delete.h"
#include "database/meetings_repository.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::import::unfinished_imports";

std::mutex g_records_mutex;

bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<UnfinishedImport> load_locked(shell::KvStore& store) {
  std::vector<UnfinishedImport> out;
  auto value = store.get(UNFINISHED_IMPORTS_KEY);
  if (!value || !value->is_array()) return out;
  for (const auto& entry : *value) {
    if (!entry.is_object()) continue;
    auto text = [&entry](std::string_view key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    UnfinishedImport record{text("folder"), text("meeting_id"), text("source_file")};
    if (record.folder.empty() || record.meeting_id.empty()) continue;
    out.push_back(std::move(record));
  }
  return out;
}

util::Status save_locked(shell::KvStore& store, const std::vector<UnfinishedImport>& records) {
  util::OrderedJson list = util::OrderedJson::array();
  for (const auto& r : records) {
    util::OrderedJson entry = util::OrderedJson::object();
    entry["folder"] = util::utf8_lossy(r.folder.native());
    entry["meeting_id"] = r.meeting_id;
    entry["source_file"] = r.source_file;
    list.push_back(std::move(entry));
  }
  return store.put(UNFINISHED_IMPORTS_KEY, std::move(list));
}

void erase_folder(std::vector<UnfinishedImport>& records, const fs::path& folder) {
  std::erase_if(records, [&](const UnfinishedImport& r) { return r.folder == folder; });
}

}  // namespace

util::Status record_unfinished_import(shell::KvStores& stores, const UnfinishedImport& import) {
  std::lock_guard lock(g_records_mutex);
  auto store = stores.open(UNFINISHED_IMPORTS_STORE);
  if (!store) return util::fail(store.error());
  auto records = load_locked(**store);
  erase_folder(records, import.folder);
  records.push_back(import);
  return save_locked(**store, records);
}

void clear_unfinished_import(shell::KvStores& stores, const fs::path& folder) {
  std::lock_guard lock(g_records_mutex);
  auto store = stores.open(UNFINISHED_IMPORTS_STORE);
  if (!store) {
    CZ_WARN("import: could not clear the record of {}: {}", util::redact_path(folder),
            util::redact_paths_in_text(store.error()));
    return;
  }
  auto records = load_locked(**store);
  const std::size_t before = records.size();
  erase_folder(records, folder);
  if (records.size() == before) return;
  if (auto saved = save_locked(**store, records); !saved) {
    CZ_WARN("import: could not clear the record of {}: {}", util::redact_path(folder),
            util::redact_paths_in_text(saved.error()));
  }
}

std::vector<UnfinishedImport> load_unfinished_imports(shell::KvStores& stores) {
  std::lock_guard lock(g_records_mutex);
  auto store = stores.open(UNFINISHED_IMPORTS_STORE);
  if (!store) return {};
  return load_locked(**store);
}

UnfinishedImportRecord::UnfinishedImportRecord(shell::KvStores& stores, UnfinishedImport import)
    : stores_(stores), folder_(import.folder) {
  if (auto recorded = record_unfinished_import(stores_, import); !recorded) {
    CZ_WARN("import: could not record the unfinished import in {}: {}", util::redact_path(folder_),
            util::redact_paths_in_text(recorded.error()));
  }
}

UnfinishedImportRecord::~UnfinishedImportRecord() {
  if (committed_ || !exists_no_follow(folder_)) clear_unfinished_import(stores_, folder_);
}

std::string interrupted_import_notice(std::string_view source_file) {
  return fmt::format("The import of \"{}\" was interrupted by an app restart. Its unfinished meeting was removed.",
                     source_file);
}

std::vector<std::string> remove_unfinished_imports(shell::KvStores& stores, const database::Pool& pool,
                                                   const fs::path& recordings_root) {
  std::vector<std::string> removed;
  for (const auto& record : load_unfinished_imports(stores)) {
    auto row = database::MeetingsRepository::get_meeting_title(pool, record.meeting_id);
    if (!row) {
      CZ_WARN("import: could not look up meeting {} of an unfinished import: {}; kept for the next launch",
              record.meeting_id, row.error());
      continue;
    }
    if (*row) {
      // The rows were committed before the process ended: the meeting is whole, only the record was left.
      clear_unfinished_import(stores, record.folder);
      continue;
    }
    if (auto gone = audio::recordings_location::remove_meeting_tree_for_explicit_delete(record.folder, recordings_root);
        !gone) {
      CZ_WARN("import: could not remove the folder {} of an interrupted import: {}", util::redact_path(record.folder),
              util::redact_paths_in_text(gone.error()));
      continue;
    }
    CZ_INFO("import: removed the folder {} of an import interrupted by an app restart",
            util::redact_path(record.folder));
    clear_unfinished_import(stores, record.folder);
    removed.push_back(record.source_file);
  }
  return removed;
}

}  // namespace corvane::import
