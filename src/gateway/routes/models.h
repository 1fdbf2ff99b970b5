// GET /v1/models: the local Whisper engine's model catalogue as discovery finds it now: the twelve built-in
// models in their fixed order (tiny … large-v3-q5_0), each with its status, then the custom models of its
// "custom" folder. No file path or download address leaves. Discovery reads the models folder on every call
// and refreshes the engine's own table.
//
// Errors: 503 service_unavailable "Whisper engine not initialized" before the shared engine exists.
// Concurrency: the shared engine slot is held only to copy its handle; listings serialise on the engine's own
// catalogue lock.
#pragma once

#include <memory>

#include "gateway/routes/table.h"
#include "gateway/types/responses.h"
#include "whisper_engine/whisper_engine.h"

namespace corvane::gateway {

// The reply for this engine (none: the 503).
shell::Task<GwResult<ModelListResponse>> list_models(std::shared_ptr<whisper_engine::WhisperEngine> engine);

// Lists the process-wide shared engine's models.
MethodRoute models_route(Method method);

}  // namespace corvane::gateway
