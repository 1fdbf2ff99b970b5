/*
 * Maps each meetings subcommand to a request on the stored meetings and prints the outcome. run
 * selects the handler from the command variant and supplies the terminal state and input stream
 * that deletion needs. Most handlers build an encoded path and leave the call, printing and exit
 * code to the shared helpers; text export does its own printing, because its answer is not JSON.
 * Deletion and speaker labels first do local checks that can end the command before any request is
 * sent.
 */
#include "commands/meetings.h"

#include <unistd.h>

#include <iostream>

#include "client/client.h"
#include "commands/call_and_print.h"
#include "commands/fields.h"
#include "commands/table.h"

namespace corvane::cli::commands::meetings {

using nlohmann::json;

std::string format_meeting(const json& meeting) {
  return "id: " + field_text(meeting, "id") + "\ntitle: " + field_text(meeting, "title") +
         "\ncreated_at: " + field_text(meeting, "created_at") + "\nupdated_at: " + field_text(meeting, "updated_at");
}

std::string format_list(const json& page) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& m : field_array(page, "meetings")) {
    rows.push_back({field_text(m, "id"), field_text(m, "title"), field_text(m, "created_at"),
                    field_text(m, "updated_at")});
  }
  return simple_table({"ID", "TITLE", "CREATED_AT", "UPDATED_AT"}, rows);
}

int list(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsList& args) {
  std::string path = "/v1/meetings";
  // The first parameter written takes '?' and later ones '&': limit 20 and offset 40 give
  // "?limit=20&offset=40", offset alone gives "?offset=40".
  char separator = '?';
  for (const auto& [name, value] : {std::pair{"limit=", args.limit}, std::pair{"offset=", args.offset}}) {
    // Tests whether the option was given, so an explicit 0 is still sent.
    if (!value) continue;
    path += separator;
    path += name;
    path += std::to_string(*value);
    separator = '&';
  }
  return get_and_print(context, flags, path, format_list);
}

int get(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsGet& args) {
  return get_and_print(context, flags, "/v1/meetings/" + segment(args.id), format_meeting);
}

int rename(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsRename& args) {
  // This handler joins the server address itself, since the client call takes a full URL; the
  // print helpers used elsewhere take only the path.
  const auto url = context.server + "/v1/meetings/" + segment(args.id);
  return print_write_result(
      flags, client::patch_json(url, context.token, json{{"title", args.title}}, client::timeout_seconds(context.timeout)),
      format_meeting);
}

int delete_meeting(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsDelete& args,
                   bool stdin_terminal, std::istream& answers) {
  // Tested before the prompt, so a script without a terminal is refused and never left waiting for
  // an answer. With --yes neither check runs and `answers` is not read.
  if (!args.yes && !stdin_terminal) return refuse_unconfirmed(flags, "deleting meeting " + args.id);
  if (!args.yes && !confirmed_at_terminal("Delete meeting " + args.id + "? [y/N] ", answers)) {
    std::cerr << output::format_error(flags, "deleting meeting " + args.id + " was not confirmed") << "\n";
    return 1;
  }
  // Removing the recordings is opt-in: the parameter is added only when asked for, and the message
  // below depends on the same flag so that both agree.
  const std::string path = "/v1/meetings/" + segment(args.id) + (args.delete_files ? "?delete_files=true" : "");
  const std::string done = "meeting " + args.id +
                           (args.delete_files ? " deleted, with its recording files" : " deleted (recording files retained)");
  // The answer's content is ignored; the line is built from the arguments, with the id as typed.
  return delete_and_print(context, flags, path, [&](const json&) { return done; });
}

int export_meeting(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsExport& args) {
  // The format is encoded as well, so a '&' in it stays part of the value and cannot add a
  // parameter.
  const std::string path = "/v1/meetings/" + segment(args.id) + "/export?format=" + segment(args.format);
  // Must branch before the text fetch: this path parses the answer and reprints it, while the one
  // below keeps the body as text.
  if (args.format == "json") return get_and_print(context, flags, path, output::pretty);
  auto text = client::get_text(context.server + path, context.token, client::timeout_seconds(context.timeout));
  if (!text) return report_error(flags, text.error());
  // Text is wrapped in an object so that --json output stays valid JSON. This is tested before
  // quiet, so with both flags set the object is still printed.
  if (flags.json) {
    std::cout << output::compact(json{{"body", *text}, {"format", args.format}}) << "\n";
  } else if (!flags.quiet) {
    std::cout << *text << "\n";
  }
  return 0;
}

int speaker_labels(const ClientContext& context, const output::OutputFlags& flags,
                   const grammar::MeetingsSpeakerLabels& args) {
  json labels;
  try {
    // Parsed locally, so malformed text ends with exit 1 and no request. Only the syntax is
    // checked: any JSON value passes, whether object, array or number.
    labels = json::parse(args.labels);
  } catch (const json::exception& e) {
    std::cerr << output::format_error(flags, std::string("invalid --labels JSON: ") + e.what()) << "\n";
    return 1;
  }
  const std::string done = "speaker labels updated for meeting " + args.id;
  // The parsed value is nested under "labels", so {"S1":"Host"} is sent as
  // {"labels":{"S1":"Host"}}. `labels` is moved from and must not be read afterwards.
  return put_and_print(context, flags, "/v1/meetings/" + segment(args.id) + "/speaker-labels",
                       json{{"labels", std::move(labels)}}, [&](const json&) { return done; });
}

int run(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsArgs& args) {
  using namespace grammar;
  return std::visit(
      [&](const auto& command) -> int {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, MeetingsList>) return list(context, flags, command);
        if constexpr (std::is_same_v<T, MeetingsGet>) return get(context, flags, command);
        if constexpr (std::is_same_v<T, MeetingsRename>) return rename(context, flags, command);
        // Terminal state and input are passed as arguments, so delete_meeting can run with any
        // stream and does not query descriptor 0 itself.
        if constexpr (std::is_same_v<T, MeetingsDelete>) return delete_meeting(context, flags, command, ::isatty(0) == 1, std::cin);
        if constexpr (std::is_same_v<T, MeetingsExport>) return export_meeting(context, flags, command);
        if constexpr (std::is_same_v<T, MeetingsSpeakerLabels>) return speaker_labels(context, flags, command);
      },
      args.command);
}

}  // namespace corvane::cli::commands::meetings
