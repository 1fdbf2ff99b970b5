// What a stop in progress holds that only it would write: the recording's saver (through its manager) with the
// audio still buffered, and the "Not transcribed" gap its drain decided. The stop road hands both here while it
// runs; when the exit's wait for that stop runs out (exit_capture.h), the exit takes them over: it writes the
// saver's buffered audio raw (abandoning the save) and the gap, which the stop then no longer writes. Either side
// may come first: the one that claims the gap writes it. A stop taken over leaves its meeting row to the next
// launch's repair (`taken_over`), which rebuilds the audio from what the exit wrote.
//
// One per process, never destroyed (util/let_go.h's rule: a stop let go of at the exit may still reach it).
// Every call may come from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "audio/common/transcript_gap.h"

namespace corvane::audio::session {

class RecordingManager;

class StopHold {
 public:
  // The stop took the recording's manager; until `release_manager` the exit may keep what its saver buffers.
  void hold_manager(std::shared_ptr<RecordingManager> manager);
  // The stop's save ended (it then drops or hands on the manager): the exit finds nothing to keep any more.
  void release_manager();
  // The gap the stop's drain decided, for the meeting folder it belongs to.
  void hold_gap(std::filesystem::path folder, common::LoggedGap gap);
  // The stop's own write of the gap: true when it is still the stop's to write (the exit has not taken it over);
  // from then on the exit finds none.
  bool claim_gap_for_stop();
  // The stop ended: nothing is held any more.
  void clear();
  // Whether the exit took over the stop in progress (since its `hold_manager`).
  bool taken_over();

  struct HeldGap {
    std::filesystem::path folder;
    common::LoggedGap gap;
  };
  // The exit's take-over: runs `keep` with the held manager, if any (under the hold's lock, so that the stop
  // cannot drop it meanwhile), and gives back the gap to write, if the stop has not claimed it.
  std::optional<HeldGap> take_over(const std::function<void(RecordingManager&)>& keep);

 private:
  std::mutex mutex_;
  std::shared_ptr<RecordingManager> manager_;
  std::optional<HeldGap> gap_;
  bool taken_over_ = false;
};

StopHold& stop_hold();

}  // namespace corvane::audio::session
