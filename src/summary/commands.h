// The interface's template commands: `api_list_templates`, `api_get_template_details`,
// `api_save_custom_template`, `api_delete_custom_template`, `api_validate_template`, `api_export_template` and
// `api_import_template`. Each runs as a task; every id from the page is cleaned by `sanitize_template_id`
// first, built-in ids are never saved over or deleted, and every lookup and file of the templates folder goes
// through the template store. Export and import open the shell's save and pick dialogs and await the answer
// (given on the main thread) without holding a runtime thread; a cancelled dialog answers "". Failures are
// answered as the store's or the record's message, or one of this unit's own texts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dispatcher.h"
#include "util/result.h"

namespace corvane::summary {

inline constexpr std::string_view RECOMMENDED_TEMPLATE = "standard_meeting";

// Keeps letters, digits (any script), "-" and "_"; fails with "Invalid template ID: must contain at least one
// alphanumeric character" when no letter or digit is kept.
util::Result<std::string> sanitize_template_id(std::string_view id);

// The export dialog's suggested name: the template name with every character other than a letter, digit,
// space, "-" or "_" made "_", trimmed, spaces made "_", then ".md".
std::string default_export_file_name(std::string_view template_name);

struct TemplateCommandDeps {
  // Milliseconds since the Unix epoch, for the ids of imported templates; the system clock when empty.
  std::function<std::int64_t()> now_ms;
};

std::vector<shell::CommandEntry> template_commands(TemplateCommandDeps deps = {});

}  // namespace corvane::summary
