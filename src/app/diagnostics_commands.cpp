/*
 * Turns what the page reports about an update check into a single log line. The command passes its
 * arguments to the line builder, which checks the outcome and cleans each free-text value before
 * placing it. An unknown outcome goes back to the page as an error and nothing is logged.
 */
#include "app/diagnostics_commands.h"

#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::app {
namespace {

constexpr std::string_view kLogTarget = "corvane::app::diagnostics_commands";

}  // namespace

std::string clean_update_log_value(const std::optional<std::string>& value, std::string_view fallback) {
  std::string text = value.value_or("");
  text = util::redact_secrets(util::redact_paths_in_text(util::redact_urls_in_text(text)));
  std::string joined;
  std::string piece;
  std::size_t pos = 0;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!joined.empty()) joined += '_';
    joined += piece;
    piece.clear();
  };
  while (pos < text.size()) {
    std::size_t start = pos;
    char32_t cp = util::utf8_next(text, pos);
    if (util::is_unicode_whitespace(cp)) {
      flush();
    } else {
      piece.append(text, start, pos - start);
    }
  }
  flush();
  std::string cut(util::utf8_cut(joined, UPDATE_LOG_VALUE_CHARS));
  if (cut.empty()) return std::string(fallback);
  return cut;
}

util::Result<std::string> update_check_line(const std::string& outcome, const std::optional<std::string>& current,
                                            const std::optional<std::string>& offered,
                                            const std::optional<std::string>& error) {
  // The outcome goes into the line uncleaned, which holds only because it must equal one of these
  // three words.
  if (outcome != "update_available" && outcome != "up_to_date" && outcome != "failed") {
    return util::fail("unknown update check outcome: " + clean_update_log_value(outcome, "empty"));
  }
  std::string line = fmt::format("[UPDATER] check outcome={} current={} offered={}", outcome,
                                 clean_update_log_value(current, "unknown"), clean_update_log_value(offered, "none"));
  // A failed check without an error gets no reason field, while a blank error gives
  // "reason=unknown".
  if (outcome == "failed" && error) line += " reason=" + clean_update_log_value(error, "unknown");
  return line;
}

std::vector<shell::CommandEntry> diagnostics_commands() {
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "log_update_check", shell::CommandMode::Immediate, 1,
      [](std::string outcome, std::optional<std::string> current, std::optional<std::string> offered,
         std::optional<std::string> error) -> util::Status {
        auto line = update_check_line(outcome, current, offered, error);
        if (!line) return util::fail(line.error());
        CZ_INFO("{}", *line);
        return util::ok();
      },
      shell::Arg<std::string>{"outcome"}, shell::OptArg<std::string>{"currentVersion"},
      shell::OptArg<std::string>{"offeredVersion"}, shell::OptArg<std::string>{"error"}));
  return out;
}

}  // namespace corvane::app
