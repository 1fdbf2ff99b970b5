/*
 * Walks the argument words from left to right against a tree of command declarations and answers
 * either the collected values or a text to print. Parser::run goes down one level at a subcommand
 * word, while long_option and positional put values at the current level through store. finish
 * then checks conflicts, a missing subcommand and missing arguments, and fills in defaults last.
 * Help and version displays travel the same way as errors, as a ParseError with its own kind.
 * Declarations are held by pointer, so the tree must outlive the call.
 */
#include "grammar/parser.h"

#include <algorithm>
#include <filesystem>

#include "support/text.h"

namespace corvane::cli::grammar {
namespace {

using Chain = std::vector<const CommandDecl*>;  // the root first, the deepest command last

// Gives the three forms seen in messages and help: <ID>, --yes and --limit <LIMIT>.
std::string display(const ArgDecl& arg) {
  if (arg.positional()) return "<" + arg.value_name + ">";
  if (arg.type == ValueType::Switch) return "--" + arg.long_name;
  return "--" + arg.long_name + " <" + arg.value_name + ">";
}

std::string joined(const std::vector<std::string>& words, const std::string& separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += (i ? separator : "") + words[i];
  return out;
}

std::string possible_values_line(const ArgDecl& arg) {
  return "[possible values: " + joined(arg.possible_values, ", ") + "]";
}

// Options accepted at the deepest command of `chain`: its own first, then the root's global ones.
std::vector<const ArgDecl*> options_at(const Chain& chain) {
  std::vector<const ArgDecl*> out;
  // At the root both loops read the same list, so skipping globals here keeps them from being
  // listed twice.
  for (const auto& arg : chain.back()->args) {
    if (!arg.positional() && !arg.global) out.push_back(&arg);
  }
  for (const auto& arg : chain.front()->args) {
    if (arg.global) out.push_back(&arg);
  }
  return out;
}

std::vector<const ArgDecl*> positionals_at(const Chain& chain) {
  std::vector<const ArgDecl*> out;
  for (const auto& arg : chain.back()->args) {
    if (arg.positional()) out.push_back(&arg);
  }
  return out;
}

std::string command_path(const Chain& chain, const std::string& program) {
  std::string out = program;
  // Starts at 1 because the root's declared name gives way to the name the program was called
  // with.
  for (std::size_t i = 1; i < chain.size(); ++i) out += " " + chain[i]->name;
  return out;
}

std::string usage_line(const Chain& chain, const std::string& program) {
  std::string out = command_path(chain, program) + " [OPTIONS]";
  for (const ArgDecl* arg : options_at(chain)) {
    // An option with an alternative is not shown as mandatory: `summary set` reads [OPTIONS] <ID>,
    // while `jobs diarization` adds --meeting-id <MEETING_ID>.
    if (arg->required && !arg->required_unless) out += " " + display(*arg);
  }
  for (const ArgDecl* arg : positionals_at(chain)) {
    out += arg->required ? " <" + arg->value_name + ">" : " [" + arg->value_name + "]";
  }
  const CommandDecl& leaf = *chain.back();
  if (!leaf.subcommands.empty()) out += leaf.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return out;
}

// One section of a help page: the left column padded to the widest entry, two blanks, the text.
std::string section(const std::string& title, const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t width = 0;
  for (const auto& [left, _] : rows) width = std::max(width, left.size());
  std::string out = "\n" + title + ":\n";
  for (const auto& [left, text] : rows) {
    // With a width of 9, an entry of 6 bytes gets 5 blanks. Without a text no padding is written,
    // which avoids trailing blanks.
    out += text.empty() ? left : left + std::string(width - left.size() + 2, ' ') + text;
    out += "\n";
  }
  return out;
}

std::string help_text_of(const ArgDecl& arg) {
  std::string text = arg.help;
  // Puts a blank between parts but none before the first, so an option without help of its own
  // reads just [default: json].
  const auto add = [&](const std::string& extra) { text += (text.empty() ? "" : " ") + extra; };
  if (arg.default_value && arg.type != ValueType::Switch) add("[default: " + *arg.default_value + "]");
  if (!arg.possible_values.empty()) add(possible_values_line(arg));
  return text;
}

std::string help_page(const Chain& chain, const std::string& program) {
  const CommandDecl& leaf = *chain.back();
  std::string out;
  if (!leaf.about.empty()) out += leaf.about + "\n\n";
  out += "Usage: " + usage_line(chain, program) + "\n";
  if (!leaf.subcommands.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto& sub : leaf.subcommands) rows.emplace_back("  " + sub.name, sub.about);
    // The word help is handled by run and not declared in the tree, so its row is added by hand.
    rows.emplace_back("  help", "Print this message or the help of the given subcommand(s)");
    out += section("Commands", rows);
  }
  if (const auto positionals = positionals_at(chain); !positionals.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const ArgDecl* arg : positionals) rows.emplace_back("  " + display(*arg), help_text_of(*arg));
    out += section("Arguments", rows);
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const ArgDecl* arg : options_at(chain)) rows.emplace_back("      " + display(*arg), help_text_of(*arg));
  rows.emplace_back("  -h, --help", "Print help");
  if (chain.size() == 1 && leaf.version) rows.emplace_back("  -V, --version", "Print version");
  out += section("Options", rows);
  return out;
}

ParseError failure(const Chain& chain, const std::string& program, const std::string& message) {
  return ParseError{ParseError::Kind::Failure, "error: " + message + "\n\nUsage: " + usage_line(chain, program) +
                                                   "\n\nFor more information, try '--help'.\n"};
}

const CommandDecl* find_subcommand(const CommandDecl& decl, const std::string& name) {
  for (const auto& sub : decl.subcommands) {
    if (sub.name == name) return &sub;
  }
  return nullptr;
}

// "-" followed by decimal digits only.
bool negative_number(std::string_view text) {
  return text.size() > 1 && text[0] == '-' &&
         std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool present(const Level& level, const std::string& id) {
  return level.values.contains(id) || level.switches.contains(id);
}

// Good for one run, which moves levels_ out. chain_, levels_ and consumed_ grow together, one
// entry for the root and one per subcommand word entered; finish relies on this when it uses one
// index for chain_ and levels_.
class Parser {
 public:
  Parser(const CommandDecl& root, const std::vector<std::string>& args)
      : args_(args), program_(args.empty() ? root.name : std::filesystem::path(args[0]).filename().string()) {
    chain_.push_back(&root);
    levels_.push_back(Level{root.name, {}, {}});
    consumed_.push_back(0);
  }

  std::expected<ParseResult, ParseError> run() {
    const CommandDecl& root = *chain_.front();
    // With nothing but the program name, the help page is answered as a failure rather than as a
    // requested display.
    if (args_.size() <= 1 && root.subcommand_required) return std::unexpected(help_failure());
    bool only_positionals = false;
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string& arg = args_[i];
      ++consumed_.back();
      // The order of the tests matters: `--` also starts with two dashes and must be caught first.
      // A lone `-` passes the dash tests and counts as an ordinary word. After `--` dashes lose
      // their meaning, so `search -- -5` searches for -5, whereas `search -5` is refused.
      if (!only_positionals && arg == "--") {
        only_positionals = true;
      } else if (!only_positionals && arg.starts_with("--")) {
        if (auto error = long_option(arg, i)) return std::unexpected(*error);
      } else if (!only_positionals && arg.size() > 1 && arg[0] == '-') {
        if (arg == "-h") return std::unexpected(help_display());
        if (arg == "-V" && chain_.size() == 1 && root.version) return std::unexpected(version_display());
        return std::unexpected(fail("unexpected argument '" + arg + "' found"));
      } else if (!chain_.back()->subcommands.empty() && !only_positionals) {
        // Tested before the lookup, so a declared command named help could not be reached. Where
        // there are no subcommands the word is a plain argument, as in `search help`.
        if (arg == "help") return std::unexpected(help_subcommand(i + 1));
        const CommandDecl* sub = find_subcommand(*chain_.back(), arg);
        if (!sub) return std::unexpected(fail("unrecognized subcommand '" + arg + "'"));
        chain_.push_back(sub);
        levels_.push_back(Level{sub->name, {}, {}});
        consumed_.push_back(0);
        positional_index_ = 0;
      } else {
        if (auto error = positional(arg)) return std::unexpected(*error);
      }
    }
    if (auto error = finish()) return std::unexpected(*error);
    return ParseResult(std::move(levels_));
  }

 private:
  ParseError fail(const std::string& message) const { return failure(chain_, program_, message); }
  ParseError help_display() const { return ParseError{ParseError::Kind::Help, help_page(chain_, program_)}; }
  ParseError help_failure() const { return ParseError{ParseError::Kind::Failure, help_page(chain_, program_)}; }
  ParseError version_display() const {
    const CommandDecl& root = *chain_.front();
    return ParseError{ParseError::Kind::Version, root.name + " " + *root.version + "\n"};
  }

  // "help [words...]": the help page of the named command.
  ParseError help_subcommand(std::size_t from) {
    // Only chain_ grows here, without matching levels, which works because run returns right
    // after. An option following help is taken for a command name.
    for (std::size_t i = from; i < args_.size(); ++i) {
      const CommandDecl* sub = find_subcommand(*chain_.back(), args_[i]);
      if (!sub) return fail("unrecognized subcommand '" + args_[i] + "'");
      chain_.push_back(sub);
    }
    return help_display();
  }

  std::optional<ParseError> long_option(const std::string& arg, std::size_t& i) {
    // Cuts at the first `=` only: --limit=5 gives limit and 5, --title=a=b gives title and a=b,
    // and --title= gives a present but empty value.
    const auto equals = arg.find('=');
    const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    std::optional<std::string> inline_value;
    if (equals != std::string::npos) inline_value = arg.substr(equals + 1);
    if (name == "help") return help_display();
    if (name == "version" && chain_.size() == 1 && chain_.front()->version) return version_display();
    const ArgDecl* decl = nullptr;
    for (const ArgDecl* option : options_at(chain_)) {
      if (option->long_name == name) decl = option;
    }
    if (!decl) return fail("unexpected argument '--" + name + "' found");
    Level& level = levels_.back();
    // Looks at the current level only, so a global option may be repeated after a subcommand but
    // not twice at one level.
    if (present(level, decl->id)) return fail("the argument '" + display(*decl) + "' cannot be used multiple times");
    given_.push_back(decl);
    if (decl->type == ValueType::Switch) {
      if (inline_value) {
        return fail("unexpected value '" + *inline_value + "' for '" + display(*decl) + "' found; no more were expected");
      }
      level.switches.insert(decl->id);
      return std::nullopt;
    }
    // Without `=` the next word is the value, unless it has a dash followed by more; a title of -x
    // must be written --title=-x. In `--limit -5` the -5 is taken, so the message speaks of the
    // range and not of a missing value.
    if (!inline_value) {
      // A negative number after a count is its (out of range) value, not an option.
      const bool next_is_value =
          i + 1 < args_.size() && (!(args_[i + 1].size() > 1 && args_[i + 1][0] == '-') ||
                                   (decl->type == ValueType::Count && negative_number(args_[i + 1])));
      if (!next_is_value) {
        std::string message = "a value is required for '" + display(*decl) + "' but none was supplied";
        if (!decl->possible_values.empty()) message += "\n  " + possible_values_line(*decl);
        return fail(message);
      }
      // Moves the caller's index past the value, or run would read it again as a subcommand or
      // positional.
      inline_value = args_[++i];
      ++consumed_.back();
    }
    return store(*decl, *inline_value);
  }

  std::optional<ParseError> positional(const std::string& arg) {
    const auto positionals = positionals_at(chain_);
    if (positional_index_ >= positionals.size()) return fail("unexpected argument '" + arg + "' found");
    const ArgDecl& decl = *positionals[positional_index_++];
    given_.push_back(&decl);
    return store(decl, arg);
  }

  std::optional<ParseError> store(const ArgDecl& decl, const std::string& value) {
    // Paths are exempt because file names on Unix need not be valid UTF-8.
    if (decl.type != ValueType::Path && !support::is_valid_utf8(value)) {
      return fail("invalid UTF-8 was detected in one or more arguments");
    }
    if (decl.type == ValueType::Count) {
      if (auto number = parse_count(value); !number) {
        return fail("invalid value '" + value + "' for '" + display(decl) + "': " + number.error());
      }
    }
    if (decl.type == ValueType::OneOf &&
        std::find(decl.possible_values.begin(), decl.possible_values.end(), value) == decl.possible_values.end()) {
      return fail("invalid value '" + value + "' for '" + display(decl) + "'\n  " + possible_values_line(decl));
    }
    // Kept as text at the level where it was typed, even for a global option; ParseResult::value
    // relies on this to let the deepest one win.
    levels_.back().values[decl.id] = value;
    return std::nullopt;
  }

  bool given(const std::string& id) const {
    return std::any_of(levels_.begin(), levels_.end(), [&](const Level& level) { return present(level, id); });
  }

  // Defaults come last so that the checks before them do not take a default for a given value.
  std::optional<ParseError> finish() {
    const CommandDecl& leaf = *chain_.back();
    // Conflicts, named as the later of the two arguments against the earlier one.
    for (std::size_t later = 0; later < given_.size(); ++later) {
      for (std::size_t earlier = 0; earlier < later; ++earlier) {
        const ArgDecl& a = *given_[earlier];
        const ArgDecl& b = *given_[later];
        const auto names = [](const ArgDecl& x, const ArgDecl& y) {
          return std::find(x.conflicts_with.begin(), x.conflicts_with.end(), y.id) != x.conflicts_with.end();
        };
        // given_ spans all levels, which catches `--token T jobs list --token-file F`.
        if (names(a, b) || names(b, a)) {
          return fail("the argument '" + display(b) + "' cannot be used with '" + display(a) + "'");
        }
      }
    }
    if (!leaf.subcommands.empty() && leaf.subcommand_required) {
      // A bare `meetings` gives the whole help page; with something after it, as in `meetings
      // --json`, a short error lists the names.
      if (consumed_.back() == 0) return help_failure();
      std::vector<std::string> names;
      for (const auto& sub : leaf.subcommands) names.push_back(sub.name);
      names.push_back("help");
      return fail("'" + command_path(chain_, program_) + "' requires a subcommand but one was not provided\n  [subcommands: " +
                  joined(names, ", ") + "]");
    }
    std::vector<std::string> missing;
    for (std::size_t depth = 0; depth < chain_.size(); ++depth) {
      for (const auto& arg : chain_[depth]->args) {
        if (arg.global || !arg.required || present(levels_[depth], arg.id)) continue;
        // `summary set M1 --file a.md` passes here without --text.
        if (arg.required_unless && present(levels_[depth], *arg.required_unless)) continue;
        missing.push_back("  " + display(arg));
      }
    }
    if (!missing.empty()) return fail("the following required arguments were not provided:\n" + joined(missing, "\n"));
    // Defaults: local ones at their own level, global ones at the top (a given value at any level is deeper).
    for (std::size_t depth = 0; depth < chain_.size(); ++depth) {
      for (const auto& arg : chain_[depth]->args) {
        // In `jobs list --timeout 20` the root still gets its default of 10, but the lookup starts
        // at the deepest level and finds 20.
        if (arg.default_value && !present(levels_[depth], arg.id) && (depth == 0 || !arg.global)) {
          levels_[depth].values[arg.id] = *arg.default_value;
        }
      }
    }
    return std::nullopt;
  }

  const std::vector<std::string>& args_;
  std::string program_;
  Chain chain_;
  std::vector<Level> levels_;
  std::vector<std::size_t> consumed_;  // arguments seen after each level's command word
  std::vector<const ArgDecl*> given_;  // in the order given
  std::size_t positional_index_ = 0;
};

}  // namespace

std::vector<std::string> ParseResult::path() const {
  std::vector<std::string> out;
  // Skips the root, so a command line without a subcommand gives an empty path.
  for (std::size_t i = 1; i < levels_.size(); ++i) out.push_back(levels_[i].name);
  return out;
}

std::optional<std::string> ParseResult::value(const std::string& id) const {
  for (auto level = levels_.rbegin(); level != levels_.rend(); ++level) {
    if (auto found = level->values.find(id); found != level->values.end()) return found->second;
  }
  return std::nullopt;
}

bool ParseResult::flag(const std::string& id) const {
  return std::any_of(levels_.begin(), levels_.end(), [&](const Level& level) { return level.switches.contains(id); });
}

std::expected<ParseResult, ParseError> parse(const CommandDecl& root, const std::vector<std::string>& args) {
  return Parser(root, args).run();
}

// For errors found after parsing: rebuilds the chain from the words to get the right usage line.
// An unknown word ends the walk at the command reached so far.
ParseError usage_failure(const CommandDecl& root, const std::string& program, const std::vector<std::string>& path,
                         const std::string& message) {
  Chain chain{&root};
  for (const auto& word : path) {
    const CommandDecl* sub = find_subcommand(*chain.back(), word);
    if (!sub) break;
    chain.push_back(sub);
  }
  return failure(chain, program, message);
}

std::expected<std::uint64_t, std::string> parse_count(const std::string& text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  // Tells a negative number from junk: -5 is out of range, -5x has an invalid digit. Even -0 is
  // refused.
  if (negative_number(text)) return std::unexpected(text + " is not in 0..=18446744073709551615");
  std::size_t at = text[0] == '+' ? 1 : 0;
  if (at == text.size()) return std::unexpected(std::string("invalid digit found in string"));
  std::uint64_t value = 0;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit found in string"));
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow wraps silently. At 1844674407370955161 a
    // digit of 5 still fits and gives the maximum; a digit of 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::unexpected(std::string("number too large to fit in target type"));
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace corvane::cli::grammar
