/*
 * Builds recording notices, limits how often they repeat, logs them and sends them to the window
 * as shell events. A raised notice passes the limiter, then the count for its code, then the log,
 * then the emitter; one the limiter refuses reaches none of the other three. The functions that
 * build a notice emit nothing, so the caller decides when to raise it. The default limiter and the
 * counts are process-wide, each behind its own mutex, and neither lock is held while logging or
 * emitting. Retractions go straight to the emitter.
 */
#include "audio/session/notices.h"

#include <cmath>

#include <fmt/format.h>

#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::session {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::session::notices";
constexpr std::string_view NOT_SAVED = NOTICE_AUDIO_NOT_SAVED;
// What the launch makes of the recorded parts of an audio file that could not be saved.
constexpr std::string_view REBUILT_NEXT_LAUNCH = "Corvane will rebuild it next time it opens.";
constexpr std::string_view PARTS_IN_FOLDER = "The recorded parts are in the meeting folder.";

util::OrderedJson track_json(std::optional<Track> track) {
  return track ? util::OrderedJson(std::string(track_text(*track))) : util::OrderedJson(nullptr);
}

std::string_view track_log(std::optional<Track> track) { return track ? track_text(*track) : "none"; }

// `code` is kept as a view, so it must point at text that outlives the notice, such as a constant
// or a literal. Track, detail and log reason start empty for the caller to set.
RecordingNotice notice(std::string_view code, NoticeSeverity severity, std::string reason) {
  return RecordingNotice{code, severity, std::nullopt, std::move(reason), std::nullopt, std::nullopt};
}

}  // namespace

std::string_view severity_text(NoticeSeverity severity) {
  switch (severity) {
    case NoticeSeverity::Info: return "info";
    case NoticeSeverity::Warn: return "warn";
    case NoticeSeverity::Error: return "error";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new severity lacks a case.
  return "warn";
}

util::OrderedJson notice_payload(const RecordingNotice& n) {
  util::OrderedJson out = util::OrderedJson::object();
  out["code"] = std::string(n.code);
  out["severity"] = std::string(severity_text(n.severity));
  out["track"] = track_json(n.track);
  out["reason"] = n.reason;
  out["detail"] = n.detail ? util::OrderedJson(*n.detail) : util::OrderedJson(nullptr);
  return out;
}

util::OrderedJson retract_payload(std::string_view code, std::optional<Track> track) {
  util::OrderedJson out = util::OrderedJson::object();
  out["code"] = std::string(code);
  out["track"] = track_json(track);
  return out;
}

bool NoticeLimiter::admit(std::string_view code, std::optional<Track> track,
                          std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto key = std::make_pair(std::string(code), track ? static_cast<int>(*track) : -1);
  auto it = last_.find(key);
  // A refused call leaves the stored time alone, so a steady stream passes once per interval:
  // after one at 0 s, 59.9 s is refused, and 60 s passes and becomes the new start. A `now`
  // earlier than the stored time is let through and replaces it.
  if (it != last_.end() && now >= it->second && now - it->second < NOTICE_INTERVAL) return false;
  last_[std::move(key)] = now;
  return true;
}

void NoticeLimiter::clear() {
  std::lock_guard lock(mutex_);
  last_.clear();
}

NoticeLimiter& notice_limiter() {
  static NoticeLimiter limiter;
  return limiter;
}

// Leaves the counts in `g_raised` alone; they only grow while the process runs.
void reset_notice_rate_limit() { notice_limiter().clear(); }

namespace {
std::mutex g_raised_mutex;
std::map<std::string, std::uint64_t, std::less<>> g_raised;
}  // namespace

std::uint64_t notices_raised(std::string_view code) {
  std::lock_guard lock(g_raised_mutex);
  auto it = g_raised.find(code);
  return it == g_raised.end() ? 0 : it->second;
}

bool emit_recording_notice(shell::EventEmitter& emitter, NoticeLimiter& limiter, const RecordingNotice& n,
                           std::chrono::steady_clock::time_point now) {
  // These two codes skip `admit` altogether, so they neither wait for the interval nor store a
  // time.
  const bool always = n.code == NOTICE_PAUSED_AFTER_SLEEP || n.code == NOTICE_AUDIO_WAITING_FOR_ROOM;
  if (!always && !limiter.admit(n.code, n.track, now)) return false;
  {
    // Counted before the emit, so a notice whose emit fails still adds one. The block releases the
    // lock before the log and the emit.
    std::lock_guard lock(g_raised_mutex);
    ++g_raised[std::string(n.code)];
  }
  const auto level = n.severity == NoticeSeverity::Error  ? util::LogLevel::Error
                     : n.severity == NoticeSeverity::Warn ? util::LogLevel::Warn
                                                          : util::LogLevel::Info;
  CZ_LOG_AT(level, kLogTarget, "[NOTICE] code={} severity={} track={} reason={}", n.code, severity_text(n.severity),
            track_log(n.track), n.log_reason.value_or(n.reason));
  if (auto sent = emitter.emit("recording-notice", notice_payload(n)); !sent) {
    CZ_WARN("[NOTICE] code={} event emit failed: {}", n.code, sent.error());
  }
  return true;
}

void emit_recording_notice(shell::EventEmitter& emitter, const RecordingNotice& notice) {
  emit_recording_notice(emitter, notice_limiter(), notice, std::chrono::steady_clock::now());
}

void raise_retractable(shell::EventEmitter& emitter, FirstAudio& first_audio, RecordingNotice n) {
  const auto raised_at = std::chrono::steady_clock::now();
  const std::string_view code = n.code;
  const auto track = n.track;
  emit_recording_notice(emitter, n);
  // Registered after the emit, so that even a callback run at once sends its retraction behind the
  // notice. The callback may run after `n` is gone, so it holds copies of the code view and the
  // track, and the emitter by reference.
  first_audio.on_first_system_audio([&emitter, code, track, raised_at] {
    double after_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - raised_at).count();
    CZ_INFO("[PERMISSION] system_audio denied notice retracted: audio arrived after_s={:.1f}", after_s);
    retract_recording_notice(emitter, code, track);
  });
}

void retract_recording_notice(shell::EventEmitter& emitter, std::string_view code, std::optional<Track> track) {
  if (auto sent = emitter.emit("recording-notice-retract", retract_payload(code, track)); !sent) {
    CZ_WARN("[NOTICE] code={} retract emit failed: {}", code, sent.error());
  }
}

std::optional<RecordingNotice> stop_save_notice(bool save_audio, StopSaveOutcome outcome,
                                                const std::optional<SaveLossReport>& report,
                                                bool rebuild_next_launch) {
  if (!save_audio) return std::nullopt;
  // A failed or timed-out save decides the notice alone; the loss report counts only after a save
  // that worked.
  switch (outcome.kind) {
    case StopSaveOutcome::Kind::Failed:
      if (!outcome.folder_written) {
        return notice(NOT_SAVED, NoticeSeverity::Error,
                      "Could not write to the recordings folder, so no audio was saved.");
      }
      return notice(NOT_SAVED, NoticeSeverity::Error,
                    fmt::format("Could not save the audio file. {}",
                                rebuild_next_launch ? REBUILT_NEXT_LAUNCH : PARTS_IN_FOLDER));
    case StopSaveOutcome::Kind::TimedOut:
      return notice(NOT_SAVED, NoticeSeverity::Error,
                    fmt::format("Saving took over 5 minutes and was stopped. {}",
                                rebuild_next_launch ? REBUILT_NEXT_LAUNCH : PARTS_IN_FOLDER));
    case StopSaveOutcome::Kind::Saved:
      break;
  }
  if (!report) return std::nullopt;
  double lost = 0.0;
  double saver_lost = 0.0;
  for (const auto& entry : {report->mixed, report->mic}) {
    if (!entry) continue;
    // Takes the largest loss over both channels, not the sum. std::fmax drops a NaN operand, so
    // one unusable number does not hide the others.
    lost = std::fmax(lost, std::fmax(entry->in_saver_s, entry->judged_s));
    saver_lost = std::fmax(saver_lost, entry->in_saver_s);
  }
  // Compared before rounding, so 0.9 s gives no notice. With only a mixed entry of 0.4 s in the
  // saver and 2.5 s judged, `lost` is 2.5 and `saver_lost` 0.4, and the text says that about 3 s
  // was not recorded.
  if (!(lost >= 1.0)) return std::nullopt;
  auto seconds = static_cast<long long>(std::round(lost));  // halves away from zero
  return notice("audio_saved_partially", NoticeSeverity::Warn,
                fmt::format("About {} s of audio {}. The rest is saved.", seconds,
                            saver_lost >= 1.0 ? "could not be saved" : "was not recorded"));
}

RecordingNotice folder_unwritable_notice() {
  return notice("audio_folder_unwritable", NoticeSeverity::Warn,
                "Cannot write to the recordings folder. The transcript continues.");
}

namespace {
// Decimal megabytes, as the desktop's file managers count a volume's space.
std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f} MB", static_cast<double>(bytes) / 1e6); }

std::string waiting_reason(std::string_view name) {
  return fmt::format(
      "The audio of \"{}\" is waiting for room on the disk. Free some space and keep Corvane open; it is saved as "
      "soon as it fits.",
      name);
}
}  // namespace

RecordingNotice held_audio_not_saved_notice(std::string_view meeting_name, bool rebuild_next_launch) {
  // Called twice, with the title for the user and with its redacted form for the log, so the two
  // sentences differ only in the name.
  auto reason = [rebuild_next_launch](std::string_view name) {
    return fmt::format("Could not save the audio of \"{}\". {}", name,
                       rebuild_next_launch ? REBUILT_NEXT_LAUNCH : PARTS_IN_FOLDER);
  };
  RecordingNotice n = notice(NOT_SAVED, NoticeSeverity::Error, reason(meeting_name));
  n.log_reason = reason(util::redact_title(meeting_name));
  return n;
}

RecordingNotice audio_waiting_notice(std::string_view meeting_name, std::optional<std::uint64_t> free_bytes,
                                     std::uint64_t needed_bytes) {
  RecordingNotice n = notice(NOTICE_AUDIO_WAITING_FOR_ROOM, NoticeSeverity::Warn, waiting_reason(meeting_name));
  // With 12,500,000 bytes free and 48,000,000 needed this reads "12.5 MB free, about 48.0 MB
  // needed".
  n.detail = fmt::format("{}, about {} needed", free_bytes ? megabytes(*free_bytes) + " free" : "free space unknown",
                         megabytes(needed_bytes));
  n.log_reason = waiting_reason(util::redact_title(meeting_name));
  return n;
}

}  // namespace corvane::audio::session
