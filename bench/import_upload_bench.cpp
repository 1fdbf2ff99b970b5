// The import upload route storing a 2,147,483,648-byte wav sent over a real loopback connection: the body is
// written to the imports folder piece by piece, never held whole. Goal: the process's resident memory grows by at
// most 32 MiB over the upload; the throughput is printed. The job system is not part of the measured road: the
// host accepts the import with a fixed id, and the stored file is deleted afterwards.
#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "database/database_manager.h"
#include "database/pool.h"
#include "gateway/server/http_server.h"
#include "gateway/lifecycle/import_lifecycle.h"
#include "gateway/routes/router.h"
#include "gateway/integrations/switches.h"
#include "gateway/tests/fake_seam.h"
#include "process_memory.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/temp_dir.h"

namespace {

using namespace corvane;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Must stay a whole multiple of the 1 MiB chunk sent below: the send loop only writes full chunks,
// so any other size would put more bytes on the wire than Content-Length declares.
constexpr std::uint64_t kUploadBytes = 2147483648ULL;
constexpr std::uint64_t kGrowthLimit = 32ULL * 1024 * 1024;

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "import_upload_bench: {}\n", what);
  std::exit(1);
}

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM").
std::uint64_t status_bytes(const char* field) { return corvane::bench::status_kib(field) * 1024; }

}  // namespace

// Client and server share this process: the main thread writes the request with blocking calls
// while the runtime's tasks receive and store it. The measured growth therefore covers both ends
// of the connection.
int main() {
  // Declared first so that it is destroyed last, after the pool, the shell and the router state
  // that use paths inside it.
  util::testing::TempDir tmp("cz-import-upload-bench");
  // The application's own database, as it is opened at launch (the transcription settings live there).
  auto manager = database::DatabaseManager::open((tmp.path() / "corvane_meetings.sqlite").string(),
                                                 (tmp.path() / "corvane_meetings.db").string());
  if (!manager) die(manager.error().text());
  auto pool = std::make_shared<database::Pool>(manager->pool());

  shell::ShellHooks hooks;
  // Points the shell's application data at the temporary folder, so the run does not touch the
  // user's own.
  hooks.app_data_dir = [app = tmp.path() / "app"] { return util::Result<std::filesystem::path>(app); };
  auto shell = shell::HeadlessShell::build(std::move(hooks));
  if (!shell) die(shell.error());
  auto deps = std::make_shared<gateway::testing::FakeGatewayDeps>(**shell, pool);
  deps->fake_host->import_answer = std::string("bench-job");

  gateway::GatewayState state;
  state.deps = deps;
  // A fresh folder under the temporary one, so after the upload the total size of its files can be
  // compared with the bytes sent.
  state.imports_dir = tmp.path() / "cache" / "agent-imports";
  state.import_lifecycle = std::make_shared<gateway::ImportTempLifecycle>(
      gateway::IMPORT_BUDGET_BYTES, gateway::IMPORT_MAX_LIVE, gateway::IMPORT_DECODED_LIMIT_BYTES);
  gateway::RouterLayers layers;
  // Stands in for the token check: whoever calls gets the Write scope, which is why the request
  // head below carries no Authorization header.
  layers.authenticate = [](const gateway::GatewayState&, const gateway::GatewayRequest&)
      -> shell::Task<std::expected<gateway::AuthContext, gateway::GatewayError>> {
    gateway::AuthContext caller;
    caller.token_id = "bench";
    caller.scopes = {gateway::Scope::Write};
    co_return caller;
  };
  auto router = gateway::build_router(state, std::move(layers));
  if (!router) die(router.error());

  gateway::GATEWAY_ENABLED = true;
  auto& runtime = (*shell)->runtime();
  // Port 0 lets the system pick a free port; the number it chose is read back from the listener
  // for the client to connect to.
  auto listener = gateway::bind_listener(runtime.executor(), tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  if (!listener) die("bind failed");
  const std::uint16_t port = (*listener)->local_endpoint().port();
  auto stop = std::make_shared<shell::Channel<int>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto served = std::make_shared<const gateway::ServedRouter>(std::move(*router));
  // The task captures its shared pointers by value, so listener, router and flags live as long as
  // it needs them. The server runs until the stop channel delivers a value, and `ended` is set
  // only once serve_connections has returned.
  runtime.spawn_task([listener = *listener, served, stop, ended]() -> shell::Task<void> {
    auto signal = [stop]() -> shell::Task<void> { co_await stop->receive(); };
    co_await gateway::serve_connections(listener, served, nullptr, signal);
    ended->store(true);
  });

  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port));
  const std::string head = fmt::format(
      "POST /v1/jobs/import?filename=long.wav HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", kUploadBytes);
  // The body is plain letters, as only its size matters here. One buffer is reused for every write
  // and is filled before the baseline is read, so the client's own data is already part of
  // `before`.
  const std::string chunk(1024 * 1024, 'a');

  // The peak is reset before the baseline is taken; otherwise a higher mark left by the setup
  // above would count as growth of the upload.
  corvane::bench::reset_peak();
  const std::uint64_t before = status_bytes("VmRSS");
  const auto started = std::chrono::steady_clock::now();
  net::write(socket, net::buffer(head));
  // 2,147,483,648 / 1,048,576 gives 2,048 writes. Each blocks until the socket has taken the whole
  // chunk, so the client goes no faster than the connection drains.
  for (std::uint64_t sent = 0; sent < kUploadBytes; sent += chunk.size()) net::write(socket, net::buffer(chunk));
  std::string reply;
  boost::system::error_code ec;
  char buffer[4096];
  // Reads until both the blank line after the headers and a closing brace of the JSON body have
  // arrived. A closed connection or read error also ends the loop, and the status check further
  // down then judges whatever was received.
  while (reply.find("\r\n\r\n") == std::string::npos || reply.find("}") == std::string::npos) {
    const std::size_t n = socket.read_some(net::buffer(buffer), ec);
    if (ec) break;
    reply.append(buffer, n);
  }
  // Taken after the reply, so the time covers the server's answer and not just the sending.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t peak = status_bytes("VmHWM");
  // Both figures are unsigned: without the comparison, a peak below the baseline would wrap to a
  // huge growth.
  const std::uint64_t growth = peak > before ? peak - before : 0;

  // The loop after this waits for the server task to finish, so the gateway is switched off and
  // the folder inspected only when nothing is being served any more.
  stop->send(1);
  socket.close();
  while (!ended->load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  gateway::GATEWAY_ENABLED = false;

  // rfind with position 0 is a starts-with test; an empty reply fails it too.
  if (reply.rfind("HTTP/1.1 202", 0) != 0) die("the upload was not accepted: " + reply.substr(0, reply.find("\r\n")));
  // Sums every file in the folder, so a short file or an extra one left beside it both show as a
  // wrong total.
  std::uint64_t stored = 0;
  for (const auto& entry : std::filesystem::directory_iterator(state.imports_dir)) stored += entry.file_size();
  if (stored != kUploadBytes) die(fmt::format("stored {} bytes", stored));

  fmt::print("import upload of {} bytes over loopback: {:.2f} s, {:.1f} MiB/s; resident growth {:.1f} MiB "
             "(limit 32 MiB); {} cores\n",
             kUploadBytes, seconds, static_cast<double>(kUploadBytes) / (1024.0 * 1024.0) / seconds,
             static_cast<double>(growth) / (1024.0 * 1024.0), std::thread::hardware_concurrency());
  // Checked after the print, so the figures are visible even when the run fails.
  if (growth > kGrowthLimit) die("resident growth above the limit");
  return 0;
}
