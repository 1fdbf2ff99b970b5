#include "gateway/mcp/grant.h"

#include <algorithm>
#include <array>

namespace corvane::gateway::mcp {

util::OrderedJson to_json(const McpGrant& grant) {
  util::OrderedJson out = util::OrderedJson::object();
  out["read"] = grant.read;
  out["record"] = grant.record;
  out["write"] = grant.write;
  out["delete"] = grant.del;
  return out;
}

std::vector<std::string> grant_to_scopes(const McpGrant& grant) {
  std::vector<std::string> scopes{"read"};
  if (grant.record) scopes.emplace_back("record");
  if (grant.write) scopes.emplace_back("write");
  if (grant.del) scopes.emplace_back("delete");
  return scopes;
}

McpGrant grant_of_scopes(const std::vector<std::string>& scope_names) {
  auto has = [&](std::string_view name) {
    return std::find(scope_names.begin(), scope_names.end(), name) != scope_names.end();
  };
  return McpGrant{.read = true, .record = has("record"), .write = has("write"), .del = has("delete")};
}

std::string token_client_name(ClientId client) { return "mcp:" + std::string(id_text(client)); }
std::string consumer_id_of(ClientId client) { return "mcp-" + token_client_name(client); }

namespace detail {

void read_grant(const util::OrderedJson& value, McpGrant& grant) {
  std::array<bool*, 4> members{&grant.read, &grant.record, &grant.write, &grant.del};
  constexpr std::array<const char*, 4> NAMES{"read", "record", "write", "delete"};
  grant = McpGrant{};
  auto boolean = [](const util::OrderedJson& v) {
    if (!v.is_boolean()) {
      throw std::invalid_argument(std::string("invalid type: ") + v.type_name() + ", expected a boolean");
    }
    return v.get<bool>();
  };
  if (value.is_array()) {
    if (value.size() > members.size()) {
      throw std::invalid_argument("invalid length " + std::to_string(value.size()) + ", expected at most 4 elements");
    }
    for (std::size_t i = 0; i < value.size(); ++i) *members[i] = boolean(value[i]);
    return;
  }
  if (!value.is_object()) {
    throw std::invalid_argument(std::string("invalid type: ") + value.type_name() + ", expected struct McpGrant");
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (auto found = value.find(NAMES[i]); found != value.end()) *members[i] = boolean(*found);
  }
}

}  // namespace detail
}  // namespace corvane::gateway::mcp
