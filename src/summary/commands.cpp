/*
 * Backs the page's commands for summary templates and for meeting summaries; two functions at the
 * end build the command tables that bind argument names to the handlers above them. Template
 * handlers clean an incoming id first and then call the template store directly, while export and
 * import are coroutines that suspend as long as a file dialog is open. Summary handlers that touch
 * the database run on the blocking pool and hold the application state by shared pointer until
 * they finish. Starting a summary commits the process row and transcript text in one transaction
 * before the background run is launched. Reading one back combines that row with the in-memory
 * question of whether a run is still going.
 */
#include "summary/commands.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "database/app_state.h"
#include "database/meetings_repository.h"
#include "database/summary_processes_repository.h"
#include "shell/channel_ends.h"
#include "shell/shell.h"
#include "summary/builtin_pause_guard.h"
#include "summary/summary_service.h"
#include "summary/templates/defaults.h"
#include "summary/templates/loader.h"
#include "util/bounded_read.h"
#include "util/debug_format.h"
#include "util/durable_write.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace corvane::summary {
namespace {

namespace fs = std::filesystem;
using templates::Template;
using util::OrderedJson;
using ShellRef = std::reference_wrapper<shell::Shell>;
// The logging macros take whichever kLogTarget is in scope, so the summary functions further down
// shadow this one with a local of the same name to log under their own target.
constexpr std::string_view kLogTarget = "corvane::summary::template_commands";
constexpr int kArea = 15;

// A letter or digit in any script: alphabetic, or a decimal digit, letter number or other number.
bool is_letter_or_digit(char32_t cp) {
  // The Alphabetic property covers letters and letter-like marks but not digits, so the number
  // classes are tested separately: "7" passes as a decimal digit and "²" as an other number, while
  // "." fails both tests.
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Shared by export and import so both offer the same .md filter; import leaves the file name empty
// because there is nothing to suggest.
shell::FileDialogOptions markdown_dialog(std::string title, std::string file_name = {}) {
  shell::FileDialogOptions options;
  options.title = std::move(title);
  options.file_name = std::move(file_name);
  options.filters.push_back(shell::FileFilter{"Markdown", {"md"}});
  return options;
}

enum class Dialog { Save, Pick };

// Opens the dialog and waits for its answer on the channel, so no runtime thread is held while the user
// chooses. A dialog dropped without an answer closes the channel (the sender goes with it) and fails the call.
shell::Task<util::Result<std::optional<fs::path>>> ask_for_path(shell::Shell& shell, Dialog kind,
                                                                shell::FileDialogOptions options) {
  auto [sender, receiver] = shell::make_channel<std::optional<fs::path>>();
  shell::PathAnswer answer = [sender](std::optional<fs::path> picked) { sender.send(std::move(picked)); };
  // The callback holds its own copy of the sender by now. This one would otherwise live in the
  // coroutine's frame across the await and keep the channel open, so a dialog dropped without an
  // answer would leave the receive waiting forever. It has to go after the copy is made and before
  // the await.
  sender.reset();
  if (kind == Dialog::Save) {
    shell.save_file(options, std::move(answer));
  } else {
    shell.pick_file(options, std::move(answer));
  }
  auto received = co_await receiver.receive();
  if (!received) co_return util::fail("Dialog task failed: the dialog closed without an answer");
  // Two kinds of "nothing" are kept apart: no message at all is the failure above, while a message
  // holding an empty optional is the user cancelling, which is passed on as a success for the
  // caller to interpret.
  co_return std::move(*received);
}

// The chosen location as text for the answer; a name that is not UTF-8 cannot travel to the page.
util::Result<std::string> path_text(const fs::path& path) {
  std::string text = path.string();
  // The refused name is made lossy first, so the error message itself stays printable text even
  // though the path is not.
  if (!util::is_valid_utf8(text)) return util::fail("Invalid file path: " + util::debug_str(util::utf8_lossy(text)));
  return text;
}

// Wall-clock time, because the value becomes part of a stored template id and has to mean
// something after a restart; a steady clock counts from an arbitrary point.
std::int64_t system_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

OrderedJson list_templates() {
  CZ_INFO("api_list_templates called");
  OrderedJson out = OrderedJson::array();
  for (const auto& t : templates::list_templates_with_metadata()) {
    OrderedJson info = OrderedJson::object();
    info["id"] = t.id;
    info["name"] = t.name;
    info["description"] = t.description;
    info["is_builtin"] = t.is_builtin;
    // Worked out by comparing ids on each call; it is not a property the template itself carries.
    info["is_recommended"] = t.id == RECOMMENDED_TEMPLATE;
    out.push_back(std::move(info));
  }
  CZ_INFO("Found {} available templates", out.size());
  return out;
}

util::Result<OrderedJson> get_template_details(const std::string& raw_id) {
  auto id = sanitize_template_id(raw_id);
  if (!id) return util::fail(id.error());
  CZ_INFO("api_get_template_details called for template_id: {}", *id);
  auto t = templates::get_template(*id);
  if (!t) return util::fail(t.error());
  OrderedJson sections = OrderedJson::array();
  for (const auto& s : t->sections) sections.push_back(templates::to_json(s));  // a section reads as its record
  CZ_INFO("Retrieved template details for '{}'", t->name);
  OrderedJson out = OrderedJson::object();
  // The answer carries the cleaned id, which may differ from what was asked for: "my notes" is
  // looked up and returned as "mynotes".
  out["id"] = *id;
  out["name"] = t->name;
  out["description"] = t->description;
  out["sections"] = std::move(sections);
  return out;
}

// The steps run from cheapest refusal to the write: clean the id, refuse built-in names, validate
// the JSON, then store. A failure at any of the first three leaves the store untouched. Success
// answers the template's name, not its id.
util::Result<std::string> save_custom_template(const std::string& raw_id, const std::string& json) {
  auto id = sanitize_template_id(raw_id);
  if (!id) return util::fail(id.error());
  CZ_INFO("api_save_custom_template called for template_id: {}", *id);
  // Tested on the cleaned id, because that is the name used for storing. Testing the raw text
  // would let "a.b" pass as unlike a built-in "ab" although both end up as "ab".
  if (templates::is_default_template(*id)) return util::fail(fmt::format("Cannot overwrite built-in template '{}'", *id));
  auto t = templates::validate_and_parse_template(json);
  if (!t) return util::fail(t.error());
  // The caller's own text is stored, not a re-serialised copy of the parsed template, so its
  // layout and member order are handed over as received. The parsed value serves only for
  // validation and for the name.
  if (auto saved = templates::save_custom_template(*id, json); !saved) return util::fail(saved.error());
  CZ_INFO("Custom template '{}' saved successfully", t->name);
  return t->name;
}

util::Status delete_custom_template(const std::string& raw_id) {
  auto id = sanitize_template_id(raw_id);
  if (!id) return util::fail(id.error());
  CZ_INFO("api_delete_custom_template called for template_id: {}", *id);
  // As in saving, the comparison needs the cleaned id, since the deletion below uses that same id.
  if (templates::is_default_template(*id)) return util::fail(fmt::format("Cannot delete built-in template '{}'", *id));
  if (auto deleted = templates::delete_custom_template(*id); !deleted) return util::fail(deleted.error());
  CZ_INFO("Custom template '{}' deleted successfully", *id);
  return util::ok();
}

// Runs the same parse and validation that save_custom_template performs before storing, without an
// id and without writing, so the page can check a draft first.
util::Result<std::string> validate_template(const std::string& json) {
  CZ_INFO("api_validate_template called");
  auto t = templates::validate_and_parse_template(json);
  if (!t) {
    CZ_WARN("Template validation failed: {}", t.error());
    return util::fail(t.error());
  }
  CZ_INFO("Template '{}' validated successfully", t->name);
  return t->name;
}

// The id is taken by value because this coroutine suspends at the dialog and a reference to the
// caller's string could dangle by then. The shell is held by reference and must outlive the task.
shell::Task<util::Result<std::string>> export_template(shell::Shell& shell, std::string raw_id) {
  auto id = sanitize_template_id(raw_id);
  if (!id) co_return util::fail(id.error());
  CZ_INFO("api_export_template called for template_id: {}", *id);
  auto t = templates::get_template(*id);
  if (!t) co_return util::fail(t.error());
  // Rendered before the dialog opens: an unknown template fails without bothering the user, and
  // the file gets the template as it stood when the command began, even if it is edited while the
  // dialog is open.
  const std::string markdown = t->to_markdown();
  auto options = markdown_dialog("Export Template", default_export_file_name(t->name));
  auto chosen = co_await ask_for_path(shell, Dialog::Save, std::move(options));
  if (!chosen) co_return util::fail(chosen.error());
  if (!*chosen) {
    CZ_INFO("Export cancelled by user");
    // An empty string is the success answer for "cancelled"; a completed export answers the chosen
    // path instead, so the page can tell the two apart without treating a cancel as an error.
    co_return std::string();
  }
  // Checked before the write, so a path that could not be reported back is refused with no file
  // created.
  auto text = path_text(**chosen);
  if (!text) co_return util::fail(text.error());
  const fs::path target = **chosen;
  // The temporary name is built from the target's own file name and made unique, so two exports to
  // the same place do not share a temporary file.
  if (auto written = util::durable_atomic_write(target, util::unique_temp_name(target.filename().string()), markdown);
      !written) {
    co_return util::fail("Failed to write template file: " + written.error());
  }
  CZ_INFO("Template '{}' exported to: {}", t->name, util::redact_path(target));
  co_return *text;
}

// Nothing is stored until the file has been read, checked as UTF-8, parsed and validated, so a
// failure in any of those steps leaves the template store as it was. The answer is the new id, or
// an empty string when the user cancels.
shell::Task<util::Result<std::string>> import_template(shell::Shell& shell, std::function<std::int64_t()> now_ms) {
  CZ_INFO("api_import_template called");
  auto options = markdown_dialog("Import Template");
  auto chosen = co_await ask_for_path(shell, Dialog::Pick, std::move(options));
  if (!chosen) co_return util::fail(chosen.error());
  if (!*chosen) {
    CZ_INFO("Import cancelled by user");
    co_return std::string();
  }
  // Only the check matters here; the text is dropped, since the answer carries an id and not the
  // path. Import thereby refuses the same file names that export does.
  if (auto text = path_text(**chosen); !text) co_return util::fail(text.error());
  auto read = util::read_bounded_regular_file(**chosen);
  if (!read) co_return util::fail("Failed to read template file: " + read.error());
  // A successful read that holds nothing means there was no file, for instance one removed after
  // it was picked. It is reported with the system's own ENOENT text so it reads like the other
  // read failures.
  if (!*read) co_return util::fail("Failed to read template file: " + util::os_error_text(ENOENT));
  if (!util::is_valid_utf8(**read)) co_return util::fail("Failed to read template file: stream did not contain valid UTF-8");
  auto t = Template::from_markdown(**read);
  if (!t) co_return util::fail(t.error());
  // Parsing the Markdown and checking the resulting template are separate steps, so a file that
  // parses still has to pass validation before it gets an id.
  if (auto valid = t->validate(); !valid) co_return util::fail(valid.error());
  // Two imports within one millisecond must not share an id (the second would replace the first).
  std::int64_t ms = now_ms ? now_ms() : system_now_ms();
  while (templates::custom_template_exists(fmt::format("imported_{}", ms))) ++ms;
  // Built from the final value of ms: if the clock says 1000 and imported_1000 and imported_1001
  // both exist, the loop stops at 1002 and the id is "imported_1002".
  const std::string id = fmt::format("imported_{}", ms);
  // The store is given JSON, so the Markdown is not kept; what is saved is the parsed template
  // written out again.
  const std::string json = util::to_pretty(templates::to_json(*t));
  if (auto saved = templates::save_custom_template(id, json); !saved) co_return util::fail(saved.error());
  CZ_INFO("Template '{}' imported successfully with id: {}", t->name, id);
  co_return id;
}

// ---- Summary commands ---------------------------------------------------------------------------------------

constexpr std::string_view kSummaryLogTarget = "corvane::summary::commands";
using OptText = std::optional<std::string>;
using AppStatePtr = std::shared_ptr<database::AppState>;

// The row's instant as the interface reads it, or null.
OrderedJson instant_or_null(const std::optional<database::UtcInstant>& instant) {
  return instant ? OrderedJson(database::format_rfc3339_utc(*instant)) : OrderedJson(nullptr);
}

OrderedJson text_or_null(const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(nullptr); }

// Both branches answer the same eight keys, so the page can read any of them without asking
// whether a summary was ever started. A new key has to be added in both places.
util::Result<OrderedJson> get_summary(const database::Pool& pool, const std::string& meeting_id) {
  constexpr std::string_view kLogTarget = kSummaryLogTarget;
  auto row = database::SummaryProcessesRepository::get_summary_data(pool, meeting_id);
  if (!row) {
    CZ_ERROR("Error retrieving summary for {}: {}", meeting_id, row.error().text());
    return util::fail(fmt::format("Failed to retrieve summary: {}", row.error().text()));
  }
  OrderedJson out = OrderedJson::object();
  // A meeting with no process row is an ordinary "idle" answer, not an error. A title that cannot
  // be read simply becomes null here.
  if (!*row) {
    auto title = database::MeetingsRepository::get_meeting_title(pool, meeting_id);
    out["status"] = "idle";
    out["meetingName"] = title && *title ? OrderedJson(**title) : OrderedJson(nullptr);
    out["meeting_id"] = meeting_id;
    out["start"] = nullptr;
    out["end"] = nullptr;
    out["data"] = nullptr;
    out["error"] = nullptr;
    out["regenerationFailed"] = false;
    return out;
  }
  const database::SummaryProcess& process = **row;
  // Lowered because resolve_summary_display_status compares with lower-case literals; a stored
  // "PROCESSING" would otherwise miss them.
  const std::string status = util::ascii_lower(process.status);
  StoredSummary stored = read_summary_result(process.result);
  if (stored.error) CZ_WARN("Stored summary result for {} could not be parsed: {}", meeting_id, stored.parse_detail);
  // The row alone cannot tell whether work is going on: it may still say "processing" from a run
  // that no longer exists in this process. Asking the service settles that.
  const bool in_flight = SummaryService::is_summary_generating(meeting_id);
  const std::string display = resolve_summary_display_status(status, stored.data.has_value(), in_flight);

  std::optional<std::string> name;
  auto title = database::MeetingsRepository::get_meeting_title(pool, meeting_id);
  // The title is decoration here, so a failed lookup or a missing meeting is logged and leaves the
  // name null while the rest of the answer is still given.
  if (!title) {
    CZ_ERROR("Failed to fetch meeting title: {}", title.error());
  } else if (!*title) {
    CZ_WARN("Meeting not found for meeting_id: {}", meeting_id);
  } else {
    name = **title;
    CZ_DEBUG("Fetched meeting title: {}", util::redact_title(*name));
  }
  CZ_DEBUG("Summary status for {}: {}, has_data: {}, meeting_name: {}", meeting_id, stored.error ? "failed" : display,
           stored.data.has_value(), util::redact_title(name));

  // An unreadable stored result outranks the row's own status: a row marked "completed" whose text
  // does not parse is shown as "failed". The error member below follows the same precedence, using
  // the parse error before any error saved in the row.
  out["status"] = stored.error ? std::string("failed") : display;
  out["meetingName"] = text_or_null(name);
  out["meeting_id"] = meeting_id;
  out["start"] = instant_or_null(process.start_time);
  out["end"] = instant_or_null(process.end_time);
  out["data"] = stored.data ? OrderedJson(*stored.data) : OrderedJson(nullptr);
  out["error"] = stored.error ? OrderedJson(*stored.error) : text_or_null(process.error);
  out["regenerationFailed"] = process.regeneration_failed;
  return out;
}

// The running work is stopped first and the database is marked afterwards. Without a run to stop,
// the database is not touched and the reply is still a success with a different message.
util::Result<OrderedJson> cancel_summary(const database::Pool& pool, const std::string& meeting_id) {
  constexpr std::string_view kLogTarget = kSummaryLogTarget;
  auto reply = [&](std::string_view message) {
    return OrderedJson{{"message", message}, {"meeting_id", meeting_id}};
  };
  if (!SummaryService::cancel_summary(meeting_id)) {
    CZ_WARN("No active summary generation found for meeting_id: {}", meeting_id);
    return reply("No active summary generation to cancel");
  }
  // From here on the run has already been told to stop, so an error returned below concerns the
  // stored status only and does not mean that the summary is still being generated.
  auto attempt = database::SummaryProcessesRepository::get_current_attempt(pool, meeting_id);
  if (!attempt) {
    CZ_ERROR("Failed to read current attempt for {}: {}", meeting_id, attempt.error().text());
    return util::fail(fmt::format("Failed to update cancellation status: {}", attempt.error().text()));
  }
  // With no attempt recorded there is no row to mark, yet the cancellation itself succeeded, so
  // this case only warns and goes on to the success reply.
  if (!*attempt) {
    CZ_WARN("No committed attempt to mark cancelled for meeting_id: {}", meeting_id);
  } else if (auto written = database::SummaryProcessesRepository::update_process_cancelled(pool, meeting_id, **attempt);
             !written) {
    CZ_ERROR("Failed to update DB status to cancelled for {}: {}", meeting_id, written.error().text());
    return util::fail(fmt::format("Failed to update cancellation status: {}", written.error().text()));
  }
  return reply("Summary generation cancelled successfully");
}

util::Result<OrderedJson> save_meeting_summary(const database::Pool& pool, const std::string& meeting_id,
                                               const OrderedJson& summary) {
  constexpr std::string_view kLogTarget = kSummaryLogTarget;
  auto saved = database::SummaryProcessesRepository::update_meeting_summary(pool, meeting_id, util::Json(summary));
  if (!saved) {
    CZ_ERROR("Failed to save meeting summary for {}: {}", meeting_id, saved.error().text());
    return util::fail(saved.error().text());
  }
  // The update ran without a database error but stored nothing. The single false does not say
  // which cause applied, so the message names both.
  if (!*saved) {
    CZ_WARN("Meeting not found or invalid JSON for meeting_id: {}", meeting_id);
    return util::fail("Meeting not found or can't convert the json");
  }
  CZ_INFO("Summary saved successfully for meeting_id: {}", meeting_id);
  return OrderedJson{{"message", "Meeting summary saved successfully"}};
}

// Owns its strings because it is moved to a blocking-pool thread and used after the command
// handler has returned. Missing values stay empty until process_transcript fills in the defaults.
struct StartArgs {
  std::string text;
  std::string model;
  std::string model_name;
  OptText meeting_id;
  std::optional<std::int32_t> chunk_size;
  std::optional<std::int32_t> overlap;
  OptText custom_prompt;
  OptText template_id;
  OptText language;
};

util::Result<OrderedJson> process_transcript(shell::Shell& app, const database::Pool& pool, StartArgs args) {
  // Summaries are stored for meetings only (the tables refer to the meeting's row): a start without a meeting,
  // or for one that does not exist, is refused before anything is written.
  if (!args.meeting_id || args.meeting_id->empty()) return util::fail(std::string(SUMMARY_NEEDS_MEETING));
  const std::string meeting_id = *args.meeting_id;
  auto title = database::MeetingsRepository::get_meeting_title(pool, meeting_id);
  if (!title) return util::fail("Failed to prepare summary run: " + title.error());
  if (!*title) return util::fail("Meeting not found: " + meeting_id);
  // Two ids with different jobs: the attempt id is stored with the process row and is what a
  // cancellation is written against, while the run id is the one handed back to the page. The
  // background run receives both.
  const std::string run_id = util::random_uuid_v4();
  const std::string attempt_id = util::random_uuid_v4();
  const std::string template_id = args.template_id.value_or(std::string(DEFAULT_SUMMARY_TEMPLATE));
  // An absent language and an empty one both become "auto-translate"; any other value is lowered,
  // so "FR" is passed on as "fr".
  const std::string language =
      util::utf8_to_lower(args.language && !args.language->empty() ? *args.language : std::string("auto-translate"));
  // Built from args without moving, because the same strings are needed again for the run. The
  // moves wait until SummaryRunInput below, after the last use of start.
  SummaryStart start{meeting_id,
                     attempt_id,
                     args.text,
                     args.model,
                     args.model_name,
                     args.chunk_size.value_or(DEFAULT_CHUNK_SIZE),
                     args.overlap.value_or(DEFAULT_CHUNK_OVERLAP)};
  // Must succeed before the launch below, so the run never begins without its attempt and
  // transcript committed.
  if (auto prepared = prepare_summary_processing(pool, start); !prepared) return util::fail(prepared.error().text());
  SummaryRunInput input{meeting_id,
                        std::move(args.text),
                        std::move(args.model),
                        std::move(args.model_name),
                        args.custom_prompt.value_or(""),
                        template_id,
                        language,
                        run_id,
                        attempt_id,
                        nullptr};
  // Only launches the work. The reply built next therefore says "started", and how the run ends
  // has to be read later from the stored process.
  SummaryService::start_transcript_background(app, pool, std::move(input));
  OrderedJson out = OrderedJson::object();
  out["message"] = "Summary generation started";
  // Processes are looked up by meeting, so the meeting id doubles as the process id.
  out["process_id"] = meeting_id;
  out["run_id"] = run_id;
  return out;
}

// The body on the blocking pool. A plain function: the work goes straight to spawn_blocking.
template <class Work>
shell::Task<util::Result<OrderedJson>> on_blocking_pool(shell::Shell& shell, Work work) {
  return shell.runtime().spawn_blocking(std::move(work));
}

}  // namespace

// Characters outside letters, digits, "-" and "_" are dropped, not replaced, so "../My plan-2"
// becomes "Myplan-2" and no path separator or dot survives. Different inputs can therefore end up
// as the same id, which is why callers use the cleaned form for everything that follows.
util::Result<std::string> sanitize_template_id(std::string_view id) {
  std::string kept;
  bool has_alphanumeric = false;
  for (std::size_t pos = 0; pos < id.size();) {
    const std::size_t start = pos;
    // The call advances pos past one character, which both drives the loop and makes start to pos
    // exactly that character's bytes.
    const char32_t cp = util::utf8_next(id, pos);
    if (cp == U'-' || cp == U'_') {
      kept += static_cast<char>(cp);
    } else if (cp != U'\uFFFD' && is_letter_or_digit(cp)) {
      // The original bytes are copied whole, so a letter of several bytes such as "é" is kept
      // intact.
      kept.append(id.substr(start, pos - start));
      has_alphanumeric = true;
    }
  }
  // Dashes and underscores are kept but do not count, so "--" is refused just like an empty id.
  if (!has_alphanumeric) return util::fail("Invalid template ID: must contain at least one alphanumeric character");
  return kept;
}

// Unlike the id cleaning, unsuitable characters become "_" here so that words stay apart: " Q1:
// Plan " is mapped to " Q1_ Plan ", trimmed to "Q1_ Plan" and finally turned into "Q1__Plan.md".
std::string default_export_file_name(std::string_view template_name) {
  std::string mapped;
  for (std::size_t pos = 0; pos < template_name.size();) {
    const std::size_t start = pos;
    const char32_t cp = util::utf8_next(template_name, pos);
    if (cp == U' ' || cp == U'-' || cp == U'_' || (cp != U'\uFFFD' && is_letter_or_digit(cp))) {
      mapped.append(template_name.substr(start, pos - start));
    } else {
      mapped += '_';
    }
  }
  // Trimming comes before spaces turn into underscores; the other way round, outer spaces would
  // remain as leading and trailing "_".
  std::string out(util::utf8_trim(mapped));
  for (auto& c : out) {
    if (c == ' ') c = '_';
  }
  return out + ".md";
}

std::string PrepareSummaryError::text() const {
  switch (kind) {
    case Kind::Transaction: return fmt::format("Failed to prepare summary run: {}", error.text());
    case Kind::InitProcess: return fmt::format("Failed to initialize process: {}", error.text());
    case Kind::SaveTranscript: return fmt::format("Failed to save transcript data: {}", error.text());
  }
  return error.text();
}

// Resets the process row and saves the transcript in one transaction, so a failure in either
// leaves neither changed. The error kind tells which step failed, and Transaction covers getting a
// connection, beginning and committing.
std::expected<void, PrepareSummaryError> prepare_summary_processing(const database::Pool& pool,
                                                                    const SummaryStart& start) {
  using Kind = PrepareSummaryError::Kind;
  auto fail_as = [](Kind kind, database::DbError error) {
    return std::unexpected(PrepareSummaryError{kind, std::move(error)});
  };
  auto conn = pool.acquire();
  if (!conn) return fail_as(Kind::Transaction, conn.error());
  // Immediate mode takes the write lock at the start, so contention with another writer shows up
  // here and not halfway through. The connection is declared before the transaction and so
  // outlives it, which the rollback on early return depends on.
  auto tx = database::Transaction::begin(**conn, database::Transaction::Mode::Immediate);
  if (!tx) return fail_as(Kind::Transaction, tx.error());
  // Leaving without a commit rolls the transaction back.
  if (auto reset = database::SummaryProcessesRepository::create_or_reset_process_tx(*tx, start.meeting_id,
                                                                                    start.attempt_id);
      !reset) {
    return fail_as(Kind::InitProcess, reset.error());
  }
  if (auto saved = database::TranscriptChunksRepository::save_transcript_data_tx(
          *tx, start.meeting_id, start.text, start.model, start.model_name, start.chunk_size, start.overlap);
      !saved) {
    return fail_as(Kind::SaveTranscript, saved.error());
  }
  if (auto committed = tx->commit(); !committed) return fail_as(Kind::Transaction, committed.error());
  return {};
}

// Three outcomes: no stored text gives neither data nor error, readable text gives data only, and
// unreadable text gives an error only. The caller relies on this to tell "nothing yet" from
// "damaged".
StoredSummary read_summary_result(const std::optional<std::string>& stored) {
  if (!stored) return {};
  try {
    return {util::Json::parse(*stored), std::nullopt};
  } catch (const std::exception& e) {
    // The fixed text is meant for the answer; the parser's own message goes into a separate
    // member, which get_summary only logs.
    return {std::nullopt, std::string(STORED_SUMMARY_UNREADABLE), e.what()};
  }
}

// Status "processing" with no data and no run becomes "idle", so the page does not wait for work
// that nobody is doing. If either data or a run exists, or the status is another one such as
// "failed", it is returned unchanged.
std::string resolve_summary_display_status(std::string_view status, bool has_data, bool in_flight) {
  if (!has_data && !in_flight && (status == "pending" || status == "processing")) return "idle";
  return std::string(status);
}

std::vector<shell::CommandEntry> summary_commands() {
  using shell::Arg;
  using shell::OptArg;
  constexpr auto Task = shell::CommandMode::Task;
  const shell::StateParam<database::AppState> state{"state"};
  // Handlers receive this argument unnamed and do not read it. It still has to be listed, because
  // descriptors are matched to handler parameters by position.
  const OptArg<std::string> auth_token{"authToken"};
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "api_process_transcript", Task, kArea,
      [](std::string text, std::string model, std::string model_name, OptText meeting_id,
         std::optional<std::int32_t> chunk_size, std::optional<std::int32_t> overlap, OptText custom_prompt,
         OptText template_id, OptText, OptText language, ShellRef shell, AppStatePtr app) {
        shell::Shell* sh = &shell.get();
        StartArgs args{std::move(text), std::move(model), std::move(model_name), std::move(meeting_id), chunk_size,
                       overlap,         std::move(custom_prompt), std::move(template_id), std::move(language)};
        // The closure is mutable so that args can be moved into the call, which means it may run
        // only once. It holds the application state by shared pointer, keeping the pool alive
        // until the work ends, but the shell by plain pointer, so the shell must outlive it.
        return on_blocking_pool(*sh, [sh, app, args = std::move(args)]() mutable {
          return process_transcript(*sh, app->database_manager.pool(), std::move(args));
        });
      },
      Arg<std::string>{"text"}, Arg<std::string>{"model"}, Arg<std::string>{"modelName"},
      OptArg<std::string>{"meetingId"}, OptArg<std::int32_t>{"chunkSize"}, OptArg<std::int32_t>{"overlap"},
      OptArg<std::string>{"customPrompt"}, OptArg<std::string>{"templateId"}, auth_token,
      OptArg<std::string>{"language"}, shell::AppParam{}, state));
  out.push_back(shell::command(
      "api_get_summary", Task, kArea,
      [](std::string meeting_id, OptText, ShellRef shell, AppStatePtr app) {
        // The id is moved into the closure because the handler's own parameter is gone by the time
        // the pool runs the work.
        return on_blocking_pool(shell.get(), [app, id = std::move(meeting_id)] {
          return get_summary(app->database_manager.pool(), id);
        });
      },
      Arg<std::string>{"meetingId"}, auth_token, shell::AppParam{}, state));
  out.push_back(shell::command(
      "api_cancel_summary", Task, kArea,
      [](std::string meeting_id, ShellRef shell, AppStatePtr app) {
        return on_blocking_pool(shell.get(), [app, id = std::move(meeting_id)] {
          return cancel_summary(app->database_manager.pool(), id);
        });
      },
      Arg<std::string>{"meetingId"}, shell::AppParam{}, state));
  out.push_back(shell::command(
      "api_save_meeting_summary", Task, kArea,
      [](std::string meeting_id, OrderedJson summary, OptText, ShellRef shell, AppStatePtr app) {
        return on_blocking_pool(shell.get(), [app, id = std::move(meeting_id), summary = std::move(summary)] {
          return save_meeting_summary(app->database_manager.pool(), id, summary);
        });
      },
      Arg<std::string>{"meetingId"}, Arg<OrderedJson>{"summary"}, auth_token, shell::AppParam{}, state));
  // Immediate mode fits because the handler just reads one atomic flag: no database, no waiting
  // and no arguments.
  out.push_back(shell::command("is_builtin_summary_generating_command", shell::CommandMode::Immediate, kArea,
                               [] { return is_builtin_summary_generating(); }));
  return out;
}

// These handlers need no database state; only export and import ask for the shell, to open their
// dialogs.
std::vector<shell::CommandEntry> template_commands(TemplateCommandDeps deps) {
  using shell::Arg;
  using shell::CommandMode;
  constexpr auto Task = CommandMode::Task;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command("api_list_templates", Task, kArea, [] { return list_templates(); }));
  out.push_back(shell::command("api_get_template_details", Task, kArea,
                               [](std::string id) { return get_template_details(id); },
                               Arg<std::string>{"templateId"}));
  out.push_back(shell::command("api_save_custom_template", Task, kArea,
                               [](std::string id, std::string json) { return save_custom_template(id, json); },
                               Arg<std::string>{"templateId"}, Arg<std::string>{"templateJson"}));
  out.push_back(shell::command("api_delete_custom_template", Task, kArea,
                               [](std::string id) { return delete_custom_template(id); },
                               Arg<std::string>{"templateId"}));
  out.push_back(shell::command("api_validate_template", Task, kArea,
                               [](std::string json) { return validate_template(json); },
                               Arg<std::string>{"templateJson"}));
  out.push_back(shell::command("api_export_template", Task, kArea,
                               [](std::string id, ShellRef shell) { return export_template(shell.get(), std::move(id)); },
                               Arg<std::string>{"templateId"}, shell::AppParam{}));
  // The clock is moved into the handler and copied into each import, so repeated calls keep
  // working. An empty one makes import_template fall back to the system clock.
  out.push_back(shell::command("api_import_template", Task, kArea,
                               [now = std::move(deps.now_ms)](ShellRef shell) { return import_template(shell.get(), now); },
                               shell::AppParam{}));
  return out;
}

}  // namespace corvane::summary
