/*
 * Checks how the client picks its server, its folder and its token, and when it refuses to send a
 * token off this machine. The loopback answers are compared with libcurl's own URL parser, so the
 * check cannot accept a host that the request would not go to. The later tests change one source
 * at a time through ScopedEnv and files under ProgramHome, and a setting stays in force for the
 * lines below it, so statements cannot be reordered freely.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "config/config.h"
#include "program_support.h"
#include "scoped_env.h"

namespace corvane::cli::config {
namespace {

using testing::ScopedEnv;

// The host libcurl would send a request to, or nothing when it refuses the URL.
std::optional<std::string> curl_host(const std::string& url) {
  // The handle is released on the single way out, whether or not the URL parsed.
  CURLU* handle = curl_url();
  std::optional<std::string> out;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = host;
      // curl_url_get hands over an allocated string; out has its own copy by now.
      curl_free(host);
    }
  }
  curl_url_cleanup(handle);
  return out;
}

TEST(CliLoopback, ReadsTheHostOfTheUrlAsTheClientWillSendIt) {
  // False is the cautious answer, so it is expected even for 127.1 and "localhost.", which can
  // also name this machine.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:8420", true},
      {"http://127.9.9.9", true},
      {"http://LOCALHOST:8420/x", true},
      {"http://[::1]:8420", true},
      {"http://user:pw@127.0.0.1:8420", true},
      {"127.0.0.1:8420", true},
      {"http://192.168.1.5:8421", false},
      {"http://[::1", false},
      {"http://localhost.:8420", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://127.0.0.1\\@evil.example", false},
      {"http://127.1:8420", false},
      {"http://[::1]x:8420", false},
      {"http://127.0.0.1:80@evil.example", false},
      // Reads as loopback by its text, but libcurl sends it to evil.example.
      {"evil.example/x://127.0.0.1", false},
      {"evil.example?://127.0.0.1", false},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(is_loopback_server(url), expected) << url;
    // Only an accepted URL needs the comparison, because only there may the local token be sent
    // without being asked for.
    if (!expected) continue;
    // The path is appended as plain text, so the longer string is parsed again in case the
    // addition moves the host.
    for (const std::string& request : {url, url + "/v1/whoami"}) {
      const auto host = curl_host(request);
      if (!host) continue;  // refused: no request can be made with it
      // libcurl keeps the brackets around an IPv6 host, and host names compare without regard to
      // case.
      EXPECT_TRUE(*host == "[::1]" || host->starts_with("127.") || (host->size() == 9 && strcasecmp(host->c_str(), "localhost") == 0))
          << request << " -> " << *host;
    }
  }
}

TEST(CliGuard, RefusesAmbientCredentialsOffLoopbackUnlessATokenIsExplicit) {
  // An empty result lets the call proceed; otherwise the result is the refusal text. The second
  // argument says whether a token was given explicitly.
  EXPECT_FALSE(guard_non_loopback_needs_token("http://127.0.0.1:8420", false));
  EXPECT_FALSE(guard_non_loopback_needs_token("http://192.168.1.5:8421", true));
  EXPECT_EQ(guard_non_loopback_needs_token("http://192.168.1.5:8421", false),
            "refusing to send the local token to a non-loopback server (http://192.168.1.5:8421); pass --token-file "
            "<path> or set CORVANE_ZYLE_TOKEN");
  ScopedEnv env;
  env.set("CORVANE_ZYLE_TOKEN", std::nullopt);
  EXPECT_FALSE(explicit_token_present(std::nullopt, std::nullopt));
  // Naming a file is enough, even one that does not exist: the choice counts here, not the
  // content.
  EXPECT_TRUE(explicit_token_present(std::nullopt, std::filesystem::path("/missing")));
  // Set but empty still counts as explicit, unlike the unset variable above.
  env.set("CORVANE_ZYLE_TOKEN", "");
  EXPECT_TRUE(explicit_token_present(std::nullopt, std::nullopt));
}

TEST(CliResolution, ServerAndFolderFollowOptionEnvironmentAndDefault) {
  ScopedEnv env;
  env.set("CORVANE_ZYLE_SERVER", std::nullopt);
  EXPECT_EQ(resolve_server(std::nullopt), "http://127.0.0.1:8420");
  env.set("CORVANE_ZYLE_SERVER", "http://127.0.0.1:9/");
  EXPECT_EQ(resolve_server(std::nullopt), "http://127.0.0.1:9/");
  EXPECT_EQ(resolve_server("http://x"), "http://x");

  env.set("XDG_CONFIG_HOME", "/cfg");
  env.set("HOME", "/home/u");
  EXPECT_EQ(app_folder(), std::filesystem::path("/cfg/com.corvane.zyle"));
  // A relative XDG_CONFIG_HOME is ignored in favour of .config under HOME.
  env.set("XDG_CONFIG_HOME", "relative");
  EXPECT_EQ(app_folder(), std::filesystem::path("/home/u/.config/com.corvane.zyle"));
  EXPECT_EQ(token_file_path(), std::filesystem::path("/home/u/.config/com.corvane.zyle/gateway-token"));
  // XDG_CONFIG_HOME is still relative here, so neither variable is usable and the current folder
  // remains.
  env.set("HOME", "");
  EXPECT_EQ(app_folder(), std::filesystem::path("."));
}

TEST(CliResolution, TokenComesFromTheFileOptionTheEnvironmentOrTheApplicationsFile) {
  testing::ProgramHome home;
  ScopedEnv env;
  // Points the application's folder into the test's own home, so a token of the user running the
  // test is not picked up.
  env.set("XDG_CONFIG_HOME", (home.root() / "config").string());
  env.set("CORVANE_ZYLE_TOKEN", std::nullopt);
  const auto own = home.root() / "own-token";
  home.write_file(own, "  abc\n");
  home.write_file(home.root() / "blank", " \n\t");
  EXPECT_EQ(read_token_file(own), "abc");
  EXPECT_FALSE(read_token_file(home.root() / "blank"));
  EXPECT_FALSE(read_token_file(home.root() / "missing"));

  std::ostringstream err;
  EXPECT_FALSE(resolve_token(std::nullopt, std::nullopt, err));  // no application token file yet
  home.write_file(home.app_folder() / "gateway-token", "app-token");
  EXPECT_EQ(resolve_token(std::nullopt, std::nullopt, err), "app-token");
  env.set("CORVANE_ZYLE_TOKEN", " env ");
  // The variable's value is kept with its spaces, whereas a token file is trimmed.
  EXPECT_EQ(resolve_token(std::nullopt, std::nullopt, err), " env ");
  EXPECT_EQ(resolve_token(std::nullopt, own, err), "abc");
  // Finding no token at all is silent too, as the first resolve_token call shows. This check must
  // precede the failing one, which writes to the same stream.
  EXPECT_EQ(err.str(), "");
  // An unusable --token-file never falls back to another credential.
  EXPECT_FALSE(resolve_token(std::nullopt, home.root() / "blank", err));
  EXPECT_EQ(err.str(), "error: --token-file " + (home.root() / "blank").string() +
                           " could not be read (missing or empty); refusing to fall back to a different-scoped "
                           "credential - this request will be unauthenticated\n");
}

}  // namespace
}  // namespace corvane::cli::config
