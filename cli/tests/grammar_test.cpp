/*
 * Runs the command-line parser on lists of words and checks either the parsed record or the exact
 * text it would print. A stop for help or version comes back through the same error type as a real
 * mistake, and exit_code() and to_stdout() tell them apart. The tests go from failures to help
 * pages, then to the global options and the arguments of single commands. Successful parses are
 * read with std::get, which throws if the command holds a different type, so a wrong dispatch
 * fails the test as well.
 */
#include <gtest/gtest.h>

#include "grammar/command_line.h"

namespace corvane::cli::grammar {
namespace {

// Puts the program's path in front, as in argv. The expected texts show the bare program name
// without its folder. The version is passed in, so the version output can be checked against a
// fixed value.
std::expected<Cli, ParseError> parse_args(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/corvane-zyle");
  return parse_command_line(words, "9.8.7");
}

// The line of `text` that contains `needle`.
std::string line_with(const std::string& text, const std::string& needle) {
  const auto at = text.find(needle);
  if (at == std::string::npos) return "";
  // When the match is on the first line, rfind returns npos, and adding 1 wraps it to 0, the start
  // of the text.
  const auto begin = text.rfind('\n', at) + 1;
  // On a last line without a line break the length becomes huge, and substr cuts it at the end of
  // the text.
  return text.substr(begin, text.find('\n', at) - begin);
}

// The frame that the usage failures share; the cases below supply only the message and the usage
// line.
std::string usage_error(const std::string& message, const std::string& usage) {
  return "error: " + message + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

TEST(CliGrammar, UsageFailuresPrintTheParsersMessageUsageAndHint) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The usage line belongs to the deepest command reached when the failure is found: a bad
  // --timeout before "health" shows the top-level usage, the same option after it shows that of
  // health. A conflict names the later option first. 18446744073709551616 is one more than a
  // 64-bit unsigned number can hold, so it gets a different message from -1. A dash-led -1 is
  // taken as the value of --timeout, but after --json, which takes no value, it is an unexpected
  // argument.
  const std::vector<Case> cases = {
      {{"meetings", "-V"},
       usage_error("unexpected argument '-V' found", "corvane-zyle meetings [OPTIONS] <COMMAND>")},
      {{"health", "--timeout", "5", "--timeout", "7"},
       usage_error("the argument '--timeout <TIMEOUT>' cannot be used multiple times", "corvane-zyle health [OPTIONS]")},
      {{"recording", "wait", "--until", "Started"},
       usage_error("invalid value 'Started' for '--until <UNTIL>'\n  [possible values: started, stopped]",
                   "corvane-zyle recording wait [OPTIONS] --until <UNTIL>")},
      {{"mcp", "install", "--read-only"},
       usage_error("unexpected argument '--read-only' found", "corvane-zyle mcp install [OPTIONS]")},
      {{"--token", "a", "--token-file", "b", "health"},
       usage_error("the argument '--token-file <TOKEN_FILE>' cannot be used with '--token <TOKEN>'",
                   "corvane-zyle health [OPTIONS]")},
      {{"--timeout", "abc", "health"},
       usage_error("invalid value 'abc' for '--timeout <TIMEOUT>': invalid digit found in string",
                   "corvane-zyle [OPTIONS] <COMMAND>")},
      {{"health", "--timeout=18446744073709551616"},
       usage_error("invalid value '18446744073709551616' for '--timeout <TIMEOUT>': number too large to fit in target "
                   "type",
                   "corvane-zyle health [OPTIONS]")},
      {{"health", "--timeout", "-1"},
       usage_error("invalid value '-1' for '--timeout <TIMEOUT>': -1 is not in 0..=18446744073709551615",
                   "corvane-zyle health [OPTIONS]")},
      {{"meetings", "list", "--limit=-20"},
       usage_error("invalid value '-20' for '--limit <LIMIT>': -20 is not in 0..=18446744073709551615",
                   "corvane-zyle meetings list [OPTIONS]")},
      {{"meetings", "get", "--json", "-1"},
       usage_error("unexpected argument '-1' found", "corvane-zyle meetings get [OPTIONS] <ID>")},
      {{"meetings", "--json"},
       usage_error("'corvane-zyle meetings' requires a subcommand but one was not provided\n  [subcommands: list, get, "
                   "export, rename, delete, speaker-labels, help]",
                   "corvane-zyle meetings [OPTIONS] <COMMAND>")},
      {{"meetings", "rename", "m1"},
       usage_error("the following required arguments were not provided:\n  --title <TITLE>",
                   "corvane-zyle meetings rename [OPTIONS] --title <TITLE> <ID>")},
      {{"summary", "set", "m1"},
       usage_error("the following required arguments were not provided:\n  --text <TEXT>",
                   "corvane-zyle summary set [OPTIONS] <ID>")},
      {{"summary", "set", "m1", "--text", "t", "--file", "f"},
       usage_error("the argument '--file <FILE>' cannot be used with '--text <TEXT>'",
                   "corvane-zyle summary set [OPTIONS] <ID>")},
      {{"meetings", "frobnicate"},
       usage_error("unrecognized subcommand 'frobnicate'", "corvane-zyle meetings [OPTIONS] <COMMAND>")},
      {{"meetings", "get", "a", "b"},
       usage_error("unexpected argument 'b' found", "corvane-zyle meetings get [OPTIONS] <ID>")},
      {{"health", "--json=yes"},
       usage_error("unexpected value 'yes' for '--json' found; no more were expected", "corvane-zyle health [OPTIONS]")},
      {{"search", "\xff"},
       usage_error("invalid UTF-8 was detected in one or more arguments", "corvane-zyle search [OPTIONS] <QUERY>")},
  };
  for (const auto& c : cases) {
    auto parsed = parse_args(c.args);
    // ASSERT leaves the test at once, because reading error() from a successful parse is
    // undefined.
    ASSERT_FALSE(parsed) << c.args[0];
    EXPECT_EQ(parsed.error().text, c.expected);
    // Mistakes go to standard error with exit code 1, so a script reading standard output does not
    // get them as data.
    EXPECT_FALSE(parsed.error().to_stdout());
    EXPECT_EQ(parsed.error().exit_code(), 1);
  }
}

TEST(CliGrammar, BareCommandsShowTheirHelpAsAFailureAndHelpRequestsSucceed) {
  // No words at all is a failure that shows the help page; asking for the page is a success. The
  // text is the same, and only the stream and the exit code differ.
  auto bare = parse_args({});
  ASSERT_FALSE(bare);
  auto help = parse_args({"--help"});
  ASSERT_FALSE(help);
  EXPECT_EQ(bare.error().text, help.error().text);
  EXPECT_EQ(bare.error().exit_code(), 1);
  EXPECT_FALSE(bare.error().to_stdout());
  EXPECT_EQ(help.error().exit_code(), 0);
  EXPECT_TRUE(help.error().to_stdout());
  // Only the start, two lines in between and the end are compared, so a further command after
  // "health" does not break these checks.
  EXPECT_TRUE(help.error().text.starts_with(
      "Thin CLI client for the Corvane Zyle local Gateway\n\nUsage: corvane-zyle [OPTIONS] <COMMAND>\n\nCommands:\n"
      "  health       Check Gateway health\n"))
      << help.error().text;
  EXPECT_NE(help.error().text.find("\n  help         Print this message or the help of the given subcommand(s)\n"),
            std::string::npos);
  EXPECT_NE(help.error().text.find("\n      --timeout <TIMEOUT>        Request timeout in seconds [default: 10]\n"),
            std::string::npos);
  EXPECT_TRUE(help.error().text.ends_with("  -h, --help                     Print help\n"
                                          "  -V, --version                  Print version\n"));

  // A command group on its own also shows its help as a failure. With an option added, as in
  // "meetings --json" in the table above, it gets the short message about the missing subcommand
  // instead.
  auto meetings = parse_args({"meetings"});
  ASSERT_FALSE(meetings);
  EXPECT_EQ(meetings.error().exit_code(), 1);
  EXPECT_TRUE(meetings.error().text.starts_with(
      "Meeting metadata and export (GET /v1/meetings...)\n\nUsage: corvane-zyle meetings [OPTIONS] <COMMAND>\n"));
  // "help <words>" and "<words> --help" show the same page, on standard output.
  auto named = parse_args({"help", "recording", "wait"});
  auto flagged = parse_args({"recording", "wait", "-h"});
  ASSERT_FALSE(named);
  ASSERT_FALSE(flagged);
  EXPECT_EQ(named.error().text, flagged.error().text);
  EXPECT_TRUE(named.error().to_stdout());
  // The space at the end of the needle matters. The usage line of this page ends in "--until
  // <UNTIL>" and comes first, so without the space line_with would return that line instead of the
  // option's own.
  EXPECT_TRUE(line_with(named.error().text, "--until <UNTIL> ").ends_with(" [possible values: started, stopped]"))
      << named.error().text;
  EXPECT_TRUE(line_with(named.error().text, "--wait-timeout <WAIT_TIMEOUT> ").ends_with(" [default: 300]"));
  // The two timeouts say which bounds what; webhooks add names the scope the gateway checks.
  EXPECT_NE(line_with(named.error().text, "--wait-timeout <WAIT_TIMEOUT> ")
                .find("Seconds to wait for the event; the global --timeout bounds each HTTP request, not the wait"),
            std::string::npos);
  // These two pages have waits of their own, so each must carry the same remark about the global
  // timeout.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"help", "jobs", "wait"},
                                                std::vector<std::string>{"help", "summary", "wait"}}) {
    auto page = parse_args(words);
    ASSERT_FALSE(page);
    EXPECT_NE(page.error().text.find("the global --timeout bounds each HTTP request"), std::string::npos);
  }
  auto webhooks_add = parse_args({"help", "webhooks", "add"});
  ASSERT_FALSE(webhooks_add);
  EXPECT_NE(webhooks_add.error().text.find("Needs Read, for recording.* events too."), std::string::npos)
      << webhooks_add.error().text;
  // The search is case-sensitive: "recording.*" in the sentence above does not match, but a scope
  // written as "Record" would.
  EXPECT_EQ(webhooks_add.error().text.find("Record"), std::string::npos);

  auto version = parse_args({"-V"});
  ASSERT_FALSE(version);
  // The version text ends in a line break, and the number is the one handed in by parse_args.
  EXPECT_EQ(version.error().text, "corvane-zyle 9.8.7\n");
  EXPECT_EQ(version.error().exit_code(), 0);
}

TEST(CliGrammar, GlobalOptionsAreAcceptedAtEveryLevelAndTheDeepestWins) {
  // The same option at two levels is allowed and the inner one wins, so 7 replaces 5. Twice at one
  // level is an error, as the table of failures shows.
  auto cli = parse_args({"--timeout", "5", "health", "--timeout", "7"});
  ASSERT_TRUE(cli) << cli.error().text;
  EXPECT_EQ(cli->timeout, 7u);
  EXPECT_TRUE(std::holds_alternative<Health>(cli->command));
  auto defaults = parse_args({"health"});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->timeout, 10u);
  // Unset options must stay empty, so that later code can tell them from given ones and look to
  // the environment or a default.
  EXPECT_FALSE(defaults->json || defaults->quiet || defaults->server || defaults->token || defaults->token_file);
  auto zero = parse_args({"health", "--timeout=0"});
  ASSERT_TRUE(zero);
  // Zero is a value of its own and must not be replaced by the default of 10.
  EXPECT_EQ(zero->timeout, 0u);

  // The flag stands before the group, between group and subcommand, and at the end; the three must
  // parse alike.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "meetings", "list"}, {"meetings", "--json", "list"}, {"meetings", "list", "--json"}}) {
    auto parsed = parse_args(args);
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_TRUE(parsed->json);
    // Only the command names are kept here, without the options between them.
    EXPECT_EQ(parsed->command_words, (std::vector<std::string>{"meetings", "list"}));
  }
  // The launch line the desktop application writes for AI clients.
  auto mcp = parse_args({"mcp", "--server", "http://127.0.0.1:8420", "--token-file", "/t/tok"});
  ASSERT_TRUE(mcp) << mcp.error().text;
  EXPECT_EQ(mcp->server, "http://127.0.0.1:8420");
  EXPECT_EQ(mcp->token_file, Path("/t/tok"));
  // Unlike "meetings", "mcp" is complete without a subcommand, so its command is optional.
  EXPECT_FALSE(std::get<McpArgs>(mcp->command).command);
  // --token alone parses; the entry refuses it.
  auto token = parse_args({"--token", "x", "health"});
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "x");
}

TEST(CliGrammar, SubcommandArgumentsReachTheirRecordsWithDefaults) {
  // --read-only belongs to "mcp" and has to come before "install"; placed after it, the option is
  // rejected, as the failure table shows.
  auto mcp = parse_args({"mcp", "--read-only", "install"});
  ASSERT_TRUE(mcp) << mcp.error().text;
  const auto& mcp_args = std::get<McpArgs>(mcp->command);
  EXPECT_TRUE(mcp_args.read_only);
  ASSERT_TRUE(mcp_args.command);
  // A reference into the parsed result, so mcp has to outlive it; the other tests of nested
  // commands rely on the same thing.
  const auto& install = std::get<McpInstallArgs>(*mcp_args.command);
  EXPECT_EQ(install.name, "corvane");
  // The optional path and the switches all test false when nothing was given.
  EXPECT_FALSE(install.config || install.record || install.write);

  auto pair = parse_args({"pair", "https://192.168.1.5:8421"});
  ASSERT_TRUE(pair);
  // Only the address was given, so the client name and the scopes are the defaults.
  EXPECT_EQ(std::get<PairArgs>(pair->command).client_name, "corvane-zyle-cli");
  EXPECT_EQ(std::get<PairArgs>(pair->command).scopes, "read,record,write");

  // A leading plus sign is accepted in a number and gives plain 5.
  auto list = parse_args({"meetings", "list", "--limit", "+5"});
  ASSERT_TRUE(list);
  const auto& meetings_list = std::get<MeetingsList>(std::get<MeetingsArgs>(list->command).command);
  EXPECT_EQ(meetings_list.limit, 5u);
  // An offset that was not given stays absent instead of becoming 0.
  EXPECT_FALSE(meetings_list.offset);

  auto export_args = parse_args({"meetings", "export", "m1"});
  ASSERT_TRUE(export_args);
  // Without an option for it, the export format is "json".
  EXPECT_EQ(std::get<MeetingsExport>(std::get<MeetingsArgs>(export_args->command).command).format, "json");

  // Two positional words are taken in order: the meeting first, then the operation.
  auto wait = parse_args({"summary", "wait", "m1", "op1"});
  ASSERT_TRUE(wait);
  const auto& summary_wait = std::get<SummaryWait>(std::get<SummaryArgs>(wait->command).command);
  EXPECT_EQ(summary_wait.operation_id, "op1");
  EXPECT_EQ(summary_wait.wait_timeout, 300u);

  // --file alone meets the requirement for a text, although the failure for giving neither names
  // only --text. Giving both is refused.
  auto set = parse_args({"summary", "set", "m1", "--file", "/x"});
  ASSERT_TRUE(set) << set.error().text;
  const auto& summary_set = std::get<SummarySet>(std::get<SummaryArgs>(set->command).command);
  EXPECT_FALSE(summary_set.text);
  EXPECT_EQ(summary_set.file, Path("/x"));

  // The value of --until is matched exactly: "stopped" passes here, while "Started" with a capital
  // is refused above. A wait of 0 is kept as 0, not turned into the default of 300.
  auto until = parse_args({"recording", "wait", "--until", "stopped", "--wait-timeout", "0"});
  ASSERT_TRUE(until);
  const auto& recording_wait = std::get<RecordingWait>(std::get<RecordingArgs>(until->command).command);
  EXPECT_EQ(recording_wait.until, "stopped");
  EXPECT_EQ(recording_wait.wait_timeout, 0u);

  auto remove = parse_args({"webhooks", "remove", "w1"});
  ASSERT_TRUE(remove);
  // Without its flag the confirmation stays false, so leaving it out cannot pass for consent.
  EXPECT_FALSE(std::get<WebhooksRemove>(std::get<WebhooksArgs>(remove->command).command).yes);

  // After "--" a dash-led word is a positional value.
  auto dashed = parse_args({"meetings", "get", "--", "-odd"});
  ASSERT_TRUE(dashed) << dashed.error().text;
  EXPECT_EQ(std::get<MeetingsGet>(std::get<MeetingsArgs>(dashed->command).command).id, "-odd");
}

}  // namespace
}  // namespace corvane::cli::grammar
