/*
 * Loads, lists, saves and deletes report templates, combining the compiled-in ones with JSON files
 * from one folder. The folder has to be set before files can be reached or the first-run setup can
 * succeed, while built-in ids load without it. A file being loaded passes a bounded read, a UTF-8
 * check, strict parsing, the rewriting of old formats and validation, in that order. Saving does
 * none of these checks, so a malformed file is noticed only when it is loaded. Listing with
 * metadata goes through the same loading path, which is how broken files drop out of it.
 */
#include "summary/templates/loader.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "summary/templates/defaults.h"
#include "util/bounded_read.h"
#include "util/durable_write.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::summary::templates {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::summary::templates::loader";

// An empty `folder` means that none has been set; both reading and changing it need the mutex.
struct TemplatesDir {
  std::shared_mutex mutex;
  std::optional<fs::path> folder;
};

// The function-local static is built on first use, and the language makes that first use
// thread-safe, so no caller depends on the initialisation order of globals.
TemplatesDir& templates_dir() {
  static TemplatesDir dir;
  return dir;
}

// A template id names a file only when it is one plain component of a file name: anything else could reach
// outside the folder (ids from the summary start reach the store unchanged).
bool names_a_file(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// The suffix is appended as text, so the id "v1.2" gives "v1.2.json"; replacing the extension
// would lose the ".2". Ids from callers must pass `names_a_file` first, because joining an
// absolute path would discard the folder.
fs::path template_file(const fs::path& folder, std::string_view id) {
  return folder / (std::string(id) + ".json");
}

util::Status write_template_file(const fs::path& file, std::string_view content) {
  return util::durable_atomic_write(file, util::unique_temp_name(file.filename().string()), content);
}

util::Result<std::string> builtin_json(std::string_view markdown) {
  auto parsed = Template::from_markdown(markdown);
  if (!parsed) return util::fail(parsed.error());
  return util::to_pretty(to_json(*parsed));
}

// One ".json" file is enough, even a custom one. A folder that is missing or can't be opened
// counts as not initialised, which sends `initialize_templates` to the branch that creates it.
bool folder_initialised(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (it->path().extension() == ".json") return true;
  }
  return false;
}

// Overwrites whatever the built-ins' files hold, so hand edits to them last only until the next
// start. A failed write does not affect loading, since `get_template` takes built-ins from memory.
void refresh_builtins(const fs::path& folder) {
  CZ_DEBUG("Templates directory already initialized at {}", util::redact_path(folder));
  for (const auto& builtin : DEFAULT_TEMPLATES) {
    auto json = builtin_json(builtin.markdown);
    if (!json) {
      CZ_WARN("Failed to parse built-in template '{}': {}", builtin.id, json.error());
      continue;
    }
    if (auto written = write_template_file(template_file(folder, builtin.id), *json); !written) {
      CZ_WARN("Failed to refresh built-in template '{}': {}", builtin.id, written.error());
    }
  }
}

// Files written before a failure stay in place. If the third write fails, two files remain, so the
// next start takes the refresh branch and tries all the built-ins again.
util::Status write_first_builtins(const fs::path& folder) {
  if (auto made = util::create_private_dirs(folder); !made) {
    return util::fail("Failed to create templates directory: " + made.error());
  }
  CZ_INFO("Initializing default templates at {}", util::redact_path(folder));
  for (const auto& builtin : DEFAULT_TEMPLATES) {
    auto parsed = Template::from_markdown(builtin.markdown);
    if (!parsed) return util::fail(fmt::format("Failed to parse default template '{}': {}", builtin.id, parsed.error()));
    const std::string json = util::to_pretty(to_json(*parsed));
    const fs::path file = template_file(folder, builtin.id);
    if (auto written = write_template_file(file, json); !written) {
      return util::fail(fmt::format("Failed to write template '{}': {}", builtin.id, written.error()));
    }
    CZ_DEBUG("Created default template: {} at {}", builtin.id, util::redact_path(file));
  }
  CZ_INFO("Successfully initialized {} default templates", DEFAULT_TEMPLATES.size());
  return util::ok();
}

}  // namespace

void set_templates_dir(const fs::path& folder) {
  {
    // The inner scope releases the exclusive lock before the log call, so readers don't wait for
    // logging.
    std::unique_lock lock(templates_dir().mutex);
    templates_dir().folder = folder;
  }
  CZ_INFO("Templates directory set to: {}", util::redact_path(folder));
}

std::optional<fs::path> get_templates_dir() {
  // The returned copy is made before the lock is released, so the caller can use it without
  // locking.
  std::shared_lock lock(templates_dir().mutex);
  return templates_dir().folder;
}

void clear_templates_dir_for_testing() {
  std::unique_lock lock(templates_dir().mutex);
  templates_dir().folder.reset();
}

util::Status initialize_templates() {
  const auto folder = get_templates_dir();
  if (!folder) return util::fail(std::string(NO_TEMPLATES_DIR));
  if (folder_initialised(*folder)) {
    refresh_builtins(*folder);
    return util::ok();
  }
  return write_first_builtins(*folder);
}

// Built-ins are tried first, so a file that carries a built-in's id is never read here.
util::Result<Template> get_template(std::string_view id) {
  CZ_DEBUG("Loading template: {}", id);
  if (auto markdown = get_default_template_markdown(id)) {
    auto parsed = Template::from_markdown(*markdown);
    if (!parsed) return util::fail(fmt::format("Failed to parse embedded template '{}': {}", id, parsed.error()));
    return parsed;
  }
  const auto folder = get_templates_dir();
  if (!folder) return util::fail(std::string(NO_TEMPLATES_DIR));
  if (names_a_file(id)) {
    const fs::path file = template_file(*folder, id);
    auto read = util::read_bounded_regular_file(file);
    if (!read) return util::fail(fmt::format("Failed to read template '{}': {}", id, read.error()));
    // A read can succeed and still hold no content; that case falls through to the "not found"
    // answer, as does an id that names no file. A failed read has already returned its own error.
    if (*read) {
      if (!util::is_valid_utf8(**read)) {
        return util::fail(fmt::format("Failed to read template '{}': stream did not contain valid UTF-8", id));
      }
      CZ_DEBUG("Loaded template '{}' from {}", id, util::redact_path(file));
      return validate_and_parse_template(**read);
    }
  }
  const auto ids = list_template_ids();
  std::string available;
  for (const auto& known : ids) {
    if (!available.empty()) available += ", ";
    available += known;
  }
  return util::fail(fmt::format("Template '{}' not found. Available templates: {}", id, available));
}

std::vector<std::string> list_template_ids() {
  std::vector<std::string> ids;
  for (const auto& builtin : DEFAULT_TEMPLATES) ids.emplace_back(builtin.id);
  if (const auto folder = get_templates_dir()) {
    std::error_code ec;
    // With an error code the constructor doesn't throw, so an unreadable folder still leaves the
    // built-in ids in the list.
    fs::directory_iterator it(*folder, ec);
    if (!ec) {
      for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!util::is_valid_utf8(name) || !name.ends_with(".json")) continue;
        // Cuts the five characters of ".json": "retro.json" has ten and becomes "retro".
        name.resize(name.size() - 5);
        // The built-ins are also written to the folder as files, so without this test they would
        // be listed twice.
        if (std::find(ids.begin(), ids.end(), name) == ids.end()) ids.push_back(std::move(name));
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<TemplateMetadata> list_templates_with_metadata() {
  std::vector<TemplateMetadata> out;
  for (auto& id : list_template_ids()) {
    auto loaded = get_template(id);
    if (!loaded) {
      CZ_WARN("Failed to load template '{}': {}", id, loaded.error());
      continue;
    }
    // Has to come before the push below, which moves `id` away.
    const bool builtin = is_default_template(id);
    out.push_back({std::move(id), std::move(loaded->name), std::move(loaded->description), builtin});
  }
  return out;
}

// The old "table" format must be rewritten before validation, which would refuse it.
util::Result<Template> validate_and_parse_template(std::string_view json_text) {
  auto parsed = parse_template_json(json_text);
  if (!parsed) return util::fail("Failed to parse template JSON: " + parsed.error());
  parsed->normalize_legacy_formats();
  if (auto valid = parsed->validate(); !valid) return util::fail(valid.error());
  return parsed;
}

bool custom_template_exists(std::string_view id) {
  const auto folder = get_templates_dir();
  if (!folder || !names_a_file(id)) return false;
  std::error_code ec;
  // `symlink_status` looks at the link itself, so a link whose target is gone still counts as
  // existing and can be deleted.
  return fs::exists(fs::symlink_status(template_file(*folder, id), ec));
}

// The content is not parsed, so callers that need a loadable template run
// `validate_and_parse_template` first. Text saved under a built-in's id is not what `get_template`
// returns, and the next initialisation replaces it.
util::Status save_custom_template(std::string_view id, std::string_view content) {
  const auto folder = get_templates_dir();
  if (!folder) return util::fail(std::string(NO_TEMPLATES_DIR));
  if (!names_a_file(id)) return util::fail(fmt::format("Failed to save template '{}': not a plain file name", id));
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) {
    if (auto made = util::create_private_dirs(*folder); !made) {
      return util::fail("Failed to create templates directory: " + made.error());
    }
    CZ_INFO("Created templates directory at {}", util::redact_path(*folder));
  }
  const fs::path file = template_file(*folder, id);
  if (auto written = write_template_file(file, content); !written) {
    return util::fail(fmt::format("Failed to save template '{}': {}", id, written.error()));
  }
  CZ_INFO("Saved custom template '{}' to {}", id, util::redact_path(file));
  return util::ok();
}

util::Status delete_custom_template(std::string_view id) {
  const auto folder = get_templates_dir();
  if (!folder) return util::fail(std::string(NO_TEMPLATES_DIR));
  if (!custom_template_exists(id)) return util::fail(fmt::format("Template '{}' not found", id));
  const fs::path file = template_file(*folder, id);
  std::error_code ec;
  // `remove` returns false without an error when the file is already gone, so a file that vanished
  // after the check above counts as deleted. Only a real error fails the call.
  if (!fs::remove(file, ec) && ec) {
    return util::fail(fmt::format("Failed to delete template '{}': {}", id, util::os_error_text(ec.value())));
  }
  util::sync_parent_directory(*folder);
  CZ_INFO("Deleted template '{}' from {}", id, util::redact_path(file));
  return util::ok();
}

}  // namespace corvane::summary::templates
