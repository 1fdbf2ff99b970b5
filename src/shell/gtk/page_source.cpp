/*
 * Turns the addresses a page asks for into files, content types and verdicts on where a view may
 * go. Page and asset requests pass through the same percent decoding, but a page path is then
 * resolved and held inside a root folder, while an asset path need only be absolute. The
 * navigation checks share one notion of origin, in which an empty string means that the URL has
 * none. Nothing here keeps state between calls.
 */
#include "shell/gtk/page_source.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>

#include "shell/shell.h"
#include "util/url.h"
#include "util/utf8.h"

namespace corvane::shell::gtk {
namespace {

// Gives nothing for a cut-off or non-hex escape, or for a NUL in the result. "%2F" gives 2 * 16 +
// 15 = 47, a slash.
std::optional<std::string> percent_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    int hi = hex(text[i + 1]);
    int lo = hex(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // System calls end a path at its first NUL, so the file opened could differ from the name
  // checked here.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

// Compares whole components, so /srv/app2 is not within /srv/app, as a plain text prefix test
// would claim. It resolves neither ".." nor links: both paths must be canonical already.
bool is_within(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

// Paths that name a place of the interface rather than a file: the interface's page answers them, and it shows
// the place itself. The tray's "Settings" item loads "/settings".
bool is_interface_path(std::string_view relative) { return relative == "settings" || relative == "settings/"; }

}  // namespace

util::Result<PageFile> resolve_page_file(const std::filesystem::path& root, std::string_view request_path) {
  auto decoded = percent_decode(request_path);
  if (!decoded) return util::fail("malformed page path");
  // Leading slashes must go before the join below: appending an absolute path would replace the
  // root instead of extending it.
  std::string relative = *decoded;
  while (!relative.empty() && relative.front() == '/') relative.erase(relative.begin());
  if (relative.empty() || is_interface_path(relative)) relative = "index.html";

  std::error_code ec;
  auto canonical_root = std::filesystem::canonical(root, ec);
  if (ec) return util::fail("page folder not found");
  // Links and ".." are resolved before the containment test, so a link leading out of the folder
  // is refused. The weak form accepts a missing file, which then fails as "page not found".
  auto candidate = std::filesystem::weakly_canonical(canonical_root / relative, ec);
  if (ec || !is_within(canonical_root, candidate)) return util::fail("page path outside the page folder");
  if (!std::filesystem::is_regular_file(candidate, ec)) return util::fail("page not found");
  return PageFile{candidate, page_content_type(candidate)};
}

// Only the last extension counts, in any case: "app.js.MAP" is served as JSON.
std::string page_content_type(const std::filesystem::path& path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  std::string ext = util::ascii_lower(path.extension().string());
  for (const auto& [e, type] : kTypes)
    if (e == ext) return std::string(type);
  return "application/octet-stream";
}

// Checks the form of the path alone and does not look the file up. "%2Fhome%2Fa.png" becomes
// /home/a.png; "home/a.png" is refused.
util::Result<std::filesystem::path> asset_file_path(std::string_view request_path) {
  auto decoded = percent_decode(request_path);
  if (!decoded) return util::fail("malformed asset path");
  std::filesystem::path path(*decoded);
  if (!path.is_absolute()) return util::fail("asset path is not absolute");
  return path;
}

ByteRange parse_byte_range(std::string_view header, std::uint64_t size, std::uint64_t max_bytes) {
  return util::parse_byte_range(header, size, {util::RangeOutsideFile::ShortenOrRefuse, false, max_bytes});
}

std::string asset_content_type(const std::filesystem::path& path) {
  if (auto type = util::media_content_type(path.extension().string())) return std::string(*type);
  return page_content_type(path);
}

// Empty for a URL without a host, such as a mailto link, which is why open_url also asks
// is_external_link_scheme.
std::string url_origin(std::string_view url) {
  auto parsed = util::parse_url(url);
  if (!parsed || !parsed->host || parsed->host->empty()) return {};
  if (parsed->port) return fmt::format("{}://{}:{}", parsed->scheme, *parsed->host, *parsed->port);
  return fmt::format("{}://{}", parsed->scheme, *parsed->host);
}

// "settings" and "/settings" give the same address; a full URL passes unchanged.
std::string app_page_url(std::string_view page) {
  if (util::parse_url(page)) return std::string(page);
  std::string_view rest = page;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(APP_ORIGIN) + "/" + std::string(rest);
}

bool is_external_link_scheme(std::string_view url) {
  auto parsed = util::parse_url(url);
  if (!parsed) return false;
  return parsed->scheme == "http" || parsed->scheme == "https" || parsed->scheme == "mailto" ||
         parsed->scheme == "tel";
}

// The same web link opens externally when clicked but is refused when the navigation came
// otherwise.
NavigationVerdict navigation_verdict(std::string_view url, bool link_click) {
  if (url_origin(url) == APP_ORIGIN) return NavigationVerdict::Allow;
  if (auto parsed = util::parse_url(url)) {
    if (parsed->scheme == "about" || parsed->scheme == "data" || parsed->scheme == "blob") {
      return NavigationVerdict::Allow;
    }
  }
  if (link_click && is_external_link_scheme(url)) return NavigationVerdict::OpenExternally;
  return NavigationVerdict::Refuse;
}

// Narrower than navigation_verdict, which also lets data and blob URLs through.
bool main_frame_may_show(std::string_view url) { return url_origin(url) == APP_ORIGIN || url == "about:blank"; }

}  // namespace corvane::shell::gtk
