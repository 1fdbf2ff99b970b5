#include "whisper_engine/whisper_context.h"

#include <malloc.h>
#include <stdlib.h>

#include <cmath>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "config/batch_abort_flags.h"
#include "util/allocator_policy.h"
#include "util/exit_cancel.h"
#include "util/log.h"
#include "util/thread_name.h"
#include "util/log_redact.h"

namespace corvane::whisper_engine {

namespace {

constexpr std::string_view kLogTarget = "corvane::whisper_engine::whisper_cpp";

thread_local std::string t_last_error;

std::string_view trim_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  return text;
}

void whisper_log_callback(ggml_log_level level, const char* text, void* /*user_data*/) {
  if (text == nullptr) return;
  const std::string_view line = trim_line(text);
  if (line.empty()) return;
  if (level == GGML_LOG_LEVEL_ERROR || level == GGML_LOG_LEVEL_WARN) {
    t_last_error.assign(line);
    CZ_WARN("whisper.cpp: {}", util::redact_paths_in_text(line));
  } else {
    CZ_DEBUG("whisper.cpp: {}", util::redact_paths_in_text(line));
  }
}

whisper_context* create_context(const std::string& model_path, whisper_context_params params, bool use_gpu) {
  params.use_gpu = use_gpu;
  return whisper_init_from_file_with_params_no_state(model_path.c_str(), params);
}

std::string creation_error() {
  std::string detail = last_whisper_error();
  return detail.empty() ? std::string("whisper.cpp could not create a context from the model file")
                        : "whisper.cpp could not create a context from the model file (" + detail + ")";
}

}  // namespace

// One thread that takes a context's runs one at a time. The caller hands over a task and waits for it; a second
// caller meanwhile runs its task itself (see run_on_inference_thread).
struct WhisperContext::InferenceThread {
  std::mutex mutex;
  std::condition_variable wake;      // a task or the stop for the thread
  std::condition_variable finished;  // the task is done, for its caller
  const std::function<void()>* task = nullptr;
  std::exception_ptr error;
  bool busy = false;  // a caller holds the thread, from handing over until it has read the outcome
  bool stop = false;
  std::thread thread;

  void serve() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [this] { return task != nullptr || stop; });
      if (task == nullptr) return;
      const std::function<void()>* work = task;
      lock.unlock();
      std::exception_ptr failure;
      give_back_freed_memory();
      try {
        (*work)();
      } catch (...) {
        failure = std::current_exception();
      }
      give_back_freed_memory();
      lock.lock();
      error = failure;
      task = nullptr;
      finished.notify_all();
    }
  }

  // Called before and after each run. A run frees a state's worth of small blocks (decoder vectors, graph
  // bookkeeping) that the heap would otherwise keep for good. Before a run, what other threads freed since
  // (the build of a detector session, a model that was unloaded, a recording that ended) goes back too, so
  // the run's state is added to what is live rather than to what the heap still holds.
  static void give_back_freed_memory() { ::malloc_trim(0); }
};

WhisperContext::WhisperContext(whisper_context* context)
    : context_(context), inference_(std::make_unique<InferenceThread>()) {}

WhisperContext::~WhisperContext() {
  {
    std::lock_guard lock(inference_->mutex);
    inference_->stop = true;
  }
  inference_->wake.notify_all();
  if (inference_->thread.joinable()) {
    // A run's caller holds a reference until the run returns, so the last one should never go on this thread;
    // if it does, the thread is let go with its record rather than joining itself.
    if (inference_->thread.get_id() == std::this_thread::get_id()) {
      inference_->thread.detach();
      (void)inference_.release();
    } else {
      inference_->thread.join();
    }
  }
  idle_.clear();  // the states before the model they ran on
  if (context_ != nullptr) whisper_free(context_);
}

void WhisperContext::run_on_inference_thread(const std::function<void()>& work) const {
  InferenceThread& t = *inference_;
  std::unique_lock lock(t.mutex);
  if (t.busy || t.stop) {
    lock.unlock();
    work();
    return;
  }
  if (!t.thread.joinable()) {
    auto started = util::spawn_named_thread("whisper-infer", [&t] { t.serve(); });
    if (!started) {  // no thread to be had: the caller's own serves
      lock.unlock();
      work();
      return;
    }
    t.thread = std::move(*started);
  }
  t.busy = true;
  t.task = &work;
  t.wake.notify_all();
  t.finished.wait(lock, [&t] { return t.task == nullptr; });
  const std::exception_ptr error = std::exchange(t.error, nullptr);
  t.busy = false;
  lock.unlock();
  if (error) std::rethrow_exception(error);
}

util::Result<WhisperState> WhisperContext::lend_state() const {
  {
    std::lock_guard lock(idle_mutex_);
    if (!idle_.empty()) {
      WhisperState state(std::move(idle_.back()));
      idle_.pop_back();
      return state;
    }
  }
  return WhisperState::create(*this);
}

void WhisperContext::take_back(WhisperState state, bool clean) const {
  if (!clean || state.get() == nullptr) return;
  std::lock_guard lock(idle_mutex_);
  if (idle_.size() < IDLE_STATES) idle_.push_back(std::move(state));
}

std::size_t WhisperContext::idle_states() const {
  std::lock_guard lock(idle_mutex_);
  return idle_.size();
}

namespace {

void run_watch_trampoline(whisper_context* context, whisper_state* state, const whisper_token_data* tokens,
                          int n_tokens, float* logits, void* user_data) {
  auto* watch = static_cast<RunWatch*>(user_data);
  if (watch == nullptr) return;
  // Every attempt's first filter call is the first decoder's, before it holds any token.
  if (n_tokens == 0) watch->attempts.fetch_add(1, std::memory_order_relaxed);
  if (watch->mask_timestamps) mask_timestamp_hazard_trampoline(context, state, tokens, n_tokens, logits, nullptr);
}

}  // namespace

void watch_run(whisper_full_params& params, RunWatch& watch) {
  watch.mask_timestamps = params.logits_filter_callback == mask_timestamp_hazard_trampoline;
  params.logits_filter_callback = run_watch_trampoline;
  params.logits_filter_callback_user_data = &watch;
}

bool state_left_clean(const whisper_full_params& params, std::size_t samples, int code, const RunWatch& watch) {
  return code == 0 && samples > 0 && params.strategy == WHISPER_SAMPLING_GREEDY && params.temperature < 1e-6f &&
         params.no_context && !params.carry_initial_prompt && !params.vad &&
         watch.attempts.load(std::memory_order_relaxed) <= 1;
}

util::Result<WhisperState> WhisperState::create(const WhisperContext& context) {
  clear_whisper_error();
  whisper_state* state = whisper_init_state(context.get());
  if (state == nullptr) {
    const std::string detail = last_whisper_error();
    return util::fail("Failed to create whisper state: " + (detail.empty() ? std::string("out of memory") : detail));
  }
  return WhisperState(state);
}

WhisperState::WhisperState(WhisperState&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

WhisperState::~WhisperState() {
  if (state_ != nullptr) whisper_free_state(state_);
}

util::Result<LoadedContext> load_with_cpu_fallback(bool prefer_gpu, const std::string& model_path,
                                                   whisper_context_params params) {
  // Programs bound the allocator first thing; one that did not (a tool, a test) gets it from its first model on.
  util::bound_process_allocator();
  route_whisper_logs();
  clear_whisper_error();
  if (!prefer_gpu) {
    whisper_context* context = create_context(model_path, params, false);
    if (context == nullptr) return util::fail(creation_error());
    return LoadedContext{std::make_shared<WhisperContext>(context), false, std::nullopt};
  }
  if (whisper_context* context = create_context(model_path, params, true)) {
    return LoadedContext{std::make_shared<WhisperContext>(context), true, std::nullopt};
  }
  const std::string gpu_error = creation_error();
  CZ_WARN("Whisper GPU initialization failed; retrying on CPU: {}", util::redact_paths_in_text(gpu_error));
  clear_whisper_error();
  whisper_context* context = create_context(model_path, params, false);
  if (context == nullptr) return util::fail(creation_error());
  return LoadedContext{std::make_shared<WhisperContext>(context), false, gpu_error};
}

void route_whisper_logs() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(whisper_log_callback, nullptr); });
}

std::string last_whisper_error() { return t_last_error; }

void clear_whisper_error() { t_last_error.clear(); }

void set_whisper_log_environment() {
  ::setenv("GGML_METAL_LOG_LEVEL", "1", 1);
  ::setenv("WHISPER_LOG_LEVEL", "1", 1);
}

bool whisper_abort_trampoline(void* user_data) {
  if (user_data == nullptr) return false;
  auto* request = static_cast<AbortRequest*>(user_data);
  // The exit stops every run, live or batch: one left running would hold the quit in the blocking pool's join.
  if (!util::cancelled_for_exit() && !config::batch_abort_requested(request->batch_job)) return false;
  request->fired.store(true, std::memory_order_relaxed);
  return true;
}

void mask_timestamp_hazard_trampoline(whisper_context* context, whisper_state* /*state*/,
                                      const whisper_token_data* /*tokens*/, int /*n_tokens*/, float* logits,
                                      void* /*user_data*/) {
  if (context == nullptr || logits == nullptr) return;
  const whisper_token begin = whisper_token_beg(context);
  const int vocab = whisper_n_vocab(context);
  if (vocab <= 0 || begin < 0) return;
  for (whisper_token t = begin + 1; t <= begin + 7; ++t) {
    if (t < vocab) logits[t] = -std::numeric_limits<float>::infinity();
  }
}

}  // namespace corvane::whisper_engine

namespace corvane::whisper_engine {

whisper_full_params full_params_for_call(const TierConfig& tier, const CallLanguage& plan, int threads,
                                         bool no_timestamps, bool mask_timestamps, AbortRequest* abort) {
  whisper_full_params p =
      whisper_full_default_params(tier.greedy ? WHISPER_SAMPLING_GREEDY : WHISPER_SAMPLING_BEAM_SEARCH);
  p.n_threads = threads;
  if (tier.greedy) {
    p.greedy.best_of = 1;
  } else {
    p.beam_search.beam_size = tier.beam_size;
    p.beam_search.patience = 1.0f;
  }
  p.temperature = tier.temperature;
  p.language = plan.language ? plan.language->c_str() : nullptr;
  p.translate = plan.translate;
  p.no_timestamps = no_timestamps;
  p.single_segment = true;
  p.token_timestamps = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  p.max_len = 200;
  p.audio_ctx = 0;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.max_initial_ts = 1.0f;
  p.entropy_thold = 2.4f;
  p.logprob_thold = -1.0f;
  p.no_speech_thold = 0.45f;
  p.initial_prompt = plan.prompt.empty() ? nullptr : plan.prompt.c_str();
  if (abort != nullptr) {
    p.abort_callback = whisper_abort_trampoline;
    p.abort_callback_user_data = abort;
  }
  if (mask_timestamps) {
    p.logits_filter_callback = mask_timestamp_hazard_trampoline;
    p.logits_filter_callback_user_data = nullptr;
  }
  return p;
}

}  // namespace corvane::whisper_engine
