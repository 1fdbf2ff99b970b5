// The asset:// scheme: the local files the shell's asset scope grants, in byte ranges for the media players.
#include "shell/gtk/gtk_shell_impl.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/gtk/page_source.h"
#include "util/log.h"
#include "util/log_redact.h"

namespace corvane::shell::gtk {
namespace {

constexpr std::string_view kLogTarget = "corvane::shell::gtk";

namespace fs = std::filesystem;

// The most bytes one range answer carries: a player asking for "bytes=0-" of a long recording gets the first part
// and asks on from there, so no request holds a whole file in memory.
constexpr std::uint64_t ASSET_RANGE_LIMIT = 8u * 1024u * 1024u;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Finishes an asset request with a status, its headers and a body (the stream is taken over, null for none).
void finish_asset(WebKitURISchemeRequest* request, guint status, const char* reason, GInputStream* body,
                  gint64 length, const std::string& content_type, const HeaderList& extra) {
  if (body == nullptr) body = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, status, reason);
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The page (app://localhost) fetches these; nothing else may read them.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(APP_ORIGIN).c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "GET, HEAD");
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Range");
  soup_message_headers_append(headers, "Access-Control-Expose-Headers",
                              "Content-Range, Accept-Ranges, Content-Length");
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  for (const auto& [name, value] : extra) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

}  // namespace

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* request_path = webkit_uri_scheme_request_get_path(request);
  auto path = asset_file_path(request_path ? request_path : "");
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (method != nullptr && std::string_view(method) == "OPTIONS") {  // the page's preflight for a range request
    finish_asset(request, 204, "No Content", nullptr, 0, "", {});
    return;
  }
  if (url_origin(uri ? uri : "") != ASSET_ORIGIN || !path || !impl->shell->asset_scope().allows(*path)) {
    CZ_DEBUG("Asset request {} refused", util::redact_url(uri ? uri : ""));
    finish_asset(request, 403, "Forbidden", nullptr, 0, "text/plain", {});
    return;
  }
  // Served from the resolved file, so a link swapped in after the check is not followed to another file.
  std::error_code ec;
  const fs::path real = fs::canonical(*path, ec);
  const std::uint64_t size = ec ? 0 : fs::file_size(real, ec);
  GFile* file = g_file_new_for_path(real.c_str());
  GFileInputStream* stream = ec ? nullptr : g_file_read(file, nullptr, nullptr);
  g_object_unref(file);
  if (stream == nullptr) {
    finish_asset(request, 403, "Forbidden", nullptr, 0, "text/plain", {});
    return;
  }
  const std::string type = asset_content_type(real);
  SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_header = asked ? soup_message_headers_get_one(asked, "Range") : nullptr;
  const ByteRange range = parse_byte_range(range_header ? range_header : "", size, ASSET_RANGE_LIMIT);
  if (range.kind == ByteRange::Kind::Whole) {
    finish_asset(request, 200, "OK", G_INPUT_STREAM(stream), static_cast<gint64>(size), type, {});
    return;
  }
  if (range.kind == ByteRange::Kind::Unsatisfiable) {
    g_object_unref(stream);
    finish_asset(request, 416, "Range Not Satisfiable", nullptr, 0, "text/plain",
                 {{"Content-Range", fmt::format("bytes */{}", size)}});
    return;
  }
  const gsize count = static_cast<gsize>(range.last - range.first + 1);
  auto* bytes = static_cast<guint8*>(g_malloc(count));
  gsize got = 0;
  const bool read = g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(range.first), G_SEEK_SET, nullptr,
                                    nullptr) &&
                    g_input_stream_read_all(G_INPUT_STREAM(stream), bytes, count, &got, nullptr, nullptr) &&
                    got == count;
  g_object_unref(stream);
  if (!read) {
    g_free(bytes);
    finish_asset(request, 403, "Forbidden", nullptr, 0, "text/plain", {});
    return;
  }
  GInputStream* body = g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(count), g_free);
  finish_asset(request, 206, "Partial Content", body, static_cast<gint64>(count), type,
               {{"Content-Range", fmt::format("bytes {}-{}/{}", range.first, range.last, size)}});
}

}  // namespace corvane::shell::gtk
