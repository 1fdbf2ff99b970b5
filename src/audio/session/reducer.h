// The transition function of the session owner: from the current state, a command and the current instant, the
// next state, the verdict and the effects to carry out. Pure: no clock, no I/O, no lock. It allocates only for a
// non-empty effect list.
//
// A Settling state whose deadline has come is treated as Idle first, and that normalised state is what every
// transition writes back, so any command stores Idle for an expired Settling. A Start is checked for its phase
// before its age; an intent more than 30 s old (exactly 30 s is accepted, an intent in the future counts as age
// 0, no intent is never too old) is refused with IntentExpired and nothing changes.
#pragma once

#include "audio/session/session_state.h"

namespace corvane::audio::session {

Transition apply(const State& state, const Command& command, Instant now);

}  // namespace corvane::audio::session
