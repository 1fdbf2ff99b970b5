#include "commands/wait.h"

#include <iostream>
#include <vector>

#include "commands/doctor.h"
#include "support/text.h"

namespace corvane::cli::commands::wait {

using nlohmann::json;

namespace {

constexpr std::uint64_t GRACE_SECONDS = 5;  // for the gateway to send its timeout event and close

std::string joined(const std::vector<std::string>& data) {
  std::string out;
  for (const auto& line : data) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace

std::optional<Frame> parse_frame(std::string_view body) {
  std::optional<std::string> event;
  std::vector<std::string> data;
  std::size_t start = 0;
  while (start <= body.size()) {
    const std::size_t end = std::min(body.find('\n', start), body.size());
    std::string_view line = body.substr(start, end - start);
    start = end + 1;
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) {
      if (event) return Frame{*event, joined(data)};
      data.clear();
    } else if (line.starts_with("event:")) {
      event = std::string(support::trim(line.substr(6)));
    } else if (line.starts_with("data:")) {
      data.emplace_back(support::trim(line.substr(5)));
    }
  }
  if (event) return Frame{*event, joined(data)};
  return std::nullopt;
}

std::chrono::milliseconds deadline(std::uint64_t timeout) {
  const std::uint64_t seconds = timeout > UINT64_MAX - GRACE_SECONDS ? UINT64_MAX : timeout + GRACE_SECONDS;
  return client::timeout_seconds(seconds);
}

int run(const ClientContext& context, const output::OutputFlags& flags, const std::string& path, std::uint64_t timeout,
        const Fetch& fetch, std::string_view failure_event) {
  auto body = fetch(context.server + path, context.token, deadline(timeout));
  if (!body) {
    const auto hint = doctor::refused_while_off_message(body.error());
    std::cerr << output::format_error(flags, hint ? *hint : body.error().text()) << "\n";
    return body.error().exit_code();
  }
  const auto frame = parse_frame(*body);
  if (!frame) {
    std::cerr << output::format_error(flags, "the wait ended without an event") << "\n";
    return 1;
  }
  if (flags.json) {
    json data = json::parse(frame->data, nullptr, false);
    if (data.is_discarded()) data = nullptr;
    std::cout << output::compact(json{{"data", std::move(data)}, {"event", frame->event}}) << "\n";
  } else if (!flags.quiet) {
    const auto data = support::trim(frame->data);
    if (data.empty() || data == "{}") {
      std::cout << frame->event << "\n";
    } else {
      std::cout << frame->event << "\n" << data << "\n";
    }
  }
  if (frame->event == "access_ended") return 4;
  if (frame->event == "timeout") return 2;
  if (!failure_event.empty() && frame->event == failure_event) return 1;
  return 0;
}

}  // namespace corvane::cli::commands::wait
