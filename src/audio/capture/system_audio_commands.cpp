/*
 * Builds the command table for system audio. The closures share one reference-counted state: the
 * replaceable back ends and the slot for the running detector. Commands that query the sound
 * server hand a back-end function to the blocking pool, await it and turn the outcome into a bool,
 * a word, text or JSON. Monitoring start and stop work directly on the detector slot under its
 * mutex; from then on events flow from the detector through forward to the shell.
 */
#include "audio/capture/system_audio_commands.h"

#include <fmt/ranges.h>

#include <mutex>
#include <variant>

#include "audio/capture/audio_host.h"
#include "audio/capture/system_audio_probe.h"
#include "audio/devices/device_catalog.h"
#include "shell/blocking_work.h"
#include "util/log.h"

namespace corvane::audio::capture {
namespace {

constexpr std::string_view kLogTarget = "corvane::app::audio_commands";

using shell::CommandMode;

// Default for start_capture. The callbacks do nothing because the samples are not wanted; a
// missing host, a tap that does not open and a play that fails each come back as an error.
util::Status start_and_drop_tap() {
  auto host = process_host();
  if (!host) return util::fail("no audio host is installed");
  TapCallbacks callbacks;
  callbacks.data = [](const InputBuffer&) {};
  callbacks.rate_changed = [](std::uint32_t) {};
  callbacks.error = [](const StreamError&) {};
  auto tap = host->open_system_tap(std::move(callbacks));
  if (!tap) return util::fail(tap.error());
  auto played = (*tap)->play();
  if (!played) return util::fail(played.error());
  return util::ok();  // dropping the tap stops it: the command only proves that capture can start
}

// Owned jointly by the command closures and the work queued on the pool, so it lives as long as
// any of them. The constructor fills each empty dependency, which lets the commands call them
// without a check.
struct Shared {
  SystemAudioCommandDeps deps;
  std::mutex detector_mutex;
  std::unique_ptr<SystemAudioDetector> detector;  // guarded by detector_mutex

  Shared(SystemAudioCommandDeps d) : deps(std::move(d)) {
    if (!deps.probe_capture) deps.probe_capture = probe_system_audio_capture;
    if (!deps.list_devices) deps.list_devices = audio::devices::list_audio_devices_blocking;
    if (!deps.start_capture) deps.start_capture = start_and_drop_tap;
    if (!deps.active_output) deps.active_output = get_active_audio_output;
    if (!deps.new_detector) deps.new_detector = [] { return std::make_unique<SystemAudioDetector>(); };
  }
};

// Runs probe_capture on the blocking pool. The work holds its own reference to shared. A status
// carries no value, so success crosses the pool as monostate and is turned back into ok here.
shell::Task<util::Status> probe(std::shared_ptr<Shared> shared, shell::Shell& shell) {
  std::function<util::Result<std::monostate>()> work = [shared]() -> util::Result<std::monostate> {
    auto status = shared->deps.probe_capture();
    if (!status) return util::fail(status.error());
    return std::monostate{};
  };
  auto done = co_await shell::on_blocking_pool<std::monostate>(shell, std::move(work));
  if (!done) co_return util::fail(done.error());
  co_return util::ok();
}

// Runs on the detector's sound-server loop thread. It must not take detector_mutex: the stop
// command holds that mutex while the detector locks the loop and shuts it down, so waiting for it
// here would deadlock.
void forward(shell::Shell& shell, const SystemAudioEvent& event) {
  if (event.kind == SystemAudioEvent::Kind::Started) {
    CZ_INFO("System audio started by apps: {}", event.apps);
    // The payload is an array even when no app name is known, so a start then carries [] and not
    // null.
    util::OrderedJson names = util::OrderedJson::array();
    for (const auto& app : event.apps) names.push_back(app);
    (void)shell.emit(SYSTEM_AUDIO_STARTED_EVENT, names);
  } else {
    (void)shell.emit(SYSTEM_AUDIO_STOPPED_EVENT, util::OrderedJson());
    CZ_INFO("System audio stopped");
  }
}

}  // namespace

std::vector<shell::CommandEntry> system_audio_commands(SystemAudioCommandDeps deps) {
  auto shared = std::make_shared<Shared>(std::move(deps));
  std::vector<shell::CommandEntry> out;
  // A failed probe is answered as "unknown", not as an error. The coroutine reads shared through
  // the lambda's capture, which is not copied into its frame, so the stored lambda must live until
  // the task ends.
  out.push_back(shell::command(
      "get_system_audio_permission", CommandMode::Task, 4,
      [shared](std::reference_wrapper<shell::Shell> shell) -> shell::Task<std::string> {
        auto status = co_await probe(shared, shell.get());
        co_return std::string(status ? "granted" : "unknown");
      },
      shell::AppParam{}));
  // Both requests run the same probe and return its status, error text included. This lambda is no
  // coroutine itself: probe takes shared by value and keeps its own reference.
  for (const char* name : {"trigger_system_audio_permission_command", "request_screen_recording_permission_command"}) {
    out.push_back(shell::command(
        name, CommandMode::Task, 4,
        [shared](std::reference_wrapper<shell::Shell> shell) { return probe(shared, shell.get()); },
        shell::AppParam{}));
  }
  // Same probe again, but the error text is lost: the caller sees only true or false.
  out.push_back(shell::command(
      "check_screen_recording_permission_command", CommandMode::Task, 4,
      [shared](std::reference_wrapper<shell::Shell> shell) -> shell::Task<bool> {
        auto status = co_await probe(shared, shell.get());
        co_return static_cast<bool>(status);
      },
      shell::AppParam{}));
  // Unlike the checks above, this one passes when the device listing can be read at all. The bool
  // tests the result, not its contents, so an empty list still gives true.
  out.push_back(shell::command(
      "check_system_audio_permissions_command", CommandMode::Task, 4,
      [shared](std::reference_wrapper<shell::Shell> shell) -> shell::Task<bool> {
        auto listed = co_await shell::on_blocking_pool<std::vector<audio::devices::AudioDevice>>(shell.get(),
                                                                                         shared->deps.list_devices);
        co_return static_cast<bool>(listed);
      },
      shell::AppParam{}));
  // True from a successful start until the stop command empties the slot.
  out.push_back(shell::command("get_system_audio_monitoring_status", CommandMode::Task, 4, [shared]() {
    std::lock_guard lock(shared->detector_mutex);
    return shared->detector != nullptr;
  }));
  out.push_back(shell::command(
      "start_system_audio_monitoring", CommandMode::Task, 4,
      [shared](std::reference_wrapper<shell::Shell> shell) -> util::Status {
        std::lock_guard lock(shared->detector_mutex);
        if (shared->detector) return util::fail("System audio monitoring is already active");
        auto detector = shared->deps.new_detector();
        // The detector's callback keeps this raw pointer, so the shell must outlive the detector,
        // which stays until it is stopped or the shared state goes.
        shell::Shell* target = &shell.get();
        auto started = detector->start([target](const SystemAudioEvent& e) { forward(*target, e); });
        if (!started) return util::fail("Failed to start system audio monitoring: " + started.error());
        // Stored only after start has succeeded. On failure the local detector is destroyed and
        // the slot stays empty, so a later start can try again.
        shared->detector = std::move(detector);
        return util::ok();
      },
      shell::AppParam{}));
  out.push_back(shell::command("stop_system_audio_monitoring", CommandMode::Task, 4, [shared]() -> util::Status {
    std::lock_guard lock(shared->detector_mutex);
    if (!shared->detector) return util::fail("System audio monitoring is not active");
    shared->detector->stop();
    // Emptying the slot makes the status read false and lets the next start create a fresh
    // detector.
    shared->detector.reset();
    return util::ok();
  }));
  out.push_back(shell::command(
      "list_system_audio_devices_command", CommandMode::Task, 4,
      [shared](std::reference_wrapper<shell::Shell> shell) -> shell::Task<util::Result<std::vector<std::string>>> {
        auto listed = co_await shell::on_blocking_pool<std::vector<audio::devices::AudioDevice>>(shell.get(),
                                                                                         shared->deps.list_devices);
        if (!listed) co_return util::fail("Failed to list system audio devices: " + listed.error());
        std::vector<std::string> names;
        for (const auto& d : *listed) {
          // Inputs are left out and the listing's order is kept: a microphone followed by speakers
          // gives just the speakers' name.
          if (d.device_type == audio::devices::DeviceType::Output) names.push_back(d.name);
        }
        co_return names;
      },
      shell::AppParam{}));
  // Success means that capture could be started once. With the default start_capture the tap is
  // already gone when the reply is sent, so nothing keeps recording.
  out.push_back(shell::command(
      "start_system_audio_capture_command", CommandMode::Task, 4,
      [shared](std::reference_wrapper<shell::Shell> shell) -> shell::Task<util::Result<std::string>> {
        std::function<util::Result<std::monostate>()> work = [shared]() -> util::Result<std::monostate> {
          auto status = shared->deps.start_capture();
          if (!status) return util::fail(status.error());
          return std::monostate{};
        };
        auto done = co_await shell::on_blocking_pool<std::monostate>(shell.get(), std::move(work));
        if (!done) co_return util::fail("Failed to start system audio capture: " + done.error());
        co_return std::string("System audio capture started successfully");
      },
      shell::AppParam{}));
  out.push_back(shell::command(
      "get_active_audio_output", CommandMode::Task, 4,
      [shared](std::reference_wrapper<shell::Shell> shell) -> shell::Task<util::Result<util::OrderedJson>> {
        auto info = co_await shell::on_blocking_pool<AudioOutputInfo>(shell.get(), shared->deps.active_output);
        if (!info) co_return util::fail("Failed to get audio output info: " + info.error());
        co_return to_json(*info);
      },
      shell::AppParam{}));
  return out;
}

}  // namespace corvane::audio::capture
