/*
 * Builds the command entries for audio devices, level monitoring, the language preference and the
 * sound settings. Commands that need replaceable services share one dependency holder, which picks
 * an injected service or the process-wide default at each call. Device listing prefers the catalog
 * and falls back to a blocking listing on the blocking pool. Failures of listing, the permission
 * trigger and the settings opener come back as errors with a prefix naming the failed action.
 */
#include "app/device_commands.h"

#include <mutex>

#include "shell/blocking_work.h"
#include "shell/sound_settings.h"
#include "util/debug_format.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::app {
namespace {

constexpr std::string_view kLogTarget = "corvane::app::device_commands";
constexpr std::chrono::milliseconds SNAPSHOT_POLL{10};

using shell::Arg;
using shell::CommandMode;
using audio::devices::AudioDevice;

// Held through a shared_ptr that the command closures copy and the coroutines take by value, so
// the dependencies stay alive while a coroutine is suspended.
struct SharedDeviceDeps {
  DeviceCommandDeps deps;

  std::shared_ptr<audio::devices::DeviceCatalog> catalog() const {
    return deps.catalog ? deps.catalog() : audio::devices::process_catalog();
  }
  std::shared_ptr<audio::capture::LevelMeter> meter() const {
    return deps.level_meter ? deps.level_meter : audio::capture::process_level_meter();
  }
  std::chrono::steady_clock::time_point now() const {
    return deps.steady_now ? deps.steady_now() : std::chrono::steady_clock::now();
  }
  // Replace this together with steady_now: the catalog wait ends by the clock, so a clock that
  // stands still while sleeps return at once would keep it polling until a snapshot arrives or the
  // catalog closes.
  shell::Task<void> sleep(std::chrono::milliseconds d) const {
    if (deps.sleep) {
      co_await deps.sleep(d);
    } else {
      co_await shell::sleep_for(d);
    }
  }
};

shell::Task<util::Result<util::OrderedJson>> get_audio_devices(std::shared_ptr<SharedDeviceDeps> shared,
                                                               shell::Shell& shell) {
  if (auto catalog = shared->catalog()) {
    catalog->request_resync();
    auto deadline = shared->now() + CATALOG_SNAPSHOT_WAIT;
    // The snapshot is polled every 10 ms. One that is already there skips the loop, and a closed
    // catalog ends the wait before the deadline.
    while (!catalog->has_snapshot() && !catalog->closed() && shared->now() < deadline) {
      co_await shared->sleep(SNAPSHOT_POLL);
    }
    // Asked again instead of relying on why the loop ended, so a snapshot that arrives during the
    // last sleep is still used. Once there is a snapshot, a failed list is returned as an error
    // and does not lead to the legacy listing.
    if (catalog->has_snapshot()) {
      auto listed = catalog->list();
      if (!listed) co_return util::fail("Failed to list audio devices: " + listed.error());
      co_return audio::devices::to_json(*listed);
    }
    // Reached when the deadline passed or the catalog closed without a snapshot. Having no catalog
    // at all goes straight to the legacy listing, with neither this note nor the warning.
    catalog->note_legacy_fallback();
    CZ_WARN("[DEVICE_CATALOG] no catalog snapshot within {}s: using the legacy listing",
            CATALOG_SNAPSHOT_WAIT.count());
  }
  auto listing = shared->deps.legacy_listing ? shared->deps.legacy_listing
                                             : std::function(audio::devices::list_audio_devices_blocking);
  auto listed = co_await shell::on_blocking_pool<std::vector<AudioDevice>>(shell, listing);
  if (!listed) co_return util::fail("Failed to list audio devices: " + listed.error());
  co_return audio::devices::to_json(*listed);
}

shell::Task<util::Status> trigger_microphone_permission(std::shared_ptr<SharedDeviceDeps> shared, shell::Shell& shell) {
  auto trigger = shared->deps.trigger_permission ? shared->deps.trigger_permission
                                                 : std::function(audio::devices::trigger_audio_permission);
  // The pool call carries a value type, so the trigger's plain status is wrapped as a result
  // holding an empty monostate. The trigger is captured by copy because the work runs on another
  // thread.
  std::function<util::Result<std::monostate>()> work = [trigger]() -> util::Result<std::monostate> {
    auto status = trigger();
    if (!status) return util::fail(status.error());
    return std::monostate{};
  };
  auto done = co_await shell::on_blocking_pool<std::monostate>(shell, std::move(work));
  if (!done) co_return util::fail("Failed to trigger microphone permission: " + done.error());
  co_return util::ok();
}

shell::Task<util::Status> set_language_preference(std::shared_ptr<SharedDeviceDeps> shared, std::string language) {
  CZ_INFO("Setting language preference to: {}", language);
  // The string is moved away here, so the log line above has to come first.
  const bool changed = config::set_language_preference_internal(std::move(language));
  // An unchanged preference leaves the engine prompt alone. The command succeeds whether or not
  // the reset reports that it did anything.
  if (changed && shared->deps.reset_engine_prompt) {
    if (co_await shared->deps.reset_engine_prompt()) {
      CZ_INFO("[T2c] Engine prompt accumulator + detected language reset on language change");
    }
  }
  co_return util::ok();
}

// The pane names a macOS privacy page; the desktop's sound settings are where a Linux user finds devices and
// recording permissions, so every pane opens them.
util::Status open_system_settings(const std::string& pane) {
  // The pane has no influence on this call; it only reaches the log, in debug form because it is
  // the caller's text.
  auto opened = shell::open_sound_settings();
  if (!opened) return util::fail("Failed to open system settings: " + opened.error());
  CZ_INFO("Opened the sound settings ({}) for the pane {}", *opened, util::debug_str(pane));
  return util::ok();
}

}  // namespace

// The descriptors after each handler follow the order of its parameters: AppParam supplies the
// shell, and each Arg names the key its value is passed under.
std::vector<shell::CommandEntry> device_commands(DeviceCommandDeps deps) {
  auto shared = std::make_shared<SharedDeviceDeps>(SharedDeviceDeps{std::move(deps)});
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "get_audio_devices", CommandMode::Task, 1,
      [shared](std::reference_wrapper<shell::Shell> shell) { return get_audio_devices(shared, shell.get()); },
      shell::AppParam{}));
  out.push_back(shell::command(
      "trigger_microphone_permission", CommandMode::Task, 1,
      [shared](std::reference_wrapper<shell::Shell> shell) {
        return trigger_microphone_permission(shared, shell.get());
      },
      shell::AppParam{}));
  out.push_back(shell::command(
      "start_audio_level_monitoring", CommandMode::Task, 1,
      [shared](std::reference_wrapper<shell::Shell> shell, std::vector<std::string> names) -> shell::Task<void> {
        // Logged before the names are moved into start, and redacted because device names can
        // identify their owner.
        CZ_INFO("Starting audio level monitoring for devices: {}", util::redact_device(names));
        // The local handle keeps the meter alive while start is suspended.
        auto meter = shared->meter();
        co_await meter->start(shell.get(), std::move(names));
      },
      shell::AppParam{}, Arg<std::vector<std::string>>{"deviceNames"}));
  out.push_back(shell::command("stop_audio_level_monitoring", CommandMode::Task, 1, [shared]() {
    CZ_INFO("Stopping audio level monitoring");
    // The meter is resolved again, not remembered from the start command.
    shared->meter()->stop();
  }));
  out.push_back(shell::command("is_audio_level_monitoring", CommandMode::Task, 1,
                               [shared]() { return shared->meter()->is_monitoring(); }));
  out.push_back(shell::command("get_language_preference", CommandMode::Task, 1, []() {
    // The default is only returned, not stored, so a missing preference stays missing after this
    // read.
    std::string language = config::get_language_preference_internal().value_or(std::string(DEFAULT_LANGUAGE));
    CZ_INFO("Retrieved language preference: {}", language);
    return language;
  }));
  out.push_back(shell::command(
      "set_language_preference", CommandMode::Task, 1,
      [shared](std::string language) { return set_language_preference(shared, std::move(language)); },
      Arg<std::string>{"language"}));
  out.push_back(shell::command("open_system_settings", CommandMode::Task, 1, open_system_settings,
                               Arg<std::string>{"preferencePane"}));
  return out;
}

}  // namespace corvane::app
