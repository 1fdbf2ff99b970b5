/*
 * Answers the interface's questions about the database's location and sets the database up on
 * first launch, as table entries that the dispatcher can call. Commands that need the app-data
 * folder ask the shell for it first and turn a failure into error text. The lookups for earlier
 * databases only read the file system and answer null when nothing fits, so "not found" is a
 * normal result and not an error. Creating the database goes through DatabaseManager, then
 * registers the application state, and only then emits the event to the windows.
 */
#include "database/database_location_commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "database/app_state.h"
#include "database/database_manager.h"
#include "database/path_probe.h"
#include "shell/runtime.h"
#include "shell/state.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::database {

namespace {
constexpr std::string_view kLogTarget = "corvane::database::commands";
namespace fs = std::filesystem;
using shell::CommandOutcome;
using util::OrderedJson;

// The part of the file name after its last dot; none for a name whose only dot is its first character.
std::string extension_of(const fs::path& p) {
  const std::string name = p.filename().string();
  auto dot = name.rfind('.');
  // "old.backup.db" gives "db", while ".sqlite" gives nothing because its only dot is at position
  // 0. Letter case is kept, so "DB" and "db" are different answers.
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot + 1);
}
}  // namespace

OrderedJson to_json(const DatabaseCheckResult& result) {
  OrderedJson out = OrderedJson::object();
  out["exists"] = result.exists;
  out["size"] = result.size;
  return out;
}

// Replacement loses information: text from a path that was not valid UTF-8 no longer names the
// same file when it is turned back into a path.
std::string path_to_text(const fs::path& path) { return util::utf8_lossy(path.native()); }

std::optional<DatabaseCheckResult> check_database_file(const fs::path& path, std::string_view log_target,
                                                       std::string_view label, std::string_view missing_message) {
  if (!regular_file_at(path)) {
    CZ_LOG_AT(util::LogLevel::Info, log_target, "{}", missing_message);
    return std::nullopt;
  }
  struct stat st{};
  // The file can disappear or become unreadable after the test above, so a failed stat is logged
  // as an error and answered like a missing file.
  if (::stat(path.c_str(), &st) != 0) {
    CZ_LOG_AT(util::LogLevel::Error, log_target, "Failed to read database metadata: {}", util::os_error_text(errno));
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  CZ_LOG_AT(util::LogLevel::Info, log_target, "Found {} database: {} ({} bytes)", label, util::redact_path(path), size);
  // The "Found" line is already logged by now, so an empty file leaves two log lines and still
  // answers null.
  if (size == 0) {
    CZ_LOG_AT(util::LogLevel::Info, log_target, "Database file exists but is empty");
    return std::nullopt;
  }
  return DatabaseCheckResult{true, size};
}

CommandOutcome open_database_folder_command(shell::Shell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data dir: " + dir.error());
  std::error_code ec;
  if (!fs::exists(*dir, ec)) {
    // Missing parent folders are created too, but the owner-only mode below is set on the last
    // folder alone. A folder that existed before keeps its permissions.
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected("Failed to create directory: " + util::os_error_text(ec.value()));
    ::chmod(dir->c_str(), 0700);
  }
  if (auto opened = shell.open_path(*dir); !opened) return std::unexpected("Failed to open folder: " + opened.error());
  CZ_INFO("Opened database folder: {}", util::redact_path(*dir));
  return OrderedJson(nullptr);
}

CommandOutcome get_database_directory_command(shell::Shell& shell) {
  auto dir = shell.app_data_dir();
  if (!dir) return std::unexpected("Failed to get app data dir: " + dir.error());
  return OrderedJson(path_to_text(*dir));
}

CommandOutcome check_first_launch_command(shell::Shell& shell) {
  auto dir = shell.app_data_dir();
  // Answers an error, not true: an unknown folder must not be taken for a first launch.
  if (!dir) return std::unexpected(std::string("failed to get app data dir"));
  // The same test start-up uses to defer the database to onboarding.
  return OrderedJson(!database_file_present(*dir));
}

CommandOutcome detect_legacy_database_command(const std::string& selected_path) {
  const fs::path selected(selected_path);
  CZ_INFO("Detecting legacy database from path: {}", util::redact_path(selected));
  // A chosen file is judged by its extension alone; its contents are not opened. A file with
  // another extension ends in null, without a search of the folder around it.
  if (regular_file_at(selected)) {
    const std::string ext = extension_of(selected);
    if (ext == "sqlite" || ext == "db") {
      CZ_INFO("Direct database file selected: {}", util::redact_path(selected));
      return OrderedJson(selected_path);
    }
  } else if (folder_at(selected)) {
    struct Layout {
      fs::path relative;
      std::string_view message;
    };
    // The order is the priority. A folder holding both the .sqlite and the .db file answers the
    // .sqlite one, and the backend subfolder counts only when neither is there.
    const Layout layouts[] = {
        {fs::path(DATABASE_FILE_NAME), "Found .sqlite database in selected directory: {}"},
        {fs::path(LEGACY_DATABASE_FILE_NAME), "Found .db database in selected directory: {}"},
        {fs::path("backend") / LEGACY_DATABASE_FILE_NAME, "Found database in backend subdirectory: {}"},
    };
    for (const auto& layout : layouts) {
      const fs::path candidate = selected / layout.relative;
      if (!regular_file_at(candidate)) continue;
      // The message is chosen at run time, so fmt::runtime is needed to format it. The finished
      // text is then passed as an argument to "{}", so braces in a folder name are not read as
      // placeholders.
      CZ_INFO("{}", fmt::format(fmt::runtime(layout.message), util::redact_path(candidate)));
      return OrderedJson(path_to_text(candidate));
    }
  }
  CZ_INFO("No legacy database found at path: {}", util::redact_path(selected));
  return OrderedJson(nullptr);
}

shell::Task<CommandOutcome> select_legacy_database_path_command(shell::Shell& shell) {
  CZ_INFO("Opening dialog to select legacy database location");
  // Shared between this coroutine and the dialog callback, so the channel lives as long as either
  // still holds it.
  auto answer = std::make_shared<shell::Channel<std::optional<fs::path>>>();
  shell::FileDialogOptions options;
  options.title = "Choose the earlier database";
  options.filters.push_back(shell::FileFilter{"Database Files", {"db", "sqlite"}});
  shell.pick_file(options, [answer](std::optional<fs::path> picked) { answer->send(std::move(picked)); });
  auto received = co_await answer->receive();
  // Two layers are flattened here: a receive that brings nothing and a dialog closed without a
  // choice both become an empty path, and both are answered with null.
  std::optional<fs::path> picked = received ? std::move(*received) : std::nullopt;
  if (!picked) {
    CZ_INFO("User cancelled file selection");
    co_return OrderedJson(nullptr);
  }
  CZ_INFO("User selected path: {}", util::redact_path(*picked));
  co_return OrderedJson(path_to_text(*picked));
}

CommandOutcome check_homebrew_database_command(const std::string& path) {
  const fs::path p(path);
  CZ_INFO("Checking for Homebrew database at: {}", util::redact_path(p));
  auto found = check_database_file(p, kLogTarget, "Homebrew", "No database found at Homebrew location");
  if (!found) return OrderedJson(nullptr);
  return to_json(*found);
}

CommandOutcome initialize_fresh_database_command(shell::Shell& shell) {
  CZ_INFO("Initializing fresh database");
  // An existing database is opened and migrated, and a legacy file in the app-data folder may be
  // copied in. An empty database is created only when neither applies.
  auto manager = DatabaseManager::new_from_app_handle(shell);
  if (!manager) {
    const std::string text = manager.error().text();
    CZ_ERROR("Failed to initialize fresh database: {}", util::redact_paths_in_text(text));
    return std::unexpected("Failed to initialize database: " + text);
  }
  // The first registered state stays; a second one is dropped with its pool handle.
  shell.state().manage(std::make_shared<AppState>(AppState{std::move(*manager)}));
  CZ_INFO("Fresh database initialized successfully");
  // Comes after the state is registered, so a window that reacts at once can already use it. If
  // sending fails, the command answers an error, but the database stays open and the state stays
  // registered.
  if (auto sent = shell.emit(DATABASE_INITIALIZED_EVENT, OrderedJson(nullptr)); !sent) {
    return std::unexpected("Failed to emit database-initialized event: " + sent.error());
  }
  return OrderedJson(nullptr);
}

std::vector<shell::CommandEntry> database_location_commands() {
  using shell::AppParam;
  using shell::Arg;
  using shell::CommandMode;
  constexpr auto Task = CommandMode::Task;
  // In each entry the trailing parameter descriptions match the lambda's arguments in order:
  // AppParam supplies the shell, and Arg names the field that the interface sends. Renaming a
  // command or a field such as "selectedPath" breaks callers that use the old name.
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command("open_database_folder", Task, 3,
                               [](std::reference_wrapper<shell::Shell> s) { return open_database_folder_command(s); },
                               AppParam{}));
  out.push_back(shell::command("get_database_directory", Task, 3,
                               [](std::reference_wrapper<shell::Shell> s) { return get_database_directory_command(s); },
                               AppParam{}));
  out.push_back(shell::command("check_first_launch", Task, 3,
                               [](std::reference_wrapper<shell::Shell> s) { return check_first_launch_command(s); },
                               AppParam{}));
  out.push_back(shell::command("detect_legacy_database", Task, 3,
                               [](std::string p) { return detect_legacy_database_command(p); },
                               Arg<std::string>{"selectedPath"}));
  out.push_back(shell::command(
      "select_legacy_database_path", Task, 3,
      [](std::reference_wrapper<shell::Shell> s) { return select_legacy_database_path_command(s); }, AppParam{}));
  out.push_back(shell::command("check_homebrew_database", Task, 3,
                               [](std::string p) { return check_homebrew_database_command(p); },
                               Arg<std::string>{"path"}));
  out.push_back(shell::command(
      "initialize_fresh_database", Task, 3,
      [](std::reference_wrapper<shell::Shell> s) { return initialize_fresh_database_command(s); }, AppParam{}));
  return out;
}

}  // namespace corvane::database
