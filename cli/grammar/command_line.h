// The command line of corvane-zyle: the grammar (program identity, six global options, 17 subcommands and their
// arguments) and its conversion into the typed `Cli` record that the entry dispatches on.
//
// `parse_command_line` answers either `Cli` or the parser's `ParseError` (help and version displays included),
// whose text the entry prints as it stands. Pure; no global state.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "grammar/parser.h"

namespace corvane::cli::grammar {

using Path = std::filesystem::path;
using Count = std::uint64_t;

// Commands without arguments are empty types: the alternative held by the variant already says
// which one was chosen.
struct Health {};
struct Doctor {};
struct Version {};
struct Whoami {};
struct Search {
  std::string query;
};

struct MeetingsList {
  // Absent when not typed, which differs from a typed 0.
  std::optional<Count> limit;
  std::optional<Count> offset;
};
struct MeetingsGet {
  std::string id;
};
struct MeetingsExport {
  std::string id;
  std::string format;
};
struct MeetingsRename {
  std::string id;
  std::string title;
};
// The switches are carried as typed; yes does not imply delete_files.
struct MeetingsDelete {
  std::string id;
  bool yes = false;
  bool delete_files = false;
};
struct MeetingsSpeakerLabels {
  std::string id;
  // JSON text as typed, not yet parsed or checked.
  std::string labels;
};
using MeetingsCommand =
    std::variant<MeetingsList, MeetingsGet, MeetingsExport, MeetingsRename, MeetingsDelete, MeetingsSpeakerLabels>;
struct MeetingsArgs {
  MeetingsCommand command;
};

struct TranscriptGet {
  std::string id;
};
struct TranscriptArgs {
  std::variant<TranscriptGet> command;
};

struct SummaryGet {
  std::string id;
};
// After a successful parse exactly one of text and file is set.
struct SummarySet {
  std::string id;
  std::optional<std::string> text;
  std::optional<Path> file;
};
struct SummaryWait {
  std::string id;
  std::string operation_id;
  // In seconds. convert overwrites this with the grammar's value, whose default is also 300, so
  // changing the initializer alone does not change what a user gets.
  Count wait_timeout = 300;
};
// Options left out stay absent rather than becoming empty strings, whereas `--model=` gives a
// present but empty model.
struct SummaryRegenerate {
  std::string id;
  std::optional<std::string> model;
  std::optional<std::string> model_name;
  std::optional<std::string> template_id;
  std::optional<std::string> language;
};
using SummaryCommand = std::variant<SummaryGet, SummarySet, SummaryWait, SummaryRegenerate>;
struct SummaryArgs {
  SummaryCommand command;
};

struct JobsList {};
struct JobsGet {
  std::string id;
};
struct JobsWait {
  std::string id;
  Count wait_timeout = 300;
};
struct JobsDiarization {
  std::string meeting_id;
  std::optional<Count> speaker_count;
};
struct JobsCancel {
  std::string id;
};
struct JobsPause {
  std::string id;
};
struct JobsResume {
  std::string id;
};
struct JobsRetry {
  std::string id;
};
struct JobsImport {
  // The path as typed; parsing does not look whether the file exists.
  Path file;
  std::optional<std::string> title;
  std::optional<std::string> language;
  std::optional<std::string> model;
  std::optional<std::string> provider;
};
using JobsCommand =
    std::variant<JobsList, JobsGet, JobsWait, JobsDiarization, JobsCancel, JobsPause, JobsResume, JobsRetry, JobsImport>;
struct JobsArgs {
  JobsCommand command;
};

struct ConfigGet {
  std::string section;
};
// As in SummarySet, one of the two sources is set and the other absent.
struct ConfigSet {
  std::string section;
  std::optional<std::string> json_body;
  std::optional<Path> file;
};
struct ConfigArgs {
  std::variant<ConfigGet, ConfigSet> command;
};

struct DevicesList {};
struct DevicesArgs {
  std::variant<DevicesList> command;
};
struct ModelsList {};
struct ModelsArgs {
  std::variant<ModelsList> command;
};

// All three may be absent, as after a bare `recording start`.
struct RecordingStart {
  std::optional<std::string> meeting_name;
  std::optional<std::string> mic;
  std::optional<std::string> system;
};
struct RecordingStop {};
struct RecordingPause {};
struct RecordingResume {};
struct RecordingStatus {};
struct RecordingWait {
  std::string until;  // "started" or "stopped"
  Count wait_timeout = 300;
};
using RecordingCommand =
    std::variant<RecordingStart, RecordingStop, RecordingPause, RecordingResume, RecordingStatus, RecordingWait>;
struct RecordingArgs {
  RecordingCommand command;
};

struct WebhooksAdd {
  std::string url;
  // Comma-separated names in one string, not split.
  std::string events;
};
struct WebhooksList {
  bool all = false;
};
struct WebhooksGet {
  std::string id;
};
struct WebhooksRemove {
  std::string id;
  bool yes = false;
};
struct WebhooksDeliveries {
  std::string id;
};
struct WebhooksTest {
  std::string id;
};
using WebhooksCommand =
    std::variant<WebhooksAdd, WebhooksList, WebhooksGet, WebhooksRemove, WebhooksDeliveries, WebhooksTest>;
struct WebhooksArgs {
  WebhooksCommand command;
};

struct InstallArgs {
  // Absent when --dir is not typed, since the grammar declares no default value for it.
  std::optional<Path> dir;
  bool force = false;
  bool copy = false;
};

struct PairArgs {
  std::string host;
  std::string client_name;
  std::string scopes;  // comma-separated, unsplit
  // The one field that can be absent: host is required, and the other two have defaults in the
  // grammar.
  std::optional<std::string> fingerprint;
};

struct McpInstallArgs {
  std::optional<Path> config;
  std::string name;
  // Independent of write: neither switch turns the other on.
  bool record = false;
  bool write = false;
};
// A type of its own, distinct from the top-level Doctor command.
struct McpDoctor {};
// The two switches are filled in whether or not a subcommand follows.
struct McpArgs {
  bool read_only = false;
  bool allow_webhooks = false;
  std::optional<std::variant<McpInstallArgs, McpDoctor>> command;  // absent: serve over stdio
};

// In the order of the help listing.
using Command = std::variant<Health, Doctor, Version, Whoami, Search, MeetingsArgs, TranscriptArgs, SummaryArgs,
                             JobsArgs, ConfigArgs, DevicesArgs, ModelsArgs, RecordingArgs, WebhooksArgs, InstallArgs,
                             PairArgs, McpArgs>;

// Holds what was typed plus the grammar's defaults. Nothing from the environment is mixed in, so
// an absent server or token only means that the option was not given.
struct Cli {
  std::optional<std::string> server;
  std::optional<std::string> token;
  // Not set together with token, since the grammar declares the two as conflicting.
  std::optional<Path> token_file;
  bool json = false;
  Count timeout = 10;
  bool quiet = false;
  Command command;
  std::vector<std::string> command_words;  // the subcommand words as parsed ("meetings", "list")
};

// The complete grammar; `version` is the program's version text.
CommandDecl build_grammar(const std::string& version);

// args[0] is the program name and parsing starts at args[1]. An empty list or a lone program name
// yields the help page as a Failure.
std::expected<Cli, ParseError> parse_command_line(const std::vector<std::string>& args, const std::string& version);

}  // namespace corvane::cli::grammar
