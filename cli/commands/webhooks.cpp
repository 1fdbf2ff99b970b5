/*
 * Turns a parsed webhooks subcommand into a request to the gateway and prints the outcome. run
 * picks the handler from the alternative held by the parsed arguments, and the handler builds a
 * path under WEBHOOKS. Most handlers then pass that path to a shared call-and-print helper,
 * together with a formatter or a fixed text. add posts by itself, since what it prints depends on
 * the flags and on whether the answer carries a secret. No state is kept between calls.
 */
#include "commands/webhooks.h"

#include <unistd.h>

#include <iostream>

#include "client/client.h"
#include "commands/call_and_print.h"
#include "commands/fields.h"
#include "commands/table.h"
#include "support/text.h"

namespace corvane::cli::commands::webhooks {

using nlohmann::json;

namespace {

const std::string WEBHOOKS = "/v1/webhooks";

// The id comes from the command line, so it goes through segment to remain a single path
// component; callers append "/deliveries" or "/test" only afterwards, which keeps those slashes
// real separators.
std::string webhook_path(const std::string& id) { return WEBHOOKS + "/" + segment(id); }

// Gives the formatters something to loop over whatever the answer's type: an object or null yields
// no rows. The fallback is static because a reference is returned; in the other case the reference
// is to the caller's own answer and lives only as long as that does.
const json& elements(const json& answer) {
  static const json empty = json::array();
  return answer.is_array() ? answer : empty;
}

std::string creation_block(const json& created) {
  const std::string id = field_text(created, "id");
  return "id: " + id + "\nurl: " + field_text(created, "url") + "\nevents: " + events_of(created) +
         "\napproval: pending until the operator approves this destination in the app"
         "\n  (Settings > Integrations). Nothing is delivered before that."
         "\n  read the live state with `corvane-zyle webhooks get " + id + "` - only `allowed` delivers";
}

}  // namespace

std::vector<std::string> split_events(const std::string& events) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The bound is inclusive so that a start equal to the size, as after a trailing comma, still
  // makes one last pass with an empty piece. For "a, ,b" the pieces are "a", " " and "b", and the
  // blank one is dropped, leaving a and b. An empty text or "," gives an empty list.
  while (start <= events.size()) {
    // Without a further comma find gives npos, which min cuts down to the text's size, so the last
    // piece ends there and the next start passes the size and stops the loop.
    const std::size_t end = std::min(events.find(',', start), events.size());
    const auto name = support::trim(std::string_view(events).substr(start, end - start));
    if (!name.empty()) names.emplace_back(name);
    start = end + 1;
  }
  return names;
}

std::string events_of(const json& subscription) { return join_texts(field_array(subscription, "events"), ","); }

std::string format_list(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& s : elements(answer)) {
    rows.push_back({field_text(s, "id"), field_text(s, "url"), events_of(s), field_text(s, "delivery_mode"),
                    field_text(s, "created_at")});
  }
  return simple_table({"ID", "URL", "EVENTS", "DELIVERY_MODE", "CREATED_AT"}, rows);
}

std::string format_detail(const json& detail) {
  std::string out = "id: " + field_text(detail, "id") + "\nurl: " + field_text(detail, "url") +
                    "\nevents: " + events_of(detail) + "\ndelivery_mode: " + field_text(detail, "delivery_mode") +
                    "\napproval_state: " + field_text(detail, "approval_state");
  // Tests for the one delivering state instead of listing the others, so a state this client does
  // not know also gets the approval hint.
  if (field_text(detail, "approval_state") != "allowed") {
    out += "\n  only `allowed` delivers - approve this destination in the app"
           "\n  (Settings > Integrations); the CLI cannot approve it.";
  }
  // Unlike the lines above, whose labels are printed in any case, the status line is left out
  // entirely when the field is missing or not a string.
  if (detail.is_object()) {
    if (const auto status = detail.find("status"); status != detail.end() && status->is_string()) {
      out += "\nstatus: " + status->get<std::string>();
    }
  }
  return out;
}

std::string format_deliveries(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  for (const auto& d : elements(answer)) {
    std::string attempts;
    std::string response;
    if (d.is_object()) {
      // attempts is rendered from whatever JSON value is there, while response_status below must
      // be an integer: null, a string or 200.0 leaves its cell empty.
      if (const auto found = d.find("attempts"); found != d.end()) attempts = output::compact(*found);
      if (const auto found = d.find("response_status"); found != d.end() && found->is_number_integer()) {
        // The JSON library keeps signed and unsigned integers apart, and a parsed 200 is unsigned.
        // Reading each in its own type keeps the full range of both.
        response = found->is_number_unsigned() ? std::to_string(found->get<std::uint64_t>())
                                               : std::to_string(found->get<std::int64_t>());
      }
    }
    rows.push_back({field_text(d, "id"), field_text(d, "event"), field_text(d, "status"), attempts,
                    field_text(d, "last_attempt_at"), response});
  }
  return simple_table({"ID", "EVENT", "STATUS", "ATTEMPTS", "LAST_ATTEMPT_AT", "RESPONSE_STATUS"}, rows);
}

int add(const ClientContext& context, const output::OutputFlags& flags, const grammar::WebhooksAdd& args) {
  // Two pairs that each start with a string make a JSON object, so events "a, b" and url "u" are
  // sent as {"events":["a","b"],"url":"u"}.
  const json body{{"events", split_events(args.events)}, {"url", args.url}};
  auto created = client::post_json(context.server + WEBHOOKS, context.token, body,
                                   client::timeout_seconds(context.timeout));
  if (!created) return report_error(flags, created.error());
  // JSON output prints the whole answer and returns here, so the text below, including the
  // separate secret line, is never added to it and the output stays parseable.
  if (flags.json) {
    std::cout << output::format_body(flags, *created) << "\n";
    return 0;
  }
  if (!flags.quiet) std::cout << creation_block(*created) << "\n";
  if (created->is_object()) {
    // With --quiet this line is the only output, and there is none when the answer has no such
    // string.
    if (const auto secret = created->find("hmac_secret"); secret != created->end() && secret->is_string()) {
      std::cout << "hmac_secret: " << secret->get<std::string>() << "\n";
      if (!flags.quiet) std::cout << "  shown once and never returned again - store it now; it signs every delivery\n";
    }
  }
  return 0;
}

int list(const ClientContext& context, const output::OutputFlags& flags, bool all) {
  // Without the flag the query is left off altogether, so the gateway's own default decides what
  // is listed.
  return get_and_print(context, flags, all ? WEBHOOKS + "?all=true" : WEBHOOKS, format_list);
}

int get(const ClientContext& context, const output::OutputFlags& flags, const std::string& id) {
  return get_and_print(context, flags, webhook_path(id), format_detail);
}

int remove(const ClientContext& context, const output::OutputFlags& flags, const grammar::WebhooksRemove& args,
           bool stdin_terminal) {
  // Only a missing --yes together with a standard input that is no terminal refuses, and it does
  // so before any request is made. A script that pipes input must therefore pass --yes.
  if (!args.yes && !stdin_terminal) return refuse_unconfirmed(flags, "removing webhook " + args.id);
  return delete_and_print(context, flags, webhook_path(args.id), fixed_text("webhook " + args.id + " removed"));
}

int deliveries(const ClientContext& context, const output::OutputFlags& flags, const std::string& id) {
  return get_and_print(context, flags, webhook_path(id) + "/deliveries", format_deliveries);
}

int test(const ClientContext& context, const output::OutputFlags& flags, const std::string& id) {
  return post_and_print(context, flags, webhook_path(id) + "/test", json::object(),
                        fixed_text("test delivery queued for webhook " + id +
                                   "\n  it takes the same egress path as a real one - consent, allowlist, kill switch -"
                                   "\n  so an unapproved destination still receives nothing"));
}

int run(const ClientContext& context, const output::OutputFlags& flags, const grammar::WebhooksArgs& args) {
  using namespace grammar;
  return std::visit(
      [&](const auto& command) -> int {
        using T = std::decay_t<decltype(command)>;
        // if constexpr discards the branches of other types, which is needed because, for example,
        // WebhooksList is read for all and WebhooksGet for id. Nothing follows the last test, so a
        // new alternative needs its own line here.
        if constexpr (std::is_same_v<T, WebhooksAdd>) return add(context, flags, command);
        if constexpr (std::is_same_v<T, WebhooksList>) return list(context, flags, command.all);
        if constexpr (std::is_same_v<T, WebhooksGet>) return get(context, flags, command.id);
        // Descriptor 0 is standard input; the terminal test is made here and handed over, so
        // remove itself does not depend on the process's real input.
        if constexpr (std::is_same_v<T, WebhooksRemove>) return remove(context, flags, command, ::isatty(0) == 1);
        if constexpr (std::is_same_v<T, WebhooksDeliveries>) return deliveries(context, flags, command.id);
        if constexpr (std::is_same_v<T, WebhooksTest>) return test(context, flags, command.id);
      },
      args.command);
}

}  // namespace corvane::cli::commands::webhooks
