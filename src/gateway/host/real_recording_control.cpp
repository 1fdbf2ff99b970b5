#include "gateway/host/real_recording_control.h"

#include <array>
#include <map>

#include "audio/devices/device_catalog.h"
#include "audio/session/facade.h"
#include "audio/session/stop/stop_road.h"
#include "config/batch_audio_slot.h"
#include "finalize/folder_reading.h"
#include "gateway/types/paths.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::recording_control";

namespace session = audio::session;
using Properties = std::map<std::string, std::string>;

constexpr std::array<std::string_view, 5> CONFLICT_PHRASES = {
    "No recording is currently active", "Cannot pause when not recording", "Cannot resume when not recording",
    "Recording is already paused", "Recording is not paused"};

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 8-4-4-4-12 lower-case hexadecimal digits.
bool canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !is_lower_hex(text[i])) return false;
  }
  return true;
}

RecordingControlError error_of(RecordingControlError::Kind kind, std::string text = {}) {
  return RecordingControlError{kind, std::move(text)};
}

// The failure reason analytics may carry: its first line, paths cut down.
std::string reason_of(std::string_view message) { return redact_paths(session::first_line(message)); }

}  // namespace

struct RealRecordingControl::Shared {
  RecordingControlServices services;
  std::shared_ptr<Host> host;

  session::SessionOwner& owner() const { return *services.owner; }
  session::Instant now() const { return services.now(); }
  void track(std::string name, Properties properties) const {
    if (host) host->track_event(std::move(name), std::move(properties));
  }
};

std::optional<std::string> notice_title(const std::optional<std::string>& meeting_name,
                                        const std::optional<std::string>& client_name) {
  if (meeting_name && client_name) return *meeting_name + " (started by " + *client_name + ")";
  if (client_name) return "started by " + *client_name;
  return meeting_name;
}

session::StopTargetKey stop_target(const std::optional<std::string>& capture_session) {
  if (!capture_session) return session::StopTargetKey::none();
  const std::string_view text = *capture_session;
  if (text.starts_with("cs-") && canonical_uuid(text.substr(3))) {
    return session::StopTargetKey::of(std::string(text.substr(3)));
  }
  return session::StopTargetKey::invalid();
}

std::string capture_session_id(std::string_view session_key) { return "cs-" + std::string(session_key); }

RecordingControlError pause_resume_error(std::string text) {
  for (auto phrase : CONFLICT_PHRASES) {
    if (text.find(phrase) != std::string::npos) return error_of(RecordingControlError::Kind::Conflict, std::move(text));
  }
  return error_of(RecordingControlError::Kind::Internal, std::move(text));
}

RealRecordingControl::RealRecordingControl(shell::Shell& app, std::shared_ptr<Host> host,
                                           RecordingControlServices services)
    : app_(&app) {
  auto& s = services;
  if (!s.owner) s.owner = &session::owner();
  if (!s.start_road) s.start_road = [] { return session::start_road(); };
  if (!s.stop_facade) s.stop_facade = [] { return session::stop_facade(); };
  if (!s.microphone_listed) s.microphone_listed = [](const std::string& name) {
    return audio::devices::is_listed(name, audio::devices::DeviceType::Input);
  };
  if (!s.wait_for_local_engine_idle) s.wait_for_local_engine_idle = []() -> shell::Task<void> {
    auto waiting = config::batch_audio_slot().wait_for_local_engine_idle(config::LOCAL_ENGINE_IDLE_LIMIT);
    co_await std::move(waiting);
  };
  if (!s.indicators) s.indicators = [] { return application_indicators(); };
  if (!s.update_tray_menu) s.update_tray_menu = [](shell::Shell& shell) {
    if (auto refresh = session::stop_road()->services().update_tray_menu) refresh(shell);
  };
  if (!s.now) s.now = [] { return std::chrono::steady_clock::now(); };
  shared_ = std::make_shared<const Shared>(Shared{std::move(services), std::move(host)});
}

shell::Task<RecordingResult<std::string>> RealRecordingControl::start(std::optional<std::string> microphone,
                                                                      std::optional<std::string> system_audio,
                                                                      std::optional<std::string> meeting_name,
                                                                      std::optional<std::string> client_name) {
  auto shared = shared_;
  shell::Shell* app = app_;
  if (microphone) {
    auto listed_of = shared->services.microphone_listed;
    std::string name = *microphone;
    auto work = [listed_of, name] { return listed_of(name); };
    auto listing = app->runtime().spawn_blocking(std::move(work));
    auto listed = co_await std::move(listing);
    if (!listed) {
      CZ_WARN("mic device enumeration failed ({}); skipping presence check for requested device '{}'", listed.error(),
              util::hash_and_remember(name));
    } else if (!*listed) {
      co_return std::unexpected(error_of(RecordingControlError::Kind::DeviceNotFound, name));
    }
  }

  auto road = shared->services.start_road();
  auto meeting_id = road->begin(session::Origin::Api, std::nullopt);
  if (!meeting_id) co_return std::unexpected(error_of(RecordingControlError::Kind::Conflict, meeting_id.error()));

  session::StartCall call;
  call.origin = session::Origin::Api;
  call.devices = session::start_devices(microphone, system_audio);
  call.meeting_name = meeting_name;
  call.requester = client_name;
  auto title = notice_title(meeting_name, client_name);
  std::string id = *meeting_id;

  app->runtime().spawn_task([shared, app, road, call, id, title]() mutable -> shell::Task<void> {
    auto waiting = shared->services.wait_for_local_engine_idle();
    co_await std::move(waiting);
    auto running = road->run(*app, std::move(call), id);
    auto ran = co_await std::move(running);
    Properties properties;
    if (ran) {
      const auto indicators = shared->services.indicators();
      if (indicators.show_started) {
        auto showing = indicators.show_started(*app, title);
        if (auto shown = co_await std::move(showing); !shown) {
          CZ_WARN("gateway recording_control: failed to show recording-started notification: {}", shown.error());
        }
      }
      if (indicators.show_pill) {
        auto showing = indicators.show_pill(*app);
        if (auto shown = co_await std::move(showing); !shown) {
          CZ_WARN("gateway recording_control: failed to show recording overlay: {}", shown.error());
        }
      } else {
        CZ_DEBUG("gateway recording_control: no recording pill in this build");
      }
      properties["outcome"] = "ok";
    } else {
      CZ_WARN("gateway recording_control: recording start failed: {}", ran.error());
      properties["outcome"] = "error";
      properties["reason"] = reason_of(ran.error());
    }
    shared->track("recording_start_result", std::move(properties));
  });
  co_return id;
}

shell::Task<RecordingResult<StopAck>> RealRecordingControl::stop(std::optional<std::string> capture_session) {
  auto shared = shared_;
  shell::Shell* app = app_;
  auto& owner = shared->owner();
  auto word = owner.phase_word();
  if (session::start_claimed(word) && !session::capture_live(word)) {
    co_return std::unexpected(error_of(RecordingControlError::Kind::StartInProgress));
  }
  auto claim = owner.claim_stop_target(stop_target(capture_session));
  if (claim.kind == session::ClaimResult::Kind::Mismatch) {
    co_return std::unexpected(error_of(RecordingControlError::Kind::Conflict,
                                       "stop targets capture session " + capture_session.value_or("") +
                                           ", which is no longer the current recording"));
  }
  std::optional<std::string> claimed;
  if (claim.kind == session::ClaimResult::Kind::Claimed) claimed = capture_session_id(claim.session_key);

  word = owner.phase_word();
  const bool stopping = (word & session::PHASE_CODE_BITS) == static_cast<std::uint64_t>(session::PhaseCode::Stopping);
  if (!session::capture_live(word) && !session::start_claimed(word) && !stopping) co_return StopIdle{};

  app->runtime().spawn_task([shared, app]() -> shell::Task<void> {
    auto facade = shared->services.stop_facade();
    auto options = session::completion_options(false);
    auto stopping = facade->stop(*app, session::Origin::Api, std::move(options));
    auto stopped = co_await std::move(stopping);
    Properties properties;
    if (!stopped) {
      CZ_WARN("gateway recording_control: recording stop failed: {}", stopped.error());
      properties["outcome"] = "error";
      properties["reason"] = reason_of(stopped.error());
    } else {
      // Only a stop that stopped something is followed by the notice; a no-op stop (another stop runs and
      // reports itself) shows none, as the desktop's stop does.
      if (stopped->kind == session::StopOutcome::Kind::Stopped) {
        const auto indicators = shared->services.indicators();
        if (indicators.show_stopped) {
          auto showing = indicators.show_stopped(*app);
          if (auto shown = co_await std::move(showing); !shown) {
            CZ_WARN("gateway recording_control: failed to show recording-stopped notification: {}", shown.error());
          }
        }
      }
      properties["outcome"] = "ok";
    }
    properties["still_recording"] = session::capture_live(shared->owner().phase_word()) ? "true" : "false";
    shared->track("recording_stop_result", std::move(properties));
  });
  co_return StopStopping{claimed};
}

shell::Task<RecordingResult<void>> RealRecordingControl::pause() {
  auto paused = session::pause_recording(*app_, shared_->owner(), shared_->services.update_tray_menu);
  if (!paused) co_return std::unexpected(pause_resume_error(std::move(paused.error())));
  co_return RecordingResult<void>{};
}

shell::Task<RecordingResult<void>> RealRecordingControl::resume() {
  auto resumed = session::resume_recording(*app_, shared_->owner(), shared_->services.update_tray_menu);
  if (!resumed) co_return std::unexpected(pause_resume_error(std::move(resumed.error())));
  co_return RecordingResult<void>{};
}

bool RealRecordingControl::blocks_meeting_delete() const {
  // The owner decodes an expired Settling as Idle, so Settling here is before its deadline.
  const auto phase = shared_->owner().phase_at(shared_->now());
  return session::phase_is_busy(phase) || phase == session::PhaseCode::Settling;
}

bool RealRecordingControl::holds_live_session(const std::string& meeting_id) const {
  return finalize::live_session_holds(shared_->owner(), meeting_id, shared_->now());
}

}  // namespace corvane::gateway
