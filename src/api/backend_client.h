// The client of the local HTTP backend (plain HTTP on the loopback interface, port 5191, outside this program):
// its fixed address, the shared JSON request `make_api_request`, the profile records and the bodies of the
// profile commands and of the two connection checks (their table entries are in api/connection_commands.h).
//
// Each request uses a fresh client with a 10 s connect limit and a 30 s limit on the whole exchange, so a
// backend that accepts and never answers ends in "Request failed: {}" (or the checks' failure texts), not a
// hang. A bearer token travels in a header marked sensitive and is never logged. With nothing listening every
// call fails; nothing is retried or stored.
//
// Errors of `make_api_request` and the profile bodies (each logged at error level, except the refused method):
//   "Unsupported HTTP method: {}"    a method other than GET, PUT, POST, DELETE (any case)
//   "Request failed: {}"             no connection, a transport failure or the time limit
//   "HTTP {}: {}"                    a status outside 2xx ("404 Not Found", the body or "Unknown error")
//   "Failed to read response: {}"    the body of a 2xx answer could not be read (16 MiB at most)
//   "Failed to parse JSON: {}"       the body is not JSON (for the profile read: not a `Profile`)
//
// Every body blocks its thread for one exchange; the commands run them on the blocking pool. No state.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::api {

inline constexpr std::string_view BACKEND_BASE_URL = "http://127.0.0.1:5191";

// Where the backend is reached and the client's limits. The program always uses the defaults; tests point
// `base_url` at a loopback stub and shorten the limits.
struct BackendTarget {
  std::string base_url = std::string(BACKEND_BASE_URL);
  net::HttpLimits limits{.connect_timeout = std::chrono::seconds(10), .total_timeout = std::chrono::seconds(30)};
};

// The backend's base address (logged at info level).
std::string get_server_address(const BackendTarget& target);

// Sends `body` (unchanged, when given) to the base address followed by `endpoint` with "Content-Type:
// application/json", the bearer token when given (a warning when not) and the extra headers; answers the 2xx
// body parsed as JSON.
util::Result<util::OrderedJson> make_api_request(const BackendTarget& target, std::string_view endpoint,
                                                 std::string_view method, const std::optional<std::string>& body,
                                                 const std::optional<std::string>& bearer_token,
                                                 const std::map<std::string, std::string>& extra_headers = {});

// The answer of "/get-profile"; written to the interface with every key, absent values as null.
struct Profile {
  std::string id;
  std::optional<std::string> name;
  std::string email;
  std::optional<std::string> company;
  std::optional<std::string> position;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Profile&) const = default;
};
// Unknown keys ignored, a key given twice refused, a missing required key named (first in field order).
util::Result<Profile> parse_profile(std::string_view text);
util::OrderedJson to_json(const Profile& profile);

// The request bodies: {"email"}; {"email"}; {"email","company","position"}.
struct ProfileRequest {
  std::string email;
};
struct SaveProfileRequest {
  std::string email;
};
struct UpdateProfileRequest {
  std::string email;
  std::string company;
  std::string position;
};
util::OrderedJson to_json(const ProfileRequest& request);
util::OrderedJson to_json(const SaveProfileRequest& request);
util::OrderedJson to_json(const UpdateProfileRequest& request);

// POST "/get-profile": the backend's `Profile`.
util::Result<Profile> get_profile(const BackendTarget& target, const ProfileRequest& request,
                                  const std::optional<std::string>& auth_token);
// POST "/save-profile" and "/update-profile": the backend's JSON answer, unchanged.
util::Result<util::OrderedJson> save_profile(const BackendTarget& target, const SaveProfileRequest& request,
                                             const std::optional<std::string>& auth_token);
util::Result<util::OrderedJson> update_profile(const BackendTarget& target, const UpdateProfileRequest& request,
                                               const std::optional<std::string>& auth_token);

// GET "/docs"; any status counts as reachable and no body is read.
// "Backend is reachable. Status: {status line}" or "Failed to connect to backend: {}".
util::Result<std::string> test_backend_connection(const BackendTarget& target,
                                                  const std::optional<std::string>& auth_token);
// "Backend connection successful! Status: {status line}, URL: {base}" or "Backend connection failed: {}"; never
// sends a token.
util::Result<std::string> debug_backend_connection(const BackendTarget& target);

}  // namespace corvane::api
