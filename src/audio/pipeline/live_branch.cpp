/*
 * Carries audio blocks of one track from its producer to the recording session through a bounded
 * queue and a thread of its own. push adds blocks and sheds the oldest when over budget; run_live
 * pops them, filters them if asked to, and sends them as numbered chunks. Closing the queue is the
 * only regular way to end the loop, and blocks already queued are still delivered first.
 * LiveHandle ties the queue and the thread together and stops both when destroyed.
 */
#include "audio/pipeline/live_branch.h"

#include <cmath>
#include <utility>

#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::audio::pipeline {

namespace {

constexpr std::string_view kLogTarget = "corvane::audio::pipeline::live_branch";
// Stamped on every chunk and used to set up the filters; nothing here resamples, so the queued
// blocks must already have this rate.
constexpr std::uint32_t PIPELINE_RATE = 16000;

}  // namespace

LiveQueue::LiveQueue(std::shared_ptr<std::atomic<std::uint64_t>> session_dropped, std::uint64_t budget_samples)
    : session_dropped_(session_dropped ? std::move(session_dropped) : std::make_shared<std::atomic<std::uint64_t>>(0)),
      budget_samples_(budget_samples) {}

void LiveQueue::count_drop(std::uint64_t samples) {
  dropped_.fetch_add(samples, std::memory_order_relaxed);
  session_dropped_->fetch_add(samples, std::memory_order_relaxed);
}

std::uint64_t LiveQueue::push(LiveItem item) {
  std::uint64_t dropped = 0;
  {
    std::unique_lock lock(mutex_);
    if (closed_) {
      // Released before counting and logging, so that a slow log write cannot hold up the
      // consumer.
      lock.unlock();
      const std::uint64_t n = item.samples.size();
      count_drop(n);
      // exchange answers the previous value, so only the first refused push logs the warning.
      if (!after_stop_logged_.exchange(true)) {
        CZ_WARN(
            "[LIVE_QUEUE] audio arrived after Stop closed the live queue: {} samples dropped, missing from the saved "
            "recording and the transcript until gap-fill",
            n);
      }
      return 0;
    }
    // Counted before the move, which may leave item.samples empty.
    queued_samples_ += item.samples.size();
    items_.push_back(std::move(item));
    // Sheds from the front until the total fits, but stops at one item, so a single block larger
    // than the budget is still kept. Example: with a budget of 1000, blocks of 600 and 600 make
    // 1200; the first goes, 600 remain and the call answers 600.
    while (queued_samples_ > budget_samples_ && items_.size() >= 2) {
      const std::uint64_t n = items_.front().samples.size();
      queued_samples_ -= n;
      dropped += n;
      items_.pop_front();
    }
  }
  if (dropped > 0) count_drop(dropped);
  ready_.notify_one();
  return dropped;
}

std::optional<LiveItem> LiveQueue::pop(std::chrono::milliseconds wait, bool& finished) {
  std::unique_lock lock(mutex_);
  // The predicate also covers spurious wake-ups, and close ends the wait early.
  if (items_.empty() && !closed_) ready_.wait_for(lock, wait, [&] { return !items_.empty() || closed_; });
  finished = false;
  if (items_.empty()) {
    // Reported only when nothing is left, so items queued before close are still handed out; a
    // plain timeout leaves it false.
    finished = closed_;
    return std::nullopt;
  }
  LiveItem item = std::move(items_.front());
  items_.pop_front();
  queued_samples_ -= item.samples.size();
  return item;
}

void LiveQueue::close() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock so that a consumer between checking the predicate and going to sleep
    // cannot miss the wake-up.
    closed_ = true;
  }
  ready_.notify_all();
}

std::uint64_t LiveQueue::queued_samples() const {
  std::lock_guard lock(mutex_);
  return queued_samples_;
}

std::size_t LiveQueue::queued_items() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool LiveQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

LiveFilters LiveFilters::for_track(const std::string& device_name, bool is_system) {
  LiveFilters filters;
  // The log lines below carry this token instead of the device name.
  const std::string token = util::hash_and_remember(device_name);
  if (is_system) {
    CZ_INFO(" System audio '{}' captured raw (no enhancement)", token);
    // Leaves enhance false and both filters empty, so run_live passes the blocks on unchanged.
    return filters;
  }
  CZ_INFO(" RNNoise noise suppression DISABLED for microphone '{}' ({})", token,
          fmt::format("pipeline rate is {} Hz, RNNoise requires 48 kHz", PIPELINE_RATE));
  filters.high_pass.emplace(80.0f, static_cast<float>(PIPELINE_RATE));
  CZ_INFO(" High-pass filter initialized for microphone '{}' (cutoff: 80 Hz)", token);
  if (auto normalizer = LoudnessNormalizer::create(1, PIPELINE_RATE)) {
    filters.normalizer.emplace(std::move(*normalizer));
    CZ_INFO(" EBU R128 normalizer initialized for microphone '{}' (target: -23 LUFS)", token);
  } else {
    CZ_WARN(" Failed to create normalizer for microphone: {}, normalization disabled", normalizer.error());
  }
  // Set even without a normaliser, because the high-pass filter still has to run.
  filters.enhance = true;
  return filters;
}

namespace {

void enhance(LiveFilters& filters, std::vector<float>& samples) {
  // The high-pass filter comes first so that rumble below its cutoff does not count towards the
  // measured loudness.
  if (filters.high_pass) samples = filters.high_pass->process(samples);
  if (!filters.normalizer) return;
  samples = filters.normalizer->normalize_loudness(samples);
  // Logs levels for the first normalised block and every 200th after it. The check for an empty
  // block also keeps the mean below from dividing by zero.
  if (filters.normalized_chunks % 200 == 0 && !samples.empty()) {
    double sum = 0.0;
    float peak = 0.0f;
    for (float s : samples) {
      sum += static_cast<double>(s) * s;
      peak = std::max(peak, std::fabs(s));
    }
    CZ_DEBUG(" After normalization chunk {}: RMS={:.4f}, Peak={:.4f}", filters.normalized_chunks,
             std::sqrt(sum / static_cast<double>(samples.size())), peak);
  }
  ++filters.normalized_chunks;
}

}  // namespace

// Filter state carries over from block to block, so one LiveFilters must serve one track and be
// used by this loop alone.
void run_live(LiveQueue& queue, capture::TrackSession& session, LiveFilters& filters, capture::Track track) {
  std::uint64_t chunk_id = 0;
  for (;;) {
    bool finished = false;
    auto item = queue.pop(LIVE_POLL, finished);
    if (!item) {
      if (finished) return;
      // A timeout with the queue still open; poll again.
      continue;
    }
    if (filters.enhance) enhance(filters, item->samples);
    session::AudioChunk chunk;
    chunk.data = std::move(item->samples);
    chunk.timestamp = item->time_s;
    chunk.chunk_id = chunk_id;
    chunk.sample_rate = PIPELINE_RATE;
    chunk.device_type = capture::chunk_device_type(track);
    // Taken before the chunk is moved into the send call, for the log line after it.
    const std::size_t n = chunk.data.size();
    if (auto sent = session.send_audio_chunk(std::move(chunk)); sent) {
      // The not-ready case is recognised by its message text alone, so rewording that error would
      // turn skipped chunks into reported feed failures.
      CZ_TRACE("Sent audio chunk {} ({} samples)", chunk_id, n);
    } else if (sent.error().find("Audio pipeline not ready") != std::string::npos) {
      CZ_DEBUG("Audio pipeline not ready yet, skipping chunk {}", chunk_id);
    } else {
      CZ_WARN("Failed to send audio chunk: {}", sent.error());
      session.report_feed_failure(capture::AudioError::ProcessingFailed);
    }
    // Advances after failed sends too, so a lost chunk shows as a gap in the ids.
    ++chunk_id;
  }
}

LiveHandle::LiveHandle(std::shared_ptr<LiveQueue> queue, util::BoundedThread thread,
                       std::chrono::milliseconds stop_limit)
    : queue_(std::move(queue)), thread_(std::move(thread)), stop_limit_(stop_limit) {}

bool LiveHandle::has_thread() const { return thread_.running(); }

void LiveHandle::stop() {
  // Closing comes before joining: the loop returns only once the queue is closed and empty, so the
  // join would otherwise run into its limit.
  if (queue_) queue_->close();
  if (!thread_.join_within(stop_limit_)) {
    CZ_WARN("Live thread did not drain within {}s; letting it go",
            std::chrono::duration<double>(stop_limit_).count());
  }
}

std::unique_ptr<LiveHandle> spawn_live_thread(std::shared_ptr<LiveQueue> queue,
                                              std::shared_ptr<capture::TrackSession> session,
                                              const std::string& device_name, bool is_system,
                                              std::chrono::milliseconds stop_limit) {
  // Held by shared pointer, like the queue and the session, because the thread may outlive the
  // handle when stop lets it go.
  auto filters = std::make_shared<LiveFilters>(LiveFilters::for_track(device_name, is_system));
  const capture::Track track = is_system ? capture::Track::System : capture::Track::Mic;
  util::BoundedThread thread;
  auto started = util::BoundedThread::start("corvane-live", [queue, session, filters, track] {
    // An exception that escaped a thread's function would terminate the process; here it ends only
    // this thread, with a log entry.
    try {
      run_live(*queue, *session, *filters, track);
    } catch (const std::exception& e) {
      CZ_ERROR("Live thread ended by an error: {}", e.what());
    } catch (...) {
      CZ_ERROR("Live thread ended by an unknown error");
    }
  });
  if (started) {
    thread = std::move(*started);
  } else {
    CZ_WARN("Live thread could not start: {}", started.error());
  }
  // The queue is moved only now, after the thread's function has taken its own copy. If the start
  // failed, the handle gets the default-constructed thread.
  return std::make_unique<LiveHandle>(std::move(queue), std::move(thread), stop_limit);
}

NoticeSink notice_emitter(shell::EventEmitter& emitter) {
  return [&emitter](const session::RecordingNotice& notice) { session::emit_recording_notice(emitter, notice); };
}

session::RecordingNotice live_transcription_off_notice(std::string detail) {
  session::RecordingNotice notice;
  notice.code = "live_transcription_off";
  notice.severity = session::NoticeSeverity::Warn;
  notice.track = std::nullopt;
  notice.reason = "The speech detector could not start. Recording continues.";
  notice.detail = std::move(detail);
  return notice;
}

}  // namespace corvane::audio::pipeline
