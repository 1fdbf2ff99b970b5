#include "commands/system.h"

#include "commands/call_and_print.h"
#include "commands/fields.h"

namespace corvane::cli::commands::system {

using nlohmann::json;

std::string urlencode(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::string format_search(const json& answer) {
  if (field_array(answer, "results").empty()) return "no results";
  std::string out;
  for (const auto& result : field_array(answer, "results")) {
    if (!out.empty()) out += "\n";
    out += '[';
    out += field_text(result, "meeting_id");
    out += "] " + field_text(result, "title");
    out += " (" + field_text(result, "timestamp");
    out += "): " + field_text(result, "match_context");
  }
  return out;
}

std::string format_whoami(const json& answer) {
  return "token_id: " + field_text(answer, "token_id") + "\nscopes: " + join_texts(field_array(answer, "scopes"), ", ");
}

int search(const ClientContext& context, const output::OutputFlags& flags, const grammar::Search& args) {
  return get_and_print(context, flags, "/v1/search?q=" + urlencode(args.query), format_search);
}

int whoami(const ClientContext& context, const output::OutputFlags& flags) {
  return get_and_print(context, flags, "/v1/whoami", format_whoami);
}

}  // namespace corvane::cli::commands::system
