/*
 * Turns each parsed jobs subcommand into gateway requests and renders the answers for people. run
 * picks the handler from the command variant; most handlers only build a path and pass it with a
 * formatter to the shared call-and-print helpers, whose result becomes the exit code. The
 * formatters read through the tolerant field helpers, so an incomplete answer still prints. wait
 * hands over to the event stream code, and import is the one handler with several local and remote
 * checks before its main request. No state is kept between calls.
 */
#include "commands/jobs.h"

#include <charconv>
#include <iostream>

#include "client/client.h"
#include "commands/call_and_print.h"
#include "commands/fields.h"
#include "commands/system.h"
#include "commands/table.h"
#include "support/files.h"
#include "support/text.h"

namespace corvane::cli::commands::jobs {

using nlohmann::json;

namespace {

const std::string JOBS = "/v1/jobs";

// The id is encoded here, so callers pass it as typed. "m1" with "cancel" gives
// "/v1/jobs/m1/cancel"; the action is appended as it is and must be a plain path word.
std::string job_path(const std::string& id) { return JOBS + "/" + segment(id); }
std::string job_path(const std::string& id, const char* action) { return job_path(id) + "/" + action; }

// to_chars without a precision writes the fewest digits that read back as the same double,
// independent of the locale: 0.5 gives "0.5" and 1.0 gives "1". The 64 bytes are ample for that
// form, so the error code is not consulted.
std::string shortest(double value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, written.ptr);
}

// A control verb: POST "{}" and, for people, a line naming the job as the user typed it.
int control(const ClientContext& context, const output::OutputFlags& flags, const std::string& id, const char* action,
            const char* done) {
  return post_and_print(context, flags, job_path(id, action), json::object(),
                        fixed_text("job " + id + " " + done));
}

void print_error(const output::OutputFlags& flags, const std::string& message) {
  std::cerr << output::format_error(flags, message) << "\n";
}

// Compares whole scope names exactly. A missing or mistyped "scopes" gives an empty array and so
// false.
bool has_scope(const json& whoami, const std::string& scope) {
  for (const auto& item : field_array(whoami, "scopes")) {
    if (item.is_string() && item.get_ref<const std::string&>() == scope) return true;
  }
  return false;
}

}  // namespace

// The first four lines are printed even when their fields are missing, which keeps the shape
// stable; the later ones appear only when the field has the right type.
std::string format_job(const json& job) {
  std::string out = "id: " + field_text(job, "id") + "\nkind: " + field_text(job, "kind") +
                    "\nstate: " + field_text(job, "state") + "\nstage: " + field_text(job, "stage");
  // Needed before the lookups below: a value that is not an object yields just the four empty
  // lines.
  if (!job.is_object()) return out;
  if (const auto progress = job.find("progress"); progress != job.end() && progress->is_number()) {
    out += "\nprogress: " + shortest(progress->get<double>());
  }
  // The array fixes the order of the optional lines, whatever order the answer has.
  for (const char* key : {"meeting_id", "message", "error"}) {
    const auto found = job.find(key);
    if (found != job.end() && found->is_string()) out += std::string("\n") + key + ": " + found->get<std::string>();
  }
  return out;
}

std::string format_list(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  // One row per item, even one that is not an object; that row has five empty cells, matching the
  // five headings.
  for (const auto& job : field_array(answer, "jobs")) {
    rows.push_back({field_text(job, "id"), field_text(job, "kind"), field_text(job, "state"), field_text(job, "stage"),
                    field_text(job, "meeting_id")});
  }
  return simple_table({"ID", "KIND", "STATE", "STAGE", "MEETING_ID"}, rows);
}

std::string format_job_id(const json& answer) { return "job_id: " + field_text(answer, "job_id"); }

std::optional<std::string> upload_name(const std::filesystem::path& path) {
  // Walks all components and keeps the last usable one. "rec/talk.wav/" iterates as rec, talk.wav
  // and an empty part, so the result is "talk.wav"; "rec/.." ends on ".." and gives nothing.
  std::optional<std::filesystem::path> last;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  // An empty path or "." leaves `last` unset, and "/" leaves the root itself; neither names a
  // file.
  if (!last || *last == ".." || *last == path.root_directory() || *last == path.root_name()) return std::nullopt;
  std::string name = last->string();
  if (!support::is_valid_utf8(name)) return std::nullopt;
  return name;
}

std::string import_path(const std::string& file_name, const std::optional<std::string>& title,
                        const std::optional<std::string>& language, const std::optional<std::string>& model,
                        const std::optional<std::string>& provider) {
  std::string path = JOBS + "/import?filename=" + system::urlencode(file_name);
  // The pairs hold pointers to the optionals, so no text is copied; *value is the optional and
  // **value its text. File "talk" with only language "en" gives
  // "/v1/jobs/import?filename=talk&language=en". A value given as empty text is still sent, as
  // "&model=".
  for (const auto& [name, value] :
       {std::pair{"title", &title}, std::pair{"language", &language}, std::pair{"model", &model},
        std::pair{"provider", &provider}}) {
    if (*value) path += std::string("&") + name + "=" + system::urlencode(**value);
  }
  return path;
}

std::string insufficient_scope_message(const std::string& required, const json& whoami) {
  return "insufficient scope: '" + required +
         "' required for jobs import (token has: " + join_texts(field_array(whoami, "scopes"), ", ") + ")";
}

int list(const ClientContext& context, const output::OutputFlags& flags) {
  return get_and_print(context, flags, JOBS, format_list);
}

int get(const ClientContext& context, const output::OutputFlags& flags, const std::string& id) {
  return get_and_print(context, flags, job_path(id), format_job);
}

int wait(const ClientContext& context, const output::OutputFlags& flags, const std::string& id,
         std::uint64_t wait_timeout, const wait::Fetch& fetch) {
  // The timeout goes both into the query, for the gateway, and to the wait code, so the two work
  // from the same number. "job.failed" is the event name passed on as the failure case.
  return wait::run(context, flags, job_path(id, "wait") + "?timeout=" + std::to_string(wait_timeout), wait_timeout,
                   fetch, "job.failed");
}

int diarization(const ClientContext& context, const output::OutputFlags& flags, const std::string& meeting_id,
                std::optional<std::uint64_t> speaker_count) {
  // Both keys are always present: without a count the body carries "speaker_count": null.
  const json body{{"meeting_id", meeting_id}, {"speaker_count", speaker_count ? json(*speaker_count) : json(nullptr)}};
  return post_and_print(context, flags, JOBS + "/diarization", body, format_job_id);
}

int cancel(const ClientContext& context, const output::OutputFlags& flags, const std::string& id) {
  return control(context, flags, id, "cancel", "cancelled");
}

int pause(const ClientContext& context, const output::OutputFlags& flags, const std::string& id) {
  return control(context, flags, id, "pause", "paused");
}

int resume(const ClientContext& context, const output::OutputFlags& flags, const std::string& id) {
  return control(context, flags, id, "resume", "resumed");
}

int retry(const ClientContext& context, const output::OutputFlags& flags, const std::string& id) {
  // Unlike the control verbs, this prints the job id from the answer, not the one the user typed.
  return post_and_print(context, flags, job_path(id, "retry"), json::object(), format_job_id);
}

int import(const ClientContext& context, const output::OutputFlags& flags, const grammar::JobsImport& args) {
  const std::string shown = args.file.string();
  // The name is settled before any file or network access, so a path such as ".." fails at once.
  const auto name = upload_name(args.file);
  if (!name) {
    print_error(flags, shown + " has no file name to upload");
    return 1;
  }
  // Kept open from the check to the upload, so the file sent is the one checked.
  auto file = support::InputFile::open(args.file);
  if (!file) {
    print_error(flags, "failed to read " + shown + ": " + file.error());
    return 1;
  }
  // The same limit is given to the scope request and to the upload, each as its own call.
  const auto timeout = client::timeout_seconds(context.timeout);
  auto whoami = client::get_json(context.server + "/v1/whoami", context.token, timeout);
  if (!whoami) return report_error(flags, whoami.error());
  // Stops before any audio is sent. Exit code 4 sets this refusal apart from the local failures
  // above, which give 1.
  if (!has_scope(*whoami, "write")) {
    print_error(flags, insufficient_scope_message("write", *whoami));
    return 4;
  }
  // The optional settings travel in the query because the request body is the raw file.
  const std::string url =
      context.server + import_path(*name, args.title, args.language, args.model, args.provider);
  return print_write_result(flags, client::post_binary(url, context.token, *file, timeout), format_job_id);
}

int run(const ClientContext& context, const output::OutputFlags& flags, const grammar::JobsArgs& args) {
  using namespace grammar;
  return std::visit(
      [&](const auto& command) -> int {
        using T = std::decay_t<decltype(command)>;
        // if constexpr compiles only the branch matching the alternative, so each may use fields
        // that others lack. A new command type needs its own line here, or the lambda ends without
        // returning a value.
        if constexpr (std::is_same_v<T, JobsList>) return list(context, flags);
        if constexpr (std::is_same_v<T, JobsGet>) return get(context, flags, command.id);
        // No fetch function is passed, so the default declared in the header is used.
        if constexpr (std::is_same_v<T, JobsWait>) return wait(context, flags, command.id, command.wait_timeout);
        if constexpr (std::is_same_v<T, JobsDiarization>) {
          return diarization(context, flags, command.meeting_id, command.speaker_count);
        }
        if constexpr (std::is_same_v<T, JobsCancel>) return cancel(context, flags, command.id);
        if constexpr (std::is_same_v<T, JobsPause>) return pause(context, flags, command.id);
        if constexpr (std::is_same_v<T, JobsResume>) return resume(context, flags, command.id);
        if constexpr (std::is_same_v<T, JobsRetry>) return retry(context, flags, command.id);
        if constexpr (std::is_same_v<T, JobsImport>) return import(context, flags, command);
      },
      args.command);
}

}  // namespace corvane::cli::commands::jobs
