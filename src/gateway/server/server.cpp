/*
 * Runs the two listener tasks, from binding an address to the end of serving. Both build the
 * served router, hand it with a switch-off poll to `serve_connections`, and take back the state
 * they announced once that returns. The loopback listener binds first and then builds its router;
 * the TLS listener builds its router and TLS context first and binds last. The flags are shared by
 * the whole process, so each task carries its generation number and compares it before changing
 * them: a newer gateway may have started while the task was suspended.
 */
#include "gateway/server/server.h"

#include <fmt/format.h>

#include <system_error>

#include "gateway/lifecycle/runtime.h"
#include "gateway/integrations/switches.h"
#include "gateway/server/tls_config.h"
#include "shell/socket_errors.h"
#include "util/log.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view kLogTarget = "corvane::gateway::server";

bool is_live(std::uint64_t generation) { return live_runtime_generation() == generation; }

// A state without dependencies has no host; its listener then serves without sending events.
void nudge(const std::shared_ptr<Host>& host) {
  if (host) nudge_api_state(*host);
}

// The value carries over and the category is matched, so a Boost system error EADDRINUSE still
// compares equal to `std::errc::address_in_use` afterwards.
std::error_code to_std_error(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return {ec.value(), std::system_category()};
  return {ec.value(), std::generic_category()};
}

ShutdownSignal poll_for_switch_off(PollSleeper sleep) {
  return [sleep = std::move(sleep)]() { return shutdown_when_disabled(sleep); };
}

// The served router, or none after logging why it could not be built.
std::shared_ptr<const ServedRouter> served_router_for(GatewayState state, RouterLayers layers) {
  auto router = build_served_router(std::move(state), std::move(layers));
  if (!router) {
    CZ_ERROR("gateway server error: {}", router.error());
    return nullptr;
  }
  return std::make_shared<const ServedRouter>(std::move(*router));
}

}  // namespace

void nudge_api_state(Host& host) {
  host.emit(API_STATE_EVENT, to_json(ApiStateSnapshot{.effective_enabled = effective_api_enabled(),
                                                      .persist_failed = false}));
}

void record_tls_failure(std::uint64_t generation, std::string message, Host& host) {
  if (!is_live(generation)) return;
  record_bind_failure({.code = ApiFailureCode::TlsCert, .message = std::move(message), .retryable = false});
  nudge_api_state(host);
}

shell::Task<void> serve_http(GatewayState state, std::string address, std::uint64_t generation,
                             ListenerOptions options) {
  // Taken now because `state` is moved into the router below, while the events at the end still
  // need the host.
  std::shared_ptr<Host> host = state.deps ? state.deps->host() : nullptr;
  const auto executor = co_await boost::asio::this_coro::executor;

  // Stays `invalid_argument` when the address does not parse, so the failure path has an error to
  // map in that case too.
  std::error_code bind_error = std::make_error_code(std::errc::invalid_argument);
  std::shared_ptr<tcp::acceptor> listener;
  if (auto endpoint = parse_socket_address(address)) {
    auto bound = bind_listener(executor, *endpoint);
    if (bound) {
      listener = std::move(*bound);
    } else {
      bind_error = to_std_error(bound.error());
    }
  }
  if (!listener) {
    const bool live = with_gateway_runtime([&](RuntimeSlot& slot) {
      if (!slot || slot->generation() != generation) return false;
      record_bind_failure(map_bind_err(bind_error));
      GATEWAY_ENABLED.store(false);
      WEBHOOKS_LIVE.store(false);
      LISTENERS_BOUND.store(false);
      return true;
    });
    CZ_ERROR("gateway failed to bind {}: {}", address, bind_error.message());
    // Sent after the runtime slot is released. A listener of an older generation leaves the state
    // alone and just logs.
    if (live) nudge(host);
    co_return;
  }

  CZ_INFO("gateway listening on {}", address);
  if (is_live(generation)) {
    LISTENERS_BOUND.store(true);
    clear_bind_failure();
    nudge(host);
  }
  if (auto router = served_router_for(std::move(state), std::move(options.layers))) {
    auto served = co_await serve_connections(listener, std::move(router), nullptr,
                                             poll_for_switch_off(std::move(options.sleep)), options.serve);
    if (!served) CZ_ERROR("gateway server error: {}", served.error());
  } else {
    // Without a router nothing will accept on the bound port, so it is given back before the state
    // is reset below.
    boost::system::error_code ignored;
    listener->close(ignored);
  }
  if (is_live(generation)) {
    LISTENERS_BOUND.store(false);
    nudge(host);
  }
}

shell::Task<void> serve_https(GatewayState state, std::string address, std::string certificate_pem,
                              std::string key_pem, std::uint64_t generation, ListenerOptions options) {
  std::shared_ptr<Host> host = state.deps ? state.deps->host() : nullptr;
  auto record = [&](std::string message) {
    // Without a host the failure goes to the log alone.
    if (host) record_tls_failure(generation, std::move(message), *host);
  };
  const auto executor = co_await boost::asio::this_coro::executor;

  auto endpoint = parse_socket_address(address);
  if (!endpoint) {
    record(fmt::format("the LAN bind address {} is invalid: {}", address, endpoint.error()));
    CZ_ERROR("gateway failed to parse LAN bind address {}: {}", address, endpoint.error());
    co_return;
  }
  auto router = served_router_for(std::move(state), std::move(options.layers));
  if (!router) co_return;

  // Reading and checking the key is blocking work: it runs on the blocking pool, never on a serving thread.
  util::Result<std::shared_ptr<boost::asio::ssl::context>> tls = util::fail(std::string());
  // The job owns the certificate and key texts, so it does not depend on this coroutine's
  // parameters while it runs on another thread.
  auto build = [certificate_pem = std::move(certificate_pem), key_pem = std::move(key_pem)] {
    return build_tls_config(certificate_pem, key_pem);
  };
  if (auto* runtime = shell::Runtime::current()) {
    auto pending = runtime->spawn_blocking(std::move(build));
    tls = co_await std::move(pending);
  } else {
    tls = build();
  }
  if (!tls) {
    record(fmt::format("the LAN TLS config could not be built: {}", tls.error()));
    CZ_ERROR("gateway failed to build LAN TLS config: {}", tls.error());
    co_return;
  }

  CZ_INFO("gateway listening (TLS) on {}", address);
  util::Result<void> served;
  if (auto bound = bind_listener(executor, *endpoint)) {
    if (is_live(generation)) {
      LAN_BOUND_GENERATION.store(generation);
      nudge(host);
    }
    ServeOptions serve = options.serve;
    // Every device of the network shares this listener: none may take all of it.
    if (!serve.max_connections_per_peer) serve.max_connections_per_peer = LAN_MAX_CONNECTIONS_PER_PEER;
    served = co_await serve_connections(std::move(*bound), std::move(router), std::move(*tls),
                                        poll_for_switch_off(std::move(options.sleep)), serve);
  } else {
    served = util::fail(shell::socket_error_text(bound.error()));
  }
  if (!served) {
    // Cleared before `record`, so that its event goes out with the number already reset. The
    // exchange succeeds just for our own number: if generation 5 has stored 5, a draining 4 leaves
    // it alone.
    std::uint64_t expected = generation;
    LAN_BOUND_GENERATION.compare_exchange_strong(expected, 0);
    record(fmt::format("the LAN TLS listener stopped: {}", served.error()));
    CZ_ERROR("gateway TLS server error: {}", served.error());
  }
  // A fresh copy, since a failed exchange overwrites `expected` with the value it found. After the
  // error branch the number is no longer ours, so this exchange fails and no second event follows.
  std::uint64_t expected = generation;
  if (LAN_BOUND_GENERATION.compare_exchange_strong(expected, 0)) nudge(host);
}

}  // namespace corvane::gateway
