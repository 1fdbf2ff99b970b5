// A declarative command-line parser: a tree of commands with options, positionals and nested subcommands,
// options marked global (accepted at every level; the deepest occurrence wins), defaults, conflicts,
// required-unless rules, lists of accepted words, unsigned-integer values and generated help.
//
// `parse` never prints and never ends the process: it answers the matched levels or a `ParseError` that carries
// the complete text to print, the stream it belongs on and the exit code (0 for help and version displays, 1 for
// every failure). Values are kept as the raw argument bytes; text values are checked to be valid UTF-8 and
// counts to be decimal unsigned 64-bit numbers while parsing, so readers convert without failing.
// Pure and reentrant: no global state.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace corvane::cli::grammar {

enum class ValueType { Text, Path, Count, OneOf, Switch };

struct ArgDecl {
  std::string id;          // key of the stored value
  std::string long_name;   // without the dashes; empty for a positional
  std::string value_name;  // shown as <VALUE_NAME>
  ValueType type = ValueType::Text;
  bool required = false;
  bool global = false;  // only on the top-level command; accepted at every level below it too
  std::optional<std::string> default_value;
  std::vector<std::string> possible_values;  // for OneOf
  std::string help;
  std::vector<std::string> conflicts_with;         // argument ids
  std::optional<std::string> required_unless;      // required unless this argument id is present

  bool positional() const { return long_name.empty(); }
};

struct CommandDecl {
  std::string name;
  std::string about;
  std::vector<ArgDecl> args;
  std::vector<CommandDecl> subcommands;
  // A subcommand must follow; with nothing at all after the command word its help is shown as a failure.
  bool subcommand_required = false;
  std::optional<std::string> version;  // the top level only: adds -V/--version
};

// One level of a parsed command line: the command word and what was given at that level.
struct Level {
  std::string name;
  std::map<std::string, std::string> values;  // value-taking arguments by id, raw bytes as given
  std::set<std::string> switches;             // ids of the switches given
};

class ParseResult {
 public:
  explicit ParseResult(std::vector<Level> levels) : levels_(std::move(levels)) {}

  // The subcommand words after the program name ("meetings", "list").
  std::vector<std::string> path() const;
  // The value of `id` at the deepest level that holds it (defaults are held where they apply).
  std::optional<std::string> value(const std::string& id) const;
  bool flag(const std::string& id) const;

 private:
  std::vector<Level> levels_;
};

struct ParseError {
  enum class Kind { Help, Version, Failure };
  Kind kind = Kind::Failure;
  std::string text;  // complete, ending in a line break

  bool to_stdout() const { return kind != Kind::Failure; }
  int exit_code() const { return kind == Kind::Failure ? 1 : 0; }
};

// `args[0]` is the program's path; its file name is the name usage lines show.
std::expected<ParseResult, ParseError> parse(const CommandDecl& root, const std::vector<std::string>& args);

// The usage failure text of the parser for a message found after parsing ("error: {message}", usage, hint).
ParseError usage_failure(const CommandDecl& root, const std::string& program, const std::vector<std::string>& path,
                         const std::string& message);

// A decimal unsigned 64-bit number with an optional leading "+", or the reason it is not one.
std::expected<std::uint64_t, std::string> parse_count(const std::string& text);

}  // namespace corvane::cli::grammar
