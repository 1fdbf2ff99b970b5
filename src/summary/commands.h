// The interface's summary commands: `api_process_transcript` (stores the transcript and resets the meeting's
// summary row in one transaction, then starts the run as a detached task and answers at once),
// `api_get_summary`, `api_cancel_summary`, `api_save_meeting_summary` and
// `is_builtin_summary_generating_command` (answers the flag on the calling thread). The database work runs on
// the blocking pool; errors are the texts the interface shows. `prepare_summary_processing`,
// `read_summary_result` and `resolve_summary_display_status` serve the gateway's summary routes too.
//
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

#include "database/pool.h"
#include "database/sqlite.h"
#include "shell/dispatcher.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::summary {

// ---- Summary commands -----------------------------------------------------------------------------------------

inline constexpr std::int32_t DEFAULT_CHUNK_SIZE = 40000;
inline constexpr std::int32_t DEFAULT_CHUNK_OVERLAP = 1000;
inline constexpr std::string_view DEFAULT_SUMMARY_TEMPLATE = "daily_standup";
inline constexpr std::string_view STORED_SUMMARY_UNREADABLE = "stored summary could not be read";
// `api_process_transcript` without a `meetingId` (or with an empty one); one that names no meeting answers
// "Meeting not found: {id}".
inline constexpr std::string_view SUMMARY_NEEDS_MEETING =
    "A summary needs the meetingId of an existing meeting";

// The start transaction's failure; `text()` is the command's error: "Failed to prepare summary run: {}" (open
// or commit), "Failed to initialize process: {}", "Failed to save transcript data: {}".
struct PrepareSummaryError {
  enum class Kind { Transaction, InitProcess, SaveTranscript };
  Kind kind = Kind::Transaction;
  database::DbError error;
  std::string text() const;
};

struct SummaryStart {
  std::string meeting_id;
  std::string attempt_id;
  std::string text;
  std::string model;
  std::string model_name;
  std::int32_t chunk_size = DEFAULT_CHUNK_SIZE;
  std::int32_t overlap = DEFAULT_CHUNK_OVERLAP;
};

// Resets the meeting's summary row to 'PENDING' under the attempt and records the transcript, all or nothing.
// Blocking.
std::expected<void, PrepareSummaryError> prepare_summary_processing(const database::Pool& pool,
                                                                    const SummaryStart& start);

// (data, read error): none for no stored result; the parsed value; or STORED_SUMMARY_UNREADABLE.
struct StoredSummary {
  std::optional<util::Json> data;
  std::optional<std::string> error;
  std::string parse_detail;  // the reader's description, for the log
};
StoredSummary read_summary_result(const std::optional<std::string>& stored);

// "pending"/"processing" read "idle" when there is no data and no run in flight; every other case unchanged.
std::string resolve_summary_display_status(std::string_view status, bool has_data, bool in_flight);

std::vector<shell::CommandEntry> summary_commands();

// ---- Template commands ----------------------------------------------------------------------------------------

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
