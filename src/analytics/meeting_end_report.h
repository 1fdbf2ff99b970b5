// The meeting-ended usage report that a recording's stop starts in the background: reads the transcription model
// and the summary provider and model (each given at most 30 s; a missing, failed or late read counts as
// "unknown"), then sends "meeting_ended" through product analytics, also given at most 30 s. The stop never waits
// for it; a step that outlives its limit is abandoned, and nothing of the report can fail the stop.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "audio/session/stop/stop_road.h"
#include "shell/runtime.h"
#include "util/result.h"
#include "util/usage_properties.h"

namespace corvane::analytics {

inline constexpr std::chrono::seconds MEETING_END_STEP_LIMIT{30};

struct SummaryModel {
  std::string provider;
  std::string model;
};

// Where the report reads its settings from and where it sends; blocking calls, run on the blocking pool. Unset
// reads give "unknown"; an unset send uses product analytics' `track_meeting_ended`.
struct MeetingEndServices {
  std::function<std::optional<std::string>()> transcription_model;
  std::function<std::optional<SummaryModel>()> summary_model;
  std::function<util::Status(const util::MeetingEndedValues&)> send;
  std::chrono::milliseconds limit = MEETING_END_STEP_LIMIT;
};

// The event's twelve values from what the stop gathered and what was read.
util::MeetingEndedValues meeting_ended_values(const audio::session::MeetingEndedMetrics& metrics,
                                              std::string transcription_model, SummaryModel summary);

// Starts the report as a task on `runtime` and returns at once.
void report_meeting_ended(shell::Runtime& runtime, const audio::session::MeetingEndedMetrics& metrics,
                          MeetingEndServices services);

}  // namespace corvane::analytics
