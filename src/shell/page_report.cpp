#include "shell/page_report.h"

#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::shell {
namespace {

constexpr std::string_view kLogTarget = PAGE_REPORT_LOG_TARGET;

std::string text_field(const util::OrderedJson& message, const char* key) {
  if (!message.is_object()) return {};
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// One field as it may stand in a log line: valid UTF-8, no control characters (a stack's line breaks become
// " | "), redacted, and cut to `max` scalars.
std::string cleaned(std::string_view raw, std::size_t max) {
  const std::string text = util::utf8_lossy(raw);
  std::string flat;
  flat.reserve(text.size());
  for (char c : util::utf8_trim(text)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      flat += " | ";
    } else if (byte < 0x20 || byte == 0x7f) {
      flat += ' ';
    } else {
      flat += c;
    }
  }
  // Redacted before the final cut, so that a cut never leaves the start of a secret that redaction would no
  // longer recognise; the first cut only bounds the redaction's work.
  const std::string_view bounded = util::utf8_cut(flat, 2 * max);
  std::string redacted = util::redact_urls_in_text(bounded);
  if (auto line = util::sanitize_log_line(redacted)) redacted = std::move(*line);
  std::string cut(util::utf8_cut(redacted, max));
  if (cut.size() < redacted.size() || bounded.size() < flat.size()) cut += "…";
  return cut;
}

}  // namespace

std::string page_report_line(std::string_view window_label, const util::OrderedJson& message) {
  std::string line = "Page fault in window " + cleaned(window_label, PAGE_REPORT_WHAT_MAX) + ": " +
                     cleaned(text_field(message, "what"), PAGE_REPORT_WHAT_MAX) + ": " +
                     cleaned(text_field(message, "message"), PAGE_REPORT_MESSAGE_MAX);
  const std::string stack = cleaned(text_field(message, "stack"), PAGE_REPORT_STACK_MAX);
  if (!stack.empty()) line += " (stack: " + stack + ")";
  return line;
}

void log_page_report(std::string_view window_label, const util::OrderedJson& message) {
  CZ_ERROR("{}", page_report_line(window_label, message));
}

}  // namespace corvane::shell
