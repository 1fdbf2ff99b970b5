/*
 * Connects the interface commands to a DetectionControl kept in the shell's managed state, while
 * the live detector and its flags sit in DetectionState. Settings are read from the file on each
 * operation, and initialize_detector turns them into a configured detector that start puts to work
 * and that a probe or test discards. Start and stop hold start_stop_ while they check and change
 * the active flag. The detector slot has its own lock, which a probe or a settings update takes
 * without waiting for that mutex.
 */
#include "detection/commands.h"

#include <utility>

#include "config/app_paths.h"
#include "detection/pulse_detector.h"
#include "util/log.h"

namespace corvane::detection {
namespace {

constexpr std::string_view kLogTarget = "corvane::detection::commands";

namespace md = config::meeting_detection;

// Null when no DetectionState is registered; callers test the result before using it.
std::shared_ptr<DetectionState> state_of(shell::Shell& shell) { return shell.state().try_get<DetectionState>(); }

std::shared_ptr<DetectionControl> control_of(shell::Shell& shell) {
  if (auto control = shell.state().try_get<DetectionControl>()) return control;
  // Shells built without the application's early state (tests, tools) get one production control.
  shell.state().manage_new<DetectionControl>();
  // Fetched again so that the caller shares ownership of the instance the shell manages.
  return shell.state().try_get<DetectionControl>();
}

}  // namespace

// A stored delay of 0 means the countdown is off: a delay of 10 seconds is written as 10 with its
// switch on and as 0 with it off.
void write_offer_switches(const DetectionState& state, const MeetingDetectionConfig& config) {
  state.auto_start_delay->store(config.auto_record_start_enabled ? config.auto_record_start_delay_seconds : 0);
  state.auto_end_delay->store(config.auto_record_end_enabled ? config.auto_record_end_delay_seconds : 0);
  state.offers_enabled->store(config.show_notifications);
}

// Fills in missing parts once, so the other methods call make_platform, config_file and offers
// without checking them. The clock is passed on to each detector as given.
DetectionControl::DetectionControl(DetectionDeps deps) : deps_(std::move(deps)) {
  if (!deps_.make_platform) {
    deps_.make_platform = []() -> util::Result<std::shared_ptr<PlatformDetector>> {
      auto made = PulseDetector::create();
      if (!made) return util::fail(made.error());
      return std::shared_ptr<PlatformDetector>(std::move(*made));
    };
  }
  if (!deps_.offers) deps_.offers = std::make_shared<MeetingOffers>();
  if (!deps_.config_file) deps_.config_file = [] { return config::get_config_file_path(md::FILE_NAME); };
}

util::Result<MeetingDetectionConfig> DetectionControl::read_config() const {
  auto file = deps_.config_file();
  if (!file) return util::fail(file.error());
  return md::read_config_at(*file);
}

// The ignore list, interval and callback are all in place before the detector is returned, so a
// caller that starts it never polls with default settings. A platform failure returns before any
// offer switch is written. A missing DetectionState only skips the switches.
shell::Task<util::Result<std::shared_ptr<MicrophoneDetector>>> DetectionControl::initialize_detector(
    shell::Shell& shell, const MeetingDetectionConfig& config) {
  auto platform = deps_.make_platform();
  if (!platform) co_return util::fail(platform.error());
  auto detector = std::make_shared<MicrophoneDetector>(std::move(*platform), deps_.clock);
  co_await detector->set_ignored_apps(config.ignored_apps);
  co_await detector->set_check_interval(config.check_interval_seconds);
  if (auto state = state_of(shell)) write_offer_switches(*state, config);
  detector->set_callback(deps_.offers->callback(shell));
  co_return detector;
}

shell::Task<util::Status> DetectionControl::start(shell::Shell& shell) {
  auto config = read_config();
  if (!config) co_return util::fail(config.error());
  // This check comes before the running check, so a start request with detection disabled in the
  // file fails even while a detector is active.
  if (!config->enabled) co_return util::fail("Meeting detection is disabled in settings");
  auto state = state_of(shell);
  if (!state) co_return util::fail("Meeting detection state is not available");
  // Held until the task ends. The active flag has to be read after acquiring it, otherwise two
  // starts could both see false and each build a detector.
  auto serial = co_await start_stop_.lock();
  if (state->detection_active->load()) {
    CZ_INFO("Meeting detection already running - treating start as a no-op success");
    co_return util::ok();
  }
  auto detector = co_await initialize_detector(shell, *config);
  // The flag is still false and the slot untouched here, so a later start can try again.
  if (!detector) co_return util::fail(detector.error());
  (*detector)->start(shell.runtime());
  state->detection_active->store(true);
  {
    auto slot = state->detector;
    auto guard = co_await slot->lock.write();
    slot->value = std::move(*detector);
  }
  CZ_INFO("Meeting detection started successfully");
  co_return util::ok();
}

// Takes the same mutex as start, so a stop that overlaps a start waits until the new detector is
// in its slot and then stops it.
shell::Task<void> DetectionControl::stop(shell::Shell& shell) {
  CZ_INFO("Stopping meeting detection");
  auto state = state_of(shell);
  auto serial = co_await start_stop_.lock();
  if (!state || !state->detection_active->load()) {
    CZ_INFO("Meeting detection already stopped - treating stop as a no-op success");
    co_return;
  }
  auto slot = state->detector;
  std::shared_ptr<MicrophoneDetector> dropped;
  {
    // The write lock waits for readers, so a settings update in progress finishes with its
    // detector before that is stopped and taken out of the slot.
    auto guard = co_await slot->lock.write();
    if (slot->value) slot->value->stop();
    state->detection_active->store(false);
    dropped = std::exchange(slot->value, nullptr);
  }
  // Releases this reference after the slot lock is gone; if it is the last one, the detector's
  // destructor does not run under the lock.
  dropped.reset();
  {
    // Cleared so that no application from the ended session remains as the current one. This lock
    // is taken only after the slot lock has been released.
    auto current = state->current_app;
    auto guard = co_await current->lock.write();
    current->value.reset();
  }
  CZ_INFO("Meeting detection stopped successfully");
}

// Works whether or not detection is running, and does not look at the `enabled` setting. The
// result is not written to DetectionState.
shell::Task<util::Result<std::vector<DetectedApp>>> DetectionControl::probe_mic_usage_now(shell::Shell& shell) {
  auto config = read_config();
  if (!config) co_return util::fail(config.error());
  std::shared_ptr<PlatformDetector> platform;
  if (auto state = state_of(shell)) {
    auto slot = state->detector;
    auto guard = co_await slot->lock.read();
    // Shares ownership of the platform, so the probe below can go on after the lock is released,
    // even if a stop drops the detector meanwhile.
    if (slot->value) platform = slot->value->platform();
  }
  if (!platform) {
    // The temporary detector is never started and goes at the end of this block, while its
    // platform lives on through the shared pointer. Building it also rewrites the offer switches
    // from the settings.
    auto temporary = co_await initialize_detector(shell, *config);
    if (!temporary) co_return util::fail(temporary.error());
    platform = (*temporary)->platform();
  }
  // The ignore list comes from the file just read, not from the running detector.
  auto apps = co_await detect_mic_usage(shell.runtime(), platform, config->ignored_apps, shell::CancelToken{}, {});
  if (!apps) co_return util::fail("Detection failed: " + apps.error());
  co_return std::move(*apps);
}

shell::Task<void> DetectionControl::update_running_detector_config(shell::Shell& shell,
                                                                   const MeetingDetectionConfig& config) {
  auto state = state_of(shell);
  if (!state) {
    CZ_DEBUG("No detector state found, config will be applied on next start");
    co_return;
  }
  auto slot = state->detector;
  // A read lock is enough because the slot's pointer is not changed. It is held across both awaits
  // so that stop, which needs the write lock, cannot remove the detector halfway through.
  auto guard = co_await slot->lock.read();
  if (!slot->value) {
    CZ_DEBUG("Detector not currently running, config will be applied on next start");
    co_return;
  }
  co_await slot->value->set_ignored_apps(config.ignored_apps);
  co_await slot->value->set_check_interval(config.check_interval_seconds);
  write_offer_switches(*state, config);
  CZ_INFO(
      "Updated running detector with new config: {} ignored apps, check interval: {}s, auto-record start: {}, end: "
      "{}, show notifications: {}",
      config.ignored_apps.size(), config.check_interval_seconds, countdown_text(state->auto_start_delay->load()),
      countdown_text(state->auto_end_delay->load()), config.show_notifications);
}

shell::Task<util::Status> DetectionControl::save_config(shell::Shell& shell, MeetingDetectionConfig config) {
  auto file = deps_.config_file();
  if (!file) co_return util::fail(file.error());
  // The file is written first, so a failed write leaves the running detector as it was. The retune
  // uses the configuration returned by the writer rather than the caller's, which keeps the
  // detector in line with what was saved.
  auto written = md::write_config_at(*file, std::move(config));
  if (!written) co_return util::fail(written.error());
  CZ_INFO("Meeting detection config saved successfully");
  co_await update_running_detector_config(shell, *written);
  co_return util::ok();
}

shell::Task<util::Result<std::string>> DetectionControl::test(shell::Shell& shell) {
  CZ_INFO("Testing meeting detection");
  auto config = read_config();
  if (!config) co_return util::fail(config.error());
  // Needs a platform that can be created, but starts nothing and leaves the slot alone. As with a
  // temporary probe, the offer switches are rewritten.
  auto detector = co_await initialize_detector(shell, *config);
  if (!detector) co_return util::fail(detector.error());
  co_return fmt::format("Meeting detection test successful. Platform detector initialized for: {}",
                        (*detector)->platform()->platform_name());
}

shell::Task<util::Status> start_meeting_detection_on_startup(shell::Shell& shell) {
  CZ_INFO("Starting meeting detection as part of application start-up");
  co_return co_await control_of(shell)->start(shell);
}

std::vector<shell::CommandEntry> detection_commands() {
  using shell::AppParam;
  using shell::CommandMode;
  using ShellRef = std::reference_wrapper<shell::Shell>;
  using Json = util::OrderedJson;
  constexpr int kArea = 31;
  std::vector<shell::CommandEntry> entries;
  entries.push_back(shell::command(
      "get_meeting_detection_health", CommandMode::Task, kArea,
      [](ShellRef sh) -> shell::Task<Json> {
        auto state = state_of(sh.get());
        // Without a DetectionState the answer is a default-constructed health record instead of an
        // error.
        co_return to_json(state ? co_await state->health() : DetectionHealth{});
      },
      AppParam{}));
  entries.push_back(shell::command(
      "check_mic_usage_now", CommandMode::Task, kArea,
      [](ShellRef sh) -> shell::Task<util::Result<Json>> {
        CZ_INFO("Manual mic usage check triggered");
        auto apps = co_await control_of(sh.get())->probe_mic_usage_now(sh.get());
        if (!apps) co_return util::fail(apps.error());
        CZ_INFO("Manual check found {} apps using microphone", apps->size());
        for (const auto& app : *apps) CZ_INFO("  - {} ({})", app.name, app.bundle_id);
        co_return to_json(*apps);
      },
      AppParam{}));
  entries.push_back(shell::command(
      "test_meeting_detection", CommandMode::Task, kArea,
      [](ShellRef sh) { return control_of(sh.get())->test(sh.get()); }, AppParam{}));
  entries.push_back(shell::command(
      "is_meeting_detection_active", CommandMode::Task, kArea,
      [](ShellRef sh) {
        auto state = state_of(sh.get());
        // A missing state answers false, the same as stopped detection.
        return state && state->detection_active->load();
      },
      AppParam{}));
  entries.push_back(shell::command(
      "stop_meeting_detection", CommandMode::Task, kArea,
      [](ShellRef sh) { return control_of(sh.get())->stop(sh.get()); }, AppParam{}));
  entries.push_back(shell::command(
      "start_meeting_detection", CommandMode::Task, kArea,
      [](ShellRef sh) -> shell::Task<util::Status> {
        CZ_INFO("Starting meeting detection");
        co_return co_await control_of(sh.get())->start(sh.get());
      },
      AppParam{}));
  entries.push_back(shell::command(
      "save_meeting_detection_config", CommandMode::Task, kArea,
      [](MeetingDetectionConfig config, ShellRef sh) {
        return control_of(sh.get())->save_config(sh.get(), std::move(config));
      },
      shell::Arg<MeetingDetectionConfig>{"config"}, AppParam{}));
  entries.push_back(shell::command(
      "get_meeting_detection_config", CommandMode::Task, kArea,
      [](ShellRef sh) -> util::Result<Json> {
        auto config = control_of(sh.get())->read_config();
        if (!config) return util::fail(config.error());
        return md::to_answer(*config);
      },
      AppParam{}));
  return entries;
}

}  // namespace corvane::detection
