// The imports a killed process left half made. An import records its meeting folder as soon as the folder exists
// (`record_unfinished_import`) and clears the record once its rows are committed or the folder is gone
// (`UnfinishedImportRecord`, which does both on every way out of the run). A record that survives into the next
// launch names a folder that holds the copied audio but that no meeting row may ever name.
//
// `remove_unfinished_imports` (the launch repair, before anything else writes meeting folders) takes each record:
// when the meeting row it names exists the import had committed and only the record goes; otherwise the folder
// is removed through the meeting-folder guard (audio/recordings_location/delete.h: only a folder with the
// meeting-folder name, inside the recordings root or, for a root changed since, beside its own parent) and the
// record goes; the answer lists the source file names of the removed imports, for the one notice the user gets.
// A folder that cannot be removed keeps its record (logged) and is tried again at the next launch.
//
// The records are the key "unfinished_imports" of the store file "import_state.json": an array of objects
// {"folder", "meeting_id", "source_file"}. Writers hold this unit's lock; a store that cannot be written is
// logged and leaves the import as it would be without a record. Blocking (store file, database, file system).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::import {

inline constexpr std::string_view UNFINISHED_IMPORTS_STORE = "import_state.json";
inline constexpr std::string_view UNFINISHED_IMPORTS_KEY = "unfinished_imports";

struct UnfinishedImport {
  std::filesystem::path folder;
  std::string meeting_id;
  std::string source_file;  // the imported file's name, for the notice
};

util::Status record_unfinished_import(shell::KvStores& stores, const UnfinishedImport& import);
void clear_unfinished_import(shell::KvStores& stores, const std::filesystem::path& folder);
std::vector<UnfinishedImport> load_unfinished_imports(shell::KvStores& stores);

// Records the import when made and, when it goes out of scope, clears the record once the rows are committed
// (`committed`) or the folder no longer exists; a folder left behind keeps its record for the next launch.
class UnfinishedImportRecord {
 public:
  UnfinishedImportRecord(shell::KvStores& stores, UnfinishedImport import);
  UnfinishedImportRecord(const UnfinishedImportRecord&) = delete;
  UnfinishedImportRecord& operator=(const UnfinishedImportRecord&) = delete;
  ~UnfinishedImportRecord();
  void committed() { committed_ = true; }

 private:
  shell::KvStores& stores_;
  std::filesystem::path folder_;
  bool committed_ = false;
};

// "The import of \"<file>\" was interrupted by an app restart. Its unfinished meeting was removed."
std::string interrupted_import_notice(std::string_view source_file);

// The launch clean-up above; the source file names of the imports whose folders it removed.
std::vector<std::string> remove_unfinished_imports(shell::KvStores& stores, const database::Pool& pool,
                                                   const std::filesystem::path& recordings_root);

}  // namespace corvane::import
