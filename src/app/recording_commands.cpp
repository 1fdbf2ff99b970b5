/*
 * Builds the table of recording commands offered to the interface. Both start commands end in
 * start_with_devices_and_meeting, which turns the arguments into a StartCall, awaits the session
 * and then shows the notice; the two queries only read the phase word or the transcription
 * counters. Every handler captures the same shared copy of the dependencies, which therefore lives
 * as long as any handler or running start. The session is picked on each call, with a refusing one
 * standing in when none was given.
 */
#include "app/recording_commands.h"

#include <limits>

#include "app/json_args.h"
#include "audio/session/facade.h"
#include "audio/session/recording_state.h"
#include "audio/session/start/start_road.h"
#include "util/debug_format.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::app {
namespace {

constexpr std::string_view kLogTarget = "corvane::app::recording_commands";

using shell::CommandMode;
using shell::OptArg;

class UnavailableSession final : public RecordingSession {
 public:
  // The phase comes from the real owner even though starts are refused, so is_recording still
  // tells the truth about a recording begun by another route.
  std::uint64_t phase_word() const override { return audio::session::owner().phase_word(); }
  shell::Task<util::Result<std::shared_ptr<void>>> start(shell::Shell&, StartCall call) override {
    // Age is tested first, so a stale request gets the expired text instead of the general
    // refusal.
    if (start_intent_expired(call, std::chrono::steady_clock::now())) {
      co_return util::fail(std::string(START_REQUEST_EXPIRED));
    }
    co_return util::fail(std::string(RECORDING_CANNOT_START));
  }
};

class StartRoadSession final : public RecordingSession {
 public:
  std::uint64_t phase_word() const override { return audio::session::owner().phase_word(); }
  shell::Task<util::Result<std::shared_ptr<void>>> start(shell::Shell& shell, StartCall call) override {
    // The road is fetched for each start instead of being stored, so a road installed later is
    // picked up. The same local is used after the wait, so the state returned belongs to the owner
    // of the road that ran this start.
    auto road = audio::session::start_road();
    auto pending = road->start(shell, std::move(call));
    auto started = co_await std::move(pending);
    if (!started) co_return util::fail(std::move(started.error()));
    co_return std::shared_ptr<void>(audio::session::recording_state_arc(road->owner()));
  }
};

// Holds the dependencies for all handlers and fills in the real clock wherever no replacement was
// supplied.
struct SharedRecordingDeps {
  RecordingCommandDeps deps;
  std::chrono::system_clock::time_point wall() const {
    return deps.wall_now ? deps.wall_now() : std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady() const {
    return deps.steady_now ? deps.steady_now() : std::chrono::steady_clock::now();
  }
};

// Keeps an absent argument distinct from an explicit 0.
std::optional<std::uint64_t> unwrap(const std::optional<U64Arg>& arg) {
  if (!arg) return std::nullopt;
  return arg->value;
}

// The dependencies are taken as a shared pointer by value so that they survive each suspension;
// the shell is only referenced and must outlive the task.
shell::Task<util::Status> start_with_devices_and_meeting(std::shared_ptr<SharedRecordingDeps> shared,
                                                         shell::Shell& shell, std::optional<std::string> mic,
                                                         std::optional<std::string> system,
                                                         std::optional<std::string> meeting_name,
                                                         std::optional<std::uint64_t> detection_generation,
                                                         std::optional<std::uint64_t> intent_at_ms,
                                                         std::optional<std::string> origin) {
  // The log gets the length of the meeting name, not its text: Plan appears as Some(4) and a
  // missing name as None.
  std::string name_chars =
      meeting_name ? fmt::format("Some({})", util::utf8_scalar_count(*meeting_name)) : std::string("None");
  CZ_INFO("CALLED start_recording_with_devices_and_meeting - Mic: {}, System: {}, meeting_name_chars: {}",
          util::debug_str(util::redact_device(mic)), util::debug_str(util::redact_device(system)), name_chars);
  // Copied now because the original is moved into the call below, while the notice needs the name
  // after the start has finished.
  std::optional<std::string> notice_name = meeting_name;
  StartCall call = StartCall::from_webview(origin, intent_at_ms, start_devices(std::move(mic), std::move(system)),
                                           std::move(meeting_name), detection_generation, shared->wall(),
                                           shared->steady());
  // This local pointer keeps the session alive while its start is awaited.
  auto session = shared->deps.session ? shared->deps.session : unavailable_recording_session();
  auto started = co_await session->start(shell, std::move(call));
  if (!started) {
    CZ_ERROR("Failed to start recording from the interface command: {}", started.error());
    co_return util::fail(std::move(started.error()));
  }
  // Success is all this command needs, so its hold on the recording state is dropped before the
  // notice is awaited.
  started->reset();
  CZ_INFO("Recording started from the interface command");
  if (shared->deps.show_started) {
    auto shown = co_await shared->deps.show_started(shell, std::move(notice_name));
    // The recording is already running, so a failed notice is logged and the command still reports
    // success.
    if (!shown) CZ_ERROR("Failed to show recording started notification: {}", shown.error());
  }
  co_return util::ok();
}

}  // namespace

std::shared_ptr<RecordingSession> unavailable_recording_session() {
  // The session has no state of its own, so one instance, created on first use, serves all
  // callers.
  static const auto session = std::make_shared<UnavailableSession>();
  return session;
}

std::shared_ptr<RecordingSession> start_road_session() {
  static const auto session = std::make_shared<StartRoadSession>();
  return session;
}

TranscriptionStatus transcription_status(const TranscriptionCounters& counters) {
  TranscriptionStatus status;
  bool active = counters.active && counters.active();
  std::uint64_t queued = counters.chunks_queued ? counters.chunks_queued() : 0;
  std::uint64_t completed = counters.chunks_completed ? counters.chunks_completed() : 0;
  // While active, 12 queued and 9 completed give a backlog of 3 and is_processing true. The
  // counters are read one after the other, so completed may be ahead: 13 against 12 gives 0 and
  // false instead of a wrapped unsigned value. When inactive, the backlog stays 0 whatever the
  // counters say.
  if (active) status.chunks_in_queue = completed > queued ? 0 : queued - completed;
  status.is_processing = active && completed < queued;
  return status;
}

util::OrderedJson to_json(const TranscriptionStatus& status) {
  util::OrderedJson out = util::OrderedJson::object();
  out["chunks_in_queue"] = status.chunks_in_queue;
  out["is_processing"] = status.is_processing;
  out["last_activity_ms"] = status.last_activity_ms;
  return out;
}

std::vector<shell::CommandEntry> recording_commands(RecordingCommandDeps deps) {
  auto shared = std::make_shared<SharedRecordingDeps>(SharedRecordingDeps{std::move(deps)});
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "start_recording_with_devices", CommandMode::Task, 1,
      [shared](std::reference_wrapper<shell::Shell> shell, std::optional<std::string> mic,
               std::optional<std::string> system) -> shell::Task<util::Status> {
        // This command is the longer one with no meeting name, generation, intent time or origin,
        // so both share the same start path.
        std::optional<std::string> none_text;
        std::optional<std::uint64_t> none_number;
        auto status = co_await start_with_devices_and_meeting(shared, shell.get(), std::move(mic), std::move(system),
                                                              none_text, none_number, none_number, none_text);
        co_return status;
      },
      shell::AppParam{}, OptArg<std::string>{"micDeviceName"}, OptArg<std::string>{"systemDeviceName"}));
  out.push_back(shell::command(
      "start_recording_with_devices_and_meeting", CommandMode::Task, 1,
      [shared](std::reference_wrapper<shell::Shell> shell, std::optional<std::string> mic,
               std::optional<std::string> system, std::optional<std::string> meeting_name,
               std::optional<U64Arg> detection_generation, std::optional<U64Arg> intent_at_ms,
               std::optional<std::string> origin) -> shell::Task<util::Status> {
        std::optional<std::uint64_t> generation = unwrap(detection_generation);
        std::optional<std::uint64_t> intent = unwrap(intent_at_ms);
        auto status = co_await start_with_devices_and_meeting(shared, shell.get(), std::move(mic), std::move(system),
                                                              std::move(meeting_name), generation, intent,
                                                              std::move(origin));
        co_return status;
      },
      shell::AppParam{}, OptArg<std::string>{"micDeviceName"}, OptArg<std::string>{"systemDeviceName"},
      OptArg<std::string>{"meetingName"}, OptArg<U64Arg>{"detectionGeneration"}, OptArg<U64Arg>{"intentAtMs"},
      OptArg<std::string>{"origin"}));
  out.push_back(shell::command("is_recording", CommandMode::Task, 1, [shared]() -> bool {
    // Uses the same fallback as a start, so the query also works when no session was supplied.
    auto session = shared->deps.session ? shared->deps.session : unavailable_recording_session();
    return audio::session::capture_live(session->phase_word());
  }));
  // Counters are read anew on each call, so the answer is a snapshot and nothing is cached.
  out.push_back(shell::command("get_transcription_status", CommandMode::Immediate, 1, [shared]() {
    return to_json(transcription_status(shared->deps.transcription));
  }));
  return out;
}

}  // namespace corvane::app
