// The webhooks subcommands: add subscribes a destination URL to event names, list, get and deliveries read the
// caller's subscriptions and their delivery outcomes, remove deletes one, test queues a test delivery. A new
// subscription delivers nothing until the user approves its destination in the desktop application, which the
// output says; the client never approves one. add shows the signing secret once, even with --quiet (it cannot be
// fetched again). remove goes ahead only with --yes or when standard input is a terminal, and never asks.
// Identifiers are percent-encoded into the path. Every handler answers the exit code; blocking, on the calling
// thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/client_context.h"
#include "grammar/command_line.h"
#include "output/output.h"

namespace corvane::cli::commands::webhooks {

// The pieces of the comma-separated events text, trimmed, empty ones dropped, in order.
std::vector<std::string> split_events(const std::string& events);
// The subscription's "events" texts joined with ",".
std::string events_of(const nlohmann::json& subscription);

// The ID, URL, EVENTS, DELIVERY_MODE, CREATED_AT table of a subscription array.
std::string format_list(const nlohmann::json& answer);
// id, url, events, delivery_mode and approval_state lines, the two approval lines unless "allowed", then status.
std::string format_detail(const nlohmann::json& detail);
// The ID, EVENT, STATUS, ATTEMPTS, LAST_ATTEMPT_AT, RESPONSE_STATUS table of a delivery array.
std::string format_deliveries(const nlohmann::json& answer);

int add(const ClientContext& context, const output::OutputFlags& flags, const grammar::WebhooksAdd& args);
int list(const ClientContext& context, const output::OutputFlags& flags, bool all);
int get(const ClientContext& context, const output::OutputFlags& flags, const std::string& id);
int remove(const ClientContext& context, const output::OutputFlags& flags, const grammar::WebhooksRemove& args,
           bool stdin_terminal);
int deliveries(const ClientContext& context, const output::OutputFlags& flags, const std::string& id);
int test(const ClientContext& context, const output::OutputFlags& flags, const std::string& id);

int run(const ClientContext& context, const output::OutputFlags& flags, const grammar::WebhooksArgs& args);

}  // namespace corvane::cli::commands::webhooks
