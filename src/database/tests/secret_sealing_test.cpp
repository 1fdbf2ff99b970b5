#include "database/secret_sealing.h"

#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>

#include "database/credential_store.h"
#include "util/process.h"
#include "util/testing/private_bus.h"
#include "util/testing/temp_dir.h"

namespace corvane::database {
namespace {

std::filesystem::path temp_folder(const std::string& tag) {
  auto dir = std::filesystem::temp_directory_path() /
             ("corvane-" + tag + "-" + std::to_string(std::random_device{}()) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(SecretSealer, SealsWithFreshNonceAndOpensOnlyUnderItsKey) {
  auto store = std::make_shared<MemoryCredentialStore>();
  SecretSealer sealer(store);
  auto a = sealer.seal("sk-abc");
  auto b = sealer.seal("sk-abc");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with(SEALED_MARKER));
  EXPECT_NE(*a, *b);  // a random nonce per value
  EXPECT_EQ(a->find("sk-abc"), std::string::npos);
  EXPECT_EQ(*sealer.unseal(*a), "sk-abc");
  EXPECT_EQ(*sealer.unseal(""), "");
  EXPECT_EQ(*sealer.unseal(*sealer.seal("")), "");
  EXPECT_EQ(*sealer.unseal("legacy-clear"), "legacy-clear");

  // A flipped byte fails the tag; a value sealed under another key does not open.
  std::string tampered = *a;
  tampered[SEALED_MARKER.size() + 20] = tampered[SEALED_MARKER.size() + 20] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(sealer.unseal(tampered));
  EXPECT_FALSE(sealer.unseal(std::string(SEALED_MARKER) + "!!!!"));
  SecretSealer other(std::make_shared<MemoryCredentialStore>());
  ASSERT_TRUE(other.seal("x"));
  EXPECT_FALSE(other.unseal(*a));

  // A second sealer over the same store reads the same key.
  SecretSealer again(store);
  EXPECT_EQ(*again.unseal(*a), "sk-abc");
}

TEST(FileCredentialStore, OwnerOnlyFileAndFirstWriterWins) {
  auto dir = temp_folder("credfile");
  FileCredentialStore store(dir / "app");
  EXPECT_EQ(*store.load("k"), std::nullopt);
  EXPECT_EQ(*store.store_if_absent("k", "first"), "first");
  EXPECT_EQ(*store.store_if_absent("k", "second"), "first");
  EXPECT_EQ(*store.load("k"), "first");
  struct stat st{};
  ASSERT_EQ(::stat(store.file_for("k").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "app").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* bad : {"../escape", "a/b", "", ".hidden"}) EXPECT_FALSE(store.load(bad)) << bad;
  EXPECT_TRUE(store.remove("k"));
  EXPECT_EQ(*store.load("k"), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(PlatformCredentialStore, FallsBackToFileWithoutSecretService) {
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string bus = saved_bus ? saved_bus : "", runtime = saved_runtime ? saved_runtime : "";
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::unsetenv("XDG_RUNTIME_DIR");
  auto dir = temp_folder("credplat");
  auto store = open_platform_credential_store(dir);
  EXPECT_EQ(store->kind(), "file");
  if (saved_bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.c_str(), 1);
  if (saved_runtime) ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  std::filesystem::remove_all(dir);
}

// The Secret Service path runs in a child of this binary (libsecret keeps process-wide state) against a
// gnome-keyring-daemon of its own, on a private bus and with a private home; skipped when gnome-keyring-daemon or
// dbus-daemon is missing. Each process is owned by its parent and each wait has a limit:
//   - the bus has no service folders, so no libsecret call can make it start a keyring daemon of its own or a
//     password prompter. A keyring daemon started that way used to come up after the session had ended on a
//     loaded machine, find neither the bus nor the first daemon, and run on alone, holding ctest's output open;
//   - the child runs the daemon in the foreground, makes no libsecret call before the daemon owns the Secret
//     Service name, and kills the daemon when done;
//   - the parent reads the child's output with a time limit and kills the child there.
std::optional<std::string> find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    auto dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) {
      return (std::filesystem::path(dir) / program).string();
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

constexpr int kNoSecretService = 77;
constexpr auto kSessionLimit = std::chrono::seconds(60);
constexpr auto kDaemonStartLimit = std::chrono::seconds(30);

TEST(SecretServiceCredentialStore, StoresAndReadsInPrivateKeyring) {
  if (!find_on_path("gnome-keyring-daemon")) GTEST_SKIP() << "gnome-keyring-daemon not installed";
  util::testing::TempDir tmp("corvane-keyring");
  for (const char* sub : {"home", "run"}) std::filesystem::create_directories(tmp / sub);
  ::chmod((tmp / "run").c_str(), 0700);
  util::testing::PrivateBus bus;
  if (!bus.ready()) GTEST_SKIP() << "no private dbus-daemon could be started";

  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  auto child = util::ChildGuard::spawn(
      {self, "--gtest_filter=SecretServiceChild.*"},
      {.pipe_stdout = true,
       .pipe_stderr = true,
       .environment = {{"CORVANE_SECRET_CHILD", "1"},
                       {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                       {"HOME", (tmp / "home").string()},
                       {"XDG_RUNTIME_DIR", (tmp / "run").string()},
                       {"XDG_CONFIG_HOME", (tmp / "config").string()},
                       {"XDG_DATA_HOME", (tmp / "data").string()},
                       {"XDG_CACHE_HOME", (tmp / "cache").string()}}});
  ASSERT_TRUE(child) << child.error();
  auto done = std::move(*child).wait_with_output_for(kSessionLimit);
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(*done) << "the keyring child did not finish within " << kSessionLimit.count()
                     << " s (or something it started kept its output open); it was killed";
  const auto& out = **done;
  if (out.status.exited() && out.status.code() == kNoSecretService) {
    GTEST_SKIP() << "no Secret Service could be started: " << out.stderr_data;
  }
  EXPECT_TRUE(out.status.exited() && out.status.code() == 0)
      << out.status.text() << "\n" << out.stdout_data << out.stderr_data;
}

// Whether `name` has an owner on the session bus, asked with a time limit of its own.
bool bus_name_owned(GDBusConnection* bus, const char* name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

TEST(SecretServiceChild, RoundTrip) {
  if (!std::getenv("CORVANE_SECRET_CHILD")) GTEST_SKIP() << "runs inside the private session only";
  auto program = find_on_path("gnome-keyring-daemon");
  util::Result<util::ChildGuard> daemon = util::fail("gnome-keyring-daemon not found");
  if (program) {
    daemon = util::ChildGuard::spawn({*program, "--foreground", "--unlock", "--components=secrets"},
                                     {.pipe_stdin = true});
  }
  auto no_service = [&](const std::string& why) {
    if (daemon) daemon->kill();
    std::fprintf(stderr, "%s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(kNoSecretService);
  };
  if (!daemon) no_service(daemon.error());
  // The password creates and unlocks the login keyring, which the daemon does before it takes the bus name.
  ASSERT_TRUE(daemon->write_stdin("testpass"));
  daemon->close_stdin();
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) no_service("no session bus: " + std::string(error ? error->message : "?"));
  const auto deadline = std::chrono::steady_clock::now() + kDaemonStartLimit;
  bool ready = false;
  while (!(ready = bus_name_owned(bus, "org.freedesktop.secrets")) && std::chrono::steady_clock::now() < deadline) {
    if (auto ended = daemon->wait_for(std::chrono::milliseconds(20))) {
      no_service("gnome-keyring-daemon ended before it took the Secret Service name (" + ended->text() + ")");
    }
  }
  g_object_unref(bus);
  ASSERT_TRUE(ready) << "gnome-keyring-daemon did not take org.freedesktop.secrets within "
                     << kDaemonStartLimit.count() << " s";
  auto probed = SecretServiceCredentialStore::probe();
  ASSERT_TRUE(probed) << probed.error();

  auto fallback = std::make_shared<MemoryCredentialStore>();
  ASSERT_TRUE(fallback->store_if_absent("old-key", "from-file"));
  SecretServiceCredentialStore store(fallback);
  EXPECT_EQ(*store.load("sealing"), std::nullopt);
  EXPECT_EQ(*store.store_if_absent("sealing", "v1"), "v1");
  EXPECT_EQ(*store.store_if_absent("sealing", "v2"), "v1");
  EXPECT_EQ(*store.load("old-key"), "from-file");  // a key kept in the file earlier stays readable

  SecretSealer sealer(std::make_shared<SecretServiceCredentialStore>());
  auto sealed = sealer.seal("sk-keyring");
  ASSERT_TRUE(sealed) << sealed.error();
  SecretSealer fresh(std::make_shared<SecretServiceCredentialStore>());
  EXPECT_EQ(*fresh.unseal(*sealed), "sk-keyring");
  EXPECT_TRUE(store.remove("sealing"));
  EXPECT_EQ(*store.load("sealing"), std::nullopt);
}

}  // namespace
}  // namespace corvane::database
