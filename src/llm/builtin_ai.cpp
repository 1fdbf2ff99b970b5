/*
 * Creates the shared store of built-in summary models, hands it out, and picks a model by memory
 * size or by a fixed ranking. Both init functions build a store on the blocking pool and then
 * offer it to the slot in ModelManagerState, where the first one in stays. obtain_model_manager
 * reads that slot and, if asked, fills it first. The state must be registered with the shell
 * beforehand, or these calls return an error.
 */
#include "llm/builtin_ai.h"

#include <sys/sysinfo.h>

#include "shell/blocking_work.h"
#include "shell/state.h"
#include "util/log.h"

namespace corvane::llm {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "corvane::llm::builtin_ai";

// Higher is better. An unlisted name scores 0, which still lets it be chosen when nothing ranked
// is available.
int preference(const std::string& name) {
  if (name == "qwen3.5:4b") return 4;
  if (name == "qwen3.5:2b") return 3;
  if (name == "gemma3:4b") return 2;
  if (name == "gemma3:1b") return 1;
  return 0;
}

// A new, initialised store of <app data>/models/summary, made on the blocking pool. `prefix_create` and
// `prefix_init` are put before the two kinds of failure ("" for the bare text). Not a coroutine: what the work
// needs is copied into it here.
shell::Task<util::Result<std::shared_ptr<ModelManager>>> make_store(shell::Shell& shell, const fs::path& app_data,
                                                                    const DownloadOptions& options,
                                                                    std::string_view prefix_create,
                                                                    std::string_view prefix_init) {
  std::function<util::Result<std::shared_ptr<ModelManager>>()> work =
      [folder = app_data / "models" / "summary", options, create = std::string(prefix_create),
       init = std::string(prefix_init)]() -> util::Result<std::shared_ptr<ModelManager>> {
    auto made = ModelManager::new_with_models_dir(folder, options);
    // The prefix tells the two failures apart: at startup an error "denied" here reads "Failed to
    // create ModelManager: denied". A store is returned only once init has succeeded too.
    if (!made) return util::fail(create + made.error());
    if (auto ready = (*made)->init(); !ready) return util::fail(init + ready.error());
    return *made;
  };
  return shell::on_blocking_pool<std::shared_ptr<ModelManager>>(shell, std::move(work));
}

// Puts `store` into the slot unless one is there already; whether it went in.
shell::Task<util::Result<bool>> fill_slot(shell::Shell& shell, const std::shared_ptr<ModelManager>& store) {
  auto state = shell.state().try_get<ModelManagerState>();
  if (!state) co_return util::fail(std::string("Model manager state is not registered"));
  auto guard = co_await state->lock.lock();
  // The lock covers both the test and the assignment, so two simultaneous initialisers cannot
  // replace each other's store. False means the slot was taken, which is not an error.
  if (state->manager) co_return false;
  state->manager = store;
  co_return true;
}

}  // namespace

std::uint64_t system_total_memory_bytes() {
  struct sysinfo info {};
  // A failed query gives 0, which the recommendation below treats as little memory.
  if (::sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes. Both are widened first so that the product cannot
  // overflow a 32-bit type.
  return static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
}

std::uint64_t get_system_ram_gb(const std::function<std::uint64_t()>& total_memory) {
  // The shift divides by 2^30 and rounds down, so 7.8 GiB counts as 7. An empty function falls
  // back to the system query.
  return (total_memory ? total_memory() : system_total_memory_bytes()) >> 30;
}

// Exactly 8 still gets the smaller model; 9 is the first value to get the larger.
std::string recommended_model_for(std::uint64_t ram_gb) { return ram_gb > 8 ? "qwen3.5:4b" : "qwen3.5:2b"; }

std::optional<std::string> choose_available_summary_model(const std::vector<ModelInfo>& models) {
  std::optional<std::string> best;
  // Starts below the lowest score, so an available model scoring 0 can win.
  int best_score = -1;
  for (const auto& model : models) {
    if (model.status.kind != ModelStatus::Kind::Available) continue;
    // With >= the later of two equal scores wins: two unlisted models x, y give y, while x,
    // gemma3:1b, y give gemma3:1b. The result is empty if none is available.
    if (const int score = preference(model.name); score >= best_score) {
      best = model.name;
      best_score = score;
    }
  }
  return best;
}

const DownloadOptions& default_download_options() {
  // Static, so the returned reference stays valid for tasks that use it after the call.
  static const DownloadOptions options;
  return options;
}

// The store is made before the slot is examined, which keeps slow work outside the lock. A call
// that finds the slot filled drops its own store and still succeeds.
shell::Task<util::Status> init_model_manager(shell::Shell& shell, const DownloadOptions& options) {
  auto app_data = shell.app_data_dir();
  if (!app_data) co_return util::fail(app_data.error());
  auto making = make_store(shell, *app_data, options, "", "");
  auto made = co_await std::move(making);
  if (!made) co_return util::fail(made.error());
  auto filling = fill_slot(shell, *made);
  auto filled = co_await std::move(filling);
  if (!filled) co_return util::fail(filled.error());
  if (*filled) {
    CZ_INFO("Built-in AI model manager initialized");
  } else {
    CZ_DEBUG("Built-in AI model manager already initialized; keeping the store in use");
  }
  co_return util::ok();
}

// Takes the same road as init_model_manager, but labels the failing step in its error.
shell::Task<util::Status> init_model_manager_at_startup(shell::Shell& shell, const DownloadOptions& options) {
  auto app_data = shell.app_data_dir();
  if (!app_data) co_return util::fail("Failed to get app data dir: " + app_data.error());
  auto making = make_store(shell, *app_data, options, "Failed to create ModelManager: ",
                           "Failed to initialize ModelManager: ");
  auto made = co_await std::move(making);
  if (!made) co_return util::fail(made.error());
  auto filling = fill_slot(shell, *made);
  auto filled = co_await std::move(filling);
  if (!filled) co_return util::fail(filled.error());
  if (*filled) CZ_DEBUG("ModelManager initialized at startup");
  co_return util::ok();
}

shell::Task<void> run_model_manager_startup(shell::Shell& shell) {
  auto done = co_await init_model_manager_at_startup(shell);
  if (done) {
    CZ_DEBUG("ModelManager initialized successfully at startup");
  } else {
    // The failure is logged and not passed on, so the caller continues with an empty slot that a
    // lazy obtain_model_manager call can still fill.
    CZ_WARN("Failed to initialize ModelManager at startup: {}", done.error());
    CZ_WARN("ModelManager will be lazy-initialized on first use");
  }
}

shell::Task<util::Result<std::shared_ptr<ModelManager>>> obtain_model_manager(shell::Shell& shell, bool lazy,
                                                                              const DownloadOptions& options) {
  auto state = shell.state().try_get<ModelManagerState>();
  if (!state) co_return util::fail(std::string("Model manager not initialized"));
  if (lazy) {
    // The finding is carried out of the locked block because fill_slot takes the same lock;
    // holding it during initialisation would block this task on itself.
    bool empty = false;
    {
      auto guard = co_await state->lock.lock();
      empty = !state->manager;
    }
    if (empty) {
      auto initialising = init_model_manager(shell, options);
      auto made = co_await std::move(initialising);
      if (!made) co_return util::fail("Failed to initialize model manager: " + made.error());
    }
  }
  // The slot is read again, whoever filled it. If two callers both saw it empty, both build a
  // store but both return the one that got in. Without lazy, an empty slot is an error.
  auto guard = co_await state->lock.lock();
  if (!state->manager) co_return util::fail(std::string("Model manager not initialized"));
  co_return state->manager;
}

}  // namespace corvane::llm
