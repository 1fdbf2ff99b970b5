#include "database/secret_sealing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "database/credential_store.h"

extern char** environ;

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

// The Secret Service path runs in a child of this binary inside a private session bus with an unlocked
// gnome-keyring; skipped when those programs are not installed.
int run(std::vector<std::string> args, const std::vector<std::string>& extra_env, const std::string& stdin_text = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store(extra_env);
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2];
  if (::pipe(in) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (rc != 0) {
    ::close(in[1]);
    return -1;
  }
  if (!stdin_text.empty()) [[maybe_unused]] auto n = ::write(in[1], stdin_text.data(), stdin_text.size());
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  std::size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find(':', start);
    auto dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

TEST(SecretServiceCredentialStore, StoresAndReadsInPrivateKeyring) {
  if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon")) {
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon not installed";
  }
  auto home = temp_folder("keyring-home");
  auto runtime = temp_folder("keyring-run");
  ::chmod(runtime.c_str(), 0700);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  int rc = run({"dbus-run-session", "--", self, "--gtest_filter=SecretServiceChild.*"},
               {"CORVANE_SECRET_CHILD=1", "HOME=" + home.string(), "XDG_RUNTIME_DIR=" + runtime.string()});
  // The keyring daemon may still be writing its files as the session ends: the clean-up never fails the test.
  for (const auto& folder : {home, runtime}) {
    std::error_code ec;
    for (int attempt = 0; attempt < 20 && std::filesystem::exists(folder, ec); ++attempt) {
      std::filesystem::remove_all(folder, ec);
      if (ec) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (rc == 77) GTEST_SKIP() << "no Secret Service could be started";
  EXPECT_EQ(rc, 0);
}

TEST(SecretServiceChild, RoundTrip) {
  if (!std::getenv("CORVANE_SECRET_CHILD")) GTEST_SKIP() << "runs inside the private session only";
  if (run({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, {}, "testpass") != 0 ||
      !SecretServiceCredentialStore::probe()) {
    std::_Exit(77);
  }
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
