// The template store: the built-in templates (served from memory, never from a file) and the custom templates,
// one JSON file "<id>.json" each in the templates folder. Start-up points the store at its folder once
// (`set_templates_dir`) and writes the built-ins there (`initialize_templates`); the summary road and the
// template commands load templates by id; the commands save and delete custom files.
//
// Errors are message texts for the user; they carry ids and operating-system texts, never paths. Every file
// is written with the durable atomic write (0600) in a 0700 folder. An id that is not one plain file-name
// component (empty, ".", "..", holding "/" or NUL) names no file: it is treated as missing and no file is
// touched. Nothing is cached. Concurrency: the folder path is guarded by a reader-writer lock held only to copy
// it; file work runs on the calling thread, and of two saves of one id the later write wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/templates/template.h"
#include "util/result.h"

namespace corvane::summary::templates {

inline constexpr std::string_view NO_TEMPLATES_DIR = "Could not determine templates directory";

struct TemplateMetadata {
  std::string id;
  std::string name;
  std::string description;
  bool is_builtin = false;
};

void set_templates_dir(const std::filesystem::path& folder);
std::optional<std::filesystem::path> get_templates_dir();
// Forgets the folder (the state before start-up); for tests.
void clear_templates_dir_for_testing();

// Writes the seven built-ins into the folder: all of them on a first run (stopping at the first failure), or
// refreshed one by one (failures logged and skipped) when the folder already holds a ".json" file.
util::Status initialize_templates();

// The built-in of that id, else the custom file's template (parsed, normalised, validated).
util::Result<Template> get_template(std::string_view id);
// Built-in ids and custom file ids, each once, in byte order. Never fails.
std::vector<std::string> list_template_ids();
// The templates that load, in id order; failing ones are logged and left out. Never fails.
std::vector<TemplateMetadata> list_templates_with_metadata();
// Strict JSON reading, "table" rewritten to "list", then validation.
util::Result<Template> validate_and_parse_template(std::string_view json_text);
// Whether a custom file of that id exists (false for an id that names no file).
bool custom_template_exists(std::string_view id);
// Writes the content unchanged as the id's file, creating the folder when missing. No built-in check.
util::Status save_custom_template(std::string_view id, std::string_view content);
// Removes the id's file ("Template '{id}' not found" when there is none). No built-in check.
util::Status delete_custom_template(std::string_view id);

}  // namespace corvane::summary::templates
