// Recording notices: the short messages that tell the user what went wrong with a recording (a track that
// stopped, audio that was not saved, a computer that slept, a missing permission). Every part of the recording
// road raises them through `emit_recording_notice`, which lets one notice per (code, track) through every 60 s
// ("paused_after_sleep" always passes), logs "[NOTICE] ..." at the notice's severity and emits
// "recording-notice". `raise_retractable` also withdraws the notice ("recording-notice-retract") as soon as the
// first system audio arrives. `stop_save_notice` and `folder_unwritable_notice` build the notices of the end of
// a recording and of an unwritable recordings folder.
//
// Emission failures are logged and never retried. Thread-safe: the limiter's mutex and the count of notices raised
// are the only locks taken, each held for a map lookup and update only.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio/session/audio_error.h"
#include "audio/session/first_audio.h"
#include "shell/shell.h"
#include "util/json.h"

namespace corvane::audio::session {

enum class NoticeSeverity : std::uint8_t { Info = 0, Warn = 1, Error = 2 };
std::string_view severity_text(NoticeSeverity severity);  // "info", "warn", "error"

struct RecordingNotice {
  std::string_view code;  // a static text
  NoticeSeverity severity = NoticeSeverity::Warn;
  std::optional<Track> track;
  std::string reason;
  std::optional<std::string> detail;
  // The reason as the log line gives it, when the reason itself names what a log must not (a meeting's title).
  std::optional<std::string> log_reason;
  bool operator==(const RecordingNotice&) const = default;
};

// {"code","severity","track","reason","detail"} (track and detail null when absent).
util::OrderedJson notice_payload(const RecordingNotice& notice);
// {"code","track"}.
util::OrderedJson retract_payload(std::string_view code, std::optional<Track> track);

inline constexpr std::chrono::seconds NOTICE_INTERVAL{60};
inline constexpr std::string_view NOTICE_PAUSED_AFTER_SLEEP = "paused_after_sleep";
// A stop's audio held in memory until the recordings folder's volume has room; raised once per held meeting (so
// never rate-limited) and withdrawn once its audio is written or no longer waits.
inline constexpr std::string_view NOTICE_AUDIO_WAITING_FOR_ROOM = "audio_waiting_for_room";
// A stop's audio that could not be saved (also a held save that ended without it).
inline constexpr std::string_view NOTICE_AUDIO_NOT_SAVED = "audio_not_saved";

class NoticeLimiter {
 public:
  // False when the same (code, track) passed less than 60 whole seconds before `now`; otherwise stores `now`.
  bool admit(std::string_view code, std::optional<Track> track, std::chrono::steady_clock::time_point now);
  void clear();

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, int>, std::chrono::steady_clock::time_point, std::less<>> last_;
};

// The process-wide limiter.
NoticeLimiter& notice_limiter();
// Empties the process-wide limiter (every recording start does).
void reset_notice_rate_limit();

// Through the process-wide limiter at now.
void emit_recording_notice(shell::EventEmitter& emitter, const RecordingNotice& notice);
// How many notices of `code` reached the window in this process: whoever raised one can tell whether a newer one
// of that code stands in its place before withdrawing it.
std::uint64_t notices_raised(std::string_view code);
// Withdraws the notice of `code` (and `track`) from the window ("recording-notice-retract"); a failed emit is logged.
void retract_recording_notice(shell::EventEmitter& emitter, std::string_view code, std::optional<Track> track);
// Through a given limiter at a given instant; returns whether the notice passed.
bool emit_recording_notice(shell::EventEmitter& emitter, NoticeLimiter& limiter, const RecordingNotice& notice,
                           std::chrono::steady_clock::time_point now);

// Emits the notice, then registers with `first_audio` the retraction that runs when system audio arrives (at
// once when it already has; also when the limiter dropped the notice). `emitter` must outlive the recording.
void raise_retractable(shell::EventEmitter& emitter, FirstAudio& first_audio, RecordingNotice notice);

// How the final audio save at stop ended.
struct StopSaveOutcome {
  enum class Kind { Saved, Failed, TimedOut } kind = Kind::Saved;
  bool folder_written = false;  // Failed: the meeting folder already holds the recorded parts
};

// What the save-loss report says of one channel's losses (the first entry of a channel).
struct SaveLossEntry {
  double in_saver_s = 0.0;  // lost inside the saver
  double judged_s = 0.0;    // missing audio, explained or not
};
struct SaveLossReport {
  std::optional<SaveLossEntry> mixed;
  std::optional<SaveLossEntry> mic;
};

std::optional<RecordingNotice> stop_save_notice(bool save_audio, StopSaveOutcome outcome,
                                                const std::optional<SaveLossReport>& report,
                                                bool rebuild_next_launch);
RecordingNotice folder_unwritable_notice();

// "audio_waiting_for_room", warn, no track: the reason names the meeting, the detail the volume's free space
// (when known) and about what the held audio needs; the logged reason names it by its redacted title.
// "audio_not_saved", error, no track: a held save that ended without the meeting's audio, naming the meeting (by
// its redacted title in the log) and what becomes of the audio as the stop's own words of a failed save say it.
RecordingNotice held_audio_not_saved_notice(std::string_view meeting_name, bool rebuild_next_launch);

RecordingNotice audio_waiting_notice(std::string_view meeting_name, std::optional<std::uint64_t> free_bytes,
                                     std::uint64_t needed_bytes);

}  // namespace corvane::audio::session
