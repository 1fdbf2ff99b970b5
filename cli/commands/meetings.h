// The meetings subcommands: list, get, rename, delete, export and speaker labels of stored meetings, each one
// gateway call (an unconfirmed delete none) printed by the call-and-print rule. Identifiers are percent-encoded
// into the path. Every handler answers the exit code.
#pragma once

#include <istream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/client_context.h"
#include "grammar/command_line.h"
#include "output/output.h"

namespace corvane::cli::commands::meetings {

// "id: ", "title: ", "created_at: ", "updated_at: " lines with the fields' texts.
std::string format_meeting(const nlohmann::json& meeting);
// The ID, TITLE, CREATED_AT, UPDATED_AT table of a meeting page's "meetings".
std::string format_list(const nlohmann::json& page);

int list(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsList& args);
int get(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsGet& args);
int rename(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsRename& args);
// Goes ahead with --yes; without it, asks at a terminal (`stdin_terminal`: "Delete meeting {id}? [y/N] " on
// standard error, then one line of standard input: "y" or "yes" in any case goes ahead, anything else refuses
// with "deleting meeting {id} was not confirmed", 1) and refuses off one (exit 1). A refusal sends nothing.
int delete_meeting(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsDelete& args,
                   bool stdin_terminal, std::istream& answers);
// "json" is fetched and pretty-printed as JSON; any other format as text, printed as it arrives.
int export_meeting(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsExport& args);
int speaker_labels(const ClientContext& context, const output::OutputFlags& flags,
                   const grammar::MeetingsSpeakerLabels& args);

int run(const ClientContext& context, const output::OutputFlags& flags, const grammar::MeetingsArgs& args);

}  // namespace corvane::cli::commands::meetings
