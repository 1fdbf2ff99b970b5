/*
 * Keeps the progress of live transcription in process-wide atomics and derives the backlog from
 * them. The completed count is held differently: each recording publishes its own shared counter,
 * so the pointer to it sits behind a mutex while the number inside is atomic. Publishing swaps the
 * pointer, retiring removes it by identity, and the session reset touches only the plain atomics
 * and the degraded flags.
 */
#include "transcription/live/worker_state.h"

#include <ctime>
#include <mutex>

#include "audio/common/speaker_degraded.h"
#include "audio/recording/queue_gauges.h"
#include "util/log.h"

namespace corvane::transcription {

std::atomic<std::uint64_t> SEQUENCE_COUNTER{0};
std::atomic<bool> TRANSCRIPTION_ACTIVE{false};
std::atomic<std::uint64_t> TRANSCRIPTION_CHUNKS_QUEUED{0};
std::atomic<bool> SPEECH_DETECTED_EMITTED{false};
std::atomic<bool> MIC_DEGRADED_EVENT_EMITTED{false};
std::atomic<bool> SPK_DEGRADED_EVENT_EMITTED{false};

namespace {

constexpr std::string_view kLogTarget = "corvane::audio::transcription::batch::worker";

struct CompletedHandle {
  std::mutex mutex;
  CompletedCounter counter;
};
CompletedHandle& completed_handle() {
  static CompletedHandle handle;
  return handle;
}

}  // namespace

void publish_completed_counter(CompletedCounter counter) {
  auto& handle = completed_handle();
  std::lock_guard lock(handle.mutex);
  handle.counter = std::move(counter);
}

void retire_completed_counter(const CompletedCounter& counter) {
  auto& handle = completed_handle();
  std::lock_guard lock(handle.mutex);
  // Compares pointers, not counts: a late call from an earlier recording finds another counter
  // here and leaves both it and the active flag as they are.
  if (handle.counter != counter) return;
  handle.counter.reset();
  // Stored while the lock is still held, so no new counter can be published between the comparison
  // and this store.
  TRANSCRIPTION_ACTIVE.store(false);
}

std::uint64_t get_transcription_chunks_completed() {
  auto& handle = completed_handle();
  std::lock_guard lock(handle.mutex);
  return handle.counter ? handle.counter->load() : 0;
}

std::uint64_t transcription_backlog_chunks() {
  if (!TRANSCRIPTION_ACTIVE.load()) return 0;
  const std::uint64_t queued = TRANSCRIPTION_CHUNKS_QUEUED.load();
  const std::uint64_t completed = get_transcription_chunks_completed();
  // The loads are not one snapshot, so the subtraction is guarded against unsigned wrap. Queued 7
  // and completed 5 give 2; a reset that has zeroed the queued count but not yet lowered the
  // active flag gives 0 against 5, not a huge number.
  return queued > completed ? queued - completed : 0;
}

void install_transcription_backlog_source() { audio::recording::set_transcription_backlog_source(transcription_backlog_chunks); }

void reset_transcription_session_state() {
  SEQUENCE_COUNTER.store(0);
  TRANSCRIPTION_CHUNKS_QUEUED.store(0);
  SPEECH_DETECTED_EMITTED.store(false);
  TRANSCRIPTION_ACTIVE.store(false);
  audio::common::reset_speaker_degraded();
  MIC_DEGRADED_EVENT_EMITTED.store(false);
  SPK_DEGRADED_EVENT_EMITTED.store(false);
  CZ_INFO(
      "Per-session transcription state reset (sequence={}, speech_detected={}, chunks_queued={}, mic_degraded={}, "
      "spk_degraded={})",
      SEQUENCE_COUNTER.load(), SPEECH_DETECTED_EMITTED.load(), TRANSCRIPTION_CHUNKS_QUEUED.load(),
      audio::common::MIC_DEGRADED.load(), audio::common::SPK_DEGRADED.load());
}

std::optional<std::string> map_device_type_to_speaker(audio::session::DeviceType type) {
  if (type == audio::session::DeviceType::Microphone) {
    if (audio::common::MIC_DEGRADED.load(std::memory_order_acquire)) return std::nullopt;
    return "mic";
  }
  // Every type other than Microphone ends here and counts as system audio.
  if (audio::common::SPK_DEGRADED.load(std::memory_order_acquire)) return std::nullopt;
  return "system";
}

std::string format_current_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills the caller's own struct, so concurrent calls do not share a static buffer as with
  // localtime.
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

}  // namespace corvane::transcription
