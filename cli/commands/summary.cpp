#include "commands/summary.h"

#include <iostream>

#include "commands/call_and_print.h"
#include "commands/fields.h"
#include "commands/inline_or_file.h"

namespace corvane::cli::commands::summary {

using nlohmann::json;

namespace {

std::string summary_path(const std::string& id) { return "/v1/meetings/" + segment(id) + "/summary"; }

}  // namespace

std::string format_summary(const json& summary) {
  std::string out = "meeting_id: " + field_text(summary, "meeting_id") + "\nstatus: " + field_text(summary, "status") +
                    "\nupdated_at: " + field_text(summary, "updated_at");
  if (!summary.is_object()) return out;
  if (const auto failed = summary.find("regeneration_failed"); failed != summary.end() && *failed == true) {
    out += "\nwarning: the last regeneration failed; the previous summary was restored";
  }
  if (const auto error = summary.find("error"); error != summary.end() && error->is_string()) {
    out += "\nerror: " + error->get<std::string>();
  }
  if (const auto result = summary.find("result"); result != summary.end()) out += "\nresult:\n" + output::pretty(*result);
  return out;
}

int get(const ClientContext& context, const output::OutputFlags& flags, const grammar::SummaryGet& args) {
  return get_and_print(context, flags, summary_path(args.id), format_summary);
}

int set(const ClientContext& context, const output::OutputFlags& flags, const grammar::SummarySet& args) {
  auto text = read_inline_or_file(args.text, args.file);
  if (!text) {
    std::cerr << output::format_error(flags, text.error()) << "\n";
    return 1;
  }
  return put_and_print(context, flags, summary_path(args.id), json{{"text", *text}}, format_summary);
}

int regenerate(const ClientContext& context, const output::OutputFlags& flags, const grammar::SummaryRegenerate& args) {
  const json body{{"language", text_or_null(args.language)},
                  {"model", text_or_null(args.model)},
                  {"model_name", text_or_null(args.model_name)},
                  {"template_id", text_or_null(args.template_id)}};
  return post_and_print(context, flags, summary_path(args.id) + "/regenerate", body,
                        [](const json& answer) { return "process_id: " + field_text(answer, "process_id"); });
}

}  // namespace corvane::cli::commands::summary
