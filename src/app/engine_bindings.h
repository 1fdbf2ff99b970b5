// Binds the speech engines and the live transcription worker to the roads that use them.
//
// The transcription road (engine selection, the provider registry, the live worker) reaches the local Parakeet
// engine only through `transcription::ParakeetEngineInterface` and its process slot; the engine itself
// lives in its own slot (`parakeet_engine::commands::PARAKEET_ENGINE`). The binding installs the factory that
// `transcription::parakeet_init` runs: it fills the engine's own slot first, so both slots always hold
// the same engine, and wraps it in a thin adapter. Installed once at start-up, before anything selects an engine.
//
// `bind_live_transcription` does the same for the Whisper engine (its slot is filled from the engine's own one
// at `whisper_init`), hands the recording start road the model check and the worker start, and puts the
// running worker in the session owner's transcription-task slot, where the stop sequence awaits or aborts it.
//
// `bind_stop_engines` gives the stop sequence both engines' unload, so no model stays loaded after a recording;
// each engine's unload waits for an inference still running.
//
// Concurrency: the adapter forwards to the engine, which guards its own state; it holds nothing of its own.
#pragma once

#include <memory>

#include "audio/session/start/start_road.h"
#include "audio/session/stop/stop_road.h"
#include "transcription/providers/engine_slots.h"
#include "app/recording_commands.h"
#include "parakeet_engine/parakeet_engine.h"

namespace corvane::app {

// The transcription road's view of one Parakeet engine. Live and command calls carry no batch kind, so a paused
// import never stops them.
std::shared_ptr<transcription::ParakeetEngineInterface> parakeet_engine_view(
    std::shared_ptr<parakeet_engine::ParakeetEngine> engine);

// Installs the factory behind `transcription::parakeet_init`.
void bind_parakeet_engine_slot();

// Installs the Whisper init of the transcription road, the transcription backlog source of the queue gauges and
// the start road's model check and worker start.
void bind_live_transcription();

// The start road's model check and worker start as `bind_live_transcription` installs them, set on `services`
// (its other members stay as they are). The worker's task goes into the process-wide session owner's slot, so
// the road must run on that owner.
void add_live_transcription_start(audio::session::StartServices& services);

// The stop's unload of the model a recording used: the shared Whisper engine and the Parakeet engine's slot (each
// none while not created), and the provider read from the stored transcript configuration when a recording has
// no settings snapshot.
void bind_stop_engines(audio::session::StopRoadServices& services);

// The live worker's counters as `get_transcription_status` reads them.
TranscriptionCounters live_transcription_counters();

}  // namespace corvane::app
