// The texts the multi-level summary processor sends to the model: the language instructions of the three
// stages, the chunk, combine and final-report prompts, the meeting metadata block (date and the speakers named
// in the transcript), and the cleaning of what the model answers. Prompt templates carry "{}" where the chunk or
// batch goes; `fill_prompt` replaces every marker. Pure functions; the patterns are compiled once on first use;
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "summary/templates/template.h"
#include "util/result.h"

namespace corvane::summary {

inline constexpr std::string_view NO_CONTENT_PRODUCED = "Summary generation produced no content";

// None for "auto" and "auto-translate"; the English name of a lower-case ISO 639-1 code; any other code as given.
std::optional<std::string> resolve_language_name(std::string_view language);
// The chunk stage's instruction (L1), the combine stage's (L2) and the final report's block (L3).
std::string chunk_language_instruction(std::string_view language);
std::string combine_language_instruction(std::string_view language);
std::string build_language_instruction(std::string_view language);

// The lines of a text split at every line feed (a final feed leaves an empty last line), each without the
// carriage return before its feed.
std::vector<std::string_view> split_lines(std::string_view text);

// `prompt` with every "{}" replaced by `text`.
std::string fill_prompt(std::string_view prompt, std::string_view text);

std::string chunk_system_prompt();
std::string chunk_prompt_template(std::string_view language);
std::string combine_system_prompt();
std::string combine_prompt_template(std::string_view language);
std::string report_system_prompt(const templates::Template& report_template, std::string_view language);
// The metadata block, the source content and, when the custom prompt is not empty, the user's context.
std::string report_user_prompt(const std::optional<std::string>& meeting_date,
                               const std::vector<std::string>& roster, std::string_view source_content,
                               std::string_view custom_prompt);

// The speakers of the bracketed "[mm:ss Name]" labels at line starts, cleaned, each once, in order of first
// appearance.
std::vector<std::string> extract_speaker_roster(std::string_view transcript);

// Thinking blocks removed, trimmed, and a whole-reply "```markdown" or bare "```" fence taken off.
std::string clean_llm_markdown_output(std::string_view reply);
// The report followed by the partial note; NO_CONTENT_PRODUCED when the report is blank.
util::Result<std::string> finalize_markdown(std::string_view report, const std::optional<std::string>& partial_note);
// The text of the first "# " line with every leading "# " stripped; none when no line starts with "# ".
std::optional<std::string> extract_meeting_name_from_markdown(std::string_view markdown);

}  // namespace corvane::summary
