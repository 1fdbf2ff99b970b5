// The import's entries of the interface's command table (area 20):
//   validate_audio_file_command ("path", required)   the file's description (source_check.h) or its check's text
//   select_and_validate_audio_command                 a file chosen in the open dialog (one filter, "Audio Files",
//                                                     over the supported extensions), described; null when the
//                                                     user cancelled; "File dialog task failed: <e>" when the
//                                                     dialog went away without an answer
//   start_import_audio_command ("sourcePath", "title" required; "language", "model", "provider")
//                                                     the import enqueued as a job (import_start.h):
//                                                     {"message": "Import enqueued", "jobId"} or the refusal
// The checks run on the blocking pool; the dialog is waited for without holding a runtime thread.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "import/import_start.h"
#include "shell/dispatcher.h"
#include "shell/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::import {

// The bodies of the two commands (the answer is the description's JSON, or null), the checks on `runtime`'s
// blocking pool. `pick` opens the dialog (the shell's `pick_file`).
using FilePicker = std::function<void(const shell::FileDialogOptions& options, shell::PathAnswer answer)>;
shell::Task<util::Result<util::OrderedJson>> validate_audio_file_command(shell::Runtime& runtime,
                                                                         std::filesystem::path path);
shell::Task<util::Result<util::OrderedJson>> select_and_validate_audio_command(shell::Runtime& runtime,
                                                                               FilePicker pick);

shell::Task<util::Result<util::OrderedJson>> start_import_audio_command(shell::Shell& shell, ImportRequest request);

std::vector<shell::CommandEntry> import_commands();

}  // namespace corvane::import
