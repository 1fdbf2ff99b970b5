/*
 * Finds the llama-helper program, runs it as a child process and exchanges one-line messages with
 * it over its stdin and stdout. ensure_running keeps a healthy helper recorded for the wanted
 * model or replaces it through shutdown and spawn; send_request then writes a line and waits for
 * the reply. exchange_mutex_ keeps write and reply together, while the child, both pipes, the
 * model and the activity time have a mutex each. spawn also starts a health loop and an idle loop,
 * which end once a stop is requested or generation_ moves on. Time-outs, dead helpers, idleness
 * and graceful stops all end in shutdown.
 */
#include "llm/sidecar.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "config/resource_paths.h"
#include "util/json.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/program_launch.h"
#include "util/utf8.h"

namespace corvane::llm {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLogTarget = "corvane::llm::sidecar";
constexpr std::chrono::milliseconds READ_SLICE{50};

#ifndef CORVANE_TARGET_TRIPLE
#define CORVANE_TARGET_TRIPLE "x86_64-unknown-linux-gnu"
#endif

// Unset gives none, while a set but empty variable gives an empty text. The copy is needed because
// a later change of the environment may invalidate getenv's pointer.
std::optional<std::string> env_text(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return !ec;
}

// A regular file (through links) that someone may execute.
bool executable_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// The exact candidate in `folder`, else the first qualifying name in byte order; `where` names the folder in logs.
std::optional<fs::path> search_folder(const fs::path& folder, const std::string& exact_name, std::string_view where,
                                      bool announce_listing) {
  auto exact = folder / exact_name;
  if (executable_file(exact)) {
    CZ_INFO("Found exact match {}: {}", where, util::redact_path(exact));
    return exact;
  }
  if (announce_listing) CZ_DEBUG("Attempting fuzzy match in exe dir: {}", util::redact_path(folder));
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = it->path().filename().string();
    if (!util::is_valid_utf8(name) || name.size() < 12 || !name.starts_with("llama-helper") || name.ends_with(".d")) {
      continue;
    }
    if (executable_file(it->path())) names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  // Directory order is unspecified; sorting makes the choice the same on each start.
  std::sort(names.begin(), names.end());
  auto found = folder / names.front();
  CZ_INFO("Found fuzzy match {}: {}", where, util::redact_path(found));
  return found;
}

// Whole seconds followed by "s", as the time-out texts print a duration.
std::string seconds_text(std::chrono::milliseconds duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(duration).count()) + "s";
}

}  // namespace

std::string_view build_target_triple() { return CORVANE_TARGET_TRIPLE; }

HelperSearch helper_search_from_environment() {
  HelperSearch search;
  search.helper_env = env_text(HELPER_ENV);
  if (auto exe = config::executable_path(); exe && exe->has_parent_path()) search.exe_dir = exe->parent_path();
  search.target = env_text("TARGET");
  search.resource_dir = env_text("RESOURCE_DIR");
  search.dev_source_dir = env_text(DEV_SOURCE_ENV);
  return search;
}

// The first place that yields a helper wins. The override is accepted when the path merely exists,
// whereas the other places need an executable regular file. A development folder whose parents do
// not exist ends the search with its own error text instead of HELPER_NOT_FOUND.
util::Result<fs::path> find_helper(const HelperSearch& search) {
  // 1. The explicit override.
  if (search.helper_env && !search.helper_env->empty() && util::is_valid_utf8(*search.helper_env) &&
      path_exists(*search.helper_env)) {
    CZ_INFO("Using llama-helper from CORVANE_LLAMA_HELPER: {}", util::redact_path(*search.helper_env));
    return fs::path(*search.helper_env);
  }
  const std::string exact_name = "llama-helper-" + (search.target ? *search.target : std::string(build_target_triple()));
  // 2. Beside the running executable.
  if (search.exe_dir) {
    CZ_DEBUG("Searching for llama-helper relative to executable: {}", util::redact_path(*search.exe_dir));
    if (auto found = search_folder(*search.exe_dir, exact_name, "next to executable", true)) return *found;
  }
  // 3. The resource folder.
  if (!search.resource_dir) {
    CZ_WARN("RESOURCE_DIR environment variable not set");
  } else {
    fs::path folder(*search.resource_dir);
    CZ_DEBUG("Searching for llama-helper in RESOURCE_DIR: {}", util::redact_path(folder));
    if (auto found = search_folder(folder, exact_name, "in RESOURCE_DIR", false)) return *found;
  }
  // 4. The development build tree: <root>/build/src/llama-helper-<triple>, the root two levels above src/llm.
  if (search.dev_source_dir) {
    fs::path source(*search.dev_source_dir);
    // For "/r/src/llm" the parent is "/r/src" and the root "/r". A trailing slash would shift both
    // by one level, because parent_path then only drops the slash.
    auto parent = source.parent_path();
    auto root = parent.parent_path();
    if (parent.empty() || root.empty() || !path_exists(parent) || !path_exists(root)) {
      return util::fail("Failed to determine project root");
    }
    auto candidate = root / "build" / "src" / exact_name;
    if (executable_file(candidate)) {
      CZ_INFO("Using dev llama-helper: {}", util::redact_path(candidate));
      return candidate;
    }
  }
  return util::fail(std::string(HELPER_NOT_FOUND));
}

// Takes plain decimal seconds with at most one leading "+": "300" and "+300" give 300 and "0"
// gives 0, while "", "-5", "5s", "++5" and a number beyond 64 bits fall back to the default.
std::uint64_t parse_idle_timeout(std::optional<std::string_view> value) {
  if (!value) return DEFAULT_IDLE_TIMEOUT_SECS;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return DEFAULT_IDLE_TIMEOUT_SECS;
  }
  std::uint64_t parsed = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
  if (ec != std::errc() || end != digits.data() + digits.size()) return DEFAULT_IDLE_TIMEOUT_SECS;
  return parsed;
}

// ---- The manager ----------------------------------------------------------------------------------------------

SidecarManager::SidecarManager(shell::Runtime* runtime, SidecarTimings timings, fs::path helper, std::uint64_t idle)
    : runtime_(runtime), timings_(std::move(timings)), helper_path_(std::move(helper)), idle_timeout_secs_(idle) {
  last_activity_ = now();
}

util::Result<std::shared_ptr<SidecarManager>> SidecarManager::create(shell::Runtime* runtime, SidecarTimings timings,
                                                                     const HelperSearch& search) {
  auto helper = find_helper(search);
  if (!helper) return util::fail(helper.error());
  auto raw = env_text(IDLE_TIMEOUT_ENV);
  // The view points into raw, which has to live until the parse returns. Text that is not UTF-8
  // counts as unset.
  std::uint64_t idle = parse_idle_timeout(raw && util::is_valid_utf8(*raw) ? std::optional<std::string_view>(*raw)
                                                                          : std::nullopt);
  CZ_INFO("SidecarManager initialized with idle timeout: {}s", idle);
  CZ_INFO("Helper binary path: {}", util::redact_path(*helper));
  std::shared_ptr<SidecarManager> manager(new SidecarManager(runtime, std::move(timings), std::move(*helper), idle));
  // self_ can only be set once a shared_ptr owns the object. The loops lock it each turn, and
  // without it they would end on their first turn.
  manager->self_ = manager;
  return manager;
}

SidecarManager::~SidecarManager() {
  shutdown_requested_.store(true);
  CZ_DEBUG("SidecarManager dropped");
}

std::chrono::steady_clock::time_point SidecarManager::now() const {
  return timings_.now ? timings_.now() : std::chrono::steady_clock::now();
}

pid_t SidecarManager::helper_pid() const {
  std::lock_guard lock(child_mutex_);
  return child_ ? child_->pid() : -1;
}

std::optional<fs::path> SidecarManager::current_model() const {
  std::lock_guard lock(model_mutex_);
  return current_model_;
}

void SidecarManager::update_activity() {
  auto at = now();
  std::lock_guard lock(activity_mutex_);
  last_activity_ = at;
}

util::Status SidecarManager::ensure_running(const fs::path& model_path) {
  // Both conditions matter: a helper that failed a ping keeps its model recorded but is unhealthy,
  // so it is replaced. shutdown copes with nothing running, as on the first call.
  if (current_model() == model_path && is_healthy_.load()) {
    CZ_DEBUG("Sidecar already running with correct model");
    update_activity();
    return util::ok();
  }
  shutdown();
  return spawn(model_path);
}

util::Status SidecarManager::spawn(const fs::path& model_path) {
  CZ_INFO("Spawning llama-helper sidecar");
  CZ_INFO("Model path: {}", util::redact_path(model_path));
  const std::string failed = "Failed to spawn llama-helper at \"" + helper_path_.string() + "\"";
  auto nice = util::find_program_on_path("nice");
  if (!nice) {
    CZ_ERROR("{}: nice not found", util::redact_paths_in_text(failed));
    return util::fail(failed);
  }
  // nice replaces itself with the helper, so the child's pid is the helper's. The helper runs at
  // lowered priority and gets the idle timeout through its environment.
  auto child = util::ChildGuard::spawn(
      {nice->string(), "-n", "10", helper_path_.string()},
      {.pipe_stdin = true,
       .pipe_stdout = true,
       .environment = {{std::string(IDLE_TIMEOUT_ENV), std::to_string(idle_timeout_secs_)}}});
  if (!child) {
    CZ_ERROR("{}: {}", util::redact_paths_in_text(failed), child.error());
    return util::fail(failed);
  }
  if (child->stdin_fd() < 0) return util::fail("Failed to get stdin");
  if (child->stdout_fd() < 0) return util::fail("Failed to get stdout");
  // One guard is shared by three pointers, each with its own mutex, so waiting for a reply under
  // stdout_mutex_ does not block a stop that needs child_mutex_.
  auto shared = std::make_shared<util::ChildGuard>(std::move(*child));
  {
    std::lock_guard lock(child_mutex_);
    child_ = shared;
  }
  {
    std::lock_guard lock(stdin_mutex_);
    stdin_ = shared;
  }
  {
    std::lock_guard lock(stdout_mutex_);
    stdout_ = shared;
  }
  {
    std::lock_guard lock(model_mutex_);
    current_model_ = model_path;
  }
  is_healthy_.store(true);
  // Must be cleared before the loops start, or their first tick would take the previous stop for
  // their own and end.
  shutdown_requested_.store(false);
  update_activity();
  CZ_INFO("Sidecar spawned successfully");
  // fetch_add returns the old number: from 3 the counter goes to 4 and the new loops carry 4.
  // Loops still asleep with 3 see the mismatch and end, although the stop flag has been cleared.
  start_loops(generation_.fetch_add(1) + 1);
  return util::ok();
}

std::expected<std::string, ExchangeError> SidecarManager::read_response(std::chrono::milliseconds timeout,
                                                                         const std::function<bool()>& abandon) {
  std::lock_guard lock(stdout_mutex_);
  if (!stdout_) return std::unexpected(ExchangeError{false, "Sidecar not running"});
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (abandon && abandon()) return std::unexpected(ExchangeError{true, "abandoned"});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left counts as expired. send_request and send_ping compare
    // this text to tell a time-out from other failures, so it must change in all three places.
    if (left.count() <= 0) return std::unexpected(ExchangeError{false, "timed out"});
    // A time-out of 120 ms with an abandon callback becomes waits of about 50, 50 and 20 ms;
    // without one it is a single wait.
    auto read = stdout_->read_stdout_line(abandon ? std::min(left, READ_SLICE) : left);
    if (!read) {
      CZ_ERROR("Failed to read response from stdout: {}", read.error());
      return std::unexpected(ExchangeError{false, "Failed to read response from stdout"});
    }
    switch (read->end) {
      case util::LineRead::End::Line:
        return std::string(util::utf8_trim(read->line));
      case util::LineRead::End::EndOfStream:
        return std::unexpected(ExchangeError{false, "Sidecar closed stdout (process may have crashed)"});
      case util::LineRead::End::TimedOut:
        break;
    }
  }
}

std::expected<std::string, ExchangeError> SidecarManager::send_request(std::string_view request,
                                                                        std::chrono::milliseconds timeout,
                                                                        const std::function<bool()>& abandon) {
  // Raised before queueing for the exchange, so waiting requests count too: the ticks then leave
  // the helper alone and a stop kills it instead of asking. The guard below lowers it on every
  // return, after any shutdown called from here.
  active_requests_.fetch_add(1);
  struct Lowered {
    std::atomic<std::uint64_t>& count;
    ~Lowered() { count.fetch_sub(1); }
  } lowered{active_requests_};

  std::expected<std::string, ExchangeError> reply;
  std::shared_ptr<util::ChildGuard> helper;  // the one this request went to
  {
    // Covers both write and reply; otherwise two callers could each read the other's line.
    std::lock_guard exchange(exchange_mutex_);
    std::optional<std::string> write_failed;
    {
      std::lock_guard lock(stdin_mutex_);
      if (!stdin_) return std::unexpected(ExchangeError{false, "Sidecar not running"});
      helper = stdin_;
      if (auto written = stdin_->write_stdin(request); !written) {
        CZ_ERROR("Failed to write request to stdin: {}", written.error());
        write_failed = "Failed to write request to stdin";
      } else if (auto newline = stdin_->write_stdin("\n"); !newline) {
        write_failed = "Failed to write newline";
      }
    }
    reply = write_failed ? std::unexpected(ExchangeError{false, std::move(*write_failed)})
                         : read_response(timeout, abandon);
  }
  if (reply) {
    update_activity();
    return reply;
  }
  if (reply.error().abandoned) return reply;
  if (reply.error().message != "timed out") {
    // A helper that closed its output or no longer takes input is dead: it is reaped now, so the next attempt
    // starts a new one instead of writing to the same closed pipe again.
    if (reply.error().message != "Sidecar not running") reap_dead_helper(helper);
    return reply;
  }
  // The pipe locks are free again; the exchange still counts as active, so the helper is killed at once.
  CZ_ERROR("Request timeout after {}, shutting down sidecar", seconds_text(timeout));
  shutdown();
  return std::unexpected(ExchangeError{false, "Request timed out after " + seconds_text(timeout)});
}

void SidecarManager::reap_dead_helper(const std::shared_ptr<util::ChildGuard>& helper) {
  {
    // Stopped or replaced meanwhile (an exit's shutdown, a newer spawn): nothing of ours is left to reap.
    std::lock_guard lock(child_mutex_);
    if (child_ != helper) return;
  }
  // Marked first, so shutdown sends no message into the dead pipe. The lock above is already
  // released because shutdown takes child_mutex_ itself.
  is_healthy_.store(false);
  CZ_WARN("Sidecar stopped answering, reaping it; the next request starts a new one");
  shutdown();
}

util::Status SidecarManager::send_ping() {
  // Trying instead of waiting keeps the health loop from queueing behind a long generation. The
  // lock then spans the reply as well, so no request can read the pong.
  std::unique_lock exchange(exchange_mutex_, std::try_to_lock);
  // An exchange began since the caller looked: the helper is in use, which is as good as an answer.
  if (!exchange.owns_lock()) return util::ok();
  {
    std::lock_guard lock(stdin_mutex_);
    if (!stdin_) return util::fail("Sidecar not running");
    if (auto written = stdin_->write_stdin("{\"type\":\"ping\"}\n"); !written) return util::fail(written.error());
  }
  auto line = read_response(timings_.ping_timeout, {});
  if (!line) {
    if (line.error().message == "timed out") return util::fail("deadline has elapsed");
    return util::fail(line.error().message);
  }
  auto parsed = util::parse_strict(*line);
  if (!parsed) return util::fail(parsed.error());
  if (parsed->is_object()) {
    auto type = parsed->find("type");
    if (type != parsed->end() && type->is_string() && type->get<std::string>() == "pong") return util::ok();
  }
  return util::fail("Unexpected ping response: " + *line);
}

// Stops the helper and clears what is recorded about it; with nothing running it only resets
// state. A busy helper is killed at once, an idle healthy one is asked to leave and gets
// exit_grace, and an unhealthy one gets the same wait without the message.
void SidecarManager::shutdown() {
  shutdown_requested_.store(true);
  // Taking the flag clears it, so one kill request applies to a single stop.
  const bool killed_requested = kill_requested_.exchange(false);
  const bool busy = killed_requested || active_requests_.load() > 0;
  if (is_healthy_.load() && !busy) {
    std::lock_guard lock(stdin_mutex_);
    if (stdin_) (void)stdin_->write_stdin("{\"type\":\"shutdown\"}\n");
  }
  {
    // The child ends before the pipes are dropped: a thread inside read_response holds
    // stdout_mutex_ until its read returns, and the helper's end closes that stream. In the other
    // order this would wait for the reply.
    std::lock_guard lock(child_mutex_);
    auto child = std::move(child_);
    child_.reset();
    if (child) {
      if (busy) {
        CZ_INFO("Sidecar shutdown during generation: killing directly (no stdin message will be observed "
                "mid-decode)");
        child->kill();
      } else if (auto status = child->wait_for(timings_.exit_grace)) {
        CZ_INFO("Sidecar exited with status: {}", status->text());
      } else {
        CZ_WARN("Sidecar didn't exit gracefully, killing");
        child->kill();
      }
    }
  }
  {
    std::lock_guard lock(stdin_mutex_);
    // Closed explicitly because send_request may still hold a reference to the guard, so dropping
    // this one need not close the pipe.
    if (stdin_) stdin_->close_stdin();
    stdin_.reset();
  }
  {
    std::lock_guard lock(stdout_mutex_);
    stdout_.reset();
  }
  {
    std::lock_guard lock(model_mutex_);
    current_model_.reset();
  }
  is_healthy_.store(false);
  CZ_INFO("Sidecar shutdown complete");
}

void SidecarManager::shutdown_gracefully(const std::function<bool()>& stop_waiting,
                                         const std::function<void(std::chrono::milliseconds)>& sleep) {
  CZ_INFO("Initiating graceful shutdown of sidecar");
  // Ends both loops at their next tick, so neither pings nor idles out the helper during the wait.
  shutdown_requested_.store(true);
  std::chrono::milliseconds waited{0};
  for (;;) {
    auto active = active_requests_.load();
    if (active == 0) {
      CZ_INFO("No active requests, proceeding with shutdown");
      break;
    }
    // waited adds up the planned pauses, not measured time. With a limit of 1000 ms and a poll of
    // 500 ms, the checks at 0, 500 and 1000 go on and the one at 1500 gives up; shutdown then
    // finds requests active and kills.
    if (waited > timings_.graceful_limit || (stop_waiting && stop_waiting())) {
      CZ_WARN("Timed out waiting for active requests ({} active), forcing shutdown", active);
      break;
    }
    CZ_DEBUG("Waiting for {} active requests to complete...", active);
    if (sleep) {
      sleep(timings_.graceful_poll);
    } else {
      std::this_thread::sleep_for(timings_.graceful_poll);
    }
    waited += timings_.graceful_poll;
  }
  shutdown();
}

// ---- The loops ------------------------------------------------------------------------------------------------

bool SidecarManager::loop_should_end(std::uint64_t generation) const {
  return shutdown_requested_.load() || generation_.load() != generation;
}

// Returns whether the loop goes on. A failed ping only clears is_healthy_; the restart is left to
// the next ensure_running, and until then the ticks skip the ping.
bool SidecarManager::health_tick(std::uint64_t generation) {
  if (loop_should_end(generation)) {
    CZ_DEBUG("Health check loop: shutdown flag set, exiting");
    CZ_DEBUG("Health check loop exited");
    return false;
  }
  if (!is_healthy_.load()) {
    CZ_DEBUG("Health check loop: sidecar unhealthy, skipping ping");
    return true;
  }
  if (active_requests_.load() > 0) return true;
  CZ_DEBUG("Health check: sending ping");
  if (auto pinged = send_ping(); !pinged) {
    CZ_WARN("Health check failed: {}", pinged.error());
    is_healthy_.store(false);
  }
  return true;
}

bool SidecarManager::idle_tick(std::uint64_t generation) {
  if (loop_should_end(generation)) {
    CZ_DEBUG("Idle check loop: shutdown flag set, exiting");
    CZ_DEBUG("Idle check loop exited");
    return false;
  }
  if (active_requests_.load() > 0) {
    // Running work counts as activity, so idle time starts near the end of a long request, not at
    // its start.
    update_activity();
    return true;
  }
  std::chrono::steady_clock::time_point last;
  {
    std::lock_guard lock(activity_mutex_);
    last = last_activity_;
  }
  auto idle = std::chrono::duration_cast<std::chrono::seconds>(now() - last).count();
  // The value is cast to unsigned below, where -1 would become huge and stop the helper.
  if (idle < 0) idle = 0;
  CZ_DEBUG("Idle check: {}s since last activity", idle);
  // Whole seconds and strictly more: with a limit of 300, an idle time of 300.9 s counts as 300
  // and the helper stays, while 301 s stops it.
  if (static_cast<std::uint64_t>(idle) > idle_timeout_secs_) {
    CZ_INFO("Sidecar idle for {}s (timeout: {}s), shutting down", idle, idle_timeout_secs_);
    shutdown();
    CZ_DEBUG("Idle check loop exited");
    return false;
  }
  return true;
}

void SidecarManager::start_loops(std::uint64_t generation) {
  if (runtime_ == nullptr) return;
  shell::Runtime* runtime = runtime_;
  using Tick = bool (SidecarManager::*)(std::uint64_t);
  auto start = [runtime, weak = self_, generation](Tick tick, std::chrono::milliseconds interval) {
    runtime->spawn_task([runtime, weak, generation, tick, interval]() -> shell::Task<void> {
      for (;;) {
        // A strong reference is taken for one tick only; held across the sleep it would keep the
        // manager alive for as long as the loop ran.
        auto self = weak.lock();
        if (!self) co_return;
        // The tick may wait on the pipes (a ping) or the child (a stop): it runs on the blocking pool.
        auto work = [self = std::move(self), generation, tick]() mutable {
          bool go_on = ((*self).*tick)(generation);
          // Dropped on the pool thread before the result goes back, so if this was the last
          // reference the manager is destroyed there.
          self.reset();
          return go_on;
        };
        auto pending = runtime->spawn_blocking(std::move(work));
        bool go_on = co_await std::move(pending);
        if (!go_on) co_return;
        // The pause follows the tick, so the first check runs right after the spawn and a slow
        // tick delays the next.
        co_await shell::sleep_for(interval);
      }
    });
  };
  start(&SidecarManager::health_tick, timings_.health_interval);
  start(&SidecarManager::idle_tick, timings_.idle_interval);
}

}  // namespace corvane::llm
