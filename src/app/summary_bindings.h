// Binds the summary runs to the areas that must stop them: deleting a meeting (and deleting all recordings) and
// undoing a cancelled import cancel the meeting's in-flight summary run through the cancellers the Meetings API
// and the import hold, which are `summary::SummaryService::cancel_summary` once bound. Installed once at start-up; the run itself writes its
// row as cancelled. Thread-safe: the canceller only fires the run's token.
#pragma once

namespace corvane::app {

void bind_summary_canceller();
// Back to the Meetings API's default (no run is ever in flight), for tests and teardown.
void unbind_summary_canceller();

}  // namespace corvane::app
