/*
 * Adapts the shared recording state to the interface capture threads use, translating its optional
 * times, state codes and send errors. Packet times and silence flags sit in local two-slot arrays;
 * positive packet times are also copied to the state.
 */
#include "audio/session/state_track_session.h"

#include "audio/session/track_supervision.h"

namespace corvane::audio::session {

StateTrackSession::StateTrackSession(std::shared_ptr<RecordingState> state) : state_(std::move(state)) {}

std::optional<std::chrono::steady_clock::time_point> StateTrackSession::start_instant() const {
  if (!state_->started_mono_ms()) return std::nullopt;
  // This is when the adapter was built; the state's own start time only decides whether an instant
  // is returned.
  return created_;
}

std::int64_t StateTrackSession::started_mono_ms() const {
  return static_cast<std::int64_t>(state_->started_mono_ms().value_or(0));
}

std::uint64_t StateTrackSession::last_host_time_ns(Track track) const {
  return state_->track_activity(track).last_host_time.load();
}

void StateTrackSession::set_last_host_time_ns(Track track, std::uint64_t ns) {
  state_->track_activity(track).last_host_time.store(ns);
}

std::int64_t StateTrackSession::last_packet_ms(Track track) const { return last_packet_ms_[index(track)].load(); }

void StateTrackSession::set_last_packet_ms(Track track, std::int64_t ms) {
  last_packet_ms_[index(track)].store(ms);
  // Zero or below changes only the local slot: cast to unsigned, -1 would become 2^64 - 1.
  if (ms > 0) state_->track_activity(track).last_delivery_ms.store(static_cast<std::uint64_t>(ms));
}

bool StateTrackSession::exchange_silence_reported(Track track, bool reported) {
  // Swapping in one atomic step means that if two threads pass true after a false, just one gets
  // false back.
  return silence_reported_[index(track)].exchange(reported);
}

capture::SupervisedState StateTrackSession::track_state(Track track) const {
  switch (static_cast<SupervisorState>(state_->track_state(track).first)) {
    case SupervisorState::Restarting: return capture::SupervisedState::Restarting;
    case SupervisorState::Failed: return capture::SupervisedState::Failed;
    // Any other code counts as running.
    default: return capture::SupervisedState::Running;
  }
}

util::Status StateTrackSession::send_audio_chunk(AudioChunk chunk) {
  auto sent = state_->send_audio_chunk(std::move(chunk));
  if (!sent) return util::fail(sent.error());
  return util::ok();
}

}  // namespace corvane::audio::session
