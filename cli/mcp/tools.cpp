/*
 * Joins a static table of tool rows to API operations through the operation id, and answers
 * questions about the result. For listing, each row is matched, filtered by scope and read-only
 * mode, given a schema from its path, query and body arguments, and sorted by name; the webhook
 * gate is a separate pass over that list. At call time the same lookup runs from the tool name to
 * the row to the operation, and gives the needed scope and the write and wait flags. Both routes
 * treat an operation without a scope as needing delete, so they must keep the same default.
 */
#include "mcp/tools.h"

#include <algorithm>
#include <map>

namespace corvane::cli::mcp::tools {
namespace {

using manifest::Scope;
using nlohmann::json;

// Wording and permitted values for an argument name, shared by every tool that uses the name. An
// empty `enumeration` means no "enum" key is written.
struct ArgumentText {
  const char* description;
  std::vector<std::string> enumeration;
};

// Keyed by argument name alone, so changing a text here changes it in each tool with that
// argument: `limit` serves both list_meetings and search_transcripts. A name without an entry,
// such as `timeout`, gets a schema with only its type. The keys are views of string literals and
// so stay valid for the whole run.
const std::map<std::string_view, ArgumentText>& argument_texts() {
  static const std::map<std::string_view, ArgumentText> texts = {
      {"q", {"The full-text search query (required).", {}}},
      {"text", {"The summary text to store.", {}}},
      {"until", {"Which event to wait for: started or stopped.", {"started", "stopped"}}},
      {"format",
       {"Export format: md, txt, or json (markdown/text also accepted).", {"md", "txt", "json", "markdown", "text"}}},
      {"section",
       {"The config section name.",
        {"vad", "diarization", "speaker-identification", "meeting-detection", "global-shortcut", "audio-player",
         "custom-words", "initial-prompt"}}},
      {"offset", {"Row offset for pagination.", {}}},
      {"labels", {"A JSON object mapping speaker clusterKey to display name.", {}}},
      {"limit", {"Max rows to return.", {}}},
      {"title", {"The new meeting title.", {}}},
      {"model", {"The summary provider (e.g. ollama, openai).", {}}},
      {"language", {"Summary language, or auto-translate.", {}}},
      {"model_name", {"The specific model name.", {}}},
      {"template_id", {"The summary template id.", {}}},
      {"meeting_name", {"Optional name for the new meeting.", {}}},
  };
  return texts;
}

// `opt` and `req` differ only in the `required` flag, which `input_schema` turns into an entry of
// the schema's "required" list.
Param opt(std::string name, std::string type) { return {std::move(name), std::move(type), false}; }
Param req(std::string name, std::string type) { return {std::move(name), std::move(type), true}; }

// With nothing held, both branches answer false. Delete does not imply read: a token holding only
// delete fails a read check, while one holding any other scope passes it.
bool allowed_by_scopes(const std::vector<Scope>& held, Scope needed) {
  if (needed == Scope::Read) {
    return std::any_of(held.begin(), held.end(), [](Scope s) { return s != Scope::Delete; });
  }
  return std::find(held.begin(), held.end(), needed) != held.end();
}

// Builds the argument schema from three sources: path placeholders first, then query, then body.
// All share one flat property map, so a name that occurs twice keeps the schema written last.
json input_schema(const ToolMeta& row, const manifest::Operation& op) {
  json properties = json::object();
  json required = json::array();
  for (const auto& name : path_params(op.path)) {
    json schema{{"type", "string"}, {"description", "The " + name + "."}};
    // These placeholders accept only fixed values. `at` throws for a missing key, so each name
    // listed here must keep its entry in `argument_texts`.
    if (name == "until" || name == "format" || name == "section") {
      schema["enum"] = argument_texts().at(name).enumeration;
    }
    properties[name] = std::move(schema);
    // A path placeholder has no optional form, since the URL can't be built without it.
    required.push_back(name);
  }
  for (const auto* list : {&row.query, &row.body}) {
    for (const auto& param : *list) {
      properties[param.name] = prop_schema(param.name, param.type);
      if (param.required) required.push_back(param.name);
    }
  }
  // The prefix is itself 17 characters long, so the bare meeting path gets the alias just as its
  // sub-paths do. The alias has to be listed because the schema below forbids additional
  // properties.
  if (op.path.size() > 16 && op.path.starts_with("/v1/meetings/{id}")) {
    properties["meeting_id"] = {{"type", "string"}, {"description", "Alias for `id` (the meeting id)."}};
  }
  json schema{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // The key is left out entirely when nothing is required, as for a tool with neither placeholders
  // nor required arguments.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

}  // namespace

// Each row gives operation id, tool name, description, query arguments, body arguments and, where
// present, the `overwrites` flag as a trailing `true`. The operation id must match the operation
// exactly or the tool drops out of the list with a warning. Path placeholders are not repeated
// here, because `input_schema` takes them from the operation's path. The rows are built once and
// never change, so pointers to them stay valid.
const std::vector<ToolMeta>& table() {
  static const std::vector<ToolMeta> rows = {
      {"get_v1_whoami", "whoami", "Identify the current API token: its id and the scopes it was granted.", {}, {}},
      {"get_v1_meetings", "list_meetings", "List meetings (most recent first) with id, title, status, and timestamps.",
       {opt("limit", "integer"), opt("offset", "integer")}, {}},
      {"get_v1_meetings_id", "get_meeting", "Get one meeting's metadata by id.", {}, {}},
      {"get_v1_meetings_id_transcript", "get_transcript", "Get the full transcript segments for a meeting.", {}, {}},
      {"get_v1_meetings_id_summary", "get_summary", "Get the generated summary for a meeting.", {}, {}},
      {"get_v1_search", "search_transcripts", "Full-text search across all meeting transcripts.",
       {req("q", "string"), opt("limit", "integer"), opt("offset", "integer")}, {}},
      {"get_v1_config_section", "get_config", "Read one app config section (e.g. vad, diarization).", {}, {}},
      {"get_v1_meetings_id_export", "export_meeting",
       "Export a meeting as a document. format: 'md' (markdown), 'txt' (plain text), or 'json'; 'markdown' and "
       "'text' are accepted aliases. Returns the document as text.",
       {opt("format", "string")}, {}},
      {"get_v1_jobs", "list_jobs", "List background jobs (diarization etc) with status.", {}, {}},
      {"get_v1_jobs_id", "get_job",
       "Get one background job's status and detail by id, including the meeting_id it produced (available "
       "mid-import) and its origin.",
       {}, {}},
      {"get_v1_devices", "list_devices", "List available audio input/output devices.", {}, {}},
      {"get_v1_models", "list_models", "List installed Whisper transcription models.", {}, {}},
      {"get_v1_recording", "get_recording_state",
       "Get the current recording state: active flag, active meeting id, paused.", {}, {}},
      {"get_v1_webhooks", "list_webhooks", "List registered webhooks.", {opt("all", "boolean")}, {}},
      {"get_v1_webhooks_id_deliveries", "list_webhook_deliveries", "List recent delivery attempts for one webhook.",
       {}, {}},
      {"patch_v1_meetings_id", "rename_meeting", "Rename a meeting.", {}, {req("title", "string")}, true},
      {"put_v1_meetings_id_summary", "set_summary", "Overwrite a meeting's summary with the given text.", {},
       {req("text", "string")}, true},
      {"post_v1_meetings_id_summary_regenerate", "regenerate_summary",
       "Regenerate a meeting's summary. All body fields are optional overrides.", {},
       {opt("model", "string"), opt("model_name", "string"), opt("template_id", "string"), opt("language", "string")},
       true},
      {"put_v1_meetings_id_speaker_labels", "set_speaker_labels",
       "Set speaker display names for a meeting (a map of clusterKey to displayName).", {}, {req("labels", "object")},
       true},
      {"post_v1_jobs_diarization", "submit_diarization", "Submit a diarization job for a meeting.", {},
       {req("meeting_id", "string"), opt("speaker_count", "integer")}},
      {"post_v1_jobs_id_cancel", "cancel_job", "Cancel a running background job.", {}, {}},
      {"post_v1_jobs_id_pause", "pause_job", "Pause a running background job.", {}, {}},
      {"post_v1_jobs_id_resume", "resume_job", "Resume a paused background job.", {}, {}},
      {"post_v1_jobs_id_retry", "retry_job", "Retry a failed background job.", {}, {}},
      {"post_v1_recording_start", "start_recording",
       "Start a recording. Returns immediately with the new meeting id and state 'starting' before capture is fully "
       "live; confirm with wait_for_recording(until='started'). All body fields are optional.",
       {},
       {opt("meeting_name", "string"), opt("mic_device_name", "string"), opt("system_device_name", "string"),
        opt("consent_attested", "boolean")}},
      {"post_v1_recording_stop", "stop_recording",
       "Stop the active recording. If a recording is active, returns immediately with state 'stopping' while "
       "finalization completes (confirm with wait_for_recording(until='stopped')); if nothing is recording, returns "
       "state 'idle' and changes nothing.",
       {}, {}},
      {"post_v1_recording_pause", "pause_recording", "Pause the active recording.", {}, {}},
      {"post_v1_recording_resume", "resume_recording", "Resume the paused recording.", {}, {}},
      {"post_v1_webhooks", "create_webhook", "Register a webhook for the given event types.", {},
       {req("url", "string"), req("events", "array"), opt("delivery_mode", "string")}},
      {"delete_v1_webhooks_id", "delete_webhook", "Delete a registered webhook.", {}, {}, true},
      {"post_v1_webhooks_id_test", "test_webhook", "Send a test delivery to a webhook.", {}, {}},
      {"get_v1_jobs_id_wait", "wait_for_job",
       "Wait (bounded) for a background job to finish. Resolves on completion, failure, or cancellation, or returns "
       "a timeout event if it does not finish within the timeout (default 30s).",
       {opt("timeout", "integer")}, {}},
      {"get_v1_recording_wait", "wait_for_recording",
       "Wait (bounded) for the recording to reach a target state. 'until' must be 'started' or 'stopped'. Returns a "
       "timeout event if the state is not reached within the timeout (default 30s).",
       {req("until", "string"), opt("timeout", "integer")}, {}},
  };
  return rows;
}

// The pointer refers to the static table and stays valid; null means that no row has this name.
const ToolMeta* find_tool(std::string_view name) {
  for (const auto& row : table()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// The pointer refers to an element of the caller's vector, so it must not be used after that
// vector is changed or destroyed. Null means not found.
const manifest::Operation* find_operation(const std::vector<manifest::Operation>& operations,
                                          std::string_view operation_id) {
  for (const auto& op : operations) {
    if (op.operation_id == operation_id) return &op;
  }
  return nullptr;
}

// Starts from the type, then adds the shared text if the name has one. For `limit` of type
// "integer" the result has type "integer" and the description "Max rows to return."; objects and
// arrays are declared to hold strings.
json prop_schema(std::string_view name, std::string_view type) {
  json schema;
  if (type == "object") {
    schema = {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}};
  } else if (type == "array") {
    schema = {{"type", "array"}, {"items", {{"type", "string"}}}};
  } else {
    schema = {{"type", type}};
  }
  if (const auto found = argument_texts().find(name); found != argument_texts().end()) {
    if (!found->second.enumeration.empty()) schema["enum"] = found->second.enumeration;
    schema["description"] = found->second.description;
  }
  return schema;
}

// For `/v1/meetings/{id}/transcript` the braces sit at offsets 13 and 16, so two characters are
// taken from offset 14, giving "id". An opening brace that is never closed ends the scan, keeping
// the names found so far.
std::vector<std::string> path_params(std::string_view path) {
  std::vector<std::string> out;
  for (std::size_t open = path.find('{'); open != std::string_view::npos; open = path.find('{', open + 1)) {
    const auto close = path.find('}', open);
    if (close == std::string_view::npos) break;
    out.emplace_back(path.substr(open + 1, close - open - 1));
  }
  return out;
}

std::vector<json> advertised_tools(const std::vector<manifest::Operation>& operations, const std::vector<Scope>& held,
                                   bool read_only, std::ostream& warnings) {
  std::vector<json> out;
  for (const auto& row : table()) {
    const auto* op = find_operation(operations, row.operation_id);
    // Checked before any filter, so a row without its operation is reported whatever the token
    // holds, and on each call.
    if (!op) {
      warnings << "mcp: tool " << row.name << " references unknown operationId " << row.operation_id
               << "; skipping\n";
      continue;
    }
    // An operation that declares no scope is listed only for a token holding delete, in line with
    // `required_scope_of`.
    if (!allowed_by_scopes(held, op->required_scope.value_or(Scope::Delete))) continue;
    if (read_only && !op->read_only) continue;
    out.push_back({{"name", row.name},
                   {"description", row.description},
                   {"inputSchema", input_schema(row, *op)},
                   {"annotations",
                    {{"readOnlyHint", op->read_only},
                     {"destructiveHint", op->destructive || row.overwrites},
                     {"idempotentHint", op->idempotent},
                     {"openWorldHint", false}}}});
  }
  // Puts the list in name order, independent of the order of rows in the table. `get_ref` compares
  // the names in place, without copying them.
  std::sort(out.begin(), out.end(), [](const json& a, const json& b) {
    return a["name"].get_ref<const std::string&>() < b["name"].get_ref<const std::string&>();
  });
  return out;
}

// Goes by tool name, not by path, so a new webhook tool is gated only if its name contains
// "webhook" in lower case. `advertised_tools` does not apply this itself; the caller has to run it
// on the list.
std::vector<json> gate_webhook_tools(std::vector<json> tools) {
  std::erase_if(tools, [](const json& tool) {
    return tool["name"].get_ref<const std::string&>().find("webhook") != std::string::npos;
  });
  return tools;
}

// Follows name to row to operation, and a gap at any step falls back to delete, which only a token
// holding delete itself can meet.
Scope required_scope_of(const std::vector<manifest::Operation>& operations, std::string_view tool) {
  const auto* row = find_tool(tool);
  const auto* op = row ? find_operation(operations, row->operation_id) : nullptr;
  return op && op->required_scope ? *op->required_scope : Scope::Delete;
}

// With known scopes {Read} and a required Delete this answers true; with `unknown` set the same
// call gives false, whatever `held` contains.
bool should_refuse_call(bool unknown, const std::vector<Scope>& held, Scope required) {
  return !unknown && !allowed_by_scopes(held, required);
}

// False covers two cases, a read-only operation and a tool that can't be resolved, so it does not
// prove that a name exists.
bool is_write_tool(const std::vector<manifest::Operation>& operations, std::string_view tool) {
  const auto* row = find_tool(tool);
  const auto* op = row ? find_operation(operations, row->operation_id) : nullptr;
  return op && !op->read_only;
}

// Decided by the operation's path, not by the tool's name: `/v1/jobs/{id}/wait` qualifies. A tool
// that can't be resolved answers false.
bool is_wait_tool(const std::vector<manifest::Operation>& operations, std::string_view tool) {
  const auto* row = find_tool(tool);
  const auto* op = row ? find_operation(operations, row->operation_id) : nullptr;
  return op && op->path.size() > 4 && op->path.ends_with("/wait");
}

}  // namespace corvane::cli::mcp::tools
