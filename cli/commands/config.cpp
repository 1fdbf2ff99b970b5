/*
 * Reads or replaces one configuration section through a single gateway call. Setting first obtains
 * the text and parses it locally, so unreadable or malformed input ends with exit code 1 before
 * anything is sent. Both commands print the gateway's answer through the same formatter.
 */
#include "commands/config.h"

#include <iostream>

#include "commands/call_and_print.h"
#include "commands/fields.h"
#include "commands/inline_or_file.h"

namespace corvane::cli::commands::config {

using nlohmann::json;

std::string format_config(const json& answer) {
  // Indexing a const JSON object with a missing key is undefined, so presence is settled before
  // the config is touched.
  const bool has_config = answer.is_object() && answer.contains("config");
  return "section: " + field_text(answer, "section") + "\nconfig:\n" +
         (has_config ? output::pretty(answer["config"]) : std::string("null"));
}

int get(const ClientContext& context, const output::OutputFlags& flags, const grammar::ConfigGet& args) {
  return get_and_print(context, flags, "/v1/config/" + segment(args.section), format_config);
}

int set(const ClientContext& context, const output::OutputFlags& flags, const grammar::ConfigSet& args) {
  auto text = read_inline_or_file(args.json_body, args.file);
  if (!text) {
    std::cerr << output::format_error(flags, text.error()) << "\n";
    return 1;
  }
  json body;
  try {
    // Parsing throws on malformed or empty text. Any valid JSON value passes, a bare number or
    // null included; its shape is left to the gateway.
    body = json::parse(*text);
  } catch (const json::exception& e) {
    std::cerr << output::format_error(flags, std::string("invalid --json-body: ") + e.what()) << "\n";
    return 1;
  }
  return put_and_print(context, flags, "/v1/config/" + segment(args.section), body, format_config);
}

}  // namespace corvane::cli::commands::config
