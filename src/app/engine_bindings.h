// Binds the Parakeet engine to the transcription road's engine slot.
//
// The transcription road (engine selection, the provider registry, the live worker) reaches the local Parakeet
// engine only through `audio::transcription::ParakeetEngineInterface` and its process slot; the engine itself
// lives in its own slot (`parakeet_engine::commands::PARAKEET_ENGINE`). The binding installs the factory that
// `audio::transcription::parakeet_init` runs: it fills the engine's own slot first, so both slots always hold
// the same engine, and wraps it in a thin adapter. Installed once at start-up, before anything selects an engine.
//
// Concurrency: the adapter forwards to the engine, which guards its own state; it holds nothing of its own.
#pragma once

#include <memory>

#include "audio/transcription/providers/engine_slots.h"
#include "parakeet_engine/parakeet_engine.h"

namespace corvane::app {

// The transcription road's view of one Parakeet engine. Live and command calls carry no batch kind, so a paused
// import never stops them.
std::shared_ptr<audio::transcription::ParakeetEngineInterface> parakeet_engine_view(
    std::shared_ptr<parakeet_engine::ParakeetEngine> engine);

// Installs the factory behind `audio::transcription::parakeet_init`.
void bind_parakeet_engine_slot();

}  // namespace corvane::app
