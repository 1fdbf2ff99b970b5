// The keep-going check of a long engine run: asked at fixed points (once per row of a distance table, once per
// merge, iteration or restart), answering false to stop the run with the cancellation error. An empty function
// means the run is never stopped. The check is called on the run's own thread, except in the batch run,
// whose worker threads all ask it too, at the same time: a check given to that run must be safe to call so.
#pragma once

#include <functional>

namespace corvane::diarize_core {

using KeepGoing = std::function<bool()>;

// True when a check is installed and answers "no".
inline bool stop_requested(const KeepGoing& keep_going) { return keep_going && !keep_going(); }

}  // namespace corvane::diarize_core
