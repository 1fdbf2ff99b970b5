// Hands saved meeting-detection settings to a running detector, so a change made while detection runs takes
// effect at once: the ignore list (tracked applications it now ignores are forgotten), the poll interval (kept
// within 1..60 s by the detector; the file keeps the value as sent), the two countdowns (0 when their automatic
// start or stop is off) and whether offers are shown. With no detector in the slot nothing changes and the
// settings apply at the next start.
//
// Concurrency: takes the detector slot's lock for the whole update, then the detector's own locks in its order.
#pragma once

#include "config/meeting_detection_config.h"
#include "detection/state.h"
#include "shell/runtime.h"

namespace corvane::detection {

shell::Task<void> update_running_detector_config(DetectionState& state,
                                                 config::meeting_detection::MeetingDetectionConfig config);

}  // namespace corvane::detection
