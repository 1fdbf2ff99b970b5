#include "commands/transcript.h"

#include "commands/call_and_print.h"
#include "commands/fields.h"
#include "support/text.h"

namespace corvane::cli::commands::transcript {

using nlohmann::json;

std::string format_transcript(const json& transcript) {
  std::string out = field_text(transcript, "title") + " (" + field_text(transcript, "meeting_id") + ")";
  for (const auto& entry : field_array(transcript, "segments")) {
    std::string speaker = "unknown";
    const std::string display = field_text(entry, "speaker_display_name");
    if (!support::trim(display).empty()) {
      speaker = display;
    } else if (entry.is_object() && entry.contains("speaker") && entry["speaker"].is_string()) {
      speaker = entry["speaker"].get<std::string>();
    }
    out += "\n[" + field_text(entry, "timestamp") + "] " + speaker + ": " + field_text(entry, "text");
  }
  return out;
}

int get(const ClientContext& context, const output::OutputFlags& flags, const grammar::TranscriptGet& args) {
  return get_and_print(context, flags, "/v1/meetings/" + segment(args.id) + "/transcript", format_transcript);
}

}  // namespace corvane::cli::commands::transcript
