/*
 * Performs single HTTP exchanges through libcurl and turns each into a value or a ClientError. The
 * public functions describe a call as a Request and hand it to perform, which creates a new
 * handle, lets the callbacks fill an Exchange and drain an Upload on the stack, and then sorts the
 * outcome in a fixed order of checks. Success bodies go on to answer_text and, where JSON is
 * wanted, to a parser; a DELETE needs only the head. Callbacks cannot return an error value, so
 * they leave the cause in the shared struct and abort the transfer.
 */
#include "client/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <climits>
#include <iostream>
#include <memory>

#include "config/fingerprints.h"
#include "support/text.h"
#include "tls_pin/tls_pin.h"

namespace corvane::cli::client {
namespace {

constexpr std::size_t JSON_LIMIT = 64u * 1024u * 1024u;  // a LAN gateway must not be able to exhaust our memory
// 10 MiB: the default for success bodies, so also for the answers to POST, PUT and PATCH, and the
// cap for error bodies. Only get_json asks for JSON_LIMIT.
constexpr std::size_t TEXT_LIMIT = 10'485'760;
// Applies to a raw body used as the message; a message found inside JSON is returned uncut.
constexpr std::size_t ERROR_MESSAGE_CHARS = 2000;

#ifndef CORVANE_CLI_VERSION
#error "CORVANE_CLI_VERSION must be defined by the build"
#endif

// What arrived of one exchange, filled by libcurl's callbacks.
struct Exchange {
  long status = 0;  // of the last status line; 1xx interim answers are replaced by the final one
  std::string reason;
  std::string body;
  std::size_t success_limit = TEXT_LIMIT;
  // Set when on_body refuses data, so that perform can tell this cause from other failed
  // transfers.
  bool over_limit = false;
  bool stop_after_head = false;
  bool stopped = false;  // ended on purpose after a success head (DELETE)

  // False for 1xx and also for 0, which means that no readable status line has arrived. perform
  // uses it to choose between a transport error and an HTTP answer.
  bool final_status() const { return status >= 200; }
};

// libcurl calls this once per header line, without a terminating zero. Any return value other than
// the full length aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 500 Gateway Melted"
    const auto space = line.find(' ');
    // Each status line starts a new answer, so nothing of an interim one remains in the final one.
    ex.status = 0;
    ex.reason.clear();
    ex.body.clear();
    if (space != std::string_view::npos) {
      std::string_view rest = line.substr(space + 1);
      // For the line above, rest is "500 Gateway Melted": the status grows 5, 50, 500 and the
      // reason starts at index 4. With a bare "204" the reason stays empty.
      for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        ex.status = ex.status * 10 + (rest[i] - '0');
      }
      if (rest.size() > 4) ex.reason = std::string(rest.substr(4));
    }
  } else if (line.empty() && ex.final_status() && ex.stop_after_head && ex.status < 400) {
    // The empty line ends the head. Errors from 400 up do not stop here, because their body holds
    // the message to show.
    ex.stopped = true;
    return 0;  // ends the transfer: the body is not wanted
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::size_t limit = ex.status >= 400 ? TEXT_LIMIT : ex.success_limit;
  // Checked before appending, so the body never exceeds the limit: exactly the limit is accepted,
  // one byte more refuses the whole piece. Returning 0 makes libcurl end the transfer with a write
  // error.
  if (ex.body.size() + length > limit) {
    ex.over_limit = true;
    return 0;
  }
  ex.body.append(data, length);
  return length;
}

// long has 32 bits on some platforms, where 3,000,000,000 ms becomes 2,147,483,647 instead of
// wrapping.
long curl_ms(std::chrono::milliseconds value) {
  return value.count() > LONG_MAX ? LONG_MAX : static_cast<long>(value.count());
}

// A file streamed as the request body; remembers why reading it failed.
struct Upload {
  support::InputFile& file;
  // Starts as the file's size, which perform announces as the body length, and falls with each
  // read.
  std::uint64_t remaining;
  std::optional<std::string> failure;
};

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto& upload = *static_cast<Upload*>(user);
  // Never reads past the announced length: with 10 bytes remaining and a 16 KiB buffer it asks for
  // 10. A file that has grown is therefore sent only up to its first size, and 0 tells libcurl
  // that the body is complete.
  const std::size_t capacity =
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size) * count, upload.remaining));
  if (capacity == 0) return 0;
  auto n = upload.file.read_some(buffer, capacity);
  if (!n) {
    upload.failure = n.error();
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0) {
    // Content-Length already promised the size it had at opening: the gateway would wait for bytes that never come.
    upload.failure = "the file shrank while it was being uploaded";
    return CURL_READFUNC_ABORT;
  }
  upload.remaining -= *n;
  return *n;
}

// Holds references and views, not copies, so the URL, token, body and upload must outlive the call
// to perform. If both body and upload are set, body wins.
struct Request {
  const char* method = "GET";
  const std::string& url;
  const Token& token;
  std::optional<std::string_view> body;
  Upload* upload = nullptr;
  const char* content_type = nullptr;
  // Zero means no limit on the whole transfer.
  std::chrono::milliseconds timeout;
  std::size_t success_limit = TEXT_LIMIT;
  bool stop_after_head = false;
};

// A success answer: its body, or why it could not be read whole.
struct Answer {
  std::string body;
  // Kept apart from a failed request: the gateway did answer with success, which is all that
  // delete_request needs.
  std::optional<std::string> body_error;
};

// Prefers error.message from a JSON body, then the trimmed body, then the reason phrase. For
// example {"error":{"message":" no such job "}} gives "no such job", while {"error":"x"} is shown
// as it stands. Parsing runs without exceptions; malformed JSON yields a value that is not an
// object and falls through to the text.
std::string error_message(const std::string& body, const std::string& reason) {
  if (support::is_valid_utf8(body)) {
    const Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_object()) {
      const auto error = parsed.find("error");
      if (error != parsed.end() && error->is_object()) {
        const auto message = error->find("message");
        if (message != error->end() && message->is_string()) {
          const auto trimmed = support::trim(message->get_ref<const std::string&>());
          if (!trimmed.empty()) return std::string(trimmed);
        }
      }
    }
    const auto trimmed = support::trim(body);
    if (!trimmed.empty()) return std::string(support::first_chars(trimmed, ERROR_MESSAGE_CHARS));
  }
  return reason;
}

// Needs the handle still alive, since the system error number is read from it.
ClientError transport_error(CURLcode code, CURL* curl, const char* description) {
  long os_error = 0;
  curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &os_error);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return ClientError::timeout();
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
      return ClientError::connect();
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // A connection lost while sending or receiving is reported like one that was never made;
      // only the system error number tells it from other send and receive failures.
      if (os_error == ECONNREFUSED || os_error == ECONNRESET || os_error == ECONNABORTED) return ClientError::connect();
      if (os_error == ETIMEDOUT) return ClientError::timeout();
      break;
    default:
      break;
  }
  return ClientError::other(description);
}

bool is_https(const std::string& url) {
  static constexpr std::string_view SCHEME = "https://";
  return url.size() >= SCHEME.size() &&
         std::equal(SCHEME.begin(), SCHEME.end(), url.begin(),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

bool has_control_character(const std::string& text) {
  // Read as unsigned char, so that UTF-8 bytes from 0x80 up are not negative and do not count as
  // below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

Result<Answer> perform(const Request& request) {
  // A token is a header value: a line break in it would end the header and start another one.
  if (request.token && has_control_character(*request.token)) {
    return std::unexpected(ClientError::other("the token contains a control character; refusing to send it"));
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected(ClientError::other("failed to create an HTTP handle"));
  CURL* curl = handle.get();
  const std::string version_header = std::string("X-Corvane-Client-Version: ") + CORVANE_CLI_VERSION;
  curl_slist* raw_headers = curl_slist_append(nullptr, version_header.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);
  // Appending returns the head of the list, normally the pointer already owned. Without release,
  // reset would free the list that it is about to keep. On failure the old list stays as it was.
  const auto add_header = [&](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(headers.get(), line.c_str())) {
      headers.release();
      headers.reset(grown);
    }
  };
  if (request.token) add_header("Authorization: Bearer " + *request.token);
  if (request.content_type) add_header(std::string("Content-Type: ") + request.content_type);
  add_header("Expect:");  // no 100-continue round trip for large bodies

  Exchange ex;
  ex.success_limit = request.success_limit;
  ex.stop_after_head = request.stop_after_head;
  // libcurl writes here only when it has a detailed error, so an empty buffer later selects the
  // generic text for the code.
  char description[CURL_ERROR_SIZE] = {};
  const long timeout = curl_ms(request.timeout);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // An empty string turns proxies off, including those named in environment variables such as
  // http_proxy.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // The path goes as built: callers percent-encode identifiers, and "." or ".." must stay one segment.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
  // Zero would select libcurl's default connect limit of 300 s, so "no limit" has to be given as
  // the largest value.
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, timeout == 0 ? LONG_MAX : timeout);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, description);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  // GET is the default and the body options below select POST. For other methods this replaces
  // only the word in the request line; a PUT body is still sent by the POST path.
  if (std::string_view(request.method) != "GET" && std::string_view(request.method) != "POST") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method);
  }
  if (request.body) {
    // With the size given, the body may contain zero bytes and needs no terminator. libcurl does
    // not copy the data, so it must stay valid until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
  } else if (request.upload) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.upload->remaining));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(curl, CURLOPT_READDATA, request.upload);
    curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);  // fewer read and send calls per GiB
  }

  // A local-network gateway whose certificate was pinned at pairing is trusted by that pin alone.
  std::optional<tls_pin::FingerprintVerifier> pin;
  // The verifier lives outside this block because the transfer uses it and its mismatch is read
  // afterwards.
  if (is_https(request.url)) {
    if (auto fingerprint = config::resolve_fingerprint_for_url(request.url, std::cerr)) {
      pin.emplace(*fingerprint);
      tls_pin::pin_transfer(curl, *pin);
    }
  }

  const CURLcode code = curl_easy_perform(curl);
  // Comes first so that the user sees the mismatch itself and not a general TLS failure.
  if (pin && pin->mismatch() && !ex.final_status()) return std::unexpected(ClientError::other(*pin->mismatch()));
  const std::string what = description[0] != '\0' ? description : curl_easy_strerror(code);
  // The deliberate stop also leaves an error code, so it must be recognised before the codes are
  // judged.
  if (ex.stopped) return Answer{};
  // A failed read aborts the transfer; its own cause says more than libcurl's text for the abort.
  if (request.upload && request.upload->failure) {
    return std::unexpected(
        ClientError::other("failed to read " + request.upload->file.path().string() + ": " + *request.upload->failure));
  }
  // Once a final status has arrived, a broken transfer no longer counts as a transport error: the
  // status decides below.
  if (code != CURLE_OK && !ex.final_status()) return std::unexpected(transport_error(code, curl, what.c_str()));
  if (ex.status >= 400) {
    // A body that could not be read whole counts as empty.
    return std::unexpected(
        ClientError::from_status(static_cast<std::uint16_t>(ex.status), error_message(code == CURLE_OK ? ex.body : "", ex.reason)));
  }
  Answer answer;
  // Tested before the code, because going over the limit also ends in a write error. Only statuses
  // below 400 get here, so success_limit is the limit that applied.
  if (ex.over_limit) {
    answer.body_error = "the body is larger than " + std::to_string(request.success_limit) + " bytes";
  } else if (code != CURLE_OK) {
    answer.body_error = what;
  } else {
    answer.body = std::move(ex.body);
  }
  return answer;
}

ClientError invalid_body(const std::string& why) { return ClientError::other("invalid response body: " + why); }

// A success answer as text: whole and valid UTF-8.
Result<std::string> answer_text(Result<Answer> answer) {
  if (!answer) return std::unexpected(answer.error());
  if (answer->body_error) return std::unexpected(invalid_body(*answer->body_error));
  if (!support::is_valid_utf8(answer->body)) return std::unexpected(invalid_body("the body is not valid UTF-8"));
  return std::move(answer->body);
}

// Empty text is a parse error here, so get_json insists on a body.
Result<Json> parse_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return std::unexpected(invalid_body(e.what()));
  }
}

// For calls that may succeed without content: an empty or blank body becomes JSON null.
Result<Json> parse_json_or_null(Result<Answer> answer) {
  auto text = answer_text(std::move(answer));
  if (!text) return std::unexpected(text.error());
  if (support::trim(*text).empty()) return Json(nullptr);
  return parse_json(*text);
}

Result<Json> send_json(const char* method, const std::string& url, const Token& token, const Json& body,
                       std::chrono::milliseconds timeout) {
  // Invalid UTF-8 inside strings is replaced, where the default handler would throw. The text
  // needs a named variable because the request only views it.
  const std::string bytes = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return parse_json_or_null(perform(Request{.method = method,
                                            .url = url,
                                            .token = token,
                                            .body = bytes,
                                            .content_type = "application/json",
                                            .timeout = timeout}));
}

}  // namespace

std::chrono::milliseconds timeout_seconds(std::uint64_t seconds) {
  // The largest number of whole seconds that still fits after multiplying by 1000. Anything above
  // it saturates instead of overflowing, and curl_ms narrows the value again for libcurl.
  constexpr auto max = std::chrono::milliseconds::max().count() / 1000;
  if (seconds > static_cast<std::uint64_t>(max)) return std::chrono::milliseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000);
}

Result<Json> get_json(const std::string& url, const Token& token, std::chrono::milliseconds timeout) {
  auto text = answer_text(perform(Request{.url = url, .token = token, .timeout = timeout, .success_limit = JSON_LIMIT}));
  if (!text) return std::unexpected(text.error());
  return parse_json(*text);
}

Result<std::string> get_text(const std::string& url, const Token& token, std::chrono::milliseconds timeout) {
  return answer_text(perform(Request{.url = url, .token = token, .timeout = timeout}));
}

Result<Json> post_json(const std::string& url, const Token& token, const Json& body, std::chrono::milliseconds timeout) {
  return send_json("POST", url, token, body, timeout);
}

Result<Json> put_json(const std::string& url, const Token& token, const Json& body, std::chrono::milliseconds timeout) {
  return send_json("PUT", url, token, body, timeout);
}

Result<Json> patch_json(const std::string& url, const Token& token, const Json& body, std::chrono::milliseconds timeout) {
  return send_json("PATCH", url, token, body, timeout);
}

Result<Json> post_binary(const std::string& url, const Token& token, support::InputFile& file,
                         std::chrono::milliseconds timeout) {
  // Stays in this frame for the whole transfer, as the request carries only its address.
  Upload upload{file, file.size(), std::nullopt};
  return parse_json_or_null(perform(Request{.method = "POST",
                                            .url = url,
                                            .token = token,
                                            .upload = &upload,
                                            .content_type = "application/octet-stream",
                                            .timeout = timeout}));
}

Result<void> delete_request(const std::string& url, const Token& token, std::chrono::milliseconds timeout) {
  auto answer = perform(Request{.method = "DELETE", .url = url, .token = token, .timeout = timeout,
                                .stop_after_head = true});
  // body_error is not consulted: a success head is enough.
  if (!answer) return std::unexpected(answer.error());
  return {};
}

}  // namespace corvane::cli::client
