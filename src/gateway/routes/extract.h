// The request extractors: `GwJson<T>` decodes a JSON body and `GwQuery<T>` a query string into T, answering an
// unusable input with the gateway's JSON error body instead of a handler running.
//
// GwJson<T>::extract, in order:
//   1. content-type must be application/json or a "+json" subtype (parameters allowed), else 400 "Expected
//      request with `Content-Type: application/json`" and the body is not read;
//   2. the body is read whole, at most BODY_LIMIT bytes, else 400 "Failed to buffer the request body: " and the
//      failure ("length limit exceeded");
//   3. the first JSON value is parsed (bytes after it are ignored; a body over 64 KiB on the blocking pool) and
//      T::from_json decodes it. A syntax error is
//      400 "Failed to parse the request body as JSON: …"; a fault of the content (wrong type, missing member, a
//      member named twice, a check of T) is 422 "Failed to deserialize the JSON body into the target type: …".
//      The text after the prefix is the path of the value ("items[1]", "a.b"; left out at the top level) and
//      ": ", then the description ending " at line L column C" (the position just past the value concerned).
// T provides `static std::expected<T, DecodeError> from_json(const JsonNode& node)`.
//
// GwQuery<T>::extract decodes the query as form pairs (+ is a space, escapes decoded); T provides
// `static std::expected<T, std::string> from_query(const QueryFields& fields)`. Unknown parameters are ignored;
// a parameter T reads that is given twice, a missing required one, or a value that does not parse fails with
// 400 "Failed to deserialize query string: " and the first problem. Booleans are exactly "true" or "false";
// integers decimal digits with an optional sign (a "-" only where the type is signed); an empty value is a value.
//
// Nothing is logged; both run on the request's own task and share nothing.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/error.h"
#include "gateway/server/http_message.h"
#include "shell/runtime.h"
#include "util/json.h"
#include "util/json_located.h"

namespace corvane::gateway {

// A fault in the content of a JSON body, its text complete ("items[1]: invalid type: … at line 1 column 9").
struct DecodeError {
  std::string text;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

// One value of a parsed body, with its path and where it ends, for readers that point at the faulty value.
class JsonNode {
 public:
  JsonNode(std::string_view text, const util::OrderedJson& value, const util::JsonSpan& span, std::string path);

  const util::OrderedJson& value() const { return *value_; }
  const std::string& path() const { return path_; }
  bool is_null() const { return value_->is_null(); }

  // A fault at this value: "{path}: {message} at line L column C".
  DecodeError error(std::string_view message) const;

  // This value must be an object; `expected` names the record ("struct PairRequestBody").
  Decoded<void> require_object(std::string_view expected) const;
  // A member of this object; missing → "missing field `{key}`" at the object's end.
  Decoded<JsonNode> field(std::string_view key) const;
  // A member, or none when absent.
  std::optional<JsonNode> member(std::string_view key) const;
  // The elements of this array ("invalid type: …, expected a sequence" otherwise).
  Decoded<std::vector<JsonNode>> elements() const;

  Decoded<std::string> string() const;
  Decoded<bool> boolean() const;
  Decoded<std::int64_t> i64() const;
  Decoded<std::uint64_t> u64() const;
  Decoded<std::uint32_t> u32() const;
  Decoded<double> f64() const;

 private:
  std::string_view text_;
  const util::OrderedJson* value_;
  const util::JsonSpan* span_;
  std::string path_;
};

template <class T>
concept JsonDecodable = requires(const JsonNode& node) {
  { T::from_json(node) } -> std::same_as<Decoded<T>>;
};

// The body read whole, at most BODY_LIMIT bytes ("" for a request without one), or 400 "Failed to buffer the
// request body: " and the failure (step 2, for the routes that read a body of their own format too).
shell::Task<GwResult<std::string>> read_body_text(GatewayRequest& request);

// A read JSON body: its text and parsed value, or the rejection (steps 1 to 3 up to the decoding into T).
struct JsonBody {
  std::string text;
  util::LocatedJson json;
};
shell::Task<GwResult<JsonBody>> read_json_body(GatewayRequest& request);
// The decoding fault as the 422 answer.
GatewayError content_rejection(const DecodeError& error);

template <class T>
  requires JsonDecodable<T>
struct GwJson {
  static shell::Task<GwResult<T>> extract(GatewayRequest& request) {
    auto body = co_await read_json_body(request);
    if (!body) co_return std::unexpected(std::move(body.error()));
    JsonNode root(body->text, body->json.value, body->json.span, "");
    auto decoded = T::from_json(root);
    if (!decoded) co_return std::unexpected(content_rejection(decoded.error()));
    co_return std::move(*decoded);
  }
};

// The query parameters of one request, read by name.
class QueryFields {
 public:
  explicit QueryFields(std::string_view query);

  std::expected<std::optional<std::string>, std::string> optional_string(std::string_view name) const;
  std::expected<std::string, std::string> required_string(std::string_view name) const;
  std::expected<std::optional<bool>, std::string> optional_bool(std::string_view name) const;
  std::expected<std::optional<std::int64_t>, std::string> optional_i64(std::string_view name) const;
  std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view name) const;
  std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// The text of the request's query ("" without one).
std::string_view query_of(const GatewayRequest& request);
// 400 "Failed to deserialize query string: {text}".
GatewayError map_query_rejection(std::string_view text);

template <class T>
concept QueryDecodable = requires(const QueryFields& fields) {
  { T::from_query(fields) } -> std::same_as<std::expected<T, std::string>>;
};

template <class T>
  requires QueryDecodable<T>
struct GwQuery {
  static GwResult<T> extract(const GatewayRequest& request) {
    auto decoded = T::from_query(QueryFields(query_of(request)));
    if (!decoded) return std::unexpected(map_query_rejection(decoded.error()));
    return std::move(*decoded);
  }
};

}  // namespace corvane::gateway
