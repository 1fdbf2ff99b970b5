/*
 * Starts, flushes and stops the thread that runs an audio pipeline. start() creates the chunk
 * channel, builds the pipeline around its receiver and moves it to a new thread, where
 * run_pipeline_on_own_context() drives the coroutine to its end. The result comes back through a
 * promise that stop() waits on. force_flush() sends a marker through the chunk channel and waits
 * for the notification object that start() gave the pipeline, so it belongs before stop(), which
 * drops the sender.
 */
#include "audio/pipeline/pipeline_manager.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "audio/pipeline/live_branch.h"
#include "audio/recording/queue_gauges.h"
#include "audio/session/recording_state.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/thread_name.h"

namespace corvane::audio::pipeline {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::pipeline::pipeline_manager";
constexpr std::string_view THREAD_NAME = "corvane-pipeline";
}  // namespace

util::Status run_pipeline_on_own_context(std::unique_ptr<AudioPipeline> pipeline) {
  // Stays empty until the completion handler runs. Capturing it by reference is valid because
  // io.run() calls the handler on this thread, inside this function.
  std::optional<util::Status> outcome;
  try {
    boost::asio::io_context io(1);
    // The coroutine works on the object behind this raw pointer, so `pipeline` must stay alive
    // until io.run() has returned.
    AudioPipeline* p = pipeline.get();
    boost::asio::co_spawn(io, p->run(), [&outcome](std::exception_ptr error, util::Status status) {
      if (error) {
        // The exception is turned into a status here; thrown out of the handler, it would leave
        // io.run() and be reported as a start failure.
        try {
          std::rethrow_exception(error);
        } catch (const std::exception& e) {
          outcome = util::fail(std::string("pipeline run failed: ") + e.what());
        } catch (...) {
          outcome = util::fail("pipeline run failed");
        }
        return;
      }
      outcome = std::move(status);
    });
    io.run();
    // The pipeline's senders close their channels for the readers here, on the pipeline thread.
    pipeline.reset();
  } catch (const std::exception& e) {
    return util::fail(std::string("pipeline runtime could not start: ") + e.what());
  }
  if (!outcome) return util::fail("pipeline runtime could not start: the run did not complete");
  return *outcome;
}

// Lets the thread go instead of joining it, so destruction does not block; stop() is the call that
// waits and gives the result.
AudioPipelineManager::~AudioPipelineManager() {
  sender_.reset();
  if (thread_ && thread_->handle.joinable()) thread_->handle.detach();
}

util::Status AudioPipelineManager::start(PipelineStartArgs args, PipelineSeams seams) {
  CZ_INFO(" Starting pipeline with device info:");
  CZ_INFO("Microphone: '{}' ({})", util::hash_and_remember(args.mic.name), devices::debug_name(args.mic.kind));
  CZ_INFO("System Audio: '{}' ({})", util::hash_and_remember(args.system.name),
          devices::debug_name(args.system.kind));

  auto [sender, receiver] = session::make_chunk_channel();
  if (args.state) {
    args.state->set_audio_sender(sender);
    // The recording's queue high waters start here: what earlier recordings left in the gauges is not its own.
    recording::queue_reporter().begin_recording(recording::queue_gauges(), args.state, recording::metrics_ms());
  }
  (seams.gauge ? *seams.gauge : pipe_in_gauge()).reset();

  // Moves `seams` away, so the gauge chosen from it has to be reset before this point.
  auto pipeline = AudioPipeline::new_with_vad_creator(std::move(receiver), std::move(args.transcription),
                                                      args.sample_rate, args.mic, args.system, args.speaker_id,
                                                      args.state, flush_notify_, std::move(seams));
  // Not a failure: the reason goes to the log and the notice sink, and the start continues.
  if (const auto& reason = pipeline->live_transcription_off()) {
    CZ_WARN("Live transcription is off for this recording: {}", *reason);
    if (notice_sink_) notice_sink_(live_transcription_off_notice(*reason));
  }
  // Has to happen before the thread starts, after which the pipeline belongs to that thread.
  pipeline->set_outputs({.mixed = std::move(args.mixed),
                         .mic = std::move(args.mic_channel),
                         .system = std::move(args.system_channel),
                         .aec = std::move(args.aec_channel),
                         .diarization = std::move(args.diarization)});

  auto promise = std::make_shared<std::promise<util::Status>>();
  std::future<util::Status> result = promise->get_future();
  // The shared pointer keeps the lambda copyable and lets it move the pipeline out without being
  // mutable. The inner pointer is empty afterwards, so the body can run once.
  auto owned = std::make_shared<std::unique_ptr<AudioPipeline>>(std::move(pipeline));
  auto thread = util::spawn_named_thread(THREAD_NAME, [promise, owned] {
    util::Status status = run_pipeline_on_own_context(std::move(*owned));
    // The pipeline is already destroyed when the result is published, so a caller returning from
    // stop() does not overlap with its teardown.
    promise->set_value(std::move(status));
  });
  if (!thread) return util::fail("pipeline thread could not start: " + thread.error());

  // An earlier thread still held here is detached, not awaited, and its result is discarded. Both
  // members change only once the new thread exists.
  if (thread_ && thread_->handle.joinable()) thread_->handle.detach();
  thread_.emplace(PipelineThread{std::move(*thread), std::move(result)});
  sender_ = std::move(sender);
  CZ_INFO("Audio pipeline manager started with mixed audio recording");
  return util::ok();
}

FlushOutcome AudioPipelineManager::force_flush(std::chrono::steady_clock::duration limit) {
  CZ_DEBUG("Forcing pipeline to flush accumulated audio immediately");
  // True before the first successful start() and after stop().
  if (!sender_) return FlushOutcome::NoSender;
  if (!sender_->send(session::flush_marker())) {
    CZ_WARN("Failed to send flush signal: {}", "channel closed");
    return FlushOutcome::SendFailed;
  }
  // Waits at most `limit`; a timeout leaves the pipeline running and the sender in place.
  if (flush_notify_->wait_for(limit)) {
    CZ_INFO(" Pipeline flush acknowledged - all audio processed");
    return FlushOutcome::Acknowledged;
  }
  CZ_WARN(" Pipeline flush timed out after 5s - proceeding with stop");
  return FlushOutcome::TimedOut;
}

util::Status AudioPipelineManager::stop() {
  // Dropped before the wait below, which has no time limit, so that this sender does not keep the
  // channel open meanwhile.
  sender_.reset();
  if (!thread_) return util::ok();
  // Moving the thread out first makes a second stop() return ok at once.
  PipelineThread thread = std::move(*thread_);
  thread_.reset();
  util::Status result = util::ok();
  try {
    result = thread.result.get();
  } catch (const std::future_error&) {
    CZ_ERROR("Pipeline thread ended without a result");
    result = util::fail("Pipeline thread ended without a result");
  }
  // The result is the thread's last act, so the join is immediate.
  if (thread.handle.joinable()) thread.handle.join();
  if (!result) CZ_ERROR("Error stopping pipeline after flush: {}", result.error());
  return result;
}

}  // namespace corvane::audio::pipeline
