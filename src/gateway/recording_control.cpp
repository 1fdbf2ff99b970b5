/*
 * The default `phase_word` forwards to the process-wide session owner.
 */
#include "gateway/recording_control.h"

#include "audio/session/facade.h"

namespace corvane::gateway {

std::uint64_t RecordingControl::phase_word() const { return audio::session::owner().phase_word(); }

}  // namespace corvane::gateway
