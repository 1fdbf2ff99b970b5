#include "mcp/resources.h"

#include <vector>

#include "client/client.h"
#include "commands/system.h"

namespace corvane::cli::mcp {

using nlohmann::json;

namespace {

constexpr std::string_view SCHEME = "corvane://";

std::vector<std::string> segments_after_scheme(const std::string& uri) {
  std::vector<std::string> out;
  std::size_t start = SCHEME.size();
  while (start <= uri.size()) {
    std::size_t end = uri.find('/', start);
    if (end == std::string::npos) end = uri.size();
    if (end > start) out.push_back(uri.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

namespace resources {

std::optional<std::string> resolve_uri(const std::string& uri, std::string& error) {
  if (uri.size() <= 9 || !uri.starts_with(SCHEME)) {
    error = "not a corvane:// uri: " + uri;
    return std::nullopt;
  }
  const auto segments = segments_after_scheme(uri);
  if (segments.size() == 1 && segments[0] == "meetings") return "/v1/meetings";
  if (segments.size() == 2) {
    const std::string id = commands::system::urlencode(segments[1]);
    if (segments[0] == "meeting") return "/v1/meetings/" + id;
    if (segments[0] == "transcript") return "/v1/meetings/" + id + "/transcript";
    if (segments[0] == "summary") return "/v1/meetings/" + id + "/summary";
  }
  error = "unknown resource uri: " + uri;
  return std::nullopt;
}

json resource_list() {
  return {{"resources", json::array({{{"uri", "corvane://meetings"}, {"name", "All meetings"}}})}};
}

// The templates mirror the two-segment forms resolve_uri accepts; a kind added to one place needs
// the other too.
json resource_templates() {
  return {{"resourceTemplates",
           json::array({{{"uriTemplate", "corvane://meeting/{id}"}, {"name", "Meeting metadata"}},
                        {{"uriTemplate", "corvane://transcript/{id}"}, {"name", "Meeting transcript"}},
                        {{"uriTemplate", "corvane://summary/{id}"}, {"name", "Meeting summary"}}})}};
}

}  // namespace resources

// The notice is an entry of its own under the same uri: a transcript read gives the notice at
// index 0 and the text at index 1, with the text itself unaltered.
json label_resource(const std::string& uri, json contents) {
  if (!uri.starts_with(SCHEME)) return contents;
  const auto segments = segments_after_scheme(uri);
  if (segments.empty() || (segments[0] != "transcript" && segments[0] != "summary")) return contents;
  json labelled = json::array({{{"uri", uri}, {"text", UNTRUSTED_NOTICE}}});
  for (auto& item : contents) labelled.push_back(std::move(item));
  return labelled;
}

// A 400 or 404 is put down to the uri the client sent, hence invalid params; a 401, a 500 or a
// failure of another kind becomes an internal error.
RpcError resource_error_to_mcp(const client::ClientError& error) {
  if (error.kind == client::ClientError::Kind::Http && (error.status == 400 || error.status == 404)) {
    return {-32602, error.message};
  }
  return {-32603, error.text()};
}

std::variant<json, RpcError> read_resource(const CallContext& context, const std::string& uri) {
  std::string error;
  const auto path = resources::resolve_uri(uri, error);
  if (!path) return RpcError{-32602, error};
  std::string base = context.server;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const auto answer = client::get_json(base + *path, context.token, client::timeout_seconds(context.timeout));
  if (!answer) return resource_error_to_mcp(answer.error());
  // The gateway's JSON is passed on as one compact string. The replace handler puts U+FFFD in
  // place of invalid UTF-8, where dump would otherwise throw.
  const std::string text = answer->dump(-1, ' ', false, json::error_handler_t::replace);
  return json{{"contents", label_resource(uri, json::array({{{"uri", uri}, {"text", text}}}))}};
}

namespace prompts {

// The names listed here must match those render compares against, or a listed prompt would be
// answered as unknown.
json prompts() {
  const auto prompt = [](const char* name, const char* description, const char* argument) {
    return json{{"name", name},
                {"description", description},
                {"arguments", json::array({{{"name", "meeting_id"}, {"description", argument}, {"required", true}}})}};
  };
  return {{"prompts",
           json::array({prompt("summarize_meeting",
                               "Summarize a meeting's transcript into decisions, outcomes, and action items.",
                               "The meeting id to summarize."),
                        prompt("extract_action_items", "Extract the action items from a meeting's transcript.",
                               "The meeting id to extract action items from.")})}};
}

// The argument is checked before the name, so an unknown prompt without a meeting_id reports the
// missing argument. On success error is left as the caller set it.
std::optional<json> render(const std::string& name, const json& arguments, std::string& error) {
  const auto found = arguments.is_object() ? arguments.find("meeting_id") : arguments.end();
  if (!arguments.is_object() || found == arguments.end() || !found->is_string()) {
    error = "missing required argument: meeting_id";
    return std::nullopt;
  }
  const std::string id = found->get<std::string>();
  std::string description;
  std::string text;
  if (name == "summarize_meeting") {
    description = "Summarize a meeting.";
    text = "Read the meeting transcript resource at corvane://transcript/" + id +
           " and write a concise summary. Cover the key decisions, outcomes, and any action items with their owners.";
  } else if (name == "extract_action_items") {
    description = "Extract action items from a meeting.";
    text = "From the meeting transcript resource at corvane://transcript/" + id +
           ", list every action item as a bullet: '- [owner] task (due date)'. Omit the owner or due date if the "
           "transcript does not state it.";
  } else {
    error = "unknown prompt: " + name;
    return std::nullopt;
  }
  return json{{"description", description},
              {"messages", json::array({{{"role", "user"}, {"content", {{"type", "text"}, {"text", text}}}}})}};
}

}  // namespace prompts

}  // namespace corvane::cli::mcp
