// Binds the summary runs to the areas that must stop them: deleting a meeting (and deleting all recordings)
// cancels the meeting's in-flight summary run through the canceller the Meetings API holds, which is
// `summary::SummaryService::cancel_summary` once bound. Installed once at start-up; the run itself writes its
// row as cancelled. Thread-safe: the canceller only fires the run's token.
#pragma once

namespace corvane::app {

void bind_summary_canceller();
// Back to the Meetings API's default (no run is ever in flight), for tests and teardown.
void unbind_summary_canceller();

}  // namespace corvane::app
