/*
 * Settles the server address and the token for a run, and decides whether a token the user did not
 * name may go to that server. Sources are tried in a fixed order and the first one present wins.
 * The caller resolves both values, asks explicit_token_present where the token came from, and
 * passes the answer to guard_non_loopback_needs_token. That guard relies on reading the URL twice,
 * once as text and once through libcurl.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "support/files.h"
#include "support/text.h"

namespace corvane::cli::config {
namespace {

// Both the token file and the fingerprint store lie in the folder of this name, so changing it
// makes the client lose sight of existing files.
constexpr const char* APP_IDENTIFIER = "com.corvane.zyle";

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  // A value that is not UTF-8 counts as unset, so the next source is tried; an empty value is
  // returned as an empty string and ends the search.
  if (value == nullptr || !support::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// An empty path means not usable. Here, unlike in env, an empty value counts as unset, and so does
// a relative one: XDG_CONFIG_HOME=conf falls through to HOME.
std::filesystem::path absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return {};
  std::filesystem::path path(value);
  return path.is_absolute() ? path : std::filesystem::path();
}

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because std::equal reads as many characters from b as a has.
  // The unsigned char parameters keep bytes above 127 from reaching tolower as negative values,
  // which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool loopback_host(const std::string& host) {
  if (host.size() == 9 && iequals(host, "localhost")) return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
  return false;
}

// The host as this check reads the URL text; nothing when the authority is malformed.
std::optional<std::string> host_of_text(const std::string& url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  // The authority ends at the first slash, question mark or hash, or at the end of the text if
  // there is none.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Some URL readers take a backslash for a slash and would end the host there, so such an
  // authority is rejected as ambiguous.
  if (authority.find('\\') != std::string_view::npos) return std::nullopt;
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Only a port may follow the bracket. "[::1]:8420" has its bracket at 4 and yields "::1",
    // while "[::1]x" is malformed.
    if (close + 1 < authority.size() && authority[close + 1] != ':') return std::nullopt;
    return std::string(authority.substr(1, close - 1));
  }
  return std::string(authority.substr(0, authority.rfind(':')));
}

// The host as libcurl reads the URL for a request (it guesses http for a URL without a scheme). Nothing when
// libcurl refuses the URL, in which case no request can be made with it.
std::optional<std::string> host_of_request_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  // CURLU_NON_SUPPORT_SCHEME lets schemes through that this libcurl cannot speak, so the scheme
  // alone does not make the URL unreadable here.
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                              CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return std::nullopt;
  // The host is copied before curl_free releases libcurl's buffer.
  std::string out(host);
  curl_free(host);
  // libcurl keeps the brackets around an IPv6 host, but inet_pton refuses them.
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']') out = out.substr(1, out.size() - 2);
  return out;
}

}  // namespace

std::filesystem::path app_folder() {
  if (auto xdg = absolute_env("XDG_CONFIG_HOME"); !xdg.empty()) return xdg / APP_IDENTIFIER;
  if (auto home = absolute_env("HOME"); !home.empty()) return home / ".config" / APP_IDENTIFIER;
  return ".";
}

std::filesystem::path token_file_path() { return app_folder() / "gateway-token"; }

std::string resolve_server(const std::optional<std::string>& flag) {
  if (flag) return *flag;
  if (auto value = env("CORVANE_ZYLE_SERVER")) return *value;
  return DEFAULT_SERVER;
}

std::optional<std::string> read_token_file(const std::filesystem::path& path) {
  auto content = support::read_whole_file(path);
  if (!content || !support::is_valid_utf8(*content)) return std::nullopt;
  const auto trimmed = support::trim(*content);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> resolve_token(const std::optional<std::string>& token,
                                         const std::optional<std::filesystem::path>& token_file, std::ostream& err) {
  // A given token file settles the matter even when it fails, so a mistyped path never makes the
  // client present some other token.
  if (token_file) {
    auto read = read_token_file(*token_file);
    if (!read) {
      err << "error: --token-file " << token_file->string()
          << " could not be read (missing or empty); refusing to fall back to a different-scoped credential - this "
             "request will be unauthenticated\n";
    }
    return read;
  }
  if (token) return token;
  if (auto value = env("CORVANE_ZYLE_TOKEN")) return value;
  return read_token_file(token_file_path());
}

bool explicit_token_present(const std::optional<std::string>& token,
                            const std::optional<std::filesystem::path>& token_file) {
  // A token file counts by being named, not by being readable. If it cannot be read, resolve_token
  // gives nothing, so no ambient token is sent either.
  return token || token_file || env("CORVANE_ZYLE_TOKEN");
}

bool is_loopback_server(const std::string& url) {
  const auto host = host_of_text(url);
  if (!host || !loopback_host(*host)) return false;
  // A text such as "evil.example/x://127.0.0.1" reads as loopback above but is a request to evil.example.
  const auto requested = host_of_request_url(url);
  return !requested || loopback_host(*requested);
}

std::optional<std::string> guard_non_loopback_needs_token(const std::string& server, bool explicit_token) {
  if (explicit_token || is_loopback_server(server)) return std::nullopt;
  return "refusing to send the local token to a non-loopback server (" + server +
         "); pass --token-file <path> or set CORVANE_ZYLE_TOKEN";
}

}  // namespace corvane::cli::config
