// doctor and install-cli: the program as a child against the loopback stub, each run with its own HOME and PATH;
// the credential's expiry rules in-process with a fixed "now".
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "commands/doctor.h"
#include "commands/install.h"
#include "gateway_stub.h"
#include "program_support.h"
#include "scripted_gateway.h"

namespace corvane::cli::testing {
namespace {

namespace fs = std::filesystem;
using commands::doctor::CheckStatus;
using nlohmann::json;

// The port is picked anew on each call, so a test that also expects the address in its output must
// keep the returned string and reuse it.
std::string unreachable_server() { return "http://127.0.0.1:" + std::to_string(closed_port()); }

TEST(CliDoctor, NothingRunningWarnsAndStillSucceeds) {
  ProgramHome home;
  const std::string server = unreachable_server();
  // Three of the four checks below warn and the exit code is still 0: a warning alone does not
  // fail the run, whereas the refused-credential test shows FAIL lines ending in exit code 1.
  const auto run = home.run({"doctor", "--server", server});
  const std::string token_path = (home.app_folder() / "gateway-token").string();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // The whole text is compared, which fixes the order of the checks, the column padding and the
  // place of the hint after the last line. With no token and no listener there is no token_valid
  // or credential line at all.
  EXPECT_EQ(run.out, "PASS  server_url         " + server + "\n" +
                         "WARN  token_file         not found at " + token_path +
                         " (is the app running with Integrations enabled?)\n" +
                         "WARN  token_resolved     no bearer token resolved\n" +
                         "WARN  gateway_reachable  the local API is not listening\n"
                         "turn the API on - and allow this app - in Corvane > Settings > Apps & scripts\n");
  EXPECT_EQ(run.err, "");
}

TEST(CliDoctor, BuiltInKeyPassesEveryCheckAndNamesVersionSkew) {
  // Two rounds: a gateway reporting the CLI's own VERSION yields no version_skew line, while 9.9.9
  // adds a single WARN between gateway_reachable and token_valid and leaves the exit code at 0.
  for (const std::string& gateway_version : {VERSION, std::string("9.9.9")}) {
    GatewayStub stub([&](const StubRequest& r) {
      if (r.target == "/health") return StubReply::json(200, json{{"status", "ok"}, {"version", gateway_version}}.dump());
      return StubReply::json(200, R"({"client":"cli"})");
    });
    ProgramHome home;
    // The blanks and the newline around the token must be trimmed before use; the header check at
    // the end of the loop expects exactly "Bearer tok".
    home.write_file(home.app_folder() / "gateway-token", "  tok\n");
    const auto run = home.run({"doctor", "--server", stub.base_url()});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::string expected = "PASS  server_url         " + stub.base_url() + "\n" + "PASS  token_file         present at " +
                           (home.app_folder() / "gateway-token").string() + "\n" +
                           "PASS  token_resolved     a bearer token resolved\n"
                           "PASS  gateway_reachable  responded to /health\n";
    if (gateway_version != VERSION) {
      expected += "WARN  version_skew       CLI is " + VERSION +
                  ", gateway is 9.9.9; update the corvane-zyle binary if commands misbehave\n";
    }
    expected +=
        "PASS  token_valid        the gateway accepted this credential\n"
        "PASS  credential         built-in CLI key, governed by the allow switch (\"Allow the Corvane CLI on this "
        "computer\")\n";
    EXPECT_EQ(run.out, expected);
    // ASSERT rather than EXPECT, because the next lines index the second request. The order
    // matters too: /health is asked first, and the credential is sent to /v1/whoami after it.
    ASSERT_EQ(stub.requests().size(), 2u);
    EXPECT_EQ(stub.requests()[1].target, "/v1/whoami");
    EXPECT_EQ(stub.requests()[1].header("authorization"), "Bearer tok");
  }
}

TEST(CliDoctor, RefusedCredentialAndAFolderAtTheTokenPathFailTheRun) {
  ScriptedGateway gateway;  // token "t" from the environment
  gateway.on("GET /health", StubReply::json(200, json{{"version", VERSION}}.dump()));
  gateway.on("GET /v1/whoami", StubReply::json(403, R"({"error":{"code":"forbidden","message":"CLI access is off"}})"));
  // Creates a directory where the token file belongs, so the path exists but is not a regular
  // file. The run still has a credential from the environment, so both the file check and the
  // gateway's refusal appear in one report.
  fs::create_directories(gateway.home().app_folder() / "gateway-token");

  const auto run = gateway.run({"doctor"});
  EXPECT_EQ(run.exit_code, 1);
  const std::string folder = (gateway.home().app_folder() / "gateway-token").string();
  EXPECT_NE(run.out.find("FAIL  token_file         " + folder + " exists but is not a regular file\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("FAIL  token_valid        the gateway refused this credential (HTTP 403): CLI access is off\n"
                         "turn \"Allow the Corvane CLI on this computer\" on in Corvane > Settings > Apps & scripts\n"),
            std::string::npos)
      << run.out;
  // The leading blanks and the padding match the check's own column; a search for the bare word
  // would also hit "refused this credential" in the token_valid line.
  EXPECT_EQ(run.out.find("  credential         "), std::string::npos);  // nothing was accepted, no built-in key

  const auto as_json = gateway.run({"--json", "doctor"});
  EXPECT_EQ(as_json.exit_code, 1);
  const auto parsed = json::parse(as_json.out);
  // The first newline is also the last character, so the JSON report is a single line that a
  // script can read as one record.
  EXPECT_EQ(as_json.out.find('\n'), as_json.out.size() - 1);
  EXPECT_EQ(parsed["ok"], false);
  // nlohmann::json keeps object keys sorted, hence "checks" comes before "ok" and "detail" before
  // "name" and "status".
  EXPECT_TRUE(as_json.out.starts_with(R"({"checks":[{"detail":")")) << as_json.out;
  EXPECT_EQ(parsed["checks"][0]["name"], "server_url");
  EXPECT_EQ(parsed["checks"][1]["status"], "FAIL");
  EXPECT_EQ(parsed["checks"][1]["name"], "token_file");

  // With --quiet even failed checks print nothing to standard output, so the exit code alone
  // carries the result.
  const auto quiet = gateway.run({"--quiet", "doctor"});
  EXPECT_EQ(quiet.exit_code, 1);
  EXPECT_EQ(quiet.out, "");
}

TEST(CliDoctor, CredentialExpiryAgainstAnInjectedClock) {
  using commands::doctor::credential_check;
  // The fixed clock goes through the same parser as the expiry dates; value() throws if the parser
  // rejects this plain form, which fails the test before any case runs.
  const std::int64_t now = commands::doctor::parse_expires_at("2026-01-01T00:00:00Z").value();
  struct Case {
    std::string expires_at;
    // An empty status means that no check line is expected, and detail is then not compared.
    std::optional<CheckStatus> status;
    std::string detail;
  };
  // The warning window ends at exactly 14 days: 2026-01-15T00:00:00Z is 1,209,600 seconds after
  // now and warns, one second more passes. Days are rounded down, so 3.5 days read as 3. Fractions
  // are dropped: 00:00:00.9 counts as 00:00:00, equal to now, and equality already means expired,
  // while 00:00:01.9 still has one second and shows 0 days. The detail repeats the gateway's text
  // unchanged.
  const std::vector<Case> cases = {
      {"2026-01-31T00:00:00Z", CheckStatus::Pass, "credential valid until 2026-01-31T00:00:00Z"},
      {"2026-01-04T12:00:00.5+02:00", CheckStatus::Warn, "credential expires in 3 day(s), at 2026-01-04T12:00:00.5+02:00"},
      {"2026-01-15T00:00:00Z", CheckStatus::Warn, "credential expires in 14 day(s), at 2026-01-15T00:00:00Z"},
      {"2026-01-15T00:00:01Z", CheckStatus::Pass, "credential valid until 2026-01-15T00:00:01Z"},
      {"2026-01-01T00:00:01.9", CheckStatus::Warn, "credential expires in 0 day(s), at 2026-01-01T00:00:01.9"},
      {"2026-01-01T00:00:00.9", CheckStatus::Warn, "credential expired at 2026-01-01T00:00:00.9"},
      {"2025-12-31T23:59:59Z", CheckStatus::Warn, "credential expired at 2025-12-31T23:59:59Z"},
      {"2026-01-31T00:00:0", std::nullopt, ""},   // 18 bytes
      {"2026-13-01T00:00:00", std::nullopt, ""},  // month out of range
      {"2026-01-+1T00:00:00", CheckStatus::Warn, "credential expired at 2026-01-+1T00:00:00"},
      {"2026-01-é0:00:00xyz", std::nullopt, ""},  // a cut splitting a character
      {"2026-xx-01T00:00:00", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const auto check = credential_check(std::string("t"), std::nullopt, json{{"expires_at", c.expires_at}}, now);
    // Stops the test on a mismatch, since the comparisons below dereference both optionals.
    ASSERT_EQ(check.has_value(), c.status.has_value()) << c.expires_at;
    if (!check) continue;
    EXPECT_EQ(check->name, "credential");
    EXPECT_EQ(check->status, *c.status) << c.expires_at;
    EXPECT_EQ(check->detail, c.detail);
  }
  // No expiry, or a token that differs from the file: no line; the same token as the file: the built-in key.
  EXPECT_FALSE(credential_check(std::string("t"), std::string("other"), json::object(), now));
  // Two blank tokens are equal, yet blank means no token after trimming, so they must not be taken
  // for the built-in key.
  EXPECT_FALSE(credential_check(std::string("  "), std::string("  "), std::nullopt, now));
  // Both sides are trimmed before they are compared, and the built-in key is recognised without a
  // whoami answer, here std::nullopt.
  EXPECT_EQ(credential_check(std::string(" t "), std::string("t\n"), std::nullopt, now)->status, CheckStatus::Pass);

  using commands::doctor::days_from_civil;
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  // 30 years of 365 days are 10,950, plus 7 leap days from 1972 to 1996 gives 10,957 for 1 January
  // 2000; January and the leap February add 31 + 29 = 60, making 11,017.
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  // Negative years must round towards the past as well: year 0 starts at day -719,528, and the 365
  // days of year -1 lead to -719,893.
  EXPECT_EQ(days_from_civil(-1, 1, 1), -719'893);
}

// A home of its own for each test and an install folder two levels below it that is not created
// here, so the first install has to make the missing parents. home must stay the first member,
// because the default values of folder and target are computed from it.
struct InstallHome {
  ProgramHome home;
  fs::path folder = home.root() / "a" / "b";
  fs::path target = folder / "corvane-zyle";

  // The default PATH leaves the install folder out, which is what brings up the note; a test that
  // wants the note gone passes its own. args is taken by value because the command name is
  // inserted in front of it.
  ProgramRun install(std::vector<std::string> args, const std::string& path = "/usr/bin:/bin") const {
    args.insert(args.begin(), "install-cli");
    return home.run(args, {{"PATH", path}});
  }
};

TEST(CliInstall, LinksOrCopiesOntoTheFolderAndNotesAMissingPathEntry) {
  InstallHome h;
  const auto first = h.install({"--dir", h.folder.string()});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(first.out, "installed corvane-zyle (symlinked) at " + h.target.string() + "\n" + "note: " +
                           h.folder.string() + " is not on your PATH. Add it, e.g. in your shell profile:\n" +
                           "  export PATH=\"" + h.folder.string() + ":$PATH\"\n");
  // The link holds the resolved absolute path of the program, so it works from any working
  // directory.
  EXPECT_EQ(fs::read_symlink(h.target), fs::canonical(CORVANE_CLI_PROGRAM));

  const auto again = h.install({"--dir", h.folder.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "error: " + h.target.string() + " already exists; pass --force to overwrite\n");

  // The PATH entry ends in a slash and still counts as the install folder, so the expected output
  // below has no note.
  const auto copied = h.install({"--dir", h.folder.string(), "--force", "--copy"}, "/bin:" + h.folder.string() + "/");
  EXPECT_EQ(copied.exit_code, 0) << copied.err;
  EXPECT_EQ(copied.out, "installed corvane-zyle (copied) at " + h.target.string() + "\n");
  // symlink_status looks at the entry itself; fs::status would follow a link left in place and
  // report a regular file as well.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(h.target)));
  EXPECT_EQ(fs::status(h.target).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  EXPECT_EQ(fs::file_size(h.target), fs::file_size(CORVANE_CLI_PROGRAM));

  // A dangling link counts as existing; --quiet prints nothing, not even the note.
  fs::remove(h.target);
  // fs::exists follows links and would call this name free, so the installer has to look at the
  // link itself to refuse without --force.
  fs::create_symlink(h.home.root() / "gone", h.target);
  EXPECT_EQ(h.install({"--dir", h.folder.string()}).exit_code, 1);
  // The empty PATH would bring up the note, so the empty output proves that --quiet suppresses it
  // too.
  const auto quiet = h.install({"--quiet", "--dir", h.folder.string(), "--force"}, "");
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");
  EXPECT_EQ(fs::read_symlink(h.target), fs::canonical(CORVANE_CLI_PROGRAM));

  // The default folder is ~/.local/bin; an unset (empty) PATH gets the note.
  const auto home_default = h.home.run({"install-cli"}, {{"PATH", ""}});
  EXPECT_EQ(home_default.exit_code, 0) << home_default.err;
  EXPECT_TRUE(fs::is_symlink(h.home.root() / ".local" / "bin" / "corvane-zyle"));
  EXPECT_NE(home_default.out.find("note: " + (h.home.root() / ".local" / "bin").string()), std::string::npos);
}

TEST(CliInstall, RefusesToReplaceWhatCannotBeReplaced) {
  InstallHome h;
  // A directory now sits at the target name. --force replaces files and links only, and the
  // directory must still be there after the error.
  fs::create_directories(h.target);
  const auto folder = h.install({"--dir", h.folder.string(), "--force"});
  EXPECT_EQ(folder.exit_code, 1);
  EXPECT_TRUE(folder.err.starts_with("error: failed to remove existing " + h.target.string() + ": ")) << folder.err;
  EXPECT_TRUE(fs::is_directory(h.target));

  // An installed copy asked to reinstall itself in its own folder touches nothing and still runs afterwards.
  InstallHome copy_home;
  ASSERT_EQ(copy_home.install({"--dir", copy_home.folder.string(), "--copy"}).exit_code, 0);
  const std::vector<std::string> args = {copy_home.target.string(), "install-cli", "--copy", "--force", "--dir",
                                         copy_home.folder.string()};
  // The installed copy is started directly, since home.run launches the built program. popen reads
  // standard output only, hence 2>&1 to catch the error text.
  const std::string command = "cd / && PATH=/usr/bin:/bin HOME=" + copy_home.home.root().string() + " '" + args[0] +
                              "' install-cli --copy --force --dir '" + args[5] + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  // pclose waits for the child and returns a wait status, from which WEXITSTATUS takes the exit
  // code.
  const int status = ::pclose(pipe);
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(output, "error: " + copy_home.target.string() +
                        " is the running corvane-zyle itself; run install-cli from the application's copy\n");
  // Running the copy once more shows that the refused reinstall did not truncate or remove it.
  const std::string version_command = "'" + copy_home.target.string() + "' version >/dev/null";
  EXPECT_EQ(std::system(version_command.c_str()), 0);
}

// Files of this process's children may grow to `bytes` at most (a full disk, for a copy), while it lives.
class FileSizeLimit {
 public:
  // Children inherit both the limit and the ignored signal, even across exec. The signal is
  // ignored before the limit drops, because the default action of SIGXFSZ ends the process. The
  // test process is bound by the limit too, so the object should live only around the one run.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    // Only the soft limit is lowered; an unprivileged process could not raise a lowered hard limit
    // again.
    const rlimit limit{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Reverse order of the constructor: the old limit returns first, so the low limit is never in
  // force with the signal's default action.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
};

TEST(CliInstall, AFailedReplacementLeavesTheOldClientInPlace) {
  InstallHome h;
  ASSERT_EQ(h.install({"--dir", h.folder.string()}).exit_code, 0);
  // Declared outside the block so that the result outlives the limit, and the assertions run with
  // the old limit restored.
  ProgramRun full;
  {
    // 64 KiB has to stay below the size of the program, otherwise the copy would succeed and the
    // failure path would not run.
    const FileSizeLimit disk(64 * 1024);
    full = h.install({"--dir", h.folder.string(), "--force", "--copy"});
  }
  EXPECT_EQ(full.exit_code, 1);
  // "File too large" is the system's text for EFBIG, the error that a write past the limit
  // returns.
  EXPECT_TRUE(full.err.starts_with("error: failed to copy to " + h.target.string() + ": File too large")) << full.err;
  EXPECT_EQ(fs::read_symlink(h.target), fs::canonical(CORVANE_CLI_PROGRAM));
  // Counts the folder's entries: the old link alone, so no partial copy stays behind under another
  // name.
  EXPECT_EQ(std::distance(fs::directory_iterator(h.folder), fs::directory_iterator()), 1);  // nothing left over

  // A copy replaced by a link, and back: each time a whole working client at the name.
  ASSERT_EQ(h.install({"--dir", h.folder.string(), "--force", "--copy"}).exit_code, 0);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(h.target)));
  ASSERT_EQ(h.install({"--dir", h.folder.string(), "--force"}).exit_code, 0);
  EXPECT_TRUE(fs::is_symlink(h.target));
  EXPECT_EQ(std::distance(fs::directory_iterator(h.folder), fs::directory_iterator()), 1);
}

TEST(CliInstall, PathPiecesCompareComponentByComponent) {
  using commands::install::folder_on_path;
  struct Case {
    std::string folder, path;
    bool on;
  };
  // Empty pieces, doubled slashes, inner "." parts and a trailing slash do not matter:
  // "/home/u//.local/./bin/" gives the same components as "/home/u/.local/bin". A parent folder is
  // no match, and ".." is compared as plain text.
  const std::vector<Case> cases = {
      {"/home/u/.local/bin", "/usr/bin:/home/u/.local/bin", true},
      {"/home/u/.local/bin", "/home/u//.local/./bin/", true},
      {"/home/u/.local/bin/", "::/home/u/.local/bin", true},
      {"/home/u/.local/bin", "/home/u/.local", false},
      {"/home/u/.local/bin", "/home/u/x/../.local/bin", false},  // no resolution
      {"./bin", "bin", false},                                   // a leading "." is kept
      {"./bin", "./bin/", true},
      {"bin", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_on_path(c.folder, c.path), c.on) << c.folder << " in " << c.path;
}

}  // namespace
}  // namespace corvane::cli::testing
