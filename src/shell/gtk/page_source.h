// Where the application's pages and the granted local files come from: the `app://localhost/...` URLs that the
// web view asks for are mapped to files beneath one folder (the `ui/` folder), and nothing outside it is ever
// served: the decoded path is resolved with its symbolic links and must still lie inside the folder. The
// `asset://localhost/<percent-encoded absolute path>` URLs name local files, served only as far as the shell's
// asset scope allows, in byte ranges for the media players. Also the origin rules that decide which documents may
// call commands and where the main frame may navigate.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/byte_range.h"
#include "util/result.h"

namespace corvane::shell::gtk {

// A file of the page folder, ready to be sent.
struct PageFile {
  std::filesystem::path path;
  std::string content_type;
};

// The file that an `app://` request path ("/index.html", percent-encoded) names beneath `root`. "/" and "" give
// "index.html", and so does "/settings" (the tray's "Settings" item loads it; the page shows that place).
// Errors: a path that does not decode, leaves the folder (also through a symbolic link), or names no regular file.
util::Result<PageFile> resolve_page_file(const std::filesystem::path& root, std::string_view request_path);

// The origin of the asset protocol.
inline constexpr std::string_view ASSET_ORIGIN = "asset://localhost";

// The absolute path an `asset://` request path names ("/home/a/x%20y.mp4" gives "/home/a/x y.mp4"). Errors: a
// path that does not decode (or holds a NUL) or is not absolute.
util::Result<std::filesystem::path> asset_file_path(std::string_view request_path);

// How a request's Range header is answered for an asset file of `size` bytes: the whole file (no header, or one
// that is not a single "bytes=" range, which a server may ignore), the bytes first..last (inclusive, the last one
// clamped to the file and to at most `max_bytes` from the first), or 416 (a range that starts at or past the end).
using ByteRange = util::ByteRange;
ByteRange parse_byte_range(std::string_view header, std::uint64_t size, std::uint64_t max_bytes);

// The content type sent for an asset file, by extension (audio and video types, then the page types).
std::string asset_content_type(const std::filesystem::path& path);

// The content type sent for a page file, by extension ("text/html; charset=utf-8", "text/javascript", ...).
std::string page_content_type(const std::filesystem::path& path);

// The origin of an absolute URL ("app://localhost" for "app://localhost/index.html"); empty for URLs without
// a host (data:, about:) or text that is no URL.
std::string url_origin(std::string_view url);

// The URL of a page of the application ("index.html" gives "app://localhost/index.html"). An absolute URL is
// given back unchanged.
std::string app_page_url(std::string_view page);

// True for the schemes that a link click hands to the desktop's handler: http, https, mailto and tel.
bool is_external_link_scheme(std::string_view url);

// What the web view does with a navigation request of any frame.
enum class NavigationVerdict { Allow, OpenExternally, Refuse };

// App pages load, and so do the local documents that never reach the network (about:, data:, blob:) in
// frames; a link click to an external scheme opens in the desktop's handler; everything else is refused.
NavigationVerdict navigation_verdict(std::string_view url, bool link_click);

// Whether the main frame may show a document of this URL: only the application's pages (and about:blank).
bool main_frame_may_show(std::string_view url);

}  // namespace corvane::shell::gtk
