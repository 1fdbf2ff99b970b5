// The Meetings API's commands that reach out of the program (area 12): the custom OpenAI-compatible endpoint's
// `api_save_custom_openai_config`, `api_get_custom_openai_config` and `api_test_custom_openai_connection`
// (api/custom_openai.h; each takes one argument "request" and answers an `ApiResponse`), the local backend's
// `api_get_profile`, `api_save_profile`, `api_update_profile`, `test_backend_connection` and
// `debug_backend_connection` (api/backend_client.h), and `open_external_url` (api/external_links.h).
//
// Each is a task that runs its blocking body on the runtime's blocking pool. The save and read need the
// database state (refused with the dispatcher's "state not managed" text until it is registered); the others
// touch neither the database nor any file. A given "authToken" is sent to the backend as a bearer token and
// never logged.
#pragma once

#include <vector>

#include "api/backend_client.h"
#include "api/custom_openai.h"
#include "net/http_client.h"
#include "shell/dispatcher.h"

namespace corvane::api {

// The program uses the defaults; tests point the backend at a stub and shorten the limits.
struct ConnectionCommandDeps {
  net::HttpLimits connection_test = connection_test_limits();
  BackendTarget backend;
};

std::vector<shell::CommandEntry> connection_commands(ConnectionCommandDeps deps = {});

}  // namespace corvane::api
