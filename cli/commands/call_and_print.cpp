/*
 * Carries one gateway call from request to printed answer and exit code. The verb helpers join the
 * base URL and path, make the blocking call and hand its result to print_write_result, which picks
 * the output mode or passes a failure to report_error. Answers go to standard output, while errors
 * and the confirmation question go to standard error, so piped output holds nothing but the
 * answer. The two confirmation helpers send nothing themselves; a destructive command has to
 * consult them before its call.
 */
#include "commands/call_and_print.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "support/text.h"

namespace corvane::cli::commands {

Formatter fixed_text(std::string text) {
  // The closure owns its text, so the formatter may outlive the caller's string.
  return [text = std::move(text)](const nlohmann::json&) { return text; };
}

int report_error(const output::OutputFlags& flags, const client::ClientError& error) {
  std::cerr << output::format_error(flags, error.text()) << "\n";
  return error.exit_code();
}

// Does not look at standard input itself: the caller must already have found that it is no
// terminal and that --yes is absent.
int refuse_unconfirmed(const output::OutputFlags& flags, const std::string& action) {
  std::cerr << output::format_error(flags, action + " is destructive and standard input is not a terminal: re-run "
                                                    "with --yes to confirm")
            << "\n";
  return 1;
}

bool confirmed_at_terminal(const std::string& question, std::istream& answers) {
  std::cerr << question << std::flush;
  std::string line;
  if (!std::getline(answers, line)) {
    // End of input leaves the cursor behind the question, so the line is closed here before the
    // refusal.
    std::cerr << "\n";
    return false;
  }
  std::string word(support::trim(line));
  // The unsigned char parameter matters: tolower is undefined for the negative values a plain char
  // can hold. " YES " becomes "yes" and passes; an empty line or "yes please" does not.
  std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
  return word == "y" || word == "yes";
}

int print_write_result(const output::OutputFlags& flags, const client::Result<nlohmann::json>& result,
                       const Formatter& formatter) {
  // Must come first, since the result holds no value to dereference after a failure. --json is
  // then tested before --quiet, so with both set the JSON is still printed; the formatter runs in
  // human mode only.
  if (!result) return report_error(flags, result.error());
  if (flags.json) {
    std::cout << output::format_body(flags, *result) << "\n";
  } else if (!flags.quiet) {
    std::cout << formatter(*result) << "\n";
  }
  return 0;
}

int get_and_print(const ClientContext& context, const output::OutputFlags& flags, const std::string& path,
                  const Formatter& formatter) {
  return print_write_result(
      flags, client::get_json(context.server + path, context.token, client::timeout_seconds(context.timeout)),
      formatter);
}

int post_and_print(const ClientContext& context, const output::OutputFlags& flags, const std::string& path,
                   const nlohmann::json& body, const Formatter& formatter) {
  return print_write_result(
      flags, client::post_json(context.server + path, context.token, body, client::timeout_seconds(context.timeout)),
      formatter);
}

int put_and_print(const ClientContext& context, const output::OutputFlags& flags, const std::string& path,
                  const nlohmann::json& body, const Formatter& formatter) {
  return print_write_result(
      flags, client::put_json(context.server + path, context.token, body, client::timeout_seconds(context.timeout)),
      formatter);
}

int delete_and_print(const ClientContext& context, const output::OutputFlags& flags, const std::string& path,
                     const Formatter& formatter) {
  // The result of a DELETE carries no value, so its error is handled here and JSON null stands in
  // for the answer on the shared printing path.
  auto done = client::delete_request(context.server + path, context.token, client::timeout_seconds(context.timeout));
  if (!done) return report_error(flags, done.error());
  return print_write_result(flags, nlohmann::json(nullptr), formatter);
}

}  // namespace corvane::cli::commands
