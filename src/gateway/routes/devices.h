// GET /v1/devices: the audio devices of the device catalogue (`Host::list_audio_devices`), in its order, each
// with its name and "Input" or "Output". Reads neither the caller's credential nor the database.
//
// Errors: a failing listing answers 500 "internal error" (its text only in the log).
// Concurrency: the listing may wait for the catalogue's first snapshot; it runs on the host's own terms.
#pragma once

#include "gateway/routes/table.h"

namespace corvane::gateway {

MethodRoute devices_route(Method method);

}  // namespace corvane::gateway
