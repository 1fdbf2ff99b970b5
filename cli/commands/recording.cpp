#include "commands/recording.h"

#include "commands/call_and_print.h"
#include "commands/fields.h"
#include "commands/system.h"

namespace corvane::cli::commands::recording {

using nlohmann::json;

std::string format_state(const json& state) {
  std::string out = "state: " + field_text(state, "state");
  for (const char* key : {"active_meeting_id", "last_error"}) {
    if (!state.is_object()) break;
    const auto found = state.find(key);
    if (found != state.end() && found->is_string()) out += std::string("\n") + key + ": " + found->get<std::string>();
  }
  return out;
}

int start(const ClientContext& context, const output::OutputFlags& flags, const grammar::RecordingStart& args) {
  const json body{{"meeting_name", text_or_null(args.meeting_name)},
                  {"mic_device_name", text_or_null(args.mic)},
                  {"system_device_name", text_or_null(args.system)}};
  return post_and_print(context, flags, "/v1/recording/start", body, fixed_text("recording started"));
}

int stop(const ClientContext& context, const output::OutputFlags& flags) {
  return post_and_print(context, flags, "/v1/recording/stop", json::object(), [](const json& answer) {
    return field_text(answer, "state") == "idle" ? "nothing was recording" : "stopping recording";
  });
}

int pause(const ClientContext& context, const output::OutputFlags& flags) {
  return post_and_print(context, flags, "/v1/recording/pause", json::object(), fixed_text("recording paused"));
}

int resume(const ClientContext& context, const output::OutputFlags& flags) {
  return post_and_print(context, flags, "/v1/recording/resume", json::object(), fixed_text("recording resumed"));
}

int status(const ClientContext& context, const output::OutputFlags& flags) {
  return get_and_print(context, flags, "/v1/recording", format_state);
}

int wait(const ClientContext& context, const output::OutputFlags& flags, const std::string& until,
         std::uint64_t wait_timeout, const wait::Fetch& fetch) {
  const std::string path =
      "/v1/recording/wait?until=" + system::urlencode(until) + "&timeout=" + std::to_string(wait_timeout);
  return wait::run(context, flags, path, wait_timeout, fetch);
}

int run(const ClientContext& context, const output::OutputFlags& flags, const grammar::RecordingArgs& args) {
  using namespace grammar;
  return std::visit(
      [&](const auto& command) -> int {
        using T = std::decay_t<decltype(command)>;
        if constexpr (std::is_same_v<T, RecordingStart>) return start(context, flags, command);
        if constexpr (std::is_same_v<T, RecordingStop>) return stop(context, flags);
        if constexpr (std::is_same_v<T, RecordingPause>) return pause(context, flags);
        if constexpr (std::is_same_v<T, RecordingResume>) return resume(context, flags);
        if constexpr (std::is_same_v<T, RecordingStatus>) return status(context, flags);
        if constexpr (std::is_same_v<T, RecordingWait>) return wait(context, flags, command.until, command.wait_timeout);
      },
      args.command);
}

}  // namespace corvane::cli::commands::recording
