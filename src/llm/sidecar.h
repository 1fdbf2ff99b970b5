// The manager of the one llama-helper child process that runs a built-in summary model. It finds the helper
// executable, starts it through "nice -n 10" for one model file (a request for another file stops it and starts a
// new one), carries one request line and its reply line at a time over the helper's standard input and output,
// watches it with a health loop (a ping every 30 s while no request runs) and an idle loop (a stop after the idle
// time-out, LLAMA_IDLE_TIMEOUT seconds, default 300), and stops it on request: killed at once while a request is
// in flight or a kill was requested, otherwise asked with {"type":"shutdown"} and killed after 3 s.
//
// Errors are texts ("Sidecar not running", "Failed to write request to stdin", "Request timed out after 900s",
// ...); an exchange that its caller abandoned is told apart from a failed one. `shutdown` never fails.
//
// Concurrency: every operation is thread-safe and blocking (the exchange and the stops wait on the pipes and on the
// child), so tasks run them on the runtime's blocking pool. Each cell (child, stdin, stdout, model, activity) has
// its own lock and none is taken while another is held; one exchange lock keeps a request's or a ping's write and
// read together, so a ping never reads a request's reply. The two loops are tasks on the runtime given at
// creation; each belongs to the spawn that started it and ends once a newer spawn took over, the manager was
// destroyed or stopped, or (the idle loop) after its own stop. Destroying the manager ends its loops and its
// child.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/runtime.h"
#include "util/process.h"
#include "util/result.h"

namespace corvane::llm {

inline constexpr std::string_view HELPER_ENV = "CORVANE_LLAMA_HELPER";
// During development: the source folder of this library (src/llm); the helper is then looked for in the build
// tree under the repository root.
inline constexpr std::string_view DEV_SOURCE_ENV = "CORVANE_DEV_SOURCE_DIR";
inline constexpr std::string_view IDLE_TIMEOUT_ENV = "LLAMA_IDLE_TIMEOUT";
inline constexpr std::uint64_t DEFAULT_IDLE_TIMEOUT_SECS = 300;
// The target triple this program was built for; the helper beside it is named llama-helper-<triple>.
std::string_view build_target_triple();

inline constexpr std::string_view HELPER_NOT_FOUND =
    "llama-helper binary not found. Install it beside the application, or set CORVANE_LLAMA_HELPER env var.";

// What the helper search reads from the process; helper_search_from_environment() fills it.
struct HelperSearch {
  std::optional<std::string> helper_env;      // CORVANE_LLAMA_HELPER
  std::optional<std::filesystem::path> exe_dir;  // the folder of the running executable
  std::optional<std::string> target;          // TARGET
  std::optional<std::string> resource_dir;    // RESOURCE_DIR
  std::optional<std::string> dev_source_dir;  // CORVANE_DEV_SOURCE_DIR
};
HelperSearch helper_search_from_environment();

// The helper executable: CORVANE_LLAMA_HELPER (when it names an existing path), then beside the executable and
// in RESOURCE_DIR (the exact name llama-helper-<triple>, else the first regular executable file in byte order
// whose name starts with "llama-helper", is at least 12 bytes long and does not end in ".d"), then the build tree
// of the development source folder. Errors: HELPER_NOT_FOUND, "Failed to determine project root".
util::Result<std::filesystem::path> find_helper(const HelperSearch& search);

// LLAMA_IDLE_TIMEOUT's value as an unsigned 64-bit decimal (an optional leading "+"); DEFAULT_IDLE_TIMEOUT_SECS
// when absent or not such a number.
std::uint64_t parse_idle_timeout(std::optional<std::string_view> value);

// The manager's timers; tests shorten them and inject the clock of the idle time.
struct SidecarTimings {
  std::chrono::milliseconds health_interval{30'000};
  std::chrono::milliseconds idle_interval{60'000};
  std::chrono::milliseconds ping_timeout{5'000};
  std::chrono::milliseconds exit_grace{3'000};
  std::chrono::milliseconds graceful_poll{500};
  std::chrono::milliseconds graceful_limit{600'000};
  std::function<std::chrono::steady_clock::time_point()> now;  // steady_clock::now when empty
};

// Why an exchange gave no reply: a failure (its text) or the caller's abandonment.
struct ExchangeError {
  bool abandoned = false;
  std::string message;
};

class SidecarManager {
 public:
  // Finds the helper and reads the idle time-out; starts nothing. Loops run on `runtime`, which must outlive
  // the manager (none: no loops, for tests of the exchange alone).
  static util::Result<std::shared_ptr<SidecarManager>> create(shell::Runtime* runtime, SidecarTimings timings = {},
                                                              const HelperSearch& search =
                                                                  helper_search_from_environment());
  ~SidecarManager();
  SidecarManager(const SidecarManager&) = delete;
  SidecarManager& operator=(const SidecarManager&) = delete;

  // Keeps a healthy helper of this model file (and counts it as used), else stops any helper and spawns one.
  util::Status ensure_running(const std::filesystem::path& model_path);
  // Starts "nice -n 10 <helper>" with LLAMA_IDLE_TIMEOUT in its environment, then its two loops.
  util::Status spawn(const std::filesystem::path& model_path);

  // Writes `request` and a "\n", then reads one reply line (trimmed) within `timeout`. `abandon`, asked about
  // every 50 ms while the reply is awaited, ends the exchange at once with an abandoned error. A time-out stops
  // the helper (killed: the exchange still counts) and gives "Request timed out after {N}s". A write that fails or
  // an end of the helper's output marks it unhealthy and reaps it, so the next ensure_running starts a new one.
  std::expected<std::string, ExchangeError> send_request(std::string_view request, std::chrono::milliseconds timeout,
                                                          const std::function<bool()>& abandon = {});
  // One health probe: {"type":"ping"} answered by a JSON value whose `type` is "pong", within the ping time-out.
  util::Status send_ping();
  void update_activity();
  // The next shutdown kills the helper without asking it.
  void request_kill() { kill_requested_.store(true); }
  // Stops the helper and empties the cells; never fails.
  void shutdown();
  // Waits (polls through `sleep`, a real sleep when empty) for the exchanges in flight, giving up after the
  // graceful limit or once `stop_waiting` answers true, then shuts down.
  void shutdown_gracefully(const std::function<bool()>& stop_waiting = {},
                           const std::function<void(std::chrono::milliseconds)>& sleep = {});

  // One tick of each loop for the spawn `generation`; false when the loop ends.
  bool health_tick(std::uint64_t generation);
  bool idle_tick(std::uint64_t generation);

  const std::filesystem::path& helper_path() const { return helper_path_; }
  std::uint64_t idle_timeout_secs() const { return idle_timeout_secs_; }
  bool is_healthy() const { return is_healthy_.load(); }
  std::uint64_t active_requests() const { return active_requests_.load(); }
  // The spawn count so far (the generation of the running loops).
  std::uint64_t generation() const { return generation_.load(); }
  // The running helper's process id ("nice" execs the helper in place), or -1.
  pid_t helper_pid() const;
  std::optional<std::filesystem::path> current_model() const;

 private:
  SidecarManager(shell::Runtime* runtime, SidecarTimings timings, std::filesystem::path helper, std::uint64_t idle);
  std::chrono::steady_clock::time_point now() const;
  // One line from the helper within `timeout`; the stdout lock is held meanwhile.
  std::expected<std::string, ExchangeError> read_response(std::chrono::milliseconds timeout,
                                                           const std::function<bool()>& abandon);
  void start_loops(std::uint64_t generation);
  bool loop_should_end(std::uint64_t generation) const;
  // Marks `helper` unhealthy and stops it, unless a stop or a newer spawn already took it out of the child cell.
  void reap_dead_helper(const std::shared_ptr<util::ChildGuard>& helper);

  shell::Runtime* runtime_;
  SidecarTimings timings_;
  std::filesystem::path helper_path_;
  std::uint64_t idle_timeout_secs_;
  std::weak_ptr<SidecarManager> self_;

  // The three cells share one child guard: the child cell owns its process, the stdin and stdout cells its pipes.
  mutable std::mutex child_mutex_;
  std::shared_ptr<util::ChildGuard> child_;
  std::mutex stdin_mutex_;
  std::shared_ptr<util::ChildGuard> stdin_;
  std::mutex stdout_mutex_;
  std::shared_ptr<util::ChildGuard> stdout_;
  mutable std::mutex model_mutex_;
  std::optional<std::filesystem::path> current_model_;
  mutable std::mutex activity_mutex_;
  std::chrono::steady_clock::time_point last_activity_;
  std::mutex exchange_mutex_;

  std::atomic<bool> is_healthy_{false};
  std::atomic<bool> shutdown_requested_{false};
  std::atomic<std::uint64_t> active_requests_{0};
  std::atomic<bool> kill_requested_{false};
  std::atomic<std::uint64_t> generation_{0};
  pid_t pid_ = -1;  // guarded by child_mutex_
};

}  // namespace corvane::llm
