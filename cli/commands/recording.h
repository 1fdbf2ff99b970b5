// The recording subcommands: start, stop, pause and resume are one POST each to the gateway's recording routes,
// status reads the recording state, wait blocks on the recording's event stream until it has started or stopped
// (commands/wait.h). Start sends the three names it was given (null for the others) and never attests consent;
// stop, pause and resume send "{}". Every handler answers the exit code; blocking, on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/client_context.h"
#include "commands/wait.h"
#include "grammar/command_line.h"
#include "output/output.h"

namespace corvane::cli::commands::recording {

// "state: {}" (empty when not a text), then "active_meeting_id: {}" and "last_error: {}" for those that are texts.
std::string format_state(const nlohmann::json& state);

int start(const ClientContext& context, const output::OutputFlags& flags, const grammar::RecordingStart& args);
// "nothing was recording" when the answer's state is "idle", "stopping recording" otherwise.
int stop(const ClientContext& context, const output::OutputFlags& flags);
int pause(const ClientContext& context, const output::OutputFlags& flags);
int resume(const ClientContext& context, const output::OutputFlags& flags);
int status(const ClientContext& context, const output::OutputFlags& flags);
// `until` is "started" or "stopped"; the gateway is asked to wait `wait_timeout` seconds.
int wait(const ClientContext& context, const output::OutputFlags& flags, const std::string& until,
         std::uint64_t wait_timeout, const wait::Fetch& fetch = client::get_text);

int run(const ClientContext& context, const output::OutputFlags& flags, const grammar::RecordingArgs& args);

}  // namespace corvane::cli::commands::recording
