// The whisper.cpp side of the engine, below the engine's locks: a loaded model context with its lifetime, the
// creation of a context with the GPU-then-CPU fallback, the per-call inference state, the routing of whisper.cpp's
// own log output into the application's log, and the two callbacks handed to whisper.cpp during a run.
//
// Contexts are created without an inference state; every run borrows the context's idle state or makes its own,
// so any number of runs may share one context at once. A run gives its state back for the next one only when it
// left the state as a fresh one would be (`state_left_clean`), so reuse never changes a result. Runs go to the
// context's own inference thread while it is free, so run after run uses one thread, one allocator arena and
// one team of whisper.cpp's compute threads instead of leaving a share of each behind on every blocking-pool
// thread that ever ran one. A WhisperContext ends its thread and frees its idle state and the model when the last
// shared reference to it goes.
//
// whisper.cpp reports failures as codes and log lines: the last error or warning line it wrote on the calling
// thread becomes part of the error texts here. Creation and runs block; call them from the blocking pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <whisper.h>

#include "config/batch_audio_slot.h"
#include "util/result.h"
#include "whisper_engine/acceleration.h"
#include "whisper_engine/transcript_cleanup.h"

namespace corvane::whisper_engine {

class WhisperContext;

// One inference state of a context, freed with this object.
class WhisperState {
 public:
  // Error: "Failed to create whisper state: {}".
  static util::Result<WhisperState> create(const WhisperContext& context);
  WhisperState(WhisperState&& other) noexcept;
  WhisperState& operator=(WhisperState&&) = delete;
  ~WhisperState();
  whisper_state* get() const { return state_; }

 private:
  explicit WhisperState(whisper_state* state) : state_(state) {}
  whisper_state* state_;
};

class WhisperContext {
 public:
  // Idle states kept at most: the one that the inference thread's runs pass on; a run that overlaps them makes
  // its own state and frees it after.
  static constexpr std::size_t IDLE_STATES = 1;

  explicit WhisperContext(whisper_context* context);
  ~WhisperContext();
  WhisperContext(const WhisperContext&) = delete;
  WhisperContext& operator=(const WhisperContext&) = delete;
  whisper_context* get() const { return context_; }

  // An idle state of this context, or a new one (WhisperState::create's error). Thread-safe.
  util::Result<WhisperState> lend_state() const;
  // Takes a state of this context back after a run: kept for the next run when `clean` and fewer than
  // IDLE_STATES are idle, freed otherwise. Thread-safe.
  void take_back(WhisperState state, bool clean) const;
  std::size_t idle_states() const;

  // Runs `work` on this context's inference thread (started on first use) when no other run is on it, else on
  // the calling thread, and returns once `work` has returned; an exception of `work` is rethrown here. Before and
  // after a run on the inference thread the allocator gives the pages it holds free back to the system.
  // Thread-safe; blocks.
  void run_on_inference_thread(const std::function<void()>& work) const;

 private:
  struct InferenceThread;

  whisper_context* context_;
  mutable std::mutex idle_mutex_;
  mutable std::vector<WhisperState> idle_;
  std::unique_ptr<InferenceThread> inference_;
};

// What a run's logits filter saw: the decoding attempts that began (one per 30 s window, and one more for every
// retry at a higher temperature). Filled while whisper.cpp runs, possibly from several of its threads.
struct RunWatch {
  bool mask_timestamps = false;  // applies mask_timestamp_hazard_trampoline as well
  std::atomic<int> attempts{0};
};

// Puts `watch` in the run's logits filter, keeping the timestamp mask when `params` had it.
void watch_run(whisper_full_params& params, RunWatch& watch);

// Whether a state that ran `params` over `samples` samples, returning `code`, is again as a fresh state would be.
// whisper.cpp keeps in a state what can change a later run: the first decoder's random generator (drawn from by
// beam search always and by sampling above temperature 0) and the spectrogram of the last input (used again for
// an empty one). So only a successful greedy run at temperature 0 over some samples, without carried context or
// voice detection, that made a single attempt in a single window qualifies.
bool state_left_clean(const whisper_full_params& params, std::size_t samples, int code, const RunWatch& watch);

struct LoadedContext {
  std::shared_ptr<WhisperContext> context;
  bool gpu_used = false;
  std::optional<std::string> gpu_error;  // the failed GPU attempt, when the CPU retry was needed
};

// Creates a context without state. Preferring the GPU: one attempt with use_gpu, then, after the warning
// "Whisper GPU initialization failed; retrying on CPU: {}", one on the CPU. Otherwise one CPU attempt. The error
// is that of the last attempt.
util::Result<LoadedContext> load_with_cpu_fallback(bool prefer_gpu, const std::string& model_path,
                                                   whisper_context_params params);

// whisper.cpp's log output goes to the application's log (debug, warnings as warnings) from the first call on.
void route_whisper_logs();
// The last error or warning line whisper.cpp wrote on this thread ("" when none), and forgetting it.
std::string last_whisper_error();
void clear_whisper_error();

// Sets "GGML_METAL_LOG_LEVEL" and "WHISPER_LOG_LEVEL" to "1". Call once at process start, before other threads
// run: changing the environment while another thread reads it is undefined behaviour.
void set_whisper_log_environment();

// The abort callback's data for one call: the batch job it was made for (none: never stopped), and whether the
// callback stopped the run.
struct AbortRequest {
  std::optional<config::BatchAudioJob> batch_job;
  std::atomic<bool> fired{false};
};

// whisper.cpp's abort callback: `user_data` points at the call's AbortRequest; a call for a batch job stops when
// that job's abort is armed and its pause or cancel is requested, and every call stops once the exit cancelled
// the blocking pool's work (util/exit_cancel.h).
bool whisper_abort_trampoline(void* user_data);
// whisper.cpp's logits filter: forbids the seven timestamp tokens after the first one, which would otherwise let
// a DTW run end a chunk on a near-zero segment.
void mask_timestamp_hazard_trampoline(whisper_context* context, whisper_state* state, const whisper_token_data* tokens,
                                      int n_tokens, float* logits, void* user_data);

// The parameters of one run: the tier's sampling (greedy best-of-1, or beam search with patience 1.0) and
// temperature, the call's language and prompt (`plan` must outlive the run: the texts are not copied), a single
// segment with token timestamps, max_len 200, blank and non-speech tokens suppressed, max_initial_ts 1.0, entropy
// 2.4, log-probability -1.0 and no-speech 0.45 thresholds; the abort callback when `abort` is given and the
// timestamp mask when asked; `threads` threads (`whisper_thread_count`). Everything else keeps whisper.cpp's
// defaults.
whisper_full_params full_params_for_call(const TierConfig& tier, const CallLanguage& plan, int threads,
                                         bool no_timestamps, bool mask_timestamps, AbortRequest* abort);

}  // namespace corvane::whisper_engine
