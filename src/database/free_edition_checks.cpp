/*
 * Tells the shell's commands what another edition left in its application-data folder. Each
 * command resolves that folder first, then tests the path it needs, and answers a JSON value or
 * JSON null. Failures also become null, so only the log separates "could not look" from "nothing
 * there". The model check relies on a recursive file count, and the list at the end binds the
 * functions to their command names.
 */
#include "database/free_edition_checks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "config/free_edition_paths.h"
#include "database/database_manager.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::database {

namespace {
constexpr std::string_view kLogTarget = "corvane::database::commands";
namespace fs = std::filesystem;
using shell::CommandOutcome;
using util::OrderedJson;

// Counts depth-first: a folder with `a.bin`, a link and `sub/b.bin` gives 2. The first failure at
// any level is passed up and discards the partial total.
util::Result<std::uint64_t> count_below(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return util::fail(util::os_error_text(errno));
  std::uint64_t total = 0;
  for (;;) {
    // `readdir` answers null both at the end and on an error, and leaves `errno` alone at the end.
    // Zeroing it before each call is what tells the two apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) {
      // Saved before `closedir`, which may overwrite `errno`.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return util::fail(util::os_error_text(err));
      return total;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    const fs::path child = folder / entry->d_name;
    struct stat st{};
    // `lstat` describes the link itself, so a link to a folder matches neither branch below and
    // cannot lead the walk into a loop.
    if (::lstat(child.c_str(), &st) != 0) {
      int err = errno;
      ::closedir(dir);
      return util::fail(util::os_error_text(err));
    }
    if (S_ISDIR(st.st_mode)) {
      auto inner = count_below(child);
      if (!inner) {
        ::closedir(dir);
        return inner;
      }
      total += *inner;
    } else if (S_ISREG(st.st_mode)) {
      ++total;
    }
  }
}
}  // namespace

OrderedJson to_json(const ModelsCheckResult& result) {
  OrderedJson out = OrderedJson::object();
  out["exists"] = result.exists;
  out["model_count"] = result.model_count;
  return out;
}

util::Result<fs::path> get_halvy_edition_app_data_dir() { return config::free_edition_app_data_dir(); }

// `stat` follows links, so a top folder that is itself a link is still counted; only links below
// it are passed over.
util::Result<std::uint64_t> count_files(const fs::path& folder) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::uint64_t{0};
  return count_below(folder);
}

CommandOutcome check_halvy_edition_models_command() {
  auto dir = get_halvy_edition_app_data_dir();
  if (!dir) {
    CZ_ERROR("Failed to get halvy edition app data dir: {}", dir.error());
    return OrderedJson(nullptr);
  }
  const fs::path models = *dir / "models";
  CZ_INFO("Checking for halvy edition models at: {}", util::redact_path(models));
  struct stat st{};
  // `count_files` would answer 0 for a missing folder, so this test comes first to log that case
  // apart from an empty folder.
  if (::stat(models.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    CZ_INFO("No models directory found in halvy edition app data");
    return OrderedJson(nullptr);
  }
  auto count = count_files(models);
  if (!count) {
    CZ_ERROR("Failed to read models directory: {}", util::redact_paths_in_text(count.error()));
    return OrderedJson(nullptr);
  }
  if (*count == 0) {
    CZ_INFO("Models directory exists but contains no files");
    return OrderedJson(nullptr);
  }
  CZ_INFO("Found {} file(s) in models directory", *count);
  return to_json(ModelsCheckResult{true, *count});
}

CommandOutcome get_halvy_edition_database_path_command() {
  auto dir = get_halvy_edition_app_data_dir();
  if (!dir) {
    CZ_ERROR("Failed to get halvy edition app data dir: {}", dir.error());
    return OrderedJson(nullptr);
  }
  const fs::path db = *dir / DATABASE_FILE_NAME;
  struct stat st{};
  // Only the file type is tested, so a zero-length database file still gets its path answered
  // here.
  if (::stat(db.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return OrderedJson(nullptr);
  return OrderedJson(path_to_text(db));
}

CommandOutcome check_halvy_edition_database_command() {
  auto dir = get_halvy_edition_app_data_dir();
  if (!dir) {
    CZ_ERROR("Failed to get halvy edition app data dir: {}", dir.error());
    return OrderedJson(nullptr);
  }
  const fs::path db = *dir / DATABASE_FILE_NAME;
  CZ_INFO("Checking for halvy edition database at: {}", util::redact_path(db));
  auto found = check_database_file(db, kLogTarget, "halvy edition", "No halvy edition database found");
  if (!found) return OrderedJson(nullptr);
  return to_json(*found);
}

std::vector<shell::CommandEntry> free_edition_check_commands() {
  constexpr auto Task = shell::CommandMode::Task;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command("check_halvy_edition_models", Task, 3, [] { return check_halvy_edition_models_command(); }));
  out.push_back(shell::command("get_halvy_edition_database_path", Task, 3,
                               [] { return get_halvy_edition_database_path_command(); }));
  out.push_back(
      shell::command("check_halvy_edition_database", Task, 3, [] { return check_halvy_edition_database_command(); }));
  return out;
}

}  // namespace corvane::database
