/*
 * Opens and starts capture streams for a recording and takes them down again in a fixed order.
 * create_in builds the parts as locals, around either a record stream or the system tap, and moves
 * them into the returned AudioStream only after play has succeeded. Samples go from the host
 * callbacks into the rings of the AudioCapture, whose shared state carries the started and
 * attached flags. The manager attaches a new stream, reports its device through a hook and then
 * puts it in its slot. Stopping, destruction and move assignment all go through teardown.
 */
#include "audio/capture/audio_stream.h"

#include <unistd.h>

#include <atomic>
#include <utility>

#include "audio/capture/capture_backend.h"
#include "audio/capture/mic_callbacks.h"
#include "audio/devices/device_discovery.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::capture {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::capture::stream";

// The process id and a running number make up the label: in process 4321 the first call gives
// corvane-audio-tap-4321-1 and the next one ends in -2. A number is used up even when the tap is
// then refused.
std::string tap_detail() {
  static std::atomic<std::uint64_t> next{1};
  return "corvane-audio-tap-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1));
}

}  // namespace

// The current stream is torn down before its members are overwritten, because plain member moves
// would follow declaration order and release session_ ahead of backend_. Self-assignment is
// skipped, since it would tear down the very stream being kept.
AudioStream& AudioStream::operator=(AudioStream&& other) noexcept {
  if (this != &other) {
    teardown();
    device_ = std::move(other.device_);
    track_ = other.track_;
    session_ = std::move(other.session_);
    backend_ = std::move(other.backend_);
    counter_ = std::move(other.counter_);
    gap_registration_ = std::exchange(other.gap_registration_, std::nullopt);
    capture_ = std::move(other.capture_);
    // A moved-from optional stays engaged, so it is reset to leave the source with no capture at
    // all.
    other.capture_.reset();
    guards_ = std::move(other.guards_);
  }
  return *this;
}

AudioStream::~AudioStream() { teardown(); }

// Each member is empty after its release, so a second run, such as the destructor's after stop,
// does nothing. The tap's error callback owns a copy of the capture handle, so the host stream has
// to go before capture_ for that reset to drop the last one. device_ and track_ stay set.
void AudioStream::teardown() {
  if (counter_) counter_->record_end();
  // The host stream goes first: once it is destroyed no callback writes the rings.
  backend_.reset();
  // The last handle of the capture stops the track thread, then the live thread.
  capture_.reset();
  counter_.reset();
  gap_registration_.reset();
  session_.reset();
  // Registry entries go last: the exclusive tap entry is held until the host tap is gone, and a
  // new tap in the same registry is refused until then.
  guards_.clear();
}

void AudioStream::attach() {
  // The exchange empties gap_registration_ even if there is no session to register with, so a
  // second attach adds nothing. On a tap it is empty from the start and only the flag below is
  // set.
  if (auto registration = std::exchange(gap_registration_, std::nullopt); registration && counter_ && session_) {
    session_->register_capture_counter(track_, counter_, registration->rate, registration->channels);
  }
  if (capture_) capture_->track_shared()->attached.store(true);
}

void AudioStream::stop() && {
  if (device_) CZ_INFO("Stopping audio stream for device: {}", util::redact_device(device_->name));
  teardown();
}

util::Result<AudioStream> AudioStream::create(std::shared_ptr<AudioHost> host,
                                              std::shared_ptr<const devices::AudioDevice> device,
                                              std::shared_ptr<TrackSession> session, Track track,
                                              const pipeline::CaptureOptions& options) {
  return create_in(ResourceRegistry(), std::move(host), std::move(device), std::move(session), track, options);
}

// host and device must be non-null, as both are dereferenced here. An early return destroys the
// locals in reverse order of declaration, which takes the host stream down before the capture and,
// for a tap, gives the registry entry back last.
util::Result<AudioStream> AudioStream::create_in(ResourceRegistry registry, std::shared_ptr<AudioHost> host,
                                                 std::shared_ptr<const devices::AudioDevice> device,
                                                 std::shared_ptr<TrackSession> session, Track track,
                                                 const pipeline::CaptureOptions& options) {
  const auto backend = capture_backend_name(current_backend());
  const auto token = util::redact_device(device->name);
  CZ_INFO("Stream: Creating audio stream for device: {} with backend: {}, device_type: {}", token, backend,
          track_kind_name(track));
  const bool use_tap = track == Track::System;
  CZ_INFO("Stream: use_tap = {}, device_type == System: {}", use_tap, use_tap);

  // Has no backend or capture until the end of either path, so its destructor has nothing to stop
  // on an early return.
  AudioStream stream;
  stream.device_ = device;
  stream.track_ = track;
  stream.session_ = session;

  if (!use_tap) {
    CZ_INFO("Stream: using a PulseAudio record stream for device: {}", token);
    auto found = devices::get_device_and_config(*host, *device);
    if (!found) return util::fail(found.error());
    const auto& config = found->config;
    CZ_INFO("Audio config - Sample rate: {}, Channels: {}, Format: {}", config.sample_rate, config.channels,
            debug_name(config.format));
    auto capture = pipeline::AudioCapture::create(device, session, config.sample_rate, config.channels, track,
                                                  options);
    if (!capture) return util::fail(capture.error());
    // Cleared before the host stream is built, so the track thread holds back its attached checks
    // until attach is called.
    capture->track_shared()->attached.store(false);
    auto counter = recording::CaptureCounter::create();
    auto built = build_stream(*host, found->device, config, *capture, counter);
    if (!built) return util::fail(built.error());
    if (auto played = (*built)->play(); !played) return util::fail(played.error());
    // Set only once play has succeeded, so a stream that failed to start is not marked as started.
    capture->track_shared()->started.store(true);
    CZ_INFO("Stream: PulseAudio record stream started for device: {}", token);
    stream.backend_ = std::move(*built);
    stream.counter_ = std::move(counter);
    // Kept for attach, so a stream that is opened and dropped unattached does not enter the
    // session's gap figures.
    stream.gap_registration_ = GapRegistration{config.sample_rate, config.channels};
    stream.capture_ = std::move(*capture);
    stream.guards_.push_back(registry.register_resource(ResourceKind::InputStream, device->name, "audio_stream"));
    return stream;
  }

  CZ_INFO("Stream: Creating PulseAudio system stream for device: {}", token);
  const auto detail = tap_detail();
  // Claimed before any host call, so a refused tap leaves the audio host untouched. The guard
  // stays a local until the tap runs.
  auto tap_guard = registry.register_exclusive(ResourceKind::Tap, "pulseaudio", detail);
  if (!tap_guard) {
    auto text = tap_guard.error().message();
    CZ_WARN("[TAP] refused live={}", text);
    CZ_ERROR("Stream: the PulseAudio tap set-up failed: {}", text);
    return util::fail("Failed to create PulseAudio capture: " + text);
  }
  auto output = host->default_output();
  if (!output) {
    CZ_ERROR("Stream: the PulseAudio tap set-up failed: No default output device found");
    return util::fail("Failed to create PulseAudio capture: No default output device found");
  }
  auto output_config = host->default_config(*output, DeviceType::Output);
  if (!output_config) {
    CZ_ERROR("Stream: reading the tap's sample rate failed: {}", output_config.error());
    return util::fail("Failed to create PulseAudio stream: " + output_config.error());
  }
  const auto rate = output_config->sample_rate;
  CZ_INFO("Stream: PulseAudio tap sample rate: {} Hz", rate);
  // One channel, because the tap delivers mono; the output's rate is only a starting value, which
  // rate_changed may replace later.
  auto capture = pipeline::AudioCapture::create(device, session, rate, 1, track, options);
  if (!capture) return util::fail(capture.error());
  capture->track_shared()->attached.store(false);
  auto producer = capture->take_producer();
  if (!producer) return util::fail("Capture ring was already taken");
  // Shared ownership lets the data callback keep the producer alive after this function returns,
  // for as long as the callback itself exists.
  auto ring = std::make_shared<RingProducer>(std::move(*producer));
  auto rate_cell = capture->sample_rate_cell();
  auto error_capture = *capture;
  TapCallbacks callbacks;
  callbacks.data = [ring](const InputBuffer& buffer) {
    // A buffer without a capture time is pushed with time 0 and the invalid-time flag, so that the
    // 0 is not taken for a real timestamp.
    if (buffer.capture_time_ns) {
      ring->push_packet(buffer.as<float>(), *buffer.capture_time_ns, 0);
    } else {
      ring->push_packet(buffer.as<float>(), 0, PACKET_HOST_TIME_INVALID);
    }
  };
  callbacks.rate_changed = [rate_cell](std::uint32_t new_rate) {
    // A rate of 0 is ignored and the cell keeps its last value. The exchange returns the old rate,
    // so a change from 48000 to 44100 is logged once and a repeated 44100 stays silent.
    if (new_rate == 0) return;
    auto old = rate_cell->exchange(new_rate);
    if (old != new_rate) CZ_WARN("[PulseAudio] Sample rate transition on TAP device: {} Hz -> {} Hz", old, new_rate);
  };
  callbacks.error = [error_capture](const StreamError& e) { error_capture.handle_stream_error(e); };
  // The callback holds its own reference to the session. An output without a name is reported by
  // its id.
  callbacks.device_changed = [session](const HostDevice& output) {
    if (session) session->system_output_followed(output.name.value_or(output.id));
  };
  CZ_INFO("Stream: Starting the PulseAudio tap...");
  auto tap = host->open_system_tap(std::move(callbacks));
  if (!tap) {
    CZ_ERROR("Stream: starting the tap failed: {}", tap.error());
    return util::fail("Failed to create PulseAudio stream: " + tap.error());
  }
  if (auto played = (*tap)->play(); !played) {
    CZ_ERROR("Stream: starting the tap failed: {}", played.error());
    return util::fail("Failed to create PulseAudio stream: " + played.error());
  }
  capture->track_shared()->started.store(true);
  if (session) session->register_tap_gauge(capture->dropped_samples(), rate_cell);
  CZ_INFO("Stream: PulseAudio stream fully initialized for device: {}", token);
  stream.guards_.push_back(std::move(*tap_guard));
  // Both entries carry the same detail, which ties them to one tap.
  stream.guards_.push_back(registry.register_resource(ResourceKind::IoProc, "pulseaudio", detail));
  stream.backend_ = std::move(*tap);
  stream.capture_ = std::move(*capture);
  return stream;
}

AudioStreamManager::AudioStreamManager(std::shared_ptr<AudioHost> host, std::shared_ptr<TrackSession> session,
                                       ResourceRegistry registry, StreamManagerHooks hooks)
    : host_(std::move(host)), session_(std::move(session)), registry_(std::move(registry)), hooks_(std::move(hooks)) {}

AudioStreamManager::~AudioStreamManager() { stop_streams(); }

util::Status AudioStreamManager::start_streams(std::shared_ptr<const devices::AudioDevice> microphone,
                                               std::shared_ptr<const devices::AudioDevice> system) {
  const auto backend = capture_backend_name(current_backend());
  CZ_INFO("Starting audio streams with backend: {}", backend);
  if (microphone) {
    CZ_INFO("Creating microphone stream: {} (always a PulseAudio record stream)",
            util::redact_device(microphone->name));
    auto stream = AudioStream::create_in(registry_, host_, microphone, session_, Track::Mic, hooks_.options);
    if (!stream) {
      CZ_ERROR("Failed to create microphone stream: {}", stream.error());
      return util::fail(stream.error());
    }
    stream->attach();
    if (hooks_.microphone_device) hooks_.microphone_device(microphone);
    // A stream already in the slot is torn down only now, with its replacement running; a failed
    // creation above leaves the slot as it was.
    microphone_.reset();
    microphone_.emplace(std::move(*stream));
    CZ_INFO("Microphone stream created successfully");
  } else {
    CZ_INFO("No microphone device specified, skipping microphone stream");
  }
  if (system) {
    CZ_INFO("Creating system audio stream: {} (backend: {})", util::redact_device(system->name), backend);
    auto stream = AudioStream::create_in(registry_, host_, system, session_, Track::System, hooks_.options);
    if (!stream) {
      CZ_WARN("Failed to create system audio stream: {}", stream.error());
    } else {
      stream->attach();
      if (hooks_.system_device) hooks_.system_device(system);
      system_.reset();
      system_.emplace(std::move(*stream));
      CZ_INFO("System audio stream created with {} backend", backend);
    }
  } else {
    CZ_INFO("No system device specified, skipping system audio stream");
  }
  // Tests the slots, so a microphone without system audio is enough, while a failed system stream
  // with both slots empty is an error.
  if (!microphone_ && !system_) return util::fail("No audio streams could be created");
  return util::ok();
}

// Each slot is emptied before its stream is stopped, so a repeated call, such as the destructor's,
// finds nothing left to stop. The microphone is fully down before the system stream is touched.
void AudioStreamManager::stop_streams() {
  CZ_INFO("Stopping all audio streams");
  if (auto mic = std::exchange(microphone_, std::nullopt)) std::move(*mic).stop();
  if (auto sys = std::exchange(system_, std::nullopt)) std::move(*sys).stop();
  CZ_INFO("All audio streams stopped successfully");
}

}  // namespace corvane::audio::capture
