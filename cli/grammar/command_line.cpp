/*
 * Declares the command tree with small builder functions and turns a parsed command line into a
 * typed record. parse_command_line builds the tree and runs the parser on it, then convert picks
 * one command type from the subcommand words while a Reader fetches the values by id. The two
 * halves are linked by plain strings, so a command name or argument id spelled differently in the
 * builders and in convert compiles but does not match. Reader notes the first mandatory value it
 * cannot find, and parse_command_line looks at that note once the whole record is filled.
 */
#include "grammar/command_line.h"

#include <algorithm>
#include <cctype>

namespace corvane::cli::grammar {
namespace {

// Makes the lookup key from an option name, so --delete-files is stored and read as delete_files.
// Entries in conflicts_with and required_unless are compared with these ids and need underscores
// too.
std::string id_of(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// The lambda takes unsigned char because tolower is undefined for the negative values that a plain
// char may have for bytes above 127.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The id is the lowercased placeholder, so OPERATION_ID is read back as operation_id. Positionals
// made here are required, and long_name is left unset because there is no dashed form.
ArgDecl positional(const std::string& value_name, const std::string& help = "") {
  return ArgDecl{.id = lower(value_name), .value_name = value_name, .required = true, .help = help};
}

// Derives both id and placeholder from the long name: token-file gets the id token_file and is
// shown as --token-file <TOKEN_FILE>.
ArgDecl option(const std::string& long_name, ValueType type, const std::string& help = "", bool required = false) {
  std::string value_name = id_of(long_name);
  std::transform(value_name.begin(), value_name.end(), value_name.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  return ArgDecl{.id = id_of(long_name),
                 .long_name = long_name,
                 .value_name = value_name,
                 .type = type,
                 .required = required,
                 .help = help};
}

ArgDecl text(const std::string& long_name, const std::string& help = "", bool required = false) {
  return option(long_name, ValueType::Text, help, required);
}

// A switch carries no value, so the placeholder that option filled in is cleared again. One that
// is not given reads as false.
ArgDecl flag(const std::string& long_name, const std::string& help = "") {
  ArgDecl arg = option(long_name, ValueType::Switch, help);
  arg.value_name.clear();
  return arg;
}

// The default is kept as text and enters the result without the checks a typed value goes through.
// One for a Count must therefore be readable by parse_count; otherwise Reader::count would report
// the argument as missing.
ArgDecl with_default(ArgDecl arg, const std::string& value) {
  arg.default_value = value;
  return arg;
}

CommandDecl leaf(const std::string& name, const std::string& about, std::vector<ArgDecl> args = {}) {
  return CommandDecl{.name = name, .about = about, .args = std::move(args)};
}

// Makes the subcommand mandatory, so the parser refuses a bare `meetings` or `jobs` before convert
// sees it.
CommandDecl group(const std::string& name, const std::string& about, std::vector<CommandDecl> subcommands) {
  return CommandDecl{.name = name, .about = about, .subcommands = std::move(subcommands), .subcommand_required = true};
}

// Shared by the summary, jobs and recording wait commands. Its id wait_timeout is separate from
// the global timeout, so `--timeout 5 jobs wait J1 --wait-timeout 60` keeps 5 and 60 side by side.
ArgDecl wait_timeout() {
  return with_default(option("wait-timeout", ValueType::Count,
                             "Seconds to wait for the event; the global --timeout bounds each HTTP request, not the "
                             "wait"),
                      "300");
}

std::vector<ArgDecl> global_options() {
  std::vector<ArgDecl> globals = {
      text("server", "Gateway server URL (overrides CORVANE_ZYLE_SERVER and the default)"),
      text("token",
           "RETIRED: no longer accepted. It exposed the token on argv (visible to other local users via `ps`/`/proc`/"
           "shell history). Still parsed so passing it answers with a pointed refusal instead of a generic usage error "
           "- use --token-file or CORVANE_ZYLE_TOKEN"),
      option("token-file", ValueType::Path,
             "Read the Bearer token from a file (recommended over --token: never touches argv). Overrides "
             "CORVANE_ZYLE_TOKEN and the loopback token file"),
      flag("json", "Print raw JSON instead of human-readable output"),
      with_default(option("timeout", ValueType::Count, "Request timeout in seconds"), "10"),
      flag("quiet", "Suppress non-essential output"),
  };
  // Index 1 is the token entry, so reordering the list above has to be matched here. Naming the
  // conflict on one side is enough, because the parser tests a pair of given arguments in both
  // directions.
  globals[1].conflicts_with = {"token_file"};
  // The parser collects options with this mark from the root, which is why they are also accepted
  // after a subcommand.
  for (auto& arg : globals) arg.global = true;
  return globals;
}

// Positionals are filled in the order declared, while options and switches may stand anywhere
// after the command word. The title and labels options are marked required, so the parser refuses
// these commands without them.
CommandDecl meetings() {
  return group(
      "meetings", "Meeting metadata and export (GET /v1/meetings...)",
      {
          leaf("list", "GET /v1/meetings", {option("limit", ValueType::Count), option("offset", ValueType::Count)}),
          leaf("get", "GET /v1/meetings/{id}", {positional("ID")}),
          leaf("export", "GET /v1/meetings/{id}/export?format=", {positional("ID"), with_default(text("format"), "json")}),
          leaf("rename", "PATCH /v1/meetings/{id}", {positional("ID"), text("title", "", true)}),
          leaf("delete", "DELETE /v1/meetings/{id}",
               {positional("ID"),
                flag("yes", "Confirm the deletion without being asked. Required when standard input is not a "
                            "terminal (a script has nobody to ask); at a terminal the deletion is asked for first"),
                flag("delete-files", "Also delete the meeting's recording files. Off by default: the audio is retained "
                                     "and only the stored meeting content goes")}),
          leaf("speaker-labels", "PUT /v1/meetings/{id}/speaker-labels",
               {positional("ID"), text("labels", R"(JSON object string, e.g. '{"Speaker 1":"Alice"}')", true)}),
      });
}

CommandDecl summary() {
  ArgDecl text_arg = text("text", "", true);
  // Together the two settings mean exactly one of --text and --file: neither is reported as a
  // missing argument, both as a conflict. The required mark has to stay, since the parser looks at
  // required_unless only for required arguments.
  text_arg.required_unless = "file";
  text_arg.conflicts_with = {"file"};
  ArgDecl operation = positional("OPERATION_ID");
  return group(
      "summary", "Meeting summary (GET /v1/meetings/{id}/summary)",
      {
          leaf("get", "GET /v1/meetings/{id}/summary", {positional("ID")}),
          leaf("set", "PUT /v1/meetings/{id}/summary", {positional("ID"), text_arg, option("file", ValueType::Path)}),
          leaf("wait",
               "GET /v1/meetings/{id}/summary/operations/{operation_id}/wait (SSE): block until the named regeneration "
               "reaches a terminal state",
               {positional("ID"), operation, wait_timeout()}),
          leaf("regenerate", "POST /v1/meetings/{id}/summary/regenerate",
               {positional("ID"), text("model"), text("model-name"), text("template-id"), text("language")}),
      });
}

CommandDecl jobs() {
  return group(
      "jobs", "Background jobs (GET /v1/jobs)",
      {
          leaf("list", "GET /v1/jobs"),
          leaf("get", "GET /v1/jobs/{id}", {positional("ID")}),
          leaf("wait",
               "GET /v1/jobs/{id}/wait (SSE): block until the job reaches a terminal state (completed, failed, "
               "cancelled or removed); exits 1 when the job failed",
               {positional("ID"), wait_timeout()}),
          leaf("diarization", "POST /v1/jobs/diarization",
               {text("meeting-id", "", true), option("speaker-count", ValueType::Count)}),
          leaf("cancel", "POST /v1/jobs/{id}/cancel", {positional("ID")}),
          leaf("pause", "POST /v1/jobs/{id}/pause", {positional("ID")}),
          leaf("resume", "POST /v1/jobs/{id}/resume", {positional("ID")}),
          leaf("retry", "POST /v1/jobs/{id}/retry", {positional("ID")}),
          leaf("import",
               "POST /v1/jobs/import: upload a local audio file for transcription. The file's bytes are sent as the "
               "request body; its name (not its path) is what the server validates the extension of",
               {option("file", ValueType::Path, "", true), text("title"), text("language"), text("model"),
                text("provider")}),
      });
}

// The body comes from --json-body or --file, one and not both, by the same pair of settings as the
// summary text. Its id json_body must stay distinct from the global switch json, since lookups by
// id search every level of the command line.
CommandDecl config() {
  ArgDecl body = text("json-body", "", true);
  body.required_unless = "file";
  body.conflicts_with = {"file"};
  return group("config", "App config sections (GET /v1/config/{section})",
               {
                   leaf("get", "GET /v1/config/{section}", {positional("SECTION")}),
                   leaf("set", "PUT /v1/config/{section}",
                        {positional("SECTION"), body, option("file", ValueType::Path)}),
               });
}

CommandDecl recording() {
  ArgDecl until = option("until", ValueType::OneOf, "", true);
  // The parser compares the value with this list exactly, so `--until Started` is refused. The
  // list has to be set before the declaration is copied into the wait command below.
  until.possible_values = {"started", "stopped"};
  return group("recording", "Recording control (POST /v1/recording/...)",
               {
                   leaf("start", "POST /v1/recording/start", {text("meeting-name"), text("mic"), text("system")}),
                   leaf("stop", "POST /v1/recording/stop"),
                   leaf("pause", "POST /v1/recording/pause"),
                   leaf("resume", "POST /v1/recording/resume"),
                   leaf("status", "GET /v1/recording - the current recording state (Read, not Record)"),
                   leaf("wait", "GET /v1/recording/wait (SSE): block until the recording has started or stopped",
                        {until, wait_timeout()}),
               });
}

CommandDecl webhooks() {
  return group(
      "webhooks",
      "Webhook subscriptions (POST /v1/webhooks ...): subscribe a destination to events, read delivery outcomes, "
      "remove your own subscription",
      {
          leaf("add",
               "POST /v1/webhooks - subscribe a destination to events. Needs Read, for recording.* events too. "
               "The new subscription is pending until the operator approves the destination in the "
               "app, and the signing secret is shown once, here, and never again",
               {text("url", "Destination URL (http/https)", true),
                text("events", "Comma-separated event names, e.g. meeting.created,summary.completed", true)}),
          leaf("list", "GET /v1/webhooks - your own subscriptions",
               {flag("all", "Every owner's subscriptions, not just yours. Operator-only: it needs the Delete permission "
                            "AND a first-party caller, so anyone else gets the server's refusal")}),
          leaf("get",
               "GET /v1/webhooks/{id} - one subscription including its approval state (pending/allowed/denied). Only "
               "`allowed` delivers",
               {positional("ID")}),
          leaf("remove", "DELETE /v1/webhooks/{id} - remove your own subscription",
               {positional("ID"), flag("yes", "Confirm the removal. Required when standard input is not a terminal (a "
                                              "script has nobody to ask)")}),
          leaf("deliveries", "GET /v1/webhooks/{id}/deliveries - recent delivery outcomes", {positional("ID")}),
          leaf("test",
               "POST /v1/webhooks/{id}/test - send a test delivery down the real egress path (same consent, same "
               "allowlist, same kill switch; no bypass)",
               {positional("ID")}),
      });
}

// Does not use group, because a bare `mcp` is valid and reaches convert as a single word. The
// switches declared here belong to mcp itself and must stand before a subcommand, as in `mcp
// --read-only doctor`; after it, the parser searches only the subcommand's own options and the
// globals, and refuses them.
CommandDecl mcp() {
  CommandDecl decl{
      .name = "mcp",
      .about = "Run or manage the local MCP stdio server for AI clients (Claude Desktop/Code, Cursor). With no "
               "subcommand it serves over stdio; read and write tools are exposed by default, pass --read-only for "
               "read tools only",
      .args = {flag("read-only", "(serve) Expose and permit read-only tools only (suppress and refuse all writes)"),
               flag("allow-webhooks", "(serve) Allow the create_webhook tool. Off by default: it can POST meeting data "
                                      "to an arbitrary URL, so it is gated even when writes are enabled")},
      .subcommands = {
          leaf("install", "Register corvane-zyle as an MCP server in a client config (merge, never clobber)",
               {option("config", ValueType::Path,
                       "Path to the client config JSON. Defaults to Claude Desktop's config"),
                with_default(text("name", "Name for the server entry under mcpServers"), "corvane"),
                flag("record", "(install) Mint the scoped per-client token WITH microphone/recording control. Omit "
                               "for the default read-only token that cannot start recordings"),
                flag("write", "(install) Mint the scoped per-client token WITH write access. Omit for the default "
                              "least-privilege token (read only, no record, no writes)")}),
          leaf("doctor", "Check the MCP server's connection to the Gateway and its token's scopes"),
      }};
  return decl;
}

// Reads typed values from a parse result; the first value the grammar should have guaranteed but that is missing
// is remembered and reported once the whole record is built.
class Reader {
 public:
  // Keeps a reference, so the parse result must outlive the reader.
  explicit Reader(const ParseResult& result) : result_(result) {}

  // For values that the grammar marks as required or gives a default. A missing one is answered
  // with an empty string so that building the record can go on; the note then makes
  // parse_command_line discard that record.
  std::string text(const std::string& id) {
    auto value = result_.value(id);
    if (!value) note(id);
    return value.value_or("");
  }
  // Absence is a normal answer here and is not noted, so a misspelled id simply reads as not
  // given.
  std::optional<std::string> optional_text(const std::string& id) const { return result_.value(id); }
  Path path(const std::string& id) { return Path(text(id)); }
  std::optional<Path> optional_path(const std::string& id) const {
    auto value = result_.value(id);
    return value ? std::optional<Path>(Path(*value)) : std::nullopt;
  }
  // Notes the id both when the value is absent and when its text is not a number, and goes on with
  // 0 in either case.
  Count count(const std::string& id) {
    auto value = optional_count(id);
    if (!value) note(id);
    return value.value_or(0);
  }
  std::optional<Count> optional_count(const std::string& id) const {
    auto value = result_.value(id);
    if (!value) return std::nullopt;
    // The parser has already run this check on a typed Count but keeps the text, so it is
    // converted again here: `+7` arrives as text and becomes 7. Text that fails to convert is
    // answered as absent.
    auto number = parse_count(*value);
    return number ? std::optional<Count>(*number) : std::nullopt;
  }
  bool flag(const std::string& id) const { return result_.flag(id); }

  const std::optional<std::string>& missing() const { return missing_; }

 private:
  void note(const std::string& id) {
    // Keeps the first gap only, so the message names the earliest missing value in the order of
    // the reads.
    if (!missing_) missing_ = id;
  }

  const ParseResult& result_;
  std::optional<std::string> missing_;
};

// Says that the words name no command convert knows. It stays apart from Command, so callers of
// parse_command_line never meet such a state.
struct NoSubcommand {};

using Converted = std::variant<Command, NoSubcommand>;

// Records are filled by position, so the reads must follow the order of the fields in the header.
// In MeetingsDelete, yes and delete_files are both bool, and swapping them would still compile.
// Braced lists are evaluated left to right, which also settles which missing value is noted first.
Converted convert(const std::vector<std::string>& path, Reader& r) {
  if (path.empty()) return NoSubcommand{};
  const std::string& top = path[0];
  const std::string sub = path.size() > 1 ? path[1] : "";
  if (top == "health") return Command(Health{});
  if (top == "doctor") return Command(Doctor{});
  if (top == "version") return Command(Version{});
  if (top == "whoami") return Command(Whoami{});
  if (top == "search") return Command(Search{r.text("query")});
  if (top == "install-cli") return Command(InstallArgs{r.optional_path("dir"), r.flag("force"), r.flag("copy")});
  if (top == "pair") {
    return Command(PairArgs{r.text("host"), r.text("client_name"), r.text("scopes"), r.optional_text("fingerprint")});
  }
  // Has to come before the test for an empty sub, since mcp alone is a complete command and leaves
  // args.command unset. The two switches were stored at the mcp level, and the lookup finds them
  // there even when install or doctor follows.
  if (top == "mcp") {
    McpArgs args{r.flag("read_only"), r.flag("allow_webhooks"), std::nullopt};
    if (sub == "install") {
      args.command = McpInstallArgs{r.optional_path("config"), r.text("name"), r.flag("record"), r.flag("write")};
    } else if (sub == "doctor") {
      args.command = McpDoctor{};
    }
    return Command(std::move(args));
  }
  // The commands from here on need two words. The grammar already refuses a lone group name, so
  // this matters only if grammar and conversion disagree.
  if (sub.empty()) return NoSubcommand{};
  if (top == "meetings") {
    if (sub == "list") return Command(MeetingsArgs{MeetingsList{r.optional_count("limit"), r.optional_count("offset")}});
    if (sub == "get") return Command(MeetingsArgs{MeetingsGet{r.text("id")}});
    if (sub == "export") return Command(MeetingsArgs{MeetingsExport{r.text("id"), r.text("format")}});
    if (sub == "rename") return Command(MeetingsArgs{MeetingsRename{r.text("id"), r.text("title")}});
    if (sub == "delete") {
      return Command(MeetingsArgs{MeetingsDelete{r.text("id"), r.flag("yes"), r.flag("delete_files")}});
    }
    if (sub == "speaker-labels") return Command(MeetingsArgs{MeetingsSpeakerLabels{r.text("id"), r.text("labels")}});
  }
  if (top == "transcript" && sub == "get") return Command(TranscriptArgs{TranscriptGet{r.text("id")}});
  if (top == "summary") {
    if (sub == "get") return Command(SummaryArgs{SummaryGet{r.text("id")}});
    if (sub == "set") {
      // Both sources are read as optional because the user gives just one; the parser has made
      // sure that one is there.
      return Command(SummaryArgs{SummarySet{r.text("id"), r.optional_text("text"), r.optional_path("file")}});
    }
    if (sub == "wait") {
      return Command(SummaryArgs{SummaryWait{r.text("id"), r.text("operation_id"), r.count("wait_timeout")}});
    }
    if (sub == "regenerate") {
      return Command(SummaryArgs{SummaryRegenerate{r.text("id"), r.optional_text("model"), r.optional_text("model_name"),
                                                   r.optional_text("template_id"), r.optional_text("language")}});
    }
  }
  if (top == "jobs") {
    if (sub == "list") return Command(JobsArgs{JobsList{}});
    if (sub == "get") return Command(JobsArgs{JobsGet{r.text("id")}});
    if (sub == "wait") return Command(JobsArgs{JobsWait{r.text("id"), r.count("wait_timeout")}});
    if (sub == "diarization") {
      return Command(JobsArgs{JobsDiarization{r.text("meeting_id"), r.optional_count("speaker_count")}});
    }
    if (sub == "cancel") return Command(JobsArgs{JobsCancel{r.text("id")}});
    if (sub == "pause") return Command(JobsArgs{JobsPause{r.text("id")}});
    if (sub == "resume") return Command(JobsArgs{JobsResume{r.text("id")}});
    if (sub == "retry") return Command(JobsArgs{JobsRetry{r.text("id")}});
    if (sub == "import") {
      return Command(JobsArgs{JobsImport{r.path("file"), r.optional_text("title"), r.optional_text("language"),
                                         r.optional_text("model"), r.optional_text("provider")}});
    }
  }
  if (top == "config") {
    if (sub == "get") return Command(ConfigArgs{ConfigGet{r.text("section")}});
    if (sub == "set") {
      return Command(ConfigArgs{ConfigSet{r.text("section"), r.optional_text("json_body"), r.optional_path("file")}});
    }
  }
  if (top == "devices" && sub == "list") return Command(DevicesArgs{DevicesList{}});
  if (top == "models" && sub == "list") return Command(ModelsArgs{ModelsList{}});
  if (top == "recording") {
    if (sub == "start") {
      return Command(RecordingArgs{
          RecordingStart{r.optional_text("meeting_name"), r.optional_text("mic"), r.optional_text("system")}});
    }
    if (sub == "stop") return Command(RecordingArgs{RecordingStop{}});
    if (sub == "pause") return Command(RecordingArgs{RecordingPause{}});
    if (sub == "resume") return Command(RecordingArgs{RecordingResume{}});
    if (sub == "status") return Command(RecordingArgs{RecordingStatus{}});
    if (sub == "wait") return Command(RecordingArgs{RecordingWait{r.text("until"), r.count("wait_timeout")}});
  }
  if (top == "webhooks") {
    if (sub == "add") return Command(WebhooksArgs{WebhooksAdd{r.text("url"), r.text("events")}});
    if (sub == "list") return Command(WebhooksArgs{WebhooksList{r.flag("all")}});
    if (sub == "get") return Command(WebhooksArgs{WebhooksGet{r.text("id")}});
    if (sub == "remove") return Command(WebhooksArgs{WebhooksRemove{r.text("id"), r.flag("yes")}});
    if (sub == "deliveries") return Command(WebhooksArgs{WebhooksDeliveries{r.text("id")}});
    if (sub == "test") return Command(WebhooksArgs{WebhooksTest{r.text("id")}});
  }
  // Reached when the grammar accepts a command that has no branch above. A new command therefore
  // needs an entry in both places, or the user is told that a subcommand is required.
  return NoSubcommand{};
}

}  // namespace

// The order of the subcommands here is their order in the help listing. The version is set on the
// root alone, and the parser answers --version and -V only there, before a subcommand word.
CommandDecl build_grammar(const std::string& version) {
  ArgDecl host = positional("HOST", "Gateway base URL to pair with, e.g. https://192.168.1.5:8421");
  return CommandDecl{
      .name = "corvane-zyle",
      .about = "Thin CLI client for the Corvane Zyle local Gateway",
      .args = global_options(),
      .subcommands =
          {
              leaf("health", "Check Gateway health"),
              leaf("doctor", "Offline self-diagnostic of the CLI's own environment"),
              leaf("version", "Print the CLI's own version"),
              leaf("whoami", "Identify the current token (GET /v1/whoami)"),
              leaf("search", "Full-text search across transcripts (GET /v1/search)", {positional("QUERY")}),
              meetings(),
              group("transcript", "Meeting transcript (GET /v1/meetings/{id}/transcript)",
                    {leaf("get", "GET /v1/meetings/{id}/transcript", {positional("ID")})}),
              summary(),
              jobs(),
              config(),
              group("devices", "Audio devices (GET /v1/devices)", {leaf("list", "GET /v1/devices")}),
              group("models", "Whisper models (GET /v1/models)", {leaf("list", "GET /v1/models")}),
              recording(),
              webhooks(),
              leaf("install-cli", "Install the corvane-zyle binary onto your PATH (copy or symlink)",
                   {option("dir", ValueType::Path, "Target directory (default: ~/.local/bin). Created if missing"),
                    flag("force", "Overwrite an existing corvane-zyle at the target"),
                    flag("copy", "Copy the binary instead of symlinking it (unix defaults to symlink)")}),
              leaf("pair",
                   "Pair with a remote Gateway over LAN/TLS: request pairing, wait for in-app approval, and pin the "
                   "server's cert fingerprint for future commands against this host",
                   {host,
                    with_default(text("client-name", "Name shown to the user approving this request in-app"),
                                 "corvane-zyle-cli"),
                    with_default(text("scopes", "Comma-separated scopes to request (read, record, write)"),
                                 "read,record,write"),
                    text("fingerprint",
                         "Pre-pin the server's cert SHA-256 fingerprint (from an out-of-band channel) so the "
                         "first-contact request over self-signed LAN TLS trusts the pin instead of failing the "
                         "handshake")}),
              mcp(),
          },
      .subcommand_required = true,
      .version = version,
  };
}

// Works in three steps: parse the words, convert them to a command, then read the global options.
// A parser error is returned unchanged. For example, `--timeout 5 meetings get M1` yields
// MeetingsGet with the id M1, a timeout of 5, and the command words meetings and get.
std::expected<Cli, ParseError> parse_command_line(const std::vector<std::string>& args, const std::string& version) {
  // Has to live through the whole call, since the parser points into it and usage_failure walks it
  // again.
  const CommandDecl grammar = build_grammar(version);
  auto parsed = parse(grammar, args);
  if (!parsed) return std::unexpected(parsed.error());
  Reader r(*parsed);
  const std::vector<std::string> path = parsed->path();
  // Same rule as in the parser, so later messages show the same name: /opt/bin/corvane-zyle
  // becomes corvane-zyle.
  const std::string program = args.empty() ? grammar.name : Path(args[0]).filename().string();
  Converted converted = convert(path, r);
  // Tested before the record is built, because std::get<Command> throws when the other alternative
  // is held.
  if (std::holds_alternative<NoSubcommand>(converted)) {
    return std::unexpected(usage_failure(grammar, program, path, "a subcommand is required but one was not provided"));
  }
  // Global options are looked up from the deepest level outward, so `--timeout 5 jobs list
  // --timeout 20` gives 20. The token is only carried over and not refused at this point. path is
  // copied because the message below still needs it.
  Cli cli{.server = r.optional_text("server"),
          .token = r.optional_text("token"),
          .token_file = r.optional_path("token_file"),
          .json = r.flag("json"),
          .timeout = r.count("timeout"),
          .quiet = r.flag("quiet"),
          .command = std::get<Command>(std::move(converted)),
          .command_words = path};
  // Checked last because reading the timeout can add a note as well; the finished record is then
  // dropped.
  if (r.missing()) {
    return std::unexpected(
        usage_failure(grammar, program, path, "the following required argument was not provided: " + *r.missing()));
  }
  return cli;
}

}  // namespace corvane::cli::grammar
