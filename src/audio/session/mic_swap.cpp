#include "audio/session/mic_swap.h"

#include "audio/devices/device_discovery.h"
#include "audio/session/recording_manager.h"
#include "audio/session/recording_track_session.h"
#include "audio/session/session_state.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::session {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::hot_swap";

using capture::AudioStream;
using capture::StreamOpenError;

std::string did_not_finish(std::string_view what) {
  return fmt::format("{} open did not finish in {} s", what, capture::STREAM_OPEN_TIMEOUT.count());
}

util::Status wake_real(capture::AudioHost& host, const std::string& target, std::chrono::milliseconds silence) {
  return wake_audio_connection_sync(host, target, capture::ResourceRegistry(), silence);
}

// The wake target of a swap: the named output when the host still has it, else the default output.
util::Result<std::string> swap_wake_target(capture::AudioHost& host, const std::string& target) {
  if (devices::get_device_and_config(host, devices::AudioDevice{target, devices::DeviceType::Output, {}})) {
    return target;
  }
  CZ_INFO("[AUDIO_WAKE] '{}' not found or config failed — using default output device", util::redact_device(target));
  auto out = host.default_output();
  if (!out) return util::fail("No output device available for wake");
  auto name = devices::device_name(*out);
  if (!name) return util::fail("No output device available for wake");
  return *name;
}

// A stream an operation opened but could not install; torn down off the runtime's threads.
void drop_later(shell::Runtime& runtime, OpaqueStream stream) {
  runtime.spawn_blocking_detached([stream = std::move(stream)]() mutable { stream.reset(); });
}

// The recording's resources a system reopen works with, read under the slot's lock when it takes the stream.
struct ReopenContext {
  std::shared_ptr<capture::AudioHost> host;
  capture::ResourceRegistry registry;
};

using OpenStream = std::function<util::Result<AudioStream>(const StreamOpenRequest&)>;

// The bounded open of a new system tap: a stream, a time-out (also when an earlier open still holds the slot) or
// the error.
shell::Task<SystemOpenOutcome> open_system(StreamOpenRequest request, OpenStream open, std::chrono::milliseconds limit) {
  if (!request.device || !request.state) co_return SystemOpenOutcome{nullptr, false, "no system device recorded"};
  std::function<util::Result<AudioStream>()> work = [open, request]() -> util::Result<AudioStream> {
    auto opened = open(request);
    if (!opened) return util::fail(std::string(capture::SYSTEM_OPEN_PREFIX) + opened.error());
    return opened;
  };
  auto opening = capture::open_bounded<AudioStream>(capture::system_open_slot(), limit, std::move(work));
  auto opened = co_await std::move(opening);
  if (opened) co_return SystemOpenOutcome{std::make_shared<AudioStream>(std::move(*opened)), false, {}};
  if (opened.error().kind == StreamOpenError::Kind::Failed) {
    co_return SystemOpenOutcome{nullptr, false, opened.error().message};
  }
  co_return SystemOpenOutcome{nullptr, true, {}};
}

shell::Task<util::Status> swap_for(std::shared_ptr<DeviceRoad> road, std::weak_ptr<RecordingState> weak,
                                   std::string device) {
  auto state = weak.lock();
  if (!state) co_return util::fail(std::string(RECORDING_CHANGED_DURING_SWAP));
  auto swapping = road->do_mic_swap(std::move(device), std::move(state));
  co_return co_await std::move(swapping);
}

}  // namespace

util::Result<AudioStream> open_capture_stream(const StreamOpenRequest& request) {
  if (!request.host) return util::fail("no audio host");
  return AudioStream::create_in(request.registry, request.host, request.device,
                                std::make_shared<RecordingTrackSession>(request.state), request.track);
}

std::shared_ptr<DeviceRoad> DeviceRoad::create(SessionOwner& owner, shell::Shell& shell, DeviceRoadSeams seams) {
  return std::shared_ptr<DeviceRoad>(new DeviceRoad(owner, shell, std::move(seams)));
}

DeviceRoad::DeviceRoad(SessionOwner& owner, shell::Shell& shell, DeviceRoadSeams seams)
    : owner_(owner), shell_(shell), seams_(std::move(seams)) {
  if (!seams_.open_stream) seams_.open_stream = open_capture_stream;
  if (!seams_.wake) seams_.wake = wake_real;
}

bool DeviceRoad::capture_live() const { return session::capture_live(owner_.phase_word()); }

std::shared_ptr<RecordingState> DeviceRoad::current_state() const {
  return owner_.with_manager_slot(
      [](const std::shared_ptr<RecordingManager>& m) { return m ? m->state() : std::shared_ptr<RecordingState>(); });
}

std::shared_ptr<capture::AudioHost> DeviceRoad::slot_host() const {
  auto host = owner_.with_manager_slot(
      [](const std::shared_ptr<RecordingManager>& m) { return m ? m->host() : std::shared_ptr<capture::AudioHost>(); });
  return host ? host : capture::process_host();
}

shell::Task<void> DeviceRoad::release(AudioStream stream) {
  auto held = std::make_shared<AudioStream>(std::move(stream));
  return shell_.runtime().spawn_blocking([held]() { std::move(*held).stop(); });
}

shell::Task<void> DeviceRoad::wake_before_swap(std::shared_ptr<capture::AudioHost> host, std::string target) {
  if (!host) co_return;
  auto wake = seams_.wake;
  auto work = [host, target, wake]() -> util::Status {
    CZ_INFO("[AUDIO_WAKE] Hot-swap wake via speaker: '{}'", util::redact_device(target));
    return run_bounded([host, target, wake]() -> util::Status {
      auto chosen = swap_wake_target(*host, target);
      if (!chosen) return util::fail(chosen.error());
      if (auto woke = wake(*host, *chosen, SWAP_WAKE_SILENCE); !woke) return woke;
      CZ_INFO("[AUDIO_WAKE] Hot-swap wake completed");
      return util::ok();
    }, SWAP_WAKE_LIMIT);
  };
  auto waking = shell_.runtime().spawn_blocking(std::move(work));
  auto woke = co_await std::move(waking);
  if (!woke) {
    if (woke.error().starts_with("did not finish")) {
      CZ_WARN("[HOT_SWAP] Pre-open audio wake did not finish in 2 s - opening anyway");
    } else {
      CZ_WARN("[HOT_SWAP] Pre-open audio wake failed: {} - opening anyway", woke.error());
    }
  }
}

shell::Task<util::Status> DeviceRoad::do_mic_swap(std::string name, std::shared_ptr<RecordingState> expected) {
  std::optional<std::string> refused;
  std::optional<AudioStream> old;
  std::shared_ptr<capture::AudioHost> host;
  owner_.with_manager_slot([&](const std::shared_ptr<RecordingManager>& m) {
    if (!m) {
      refused = "Recording manager not available";
    } else if (!m->state()->is_recording()) {
      refused = "Recording stopped — aborting mic hot-swap";
    } else if (m->state() != expected) {
      refused = std::string(RECORDING_CHANGED_DURING_SWAP);
    } else {
      old = m->take_mic_stream();
      host = m->host();
    }
  });
  if (refused) co_return util::fail(*refused);
  if (old) {
    CZ_INFO("Stopping microphone stream for hot-swap");
    auto stopping = release(std::move(*old));
    co_await std::move(stopping);
    old.reset();
    CZ_INFO("Microphone stream stopped for hot-swap");
  }
  co_await sleep_with(seams_.sleep, SWAP_STOP_PAUSE);
  auto device = std::make_shared<const devices::AudioDevice>(devices::AudioDevice{name, devices::DeviceType::Input, {}});
  if (auto system = expected->get_system_device()) {
    auto waking = wake_before_swap(host, system->name);
    co_await std::move(waking);
  }
  CZ_INFO("[HOT_SWAP] Creating new mic stream for '{}' (lock released)", util::redact_device(name));
  StreamOpenRequest request{host, device, expected, Track::Mic, capture::ResourceRegistry()};
  // The device monitor learns the default output with the new microphone; it is read here, on the open's thread,
  // because asking the server under the slot's lock would stall everyone waiting for that lock.
  auto output = std::make_shared<std::optional<std::string>>();
  std::function<util::Result<AudioStream>()> work = [open = seams_.open_stream, request,
                                                      output]() -> util::Result<AudioStream> {
    auto opened = open(request);
    if (!opened) return util::fail(std::string(capture::MIC_OPEN_PREFIX) + opened.error());
    if (request.host) *output = default_output_name(*request.host);
    return opened;
  };
  auto opening = capture::open_bounded<AudioStream>(capture::mic_open_slot(), seams_.open_limit, std::move(work));
  auto opened = co_await std::move(opening);
  if (!opened) {
    if (opened.error().kind == StreamOpenError::Kind::Failed) co_return util::fail(opened.error().message);
    CZ_WARN("[TRACK] mic open did not finish in {} s: failing the track", capture::STREAM_OPEN_TIMEOUT.count());
    expected->report_track_error(Track::Mic, AudioError::StreamOpenTimedOut);
    co_return util::fail(did_not_finish("mic"));
  }
  std::optional<std::string> failure;
  auto stream = std::make_shared<AudioStream>(std::move(*opened));
  owner_.with_manager_slot([&](const std::shared_ptr<RecordingManager>& m) {
    if (!m) {
      failure = "Recording manager gone during hot-swap";
    } else if (m->state() != expected) {
      failure = std::string(RECORDING_CHANGED_DURING_SWAP);
    } else {
      m->set_mic_stream_after_swap(std::move(*stream), device, std::move(*output));
      stream.reset();
      CZ_INFO("[HOT_SWAP] Mic hot-swap to '{}' completed", util::redact_device(name));
    }
  });
  if (stream) drop_later(shell_.runtime(), std::move(stream));
  if (failure) co_return util::fail(*failure);
  co_return util::ok();
}

SystemReopenOps DeviceRoad::system_reopen_ops(std::weak_ptr<RecordingState> weak) {
  auto road = shared_from_this();
  auto context = std::make_shared<ReopenContext>();
  SystemReopenOps ops;
  ops.take_stream = [road, weak, context]() -> util::Result<OpaqueStream> {
    auto expected = weak.lock();
    std::optional<std::string> refused;
    OpaqueStream taken;
    road->owner_.with_manager_slot([&](const std::shared_ptr<RecordingManager>& m) {
      if (!m) {
        refused = "Recording manager not available";
      } else if (!m->state()->is_recording()) {
        refused = "Recording stopped - aborting system reopen";
      } else if (!expected || m->state() != expected) {
        refused = std::string(RECORDING_CHANGED_DURING_SWAP);
      } else {
        context->host = m->host();
        context->registry = m->registry();
        if (auto stream = m->take_system_stream()) taken = std::make_shared<AudioStream>(std::move(*stream));
      }
    });
    if (refused) return util::fail(*refused);
    return taken;
  };
  ops.stop_stream = [road](OpaqueStream stream) -> shell::Task<void> {
    auto held = std::static_pointer_cast<AudioStream>(std::move(stream));
    return road->shell_.runtime().spawn_blocking([held]() { std::move(*held).stop(); });
  };
  ops.open_bounded = [road, weak, context]() -> shell::Task<SystemOpenOutcome> {
    auto expected = weak.lock();
    StreamOpenRequest request{context->host, expected ? expected->get_system_device() : nullptr, expected,
                              Track::System, context->registry};
    return open_system(std::move(request), road->seams_.open_stream, road->seams_.open_limit);
  };
  ops.install = [road, weak](OpaqueStream stream) -> util::Result<void> {
    auto expected = weak.lock();
    std::optional<std::string> failure;
    road->owner_.with_manager_slot([&](const std::shared_ptr<RecordingManager>& m) {
      if (!m) {
        failure = "Recording manager gone during the system reopen";
      } else if (!expected || m->state() != expected) {
        failure = std::string(RECORDING_CHANGED_DURING_SWAP);
      } else {
        m->set_system_stream_after_reopen(std::move(*std::static_pointer_cast<AudioStream>(stream)));
        stream.reset();
      }
    });
    if (stream) drop_later(road->shell_.runtime(), std::move(stream));
    if (failure) return util::fail(*failure);
    return {};
  };
  return ops;
}

MicSwapServices DeviceRoad::mic_services(std::weak_ptr<RecordingState> weak) {
  auto road = shared_from_this();
  MicSwapServices s;
  s.capture_live = [road] { return road->capture_live(); };
  s.default_input_name = [road]() -> shell::Task<util::Result<std::string>> {
    auto host = road->slot_host();
    return road->shell_.runtime().spawn_blocking([host]() -> util::Result<std::string> {
      if (!host) return util::fail("No default input device found");
      auto in = host->default_input();
      if (!in) return util::fail("No default input device found");
      auto name = devices::device_name(*in);
      if (!name) return util::fail(name.error());
      return *name;
    });
  };
  s.wake_audio_connection = [road](std::string system) -> shell::Task<util::Result<void>> {
    auto host = road->slot_host();
    auto wake = road->seams_.wake;
    return road->shell_.runtime().spawn_blocking([host, system, wake]() -> util::Status {
      if (!host) return util::fail("no audio host");
      CZ_INFO("[AUDIO_WAKE] Waking audio via speaker: '{}'", util::redact_device(system));
      return run_bounded([host, system, wake] { return wake(*host, system, FALLBACK_WAKE_SILENCE); }, WAKE_LIMIT);
    });
  };
  s.do_mic_swap = [road, weak](std::string device) { return swap_for(road, weak, std::move(device)); };
  s.sleep = seams_.sleep;
  s.emitter = &shell_;
  return s;
}

RestartServices DeviceRoad::restart_services(std::weak_ptr<RecordingState> weak) {
  auto road = shared_from_this();
  RestartServices s;
  s.current_state = [road] { return road->current_state(); };
  s.mic = mic_services(weak);
  s.system = system_reopen_ops(weak);
  return s;
}

DeviceEventServices DeviceRoad::event_services() {
  auto road = shared_from_this();
  DeviceEventServices s;
  s.capture_live = [road] { return road->capture_live(); };
  s.current_state = [road] { return road->current_state(); };
  s.fallback = [road](std::string vanished, std::shared_ptr<RecordingState> state) {
    auto services = road->mic_services(state);  // named: a coroutine must not get a temporary (GCC 12)
    return trigger_mic_fallback_to_default(services, std::move(vanished), std::move(state));
  };
  s.runtime = &shell_.runtime();
  return s;
}

std::function<void(Track)> DeviceRoad::restart_for(std::weak_ptr<RecordingState> weak) {
  auto road = shared_from_this();
  return [road, weak](Track track) {
    road->shell_.runtime().spawn_task([services = road->restart_services(weak), track, weak]() {
      return restart_track(services, track, weak);
    });
  };
}

void DeviceRoad::start_event_processor(std::shared_ptr<shell::Channel<devices::DeviceEvent>> events) {
  if (!events) return;
  shell_.runtime().spawn_task([services = event_services(), events]() {
    return run_device_event_processor(services, events);
  });
}

}  // namespace corvane::audio::session
