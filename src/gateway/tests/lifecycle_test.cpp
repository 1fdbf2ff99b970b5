// The gateway start-up on a headless shell with a real database and real loopback sockets: the look-ups of the
// application state, the switch, the failures it records, the late switch-off and a superseded record, the
// loopback and LAN listeners with the certificate's fingerprint, and the private fallback upload folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "database/app_state.h"
#include "database/database_manager.h"
#include "gateway/auth/auth.h"
#include "gateway/pairing/cert_fingerprint.h"
#include "gateway/lifecycle/lifecycle.h"
#include "gateway/tests/listener_test_support.h"
#include "gateway/tests/sent_events.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::gateway {
namespace {

using testing::Client;
using testing::eventually;
using testing::free_port;
using testing::QuietSink;
using testing::run_program;
using util::testing::read_file;
using util::testing::write_file;
namespace fs = std::filesystem;

// A sink that goes nowhere: the record left in the process-wide slot after a test must not reach its shell.
class StartupTest : public ::testing::Test {
 protected:
  // Clears the process-wide switches first, then builds a shell that has no application state yet.
  // A test adds that state itself with add_app_state, or has it appear during a pause, because
  // start-up has to cope with its absence.
  void SetUp() override {
    GATEWAY_ENABLED = false;
    LISTENERS_BOUND = false;
    LAN_BOUND_GENERATION = 0;
    clear_bind_failure();
    clear_cert_fingerprint_for_tests();
    shell::ShellHooks hooks;
    const auto app_data = tmp_.path() / "app";
    hooks.app_data_dir = [app_data] { return util::Result<fs::path>(app_data); };
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    config_.enabled = true;
    // Each test takes its own free ports, so a listener of an earlier test cannot answer for this
    // one.
    config_.port = free_port();
    config_.tls_port = free_port();
  }

  // The order matters. The switch goes off so that serving start-ups can finish, and each is
  // awaited because it uses the shell and this fixture by reference. A record with a quiet sink
  // then takes the slot, and only after that is the shell destroyed; otherwise the old record
  // could still reach it.
  void TearDown() override {
    GATEWAY_ENABLED = false;
    for (const auto& ended : started_) EXPECT_TRUE(eventually([&] { return ended->load(); })) << "start-up never ended";
    GatewayRuntime quiet(std::make_unique<QuietSink>());
    (void)quiet.start();
    quiet.disable(false);
    set_gateway_runtime(std::move(quiet));
    shell_.reset();
    LISTENERS_BOUND = false;
    LAN_BOUND_GENERATION = 0;
    clear_bind_failure();
  }

  // Start-up finds the database only once this has run. It is called from the test body, or from
  // the pause hook on the shell's runtime.
  void add_app_state() {
    auto manager = database::DatabaseManager::open((tmp_.path() / "meetings.sqlite").string(),
                                                   (tmp_.path() / "legacy.sqlite").string());
    ASSERT_TRUE(manager) << manager.error().text();
    shell_->state().manage(std::make_shared<database::AppState>(database::AppState{std::move(*manager)}));
  }
  // Needs add_app_state to have run, since the looked-up state is dereferenced without a check.
  // The reference points into the state that the shell holds.
  const database::Pool& pool() { return shell_->state().try_get<database::AppState>()->database_manager.pool(); }

  // Gives -1 when the query fails or yields no row, so a check for zero cannot pass because of a
  // broken query.
  std::int64_t count(const std::string& sql) {
    auto c = pool().acquire();
    auto n = (*c)->query_optional<std::int64_t>(sql, {}, [](const database::Statement& s) { return s.get_int64(0); });
    return n && *n ? **n : -1;
  }

  fs::path token_file() const { return tmp_.path() / "app" / "gateway-token"; }
  fs::path imports() const { return tmp_.path() / "imports"; }

  // The hooks capture this, so a start-up that uses them has to end before the fixture does;
  // TearDown waits for that.
  StartOptions options() {
    StartOptions o;
    // The first read gives config_ and each later one gives later_config_ if that is set. A test
    // can thus show start-up one file at the beginning and a changed one before it binds. The lock
    // is there because the hook runs on the shell's runtime.
    o.read_config = [this] {
      std::lock_guard lock(mutex_);
      ++config_reads_;
      return config_reads_ > 1 && later_config_ ? *later_config_ : config_;
    };
    // Returns at once, so the tests do not really wait; it only checks the requested length and
    // counts. The state is added when the count reaches app_state_at_pause_, so a value of 3 adds
    // it in the third pause.
    o.pause = [this](std::chrono::milliseconds pause) -> shell::Task<void> {
      EXPECT_EQ(pause, std::chrono::milliseconds(300));
      if (++pauses_ == app_state_at_pause_) add_app_state();
      co_return;
    };
    o.token_path = [this] { return util::Result<fs::path>(token_file()); };
    o.imports_dir = [this] { return util::Result<fs::path>(imports()); };
    o.ensure_cert = [this] { return ensure_cert(tmp_.path() / "app" / "cert.pem", tmp_.path() / "app" / "key.pem"); };
    // Keeps the LAN listener on loopback as well; it stays apart from the plain listener by its
    // port.
    o.lan_host = "127.0.0.1";
    return o;
  }

  // Runs start-up on the shell's runtime; the flag turns true when it ended.
  std::shared_ptr<std::atomic<bool>> start(StartOptions o) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    started_.push_back(ended);
    // The task shares ownership of the options, because this function returns while start-up may
    // still be running.
    auto held = std::make_shared<StartOptions>(std::move(o));
    // Only a reference is taken, so the shell must stay alive until the ended flag is set.
    shell::Shell& app = *shell_;
    shell_->runtime().spawn_task([&app, held, ended]() -> shell::Task<void> {
      co_await start_gateway(app, std::move(*held));
      ended->store(true);
    });
    return ended;
  }
  // Meant for start-ups that stop by themselves. One that goes on to serve ends only after the
  // switch is turned off and would time out here.
  void run_to_end(StartOptions o) {
    auto ended = start(std::move(o));
    ASSERT_TRUE(eventually([&] { return ended->load(); }));
  }

  std::size_t events_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : shell_->events()) n += e.event == name;
    return n;
  }

  util::testing::TempDir tmp_{"cz-gateway-start"};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::mutex mutex_;
  GatewayConfig config_;
  std::optional<GatewayConfig> later_config_;  // what every read after the first gives, when set
  int config_reads_ = 0;
  // Atomic because the hook counts on the shell's runtime while the test reads from its own
  // thread.
  std::atomic<int> pauses_{0};
  // At 0 the pause hook adds no state, since the first pause already counts as 1.
  int app_state_at_pause_ = 0;
  std::vector<std::shared_ptr<std::atomic<bool>>> started_;
};

TEST_F(StartupTest, TheApplicationStateFoundAtTheFourthLookUpCostsThreePauses) {
  // Look-ups one to three find nothing, the third pause adds the state, and the fourth look-up
  // succeeds.
  app_state_at_pause_ = 3;
  config_.enabled = false;
  util::testing::LogCapture logs;
  run_to_end(options());
  EXPECT_EQ(pauses_, 3);
  EXPECT_EQ(logs.count_containing("gateway: integrations are disabled; gateway not started this run"), 1u);
  // Switched off: nothing in the database, nothing recorded, no event.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'gateway_tokens'"), 0);
  EXPECT_FALSE(fs::exists(token_file()));
  EXPECT_EQ(last_bind_failure(), std::nullopt);
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(StartupTest, AnApplicationStateNeverFoundEndsAfterTenLookUpsAndNinePauses) {
  util::testing::LogCapture logs;
  run_to_end(options());
  // Ten look-ups have nine gaps between them; there is no pause after the last one.
  EXPECT_EQ(pauses_, 9);
  EXPECT_EQ(logs.count_containing(
                "gateway: AppState/pool not available after 10 retries; gateway not started this run"),
            1u);
  // The configuration is not even read before the application state is found.
  EXPECT_EQ(config_reads_, 0);
  EXPECT_EQ(last_bind_failure(), std::nullopt);
  EXPECT_TRUE(shell_->events().empty());
}

TEST_F(StartupTest, AGatewaySchemaThatCannotBePreparedIsRecordedAsADatabaseFailure) {
  add_app_state();
  // A view in the place of a gateway table: the schema cannot be brought up to date.
  ASSERT_TRUE(pool().execute("CREATE VIEW gateway_audit_log AS SELECT 1 AS id"));
  util::testing::LogCapture logs;
  run_to_end(options());
  auto failure = last_bind_failure();
  ASSERT_TRUE(failure);
  // The failure is stored with a code and a retry flag besides being logged, and one event tells
  // the shell that the state changed.
  EXPECT_EQ(failure->code, ApiFailureCode::Db);
  EXPECT_TRUE(failure->retryable);
  EXPECT_TRUE(failure->message.starts_with("the gateway database could not be prepared: ")) << failure->message;
  EXPECT_EQ(logs.count_containing("gateway: failed to ensure gateway schema: "), 1u);
  EXPECT_EQ(events_named("integrations-api-state"), 1u);
  // The schema is prepared before the credential, so a failure there must leave no token file
  // behind.
  EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(StartupTest, AFailingPairingStoreOrCredentialIsRecordedAndStartUpEnds) {
  add_app_state();
  auto o = options();
  // Replaces only the pairing step, so the gateway schema before it is still prepared for real and
  // the injected text shows up unchanged in the message.
  o.pairing.ensure_schema = [](const database::Pool&) { return util::Status(util::fail("disk I/O error")); };
  run_to_end(std::move(o));
  auto failure = last_bind_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, ApiFailureCode::Db);
  EXPECT_EQ(failure->message, "the pairing store could not be prepared: disk I/O error");

  // A directory in the place of the token file makes the write fail. The second run takes fresh
  // options, so the pairing step works again and start-up gets as far as the credential.
  fs::create_directories(token_file());  // the credential file cannot be written
  run_to_end(options());
  failure = last_bind_failure();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, ApiFailureCode::Other);
  EXPECT_TRUE(failure->retryable);
  EXPECT_TRUE(failure->message.starts_with("the loopback token could not be initialized: Failed to write loopback "
                                           "token file: "))
      << failure->message;
  // One event for each of the two failed runs.
  EXPECT_EQ(events_named("integrations-api-state"), 2u);
  EXPECT_TRUE(testing::connect_refused(config_.port));
}

TEST_F(StartupTest, ASwitchOffDuringStartUpAbandonsTheRunBeforeAnythingIsPublished) {
  add_app_state();
  // The first read still says enabled, so start-up sets out; a later read says disabled and must
  // stop it before it binds.
  later_config_ = config_;
  later_config_->enabled = false;  // the file as the Settings command left it while the credential was prepared
  const auto live_before = live_runtime_generation();
  util::testing::LogCapture logs;
  run_to_end(options());
  EXPECT_EQ(logs.count_containing("gateway: an operator disable landed during startup; abandoning this run before "
                                  "bind"),
            1u);
  // An unchanged generation shows that no runtime record was published by the abandoned run.
  EXPECT_EQ(live_runtime_generation(), live_before);
  EXPECT_EQ(events_named("integrations-api-state"), 0u);
  EXPECT_TRUE(fs::exists(token_file())) << "the credential step had run";
  EXPECT_TRUE(testing::connect_refused(config_.port));
}

TEST_F(StartupTest, ARecordRefusedAsSupersededBindsNoListener) {
  add_app_state();
  auto o = options();
  // A newer start is published while this one is still setting up.
  o.spawn_event_bridge = [](shell::Shell&, const EventBus&) {
    GatewayRuntime newer(std::make_unique<QuietSink>());
    (void)newer.start();
    // The newer record now holds the slot, so the older run is turned away when it tries to
    // publish and must give up without binding.
    set_gateway_runtime(std::move(newer));
    return std::vector<ListenerId>{};
  };
  util::testing::LogCapture logs;
  run_to_end(std::move(o));
  EXPECT_EQ(logs.count_containing("was superseded before it bound; not serving this run"), 1u);
  EXPECT_TRUE(testing::connect_refused(config_.port));
  EXPECT_FALSE(LISTENERS_BOUND.load());
}

TEST_F(StartupTest, AStartServesLoopbackWithTheCredentialItWroteAndEndsWhenSwitchedOff) {
  add_app_state();
  fs::create_directories(imports());
  write_file(imports() / "left-over.mp3", "stale upload");
  // Arbitrary ids whose only purpose is to be found again in the published record.
  std::vector<ListenerId> bridged{41, 42};
  auto o = options();
  o.spawn_event_bridge = [bridged](shell::Shell&, const EventBus&) { return bridged; };
  // Created before start-up so that it also catches the event sent while the credential is being
  // prepared.
  testing::SentEvents sent;
  auto ended = start(std::move(o));
  ASSERT_TRUE(eventually([&] { return LISTENERS_BOUND.load(); }));
  std::vector<testing::Sent> granted;
  for (const auto& e : sent.sent()) {
    if (e.name == "automation_consumer_granted") granted.push_back(e);
  }
  // Exactly one grant is reported for the first-party credential, with a single scope.
  ASSERT_EQ(granted.size(), 1u);
  EXPECT_EQ(granted[0].properties, (finalize::EventProperties{{"kind", "loopback"}, {"scope_count", "1"}}));

  auto health = Client(config_.port).get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result_int(), 200u);
  const std::string token = read_file(token_file());
  EXPECT_EQ(token.size(), 43u);
  // Only the owner may read or write the file, since it holds the credential in plain text.
  EXPECT_EQ(util::testing::mode_of(token_file()), 0600u);
  auto refused = Client(config_.port).get("/v1/meetings", "Authorization: Bearer " + token + "\r\n");
  ASSERT_TRUE(refused);
  // The token is recognised, but its consumer is switched off, which gives 403 with a code of its
  // own. Health, by contrast, answered without a token.
  EXPECT_EQ(refused->result_int(), 403u);
  auto body = util::parse_strict(refused->body());
  ASSERT_TRUE(body) << refused->body();
  EXPECT_EQ((*body)["error"]["code"].get<std::string>(), "consumer_disabled");
  EXPECT_EQ((*body)["error"]["message"].get<std::string>(), auth::FIRST_PARTY_DISABLED);

  EXPECT_FALSE(fs::exists(imports() / "left-over.mp3")) << "the upload folder is swept at start";
  EXPECT_TRUE(GATEWAY_ENABLED.load());
  // Copies the ids out inside the callback, so nothing refers to the slot afterwards; an empty
  // slot gives an empty list.
  const auto live = with_gateway_runtime([](RuntimeSlot& slot) { return slot ? slot->listeners() : std::vector<ListenerId>{}; });
  EXPECT_EQ(live, bridged);
  const auto first = shell_->events();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first.front().event, "integrations-api-state");
  EXPECT_EQ(util::to_compact(first.front().payload), R"({"effective_enabled":true,"persist_failed":false})");

  // The listeners watch this flag: turning it off ends the start-up task, and the bound flag is
  // cleared by the time it has ended.
  GATEWAY_ENABLED = false;
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
  EXPECT_FALSE(LISTENERS_BOUND.load());
}

TEST_F(StartupTest, WithTheLanOnItServesHttpsWithThePublishedFingerprintBesideLoopback) {
  add_app_state();
  later_config_ = config_;
  // The first read has the LAN off and a later one has it on, so the listener appears only if the
  // later read is the one that counts.
  later_config_->lan_enabled = true;  // switched on while start-up ran: the listener configuration decides
  util::testing::LogCapture logs;
  auto ended = start(options());
  // Waits for both marks, since the loopback and the LAN listener each report on their own.
  ASSERT_TRUE(eventually([&] { return LISTENERS_BOUND.load() && LAN_BOUND_GENERATION.load() != 0; }));

  // The certificate is self-signed, so curl is told not to verify it; the output is discarded and
  // only the status code is printed.
  auto curl = run_program({"curl", "-sk", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                           fmt::format("https://127.0.0.1:{}/health", config_.tls_port)});
  EXPECT_EQ(curl.stdout_data, "200") << curl.stderr_data;
  ASSERT_TRUE(Client(config_.port).get("/health"));
  // The files exist by now, so this call returns the certificate in use and its fingerprint can be
  // compared with the published one.
  auto material = ensure_cert(tmp_.path() / "app" / "cert.pem", tmp_.path() / "app" / "key.pem");
  ASSERT_TRUE(material);
  EXPECT_EQ(cert_fingerprint(), material->fingerprint);
  EXPECT_EQ(logs.count_containing(fmt::format("gateway LAN HTTPS on 127.0.0.1:{} (self-signed; pin fingerprint {})",
                                              config_.tls_port, material->fingerprint)),
            1u);

  GATEWAY_ENABLED = false;
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
  // The generation goes back to 0 when the run ends, so a non-zero value means that a LAN listener
  // is up.
  EXPECT_EQ(LAN_BOUND_GENERATION.load(), 0u);
}

TEST_F(StartupTest, ACertificateFailureLeavesLoopbackOnlyAndRecordsNothing) {
  add_app_state();
  config_.lan_enabled = true;
  auto o = options();
  // The error text returns in the log line below, which shows that the cause is not lost although
  // start-up carries on.
  o.ensure_cert = [] { return util::Result<TlsMaterial>(util::fail("no PEM body found")); };
  util::testing::LogCapture logs;
  auto ended = start(std::move(o));
  ASSERT_TRUE(eventually([&] { return LISTENERS_BOUND.load(); }));
  EXPECT_EQ(logs.count_containing("gateway: failed to prepare LAN TLS cert (no PEM body found); LAN HTTPS listener "
                                  "not started, loopback HTTP only"),
            1u);
  EXPECT_TRUE(Client(config_.port).get("/health"));
  EXPECT_TRUE(testing::connect_refused(config_.tls_port));
  // Loopback still serves, so the missing LAN listener is no bind failure, and no fingerprint may
  // be published for it.
  EXPECT_EQ(last_bind_failure(), std::nullopt);
  EXPECT_EQ(cert_fingerprint(), std::nullopt);
  GATEWAY_ENABLED = false;
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

TEST_F(StartupTest, ANewCertificateMadeAfterItsFilesWereDeletedIsTheOnePublished) {
  add_app_state();
  config_.lan_enabled = true;
  std::vector<std::string> fingerprints;
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      // Removing the key alone is enough: the remaining certificate file is of no use without it,
      // and a new pair is made. The new ports keep the second run independent of when the first
      // ones are released.
      fs::remove(tmp_.path() / "app" / "key.pem");
      config_.port = free_port();
      config_.tls_port = free_port();
    }
    auto ended = start(options());
    // The first run set the generation back to 0 when it ended, so in the second pass a non-zero
    // value comes from the second run.
    ASSERT_TRUE(eventually([&] { return LAN_BOUND_GENERATION.load() != 0; }));
    ASSERT_TRUE(cert_fingerprint());
    fingerprints.push_back(*cert_fingerprint());
    GATEWAY_ENABLED = false;
    ASSERT_TRUE(eventually([&] { return ended->load(); }));
  }
  EXPECT_NE(fingerprints[0], fingerprints[1]);
  auto current = ensure_cert(tmp_.path() / "app" / "cert.pem", tmp_.path() / "app" / "key.pem");
  ASSERT_TRUE(current);
  // Compares with the files on disk too, because a fingerprint that is merely different could
  // still belong to another certificate.
  EXPECT_EQ(fingerprints[1], current->fingerprint);
}

constexpr const char* kStartInNamespace = "CORVANE_GATEWAY_START_TEST_IN_NETNS";

// 0.0.0.0 is bound only inside a network namespace of the test's own (`unshare -rn`).
TEST_F(StartupTest, OnAllInterfacesTheCertificateServedIsTheOneWhoseFingerprintIsPublished) {
  // Without the variable this is the outer process: it runs the test again inside a namespace and
  // returns, or skips with the reason if that cannot be done. The process inside finds the
  // variable set and goes on.
  if (std::getenv(kStartInNamespace) == nullptr) {
    if (auto skip = testing::rerun_in_network_namespace(kStartInNamespace)) GTEST_SKIP() << *skip;
    return;
  }
  auto up = run_program({"ip", "link", "set", "lo", "up"});
  ASSERT_EQ(up.status.code(), 0) << up.stderr_data;
  add_app_state();
  config_.lan_enabled = true;
  auto o = options();
  o.lan_host = "0.0.0.0";
  auto ended = start(std::move(o));
  ASSERT_TRUE(eventually([&] { return LAN_BOUND_GENERATION.load() != 0; }));

  // Takes the certificate from a real TLS handshake instead of the file, so the check covers what
  // a client is shown.
  auto served = run_program({"openssl", "s_client", "-connect", fmt::format("127.0.0.1:{}", config_.tls_port),
                             "-servername", "localhost"});
  const auto begin = served.stdout_data.find("-----BEGIN CERTIFICATE-----");
  const auto end = served.stdout_data.find("-----END CERTIFICATE-----");
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos) << served.stdout_data << served.stderr_data;
  // find gives the start of the end marker, and the marker is 25 characters long, so adding 25
  // keeps it in the cut.
  write_file(tmp_.path() / "served.pem", served.stdout_data.substr(begin, end + 25 - begin) + "\n");
  auto der = run_program({"openssl", "x509", "-in", (tmp_.path() / "served.pem").string(), "-outform", "der", "-out",
                          (tmp_.path() / "served.der").string()});
  ASSERT_EQ(der.status.code(), 0) << der.stderr_data;
  auto sum = run_program({"sha256sum", (tmp_.path() / "served.der").string()});
  ASSERT_TRUE(cert_fingerprint());
  // The fingerprint is the SHA-256 of the DER form. sha256sum prints 64 hex digits followed by the
  // file name, hence the cut.
  EXPECT_EQ(sum.stdout_data.substr(0, 64), *cert_fingerprint());
  GATEWAY_ENABLED = false;
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

TEST(FallbackImportsDir, LiesInAPrivateFolderOfThisUserAndRefusesAPlantedOne) {
  util::testing::TempDir tmp("cz-gateway-fallback");
  // The folder name carries the user id, so different users of one temporary folder do not share
  // it.
  const fs::path own = tmp.path() / ("corvane-" + std::to_string(::getuid()));
  auto made = fallback_imports_dir(tmp.path());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, own / "agent-imports");
  EXPECT_EQ(util::testing::mode_of(own), 0700u);
  EXPECT_TRUE(fallback_imports_dir(tmp.path())) << "a second start finds its own folder";

  // The folder still belongs to this user; the wider mode alone is enough for a refusal.
  fs::permissions(own, fs::perms::all);  // as if planted, open to everyone
  EXPECT_FALSE(fallback_imports_dir(tmp.path()));
  fs::remove_all(own);
  fs::create_directories(tmp.path() / "elsewhere");
  // The link leads to an ordinary folder of the same user, so what is refused is the link itself
  // and not its target.
  fs::create_symlink(tmp.path() / "elsewhere", own);
  EXPECT_FALSE(fallback_imports_dir(tmp.path())) << "a link in its place is refused";
}

TEST_F(StartupTest, WithoutACacheFolderTheSweepUsesThePrivateFallback) {
  add_app_state();
  const fs::path temp = tmp_.path() / "tmp";
  fs::create_directories(temp / ("corvane-" + std::to_string(::getuid())) / "agent-imports");
  // create_directories follows the umask and may leave the folder open to others; without the
  // owner-only mode the fallback would refuse it and the sweep would not reach the stray file.
  fs::permissions(temp / ("corvane-" + std::to_string(::getuid())), fs::perms::owner_all);
  const fs::path stray = temp / ("corvane-" + std::to_string(::getuid())) / "agent-imports" / "stray.wav";
  write_file(stray, "x");
  auto o = options();
  // With no cache folder to offer, start-up must turn to the temporary folder given by the next
  // hook, not fail.
  o.imports_dir = [] { return util::Result<fs::path>(util::fail("no cache folder")); };
  o.temp_dir = [temp] { return temp; };
  auto ended = start(std::move(o));
  ASSERT_TRUE(eventually([&] { return LISTENERS_BOUND.load(); }));
  // The sweep runs before the listeners are bound, so the file must already be gone at this point.
  EXPECT_FALSE(fs::exists(stray));
  GATEWAY_ENABLED = false;
  EXPECT_TRUE(eventually([&] { return ended->load(); }));
}

}  // namespace
}  // namespace corvane::gateway
