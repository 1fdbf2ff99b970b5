/*
 * Fetches the server's /health answer and prints it. A failed request goes to report_error
 * instead, whose result becomes the exit code; success gives 0.
 */
#include "entry/health.h"

#include <iostream>

#include "client/client.h"
#include "commands/call_and_print.h"

namespace corvane::cli::entry {

int run_health(const commands::ClientContext& context, const output::OutputFlags& flags) {
  auto answer = client::get_json(context.server + "/health", context.token, client::timeout_seconds(context.timeout));
  if (!answer) return commands::report_error(flags, answer.error());
  std::cout << output::format_body(flags, *answer) << "\n";
  return 0;
}

}  // namespace corvane::cli::entry
