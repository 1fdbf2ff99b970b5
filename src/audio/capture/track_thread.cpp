/*
 * Turns the packets of one capture ring into mono audio at the pipeline rate, plus anchors that
 * tie it to the host clock. spawn_track_thread runs a TrackWorker whose passes drain the ring
 * through handle_packet and then look for a stalled device. handle_packet advances the frame
 * timeline, pushes anchors through TrackShared, converts the samples and gives them to hand_off,
 * which serves the truth feed before the live queue. The TrackHandle ends the thread through the
 * stop flag in TrackShared, which a pass reads before it drains.
 */
#include "audio/capture/track_thread.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "audio/common/metrics_clock.h"
#include "audio/common/sample_math.h"
#include "audio/devices/input_device_kind.h"
#include "audio/pipeline/mono_downmix.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::capture {

namespace {

constexpr std::string_view kLogTarget = "corvane::audio::capture::track";

}  // namespace

std::string_view track_kind_name(Track track) { return track == Track::Mic ? "Microphone" : "System"; }

// The session is called before mutex_ is taken, so it never runs under this lock. Once ANCHOR_CAP
// anchors are stored, later ones still reach the truth feed but not the local list.
void TrackShared::push(const AnchorEvent& event) {
  session->truth_push(track, claim_token, event, 0);
  std::lock_guard lock(mutex_);
  if (anchors_.size() < ANCHOR_CAP) anchors_.push_back(event);
}

std::vector<AnchorEvent> TrackShared::anchors_copy() const {
  std::lock_guard lock(mutex_);
  return anchors_;
}

// Rescales the frames since the base and rounds to the nearest position. From zero bases at 48000
// Hz with a 16000 Hz pipeline, frame 48001 gives 16000 and frame 48002 gives 16001. A frame before
// the base maps to the base itself, and the 128-bit product cannot overflow.
std::uint64_t TimelineMap::position(std::uint64_t frame) const {
  const unsigned __int128 x = frame > base_frame ? frame - base_frame : 0;
  const unsigned __int128 r = std::max<std::uint32_t>(rate, 1);
  return base_position + static_cast<std::uint64_t>((x * PIPELINE_RATE + r / 2) / r);
}

std::optional<pipeline::SincResampler> build_resampler(const std::string& device_name, std::uint32_t rate) {
  const double ratio = static_cast<double>(PIPELINE_RATE) / static_cast<double>(rate);
  auto converter = pipeline::SincResampler::create(
      ratio, 2.0, pipeline::sinc_interpolation_parameters(rate, PIPELINE_RATE), RESAMPLER_CHUNK);
  // No resampler is not fatal: convert then resamples each packet separately.
  if (!converter) {
    CZ_WARN("Failed to create persistent resampler: {}, will use fallback", converter.error());
    return std::nullopt;
  }
  CZ_INFO("Persistent resampler initialized for '{}' ({}Hz → {}Hz, chunk_size={})",
          util::hash_and_remember(device_name), rate, PIPELINE_RATE, RESAMPLER_CHUNK);
  return std::move(*converter);
}

// Without a live_rate the worker makes its own atomic holding the described rate, so handle_packet
// never sees a rate change. Without a clock it uses the steady clock.
TrackWorker::TrackWorker(RingConsumer consumer, TrackDescription description, std::shared_ptr<TrackShared> shared,
                         std::shared_ptr<pipeline::LiveQueue> live,
                         std::shared_ptr<std::atomic<std::uint32_t>> live_rate, SteadyNow now)
    : consumer_(std::move(consumer)),
      description_(std::move(description)),
      shared_(std::move(shared)),
      session_(shared_->session),
      live_(std::move(live)),
      live_rate_(live_rate ? std::move(live_rate) : std::make_shared<std::atomic<std::uint32_t>>(description_.rate)),
      now_(now ? std::move(now) : SteadyNow([] { return std::chrono::steady_clock::now(); })),
      current_rate_(description_.rate) {
  map_.rate = std::max<std::uint32_t>(description_.rate, 1);
  pending_.reserve(2 * RESAMPLER_CHUNK);
  if (current_rate_ != PIPELINE_RATE) resampler_ = build_resampler(description_.device_name, current_rate_);
  // The current epoch counts as seen, so only a wake after construction re-arms the stall
  // detectors.
  seen_wake_epoch_ = session_->wake_epoch();
}

bool TrackWorker::pass() {
  // Read before the drain on purpose: packets already in the ring when stop was set are still
  // handled before the pass answers false. Reading it afterwards could lose packets that arrived
  // between the drain and the check.
  const bool stopping = shared_->stop.load(std::memory_order_acquire);
  drain();
  if (stopping) return false;
  watch();
  return true;
}

void TrackWorker::drain() {
  while (auto packet = consumer_.read_packet(packet_)) handle_packet(*packet);
}

void TrackWorker::watch() {
  if (!session_->is_recording()) return;
  // No stall is judged during sleep; only a pause that began may need its anchor.
  if (session_->is_asleep()) {
    sleep_step();
  } else {
    stall_watch(now_());
  }
}

// Measures the gap a restart left. With valid, ordered host times it writes a gap anchor, and
// 2,000,000,000 to 3,500,000,000 ns gives 1500 ms. Otherwise it uses the metrics clock, counting
// from the last packet, else from the recording's start, else from now, which gives 0.
void TrackWorker::first_packet_of_thread(std::uint64_t h, std::chrono::steady_clock::time_point now) {
  const Track track = description_.track;
  std::uint64_t gap_ms = 0;
  const std::uint64_t p = session_->last_host_time_ns(track);
  if (h != 0 && p != 0 && p < h) {
    push(AnchorEvent::gap(GapCause::Restart, p, h));
    gap_ms = (h - p) / 1'000'000;
  } else {
    const std::int64_t now_ms = common::metrics_ms_at(now);
    std::int64_t since = session_->last_packet_ms(track);
    if (since == 0) since = session_->started_mono_ms();
    if (since == 0) since = now_ms;
    gap_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms - since, 0));
  }
  // Only the call that made the transition logs and publishes, so one recovery is announced once.
  if (session_->recover_if_restarting(track)) {
    CZ_INFO("[TRACK] {} recovered gap={}ms", session::track_text(track), gap_ms);
    session_->publish_track_status({track, session::TrackStatusState::Recovered, "recovered", gap_ms});
  }
}

void TrackWorker::handle_packet(const RingConsumer::Packet& packet) {
  const Track track = description_.track;
  const auto now = now_();
  const bool valid = (packet.record.flags & PACKET_HOST_TIME_INVALID) == 0;
  const std::uint64_t h = valid ? packet.record.host_time_ns : 0;
  const std::uint64_t f = packet.record.frame_index;
  const std::uint64_t k = packet.record.frames;
  std::span<const float> samples(packet_.data(), packet.samples);

  stall_reported_ = false;
  const bool first = !had_packet_;
  had_packet_ = true;
  last_packet_at_ = now;
  // Must come before the two setters below: they overwrite the previous thread's last times, from
  // which the gap is measured.
  if (first && session_->track_state(track) == SupervisedState::Restarting) first_packet_of_thread(h, now);

  // At least 1, because 0 stands for no packet in this recording.
  session_->set_last_packet_ms(track, std::max<std::int64_t>(common::metrics_ms_at(now), 1));
  if (valid) session_->set_last_host_time_ns(track, h);
  if (!session_->is_recording()) return;
  shared_->last_host_time_ns.store(h, std::memory_order_release);

  // Paused audio is discarded, but expected_frame_ still advances, so the paused frames do not
  // look like a frame jump on resume.
  if (session_->is_paused()) {
    if (!in_pause_) {
      in_pause_ = true;
      push(AnchorEvent::pause_start(h, map_.position(f)));
    }
    shared_->paused_frames.fetch_add(k, std::memory_order_relaxed);
    expected_frame_ = f + k;
    return;
  }

  bool force_sync = false;
  if (in_pause_) {
    in_pause_ = false;
    push(AnchorEvent::pause_end(h, map_.position(f)));
    force_sync = true;
  }
  // Dropped frames count in frame_index, so a packet beyond the expected frame means lost audio:
  // after 480 frames at 9600 the next should start at 10080, and one at 10560 shows 480 missing.
  if (expected_frame_ && *expected_frame_ < f) {
    push(AnchorEvent::gap(GapCause::FrameJump, expected_host_ns_, h));
    force_sync = true;
  }

  const std::uint32_t live_rate = live_rate_->load(std::memory_order_acquire);
  // A live rate of 0 keeps the current rate. On a change, leftover input is cleared because it was
  // sampled at the old rate and must not enter the new converter.
  if (live_rate != 0 && live_rate != current_rate_) {
    const std::uint32_t old_rate = current_rate_;
    pending_.clear();
    resampler_.reset();
    if (live_rate != PIPELINE_RATE) resampler_ = build_resampler(description_.device_name, live_rate);
    // Computed first, while the map still holds the old base and rate, so the timeline continues
    // without a step and only frames from f on count at the new rate.
    map_.base_position = map_.position(f);
    map_.base_frame = f;
    map_.rate = live_rate;
    current_rate_ = live_rate;
    if (valid) push(AnchorEvent::rate_change(old_rate, live_rate, h, map_.base_position));
    CZ_WARN("[TRACK] {} device rate changed {} Hz -> {} Hz; resampler rebuilt", session::track_text(track), old_rate,
            live_rate);
  }

  const bool any_sound = std::any_of(samples.begin(), samples.end(), [](float s) { return s != 0.0f; });
  if (track == Track::Mic) {
    if (!any_sound) {
      zero_run_ = common::saturating_add(zero_run_, k);
      // The run is counted in frames, so at 48000 Hz the limit is 240000. The exchange answers the
      // previous mark, which limits the warning to one until a non-zero sample clears it.
      if (zero_run_ >= 5ull * current_rate_ && !session_->exchange_silence_reported(track, true)) {
        ++silence_runs_;
        CZ_WARN("[TRACK] {} {} (run {} on this stream): logged only, no restart", session::track_text(track),
                "exact-zero samples for 5 s", silence_runs_);
      }
    } else {
      zero_run_ = 0;
      session_->exchange_silence_reported(track, false);
    }
  }

  // Silence does not revive a failed track; it takes a non-zero sample while the stream is
  // attached.
  if (shared_->attached.load(std::memory_order_acquire) && any_sound) {
    if (session_->resume_if_failed(track)) {
      CZ_INFO("[TRACK] {} resumed: its stream delivers audio again", session::track_text(track));
      session_->publish_track_status({track, session::TrackStatusState::Recovered, "resumed", std::nullopt});
    }
    if (track == Track::System) session_->system_audio_arrived();
  }

  const std::uint64_t rate_for_sync = std::max<std::uint32_t>(live_rate, 1);
  // Besides the first packet and breaks in the timeline, a sync is due after a second's worth of
  // frames: every 100th packet for 480-frame packets at 48000 Hz.
  if (valid && (!sync_written_ || f - last_sync_frame_ >= rate_for_sync || force_sync)) {
    push(AnchorEvent::sync(h, f, map_.position(f)));
    sync_written_ = true;
    last_sync_frame_ = f;
  }
  expected_frame_ = f + k;
  // Where the next packet should begin on the host clock, used as the start of a later gap or
  // sleep pause. 480 frames at 48000 Hz add 10,000,000 ns.
  expected_host_ns_ = common::saturating_add(h, k * 1'000'000'000ull / rate_for_sync);

  std::vector<float> mono;
  if (description_.channels < 2) {
    mono.assign(samples.begin(), samples.end());
  } else {
    mono = *pipeline::audio_to_mono_with_abort(samples, description_.channels);
  }
  std::vector<float> out = current_rate_ == PIPELINE_RATE ? std::move(mono) : convert(std::move(mono));
  if (!out.empty()) hand_off(std::move(out));
}

// The persistent resampler takes only full chunks, so the remainder waits in pending_ for the next
// packet and a short packet may return nothing.
std::vector<float> TrackWorker::convert(std::vector<float> mono) {
  if (!resampler_) return pipeline::resample_audio(mono, current_rate_, PIPELINE_RATE);
  pending_.insert(pending_.end(), mono.begin(), mono.end());
  std::vector<float> out;
  std::size_t used = 0;
  while (pending_.size() - used >= RESAMPLER_CHUNK) {
    auto block = resampler_->process(std::span<const float>(pending_.data() + used, RESAMPLER_CHUNK));
    if (!block) {
      CZ_WARN("Persistent resampler processing failed: {}", block.error());
      // The pending input is given up, so that no sample is converted twice.
      pending_.clear();
      // Blocks converted before the error are kept; only when there are none is this packet
      // resampled by itself.
      if (out.empty()) out = pipeline::resample_audio(mono, current_rate_, PIPELINE_RATE);
      return out;
    }
    out.insert(out.end(), block->begin(), block->end());
    used += RESAMPLER_CHUNK;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return out;
}

void TrackWorker::hand_off(std::vector<float> samples) {
  const Track track = description_.track;
  // The truth feed gets a copy and must come first, since the live queue push below moves the
  // samples away.
  session_->truth_push(track, shared_->claim_token, samples, samples.size());
  if (!live_) return;
  const auto now = now_();
  double time_s = 0.0;
  // Stamped with the hand-off time relative to the recording's start, not the capture time; 0
  // while there is no start instant.
  if (auto start = session_->start_instant()) time_s = std::chrono::duration<double>(now - *start).count();
  const std::uint64_t dropped = live_->push({std::move(samples), time_s});
  if (dropped > 0 && (!last_loss_log_ || now - *last_loss_log_ >= LIVE_LOSS_LOG_INTERVAL)) {
    last_loss_log_ = now;
    CZ_WARN(
        "[LIVE_QUEUE] {} dropped {} oldest samples (queue cap reached), session total {}: missing from the saved "
        "recording and the transcript until gap-fill",
        track_kind_name(track), dropped, session_->live_dropped()->load(std::memory_order_relaxed));
  }
}

void TrackWorker::sleep_step() {
  // Without packets the pause branch of handle_packet cannot run, so the anchor is placed at the
  // expected next frame and time. Setting in_pause_ keeps a later packet from writing a second
  // one.
  if (!in_pause_ && session_->is_paused() && expected_frame_) {
    in_pause_ = true;
    push(AnchorEvent::pause_start(expected_host_ns_, map_.position(*expected_frame_)));
  }
}

void TrackWorker::report_stall(const char* reason) {
  const Track track = description_.track;
  CZ_WARN("[TRACK] {} {}: reporting a track failure", session::track_text(track), reason);
  session_->report_track_error(track, AudioError::StreamFailed);
}

void TrackWorker::stall_watch(std::chrono::steady_clock::time_point now) {
  const Track track = description_.track;
  const std::uint64_t epoch = session_->wake_epoch();
  // Timers already running restart at the wake; otherwise the time spent asleep would count
  // towards a stall.
  if (seen_wake_epoch_ != epoch) {
    seen_wake_epoch_ = epoch;
    if (first_packet_timer_) first_packet_timer_ = now;
    if (last_packet_at_) last_packet_at_ = now;
    stall_reported_ = false;
    zero_run_ = 0;
    CZ_INFO("[POWER] {} detectors re-armed at the wake", session::track_text(track));
  }
  if (shared_->started.load(std::memory_order_acquire) && !first_packet_timer_) first_packet_timer_ = now;
  if (stall_reported_) return;
  auto whole_seconds = [&](std::chrono::steady_clock::time_point since) {
    // The cast drops fractions, so 2.9 s counts as 2 s.
    return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= STALL_LIMIT;
  };
  if (!had_packet_) {
    if (!first_packet_timer_ || !whole_seconds(*first_packet_timer_)) return;
    stall_reported_ = true;
    // A system tap that has delivered nothing in this recording is idle, not broken. The mark set
    // above keeps this message from repeating on each pass.
    if (track == Track::System && session_->last_packet_ms(Track::System) == 0) {
      CZ_INFO("[TRACK] system no first packet yet: idle until an app plays audio (not a failure)");
      return;
    }
    report_stall("no first packet within 3 s");
    return;
  }
  if (!last_packet_at_ || !whole_seconds(*last_packet_at_)) return;
  stall_reported_ = true;
  // A restarting or failed track gets no second error. The mark stays set until the next packet or
  // wake.
  if (session_->track_state(track) != SupervisedState::Running) return;
  report_stall("no packet for 3 s");
}

TrackHandle::TrackHandle(std::shared_ptr<TrackShared> shared, util::BoundedThread thread,
                         std::chrono::milliseconds stop_limit)
    : shared_(std::move(shared)), thread_(std::move(thread)), stop_limit_(stop_limit) {}

bool TrackHandle::has_thread() const { return thread_.running(); }

// The flag is set before the wait, so the worker can finish its last drain within the limit. A
// thread that overruns stays usable after the handle is gone, because its lambda shares ownership
// of the worker and the TrackShared.
void TrackHandle::stop() {
  shared_->stop.store(true, std::memory_order_release);
  if (!thread_.join_within(stop_limit_)) {
    CZ_WARN("Track thread did not drain within {}s; letting it go", std::chrono::duration<double>(stop_limit_).count());
  }
}

std::unique_ptr<TrackHandle> spawn_track_thread(RingConsumer consumer, TrackDescription description,
                                                std::shared_ptr<TrackSession> session,
                                                std::shared_ptr<pipeline::LiveQueue> live,
                                                std::shared_ptr<std::atomic<std::uint32_t>> live_rate,
                                                TrackOptions options) {
  const Track track = description.track;
  // Claimed before the worker exists, so each push it makes carries the new token.
  const std::uint64_t token = session->truth_claim(track);
  auto shared = std::make_shared<TrackShared>(session, track, token);
  const std::string name = util::hash_and_remember(description.device_name);
  const auto kind = devices::detect_input_device_kind(process_host().get(), description.device_name, 512,
                                                      description.rate);
  if (description.rate == PIPELINE_RATE) {
    CZ_INFO("[{}] Audio device '{}' ({}) uses {} Hz (matches pipeline)", track_kind_name(track), name,
            devices::debug_name(kind), description.rate);
  } else {
    CZ_WARN("SAMPLE RATE MISMATCH DETECTED");
    CZ_WARN("[{}] Audio device '{}' ({}) reports {} Hz (pipeline expects {} Hz)", track_kind_name(track), name,
            devices::debug_name(kind), description.rate, PIPELINE_RATE);
    CZ_WARN("Automatic resampling will be applied: {} Hz → {} Hz", description.rate, PIPELINE_RATE);
  }
  auto worker = std::make_shared<TrackWorker>(std::move(consumer), description, shared, std::move(live),
                                              std::move(live_rate), options.now);
  util::BoundedThread thread;
  auto started = util::BoundedThread::start("corvane-track", [worker, shared, track, poll = options.poll]() mutable {
      try {
        while (worker->pass()) std::this_thread::sleep_for(poll);
        CZ_INFO("Track thread for {} ended", track_kind_name(track));
      } catch (...) {
        CZ_ERROR("[TRACK] {} track thread panicked: reporting a track failure", session::track_text(track));
        // The report can itself throw, for instance on a poisoned lock, and that exception must
        // not leave the thread either.
        try {
          shared->session->report_track_error(track, AudioError::StreamFailed);
        } catch (...) {
        }
      }
      // Drops the thread's hold on the ring and the live queue once the loop ends, without waiting
      // for the lambda to be destroyed.
      worker.reset();
  });
  if (started) {
    thread = std::move(*started);
  } else {
    CZ_WARN("Track thread could not start: {}", started.error());
  }
  // A failed start still yields a handle, holding an empty thread.
  return std::make_unique<TrackHandle>(std::move(shared), std::move(thread), options.stop_limit);
}

}  // namespace corvane::audio::capture
