// The gateway's router as the gateway benchmarks drive it in memory: a headless shell with its own app-data folder,
// the application's dependencies over the store's pool (no recording control, no job manager) and the real
// authentication, audit and scope layers. The router refers to the shell: destroy the router first.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "database/pool.h"
#include "gateway/auth/auth.h"
#include "gateway/lifecycle/deps.h"
#include "gateway/routes/router.h"
#include "shell/headless/headless_shell.h"
#include "util/result.h"

namespace corvane::bench {

struct BenchRouter {
  std::unique_ptr<shell::HeadlessShell> shell;
  std::unique_ptr<gateway::Router> router;
};

inline util::Result<BenchRouter> make_bench_router(const std::filesystem::path& app_data, const database::Pool& pool) {
  shell::ShellHooks hooks;
  hooks.app_data_dir = [app_data] { return util::Result<std::filesystem::path>(app_data); };
  auto built = shell::HeadlessShell::build(std::move(hooks));
  if (!built) return util::fail(built.error());
  BenchRouter out{.shell = std::move(*built)};
  gateway::GatewayState state;
  state.deps = std::make_shared<gateway::RealGatewayDeps>(*out.shell, std::make_shared<database::Pool>(pool), nullptr,
                                                          nullptr);
  auto made = gateway::build_router(state, gateway::auth::auth_layers());
  if (!made) return util::fail(made.error());
  out.router = std::make_unique<gateway::Router>(std::move(*made));
  return out;
}

}  // namespace corvane::bench
