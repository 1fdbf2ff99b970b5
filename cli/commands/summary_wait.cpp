#include "commands/summary_wait.h"

#include <algorithm>

#include "commands/fields.h"

namespace corvane::cli::commands::summary_wait {

namespace {

constexpr std::uint64_t GATEWAY_CAP_SECONDS = 60;

}  // namespace

int wait(const ClientContext& context, const output::OutputFlags& flags, const std::string& meeting_id,
         const std::string& operation_id, std::uint64_t wait_timeout, const wait::Fetch& fetch) {
  const std::uint64_t capped = std::min(wait_timeout, GATEWAY_CAP_SECONDS);
  const std::string path = "/v1/meetings/" + segment(meeting_id) + "/summary/operations/" + segment(operation_id) +
                           "/wait?timeout_ms=" + std::to_string(capped * 1000);
  return wait::run(context, flags, path, capped, fetch);
}

}  // namespace corvane::cli::commands::summary_wait
