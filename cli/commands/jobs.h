// The jobs subcommands: list, get, cancel, pause, resume, retry and diarization are one gateway call each printed
// by the call-and-print rule; wait blocks on the job's event stream (commands/wait.h) and exits 1 when the job
// failed; import uploads a local audio file as the raw request body. Job identifiers are percent-encoded into the
// path.
//
// import checks, in order and before anything is uploaded: that the path names a file (else "{} has no file name
// to upload", 1), that it opens for reading ("failed to read {}: {}", 1) and that the credential holds the
// "write" scope (GET /v1/whoami; else the insufficient-scope message, 4). The file is then streamed, never held
// in memory whole; the global --timeout bounds the whole upload. Every handler answers the exit code; blocking,
// on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/client_context.h"
#include "commands/wait.h"
#include "grammar/command_line.h"
#include "output/output.h"

namespace corvane::cli::commands::jobs {

// "id", "kind", "state", "stage" lines (empty when not texts), "progress: {}" in the shortest decimal form when it
// is a number, then "meeting_id", "message" and "error" lines for those that are texts.
std::string format_job(const nlohmann::json& job);
// The ID, KIND, STATE, STAGE, MEETING_ID table of the answer's "jobs".
std::string format_list(const nlohmann::json& answer);
// "job_id: {}".
std::string format_job_id(const nlohmann::json& answer);

// The file name that import sends: the path's last component, ignoring "." components and a trailing "/";
// nothing when that is ".." or a root, or when it is not valid UTF-8.
std::optional<std::string> upload_name(const std::filesystem::path& path);
// "/v1/jobs/import?filename={}" then "&title=", "&language=", "&model=", "&provider=" for the values given, each
// value percent-encoded.
std::string import_path(const std::string& file_name, const std::optional<std::string>& title,
                        const std::optional<std::string>& language, const std::optional<std::string>& model,
                        const std::optional<std::string>& provider);
// "insufficient scope: '{required}' required for jobs import (token has: {the answer's scopes joined by ", "})".
std::string insufficient_scope_message(const std::string& required, const nlohmann::json& whoami);

int list(const ClientContext& context, const output::OutputFlags& flags);
int get(const ClientContext& context, const output::OutputFlags& flags, const std::string& id);
int wait(const ClientContext& context, const output::OutputFlags& flags, const std::string& id,
         std::uint64_t wait_timeout, const wait::Fetch& fetch = client::get_text);
int diarization(const ClientContext& context, const output::OutputFlags& flags, const std::string& meeting_id,
                std::optional<std::uint64_t> speaker_count);
int cancel(const ClientContext& context, const output::OutputFlags& flags, const std::string& id);
int pause(const ClientContext& context, const output::OutputFlags& flags, const std::string& id);
int resume(const ClientContext& context, const output::OutputFlags& flags, const std::string& id);
int retry(const ClientContext& context, const output::OutputFlags& flags, const std::string& id);
int import(const ClientContext& context, const output::OutputFlags& flags, const grammar::JobsImport& args);

int run(const ClientContext& context, const output::OutputFlags& flags, const grammar::JobsArgs& args);

}  // namespace corvane::cli::commands::jobs
