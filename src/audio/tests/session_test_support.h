// Session-control test support: a headless shell with its app-data folder in a fresh temporary folder, a task run
// on its runtime, the names of its events and the start request the tests submit.
#pragma once

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/session/session_state.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"

namespace corvane::audio::testing {

// `commands`, when given, are what the shell's page may call.
inline std::unique_ptr<shell::HeadlessShell> session_shell(std::filesystem::path app_data = {},
                                                           std::vector<shell::CommandEntry> commands = {}) {
  shell::ShellHooks hooks;
  if (!commands.empty()) {
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : commands) (void)table->add(std::move(entry));
    hooks.invoke_handler = shell::Dispatcher(table).handler();
  }
  if (app_data.empty()) {
    hooks.app_data_dir = []() -> util::Result<std::filesystem::path> { return util::fail("no app data folder"); };
  } else {
    hooks.app_data_dir = [app_data]() -> util::Result<std::filesystem::path> { return app_data; };
  }
  return shell::HeadlessShell::build(std::move(hooks)).value();
}

// Runs a task on the shell's runtime and waits for its result.
template <class T, class F>
T run_task(shell::Shell& shell, F make) {
  std::promise<T> done;
  auto future = done.get_future();
  shell.runtime().spawn_task([&done, make]() -> shell::Task<void> {
    auto pending = make();
    done.set_value(co_await std::move(pending));
  });
  return future.get();
}

// A start from `origin` under the tests' one session key, with the intent's time when the test checks its age.
inline session::StartRequest start_request(session::Origin origin = session::Origin::MainWindow,
                                           std::optional<session::Instant> intent = std::nullopt) {
  return session::StartRequest{intent, "key-1", origin};
}

inline std::vector<std::string> event_names(const shell::HeadlessShell& shell) {
  std::vector<std::string> out;
  for (const auto& e : shell.events()) out.push_back(e.event);
  return out;
}

}  // namespace corvane::audio::testing
