/*
 * Takes the program from its argument list to an exit code. run parses the arguments, resolves
 * server and token, applies the loopback guard to the commands that need it, and only then packs
 * the results into a context and flags for dispatch. dispatch selects one handler by the type of
 * the parsed command and returns that handler's code unchanged. The guard has to come before
 * dispatch, since handlers receive the token ready for use and this is where its origin is still
 * known.
 */
#include "entry/entry.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "commands/client_context.h"
#include "commands/config.h"
#include "commands/devices.h"
#include "commands/doctor.h"
#include "commands/install.h"
#include "commands/jobs.h"
#include "commands/meetings.h"
#include "commands/pair.h"
#include "commands/recording.h"
#include "commands/summary.h"
#include "commands/summary_wait.h"
#include "commands/system.h"
#include "commands/transcript.h"
#include "commands/webhooks.h"
#include "config/config.h"
#include "entry/health.h"
#include "grammar/command_line.h"
#include "mcp/server.h"
#include "mcp/setup.h"
#include "output/output.h"

#ifndef CORVANE_CLI_VERSION
#error "CORVANE_CLI_VERSION must be defined by the build"
#endif

namespace corvane::cli::entry {
namespace {

// Merges several lambdas into one callable so that std::visit picks the one whose parameter fits
// the held alternative. The using declaration puts all their call operators into one overload set.
// An alternative that no lambda accepts fails to compile, so adding a command to the grammar
// forces a decision in dispatch.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

// Subcommands whose handlers are not part of this build yet.
bool guarded(const grammar::Command& command) {
  // True for commands that must pass the loopback guard. The three exceptions are handed neither
  // the resolved server nor the token in dispatch: version only prints, install works from its own
  // arguments, and pair uses the host it is given. A command that starts using the context's token
  // must not be added to them.
  return !std::holds_alternative<grammar::Version>(command) && !std::holds_alternative<grammar::InstallArgs>(command) &&
         !std::holds_alternative<grammar::PairArgs>(command);
}

int dispatch(const grammar::Cli& cli, const commands::ClientContext& context, const output::OutputFlags& flags) {
  using namespace grammar;
  return std::visit(Overloaded{
                        [&](const Health&) { return run_health(context, flags); },
                        [&](const Doctor&) { return commands::doctor::run(context, flags); },
                        [&](const PairArgs& args) {
                          // Pairing talks to args.host, so of the context only the timeout is
                          // passed on. The sleep is handed in as a function, which leaves the way
                          // of waiting to this caller.
                          return commands::pair::run(flags, args.host, args.client_name,
                                                     commands::pair::split_scopes(args.scopes), args.fingerprint,
                                                     context.timeout,
                                                     [](std::chrono::seconds s) { std::this_thread::sleep_for(s); });
                        },
                        [&](const InstallArgs& args) {
                          return commands::install::run(args.dir, args.force, args.copy, flags);
                        },
                        [&](const Version&) {
                          std::cout << output::format_version(flags, program_version()) << "\n";
                          return 0;
                        },
                        [&](const Whoami&) { return commands::system::whoami(context, flags); },
                        [&](const Search& args) { return commands::system::search(context, flags, args); },
                        [&](const MeetingsArgs& args) { return commands::meetings::run(context, flags, args); },
                        [&](const TranscriptArgs& args) {
                          // std::get throws std::bad_variant_access if another alternative is
                          // held. Unlike the nested visits below, this line would still compile
                          // after a second transcript subcommand was added, and would fail only
                          // when that one is run.
                          return commands::transcript::get(context, flags, std::get<TranscriptGet>(args.command));
                        },
                        [&](const SummaryArgs& args) {
                          // Commands with several subcommands hold a variant of their own, so a
                          // second visit with the same compile-time check picks the handler.
                          return std::visit(
                              Overloaded{
                                  [&](const SummaryGet& a) { return commands::summary::get(context, flags, a); },
                                  [&](const SummarySet& a) { return commands::summary::set(context, flags, a); },
                                  [&](const SummaryRegenerate& a) {
                                    return commands::summary::regenerate(context, flags, a);
                                  },
                                  [&](const SummaryWait& a) {
                                    return commands::summary_wait::wait(context, flags, a.id, a.operation_id,
                                                                        a.wait_timeout);
                                  },
                              },
                              args.command);
                        },
                        [&](const ConfigArgs& args) {
                          return std::visit(
                              Overloaded{
                                  [&](const ConfigGet& a) { return commands::config::get(context, flags, a); },
                                  [&](const ConfigSet& a) { return commands::config::set(context, flags, a); },
                              },
                              args.command);
                        },
                        [&](const JobsArgs& args) { return commands::jobs::run(context, flags, args); },
                        [&](const DevicesArgs&) { return commands::devices::list(context, flags); },
                        [&](const ModelsArgs&) { return commands::models::list(context, flags); },
                        [&](const RecordingArgs& args) { return commands::recording::run(context, flags, args); },
                        [&](const WebhooksArgs& args) { return commands::webhooks::run(context, flags, args); },
                        [&](const McpArgs& args) {
                          // Three cases: no subcommand runs the MCP server itself, an install
                          // subcommand runs the installer, and whatever else is held goes to the
                          // doctor. A further subcommand would land in the doctor too unless it is
                          // tested for before that return.
                          if (args.command) {
                            if (const auto* install = std::get_if<McpInstallArgs>(&*args.command)) {
                              return mcp::install::run(install->name, flags);
                            }
                            return mcp::doctor::run(context, flags);
                          }
                          return mcp::run(context.server, context.token, context.timeout, args.read_only,
                                          args.allow_webhooks);
                        },
                    },
                    cli.command);
}

}  // namespace

// The string is built on the first call and lives until the program ends, so the reference stays
// valid for callers that keep it.
const std::string& program_version() {
  static const std::string version = CORVANE_CLI_VERSION;
  return version;
}

// Help and version displays also arrive as parse errors; the error itself says which stream and
// which exit code apply. Its text is written as it is, with no line break added.
int handle_parse_error(const grammar::ParseError& error) {
  (error.to_stdout() ? std::cout : std::cerr) << error.text << std::flush;
  return error.exit_code();
}

int run(const std::vector<std::string>& args) {
  auto parsed = grammar::parse_command_line(args, program_version());
  if (!parsed) return handle_parse_error(parsed.error());
  const grammar::Cli& cli = *parsed;
  // The parser still accepts --token so that it can be answered with this explanation. The check
  // stands before everything else, so the run ends with 1 for any command, even version, and no
  // token source is read.
  if (cli.token) {
    std::cerr << "error: --token is no longer accepted: it exposes the token to other local users via the process "
                 "list; pass the token with --token-file <path> or the CORVANE_ZYLE_TOKEN environment variable\n";
    return 1;
  }
  const std::string server = config::resolve_server(cli.server);
  // The first argument is empty because --token was refused above, leaving the token file, the
  // environment and the desktop application's file. This runs for unguarded commands too, so an
  // unreadable --token-file is reported even with version; it does not end the run.
  const auto token = config::resolve_token(std::nullopt, cli.token_file, std::cerr);
  if (guarded(cli.command)) {
    const bool explicit_token = config::explicit_token_present(std::nullopt, cli.token_file);
    if (auto refusal = config::guard_non_loopback_needs_token(server, explicit_token)) {
      std::cerr << *refusal << "\n";
      return 1;
    }
  }
  const commands::ClientContext context{server, token, cli.timeout};
  const output::OutputFlags flags{cli.json, cli.quiet};
  return dispatch(cli, context, flags);
}

}  // namespace corvane::cli::entry
