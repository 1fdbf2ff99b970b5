/*
 * Turns the raw parts of a request into typed values or a gateway error. `read_json_body` checks
 * the content type, buffers the text and parses it together with source positions; `JsonNode` then
 * walks the values and their spans side by side, so a decoding error can name the path, line and
 * column. Query strings go through `QueryFields`, whose typed readers build on `optional_string`
 * and answer plain texts that `map_query_rejection` can wrap. Malformed input becomes a bad
 * request, while well-formed JSON with unfitting content becomes an invalid request.
 */
#include "gateway/routes/extract.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "shell/runtime.h"
#include "util/json_fields.h"
#include "util/url.h"
#include "util/utf8.h"

namespace corvane::gateway {
namespace {

constexpr std::string_view EXPECTED_JSON = "Expected request with `Content-Type: application/json`";
// This prefix and the three after it end in ": " because the detail is appended directly.
constexpr std::string_view BUFFER_FAILED = "Failed to buffer the request body: ";
constexpr std::string_view PARSE_FAILED = "Failed to parse the request body as JSON: ";
constexpr std::string_view DESERIALIZE_FAILED = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view QUERY_FAILED = "Failed to deserialize query string: ";
// Bodies up to this size are parsed where they were read; larger ones on the blocking pool.
constexpr std::size_t INLINE_PARSE_BYTES = 64 * 1024;

// Strips spaces and tabs only, the optional whitespace of HTTP headers.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A non-empty run of visible ASCII characters without HTTP separators. Taking each byte as
// unsigned makes those from 0x80 up fail the upper bound.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) ==
                                       std::string_view::npos;
  });
}

// application/json, or any "+json" subtype of application; parameters may follow.
bool is_json_content_type(std::string_view value) {
  // A control or non-ASCII byte anywhere refuses the header, even inside a parameter; the tab is
  // the one control character let through.
  if (!std::all_of(value.begin(), value.end(),
                   [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); })) {
    return false;
  }
  const std::size_t semicolon = value.find(';');
  // Without a semicolon the position is npos, and `substr` then keeps the whole value.
  const std::string_view essence = trim(value.substr(0, semicolon));
  const std::size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string type = util::ascii_lower(essence.substr(0, slash));
  const std::string subtype = util::ascii_lower(essence.substr(slash + 1));
  // This refuses an empty subtype, as in "application/", and a second slash, as in
  // "application/json/x", since a slash cannot be part of a token.
  if (!is_token(type) || !is_token(subtype)) return false;
  // Each parameter needs a token name, "=" and a non-empty value. "application/json;
  // charset=utf-8" passes, while "application/json;" fails on its empty last parameter and
  // "application/json; charset=" on its missing value.
  if (semicolon != std::string_view::npos) {
    std::string_view rest = value.substr(semicolon + 1);
    while (true) {
      const std::size_t next = rest.find(';');
      const std::string_view param = trim(rest.substr(0, next));
      const std::size_t eq = param.find('=');
      if (eq == std::string_view::npos || !is_token(param.substr(0, eq)) || eq + 1 >= param.size()) return false;
      if (next == std::string_view::npos) break;
      rest = rest.substr(next + 1);
    }
  }
  if (type != "application") return false;
  if (subtype == "json") return true;
  // The last plus decides, so "vnd.a+b+json" is accepted and "json+xml" is not.
  const std::size_t plus = subtype.rfind('+');
  return plus != std::string::npos && subtype.substr(plus + 1) == "json";
}

// The root has an empty path and gets no prefix; a message at path "a.b" becomes "a.b: message".
std::string with_path(const std::string& path, std::string_view message) {
  return path.empty() ? std::string(message) : path + ": " + std::string(message);
}

template <class T>
Decoded<T> located(const JsonNode& node, util::Result<T> read) {
  // The `util` readers see only the value, so the path and position are added to their message
  // here.
  if (!read) return std::unexpected(node.error(read.error()));
  return std::move(*read);
}

// A decimal integer as a query value: digits with an optional "+", or "-" where T is signed.
template <class T>
std::expected<T, std::string> parse_integer(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  // For an unsigned T the minus stays in `digits` and fails the digit test below, so "-1" is
  // reported as an invalid digit, not as too small.
  if (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  T value{};
  // `from_chars` accepts a leading minus but no plus, so "+7" is passed on as "7". Keeping the
  // minus with the digits lets the lowest value of a signed T parse, although its magnitude alone
  // would not fit.
  const std::string signed_text = negative ? "-" + std::string(digits) : std::string(digits);
  auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  // For example, 4294967296 read as a 32-bit unsigned integer is one past the maximum and lands
  // here.
  if (ec == std::errc::result_out_of_range) {
    return std::unexpected(std::string(negative ? "number too small to fit in target type"
                                                : "number too large to fit in target type"));
  }
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) {
    return std::unexpected(std::string("invalid digit found in string"));
  }
  return value;
}

}  // namespace

// Stores pointers to `value` and `span`, so both must outlive the node and describe the same JSON
// element.
JsonNode::JsonNode(std::string_view text, const util::OrderedJson& value, const util::JsonSpan& span, std::string path)
    : text_(text), value_(&value), span_(&span), path_(std::move(path)) {}

// The position is the end of the node's value. For a missing field that is the end of the object
// lacking it, since `field` raises the error on the parent.
DecodeError JsonNode::error(std::string_view message) const {
  auto [line, column] = util::json_line_column(text_, span_->end);
  return {with_path(path_, message) + " at line " + std::to_string(line) + " column " + std::to_string(column)};
}

Decoded<void> JsonNode::require_object(std::string_view expected) const {
  if (!value_->is_object()) return std::unexpected(error(util::invalid_type(*value_, expected)));
  return {};
}

// Spans are matched by position, not by key: the member at `index` belongs to `items[index]`, so
// the object must iterate in the order its spans were recorded. A key holding null still yields a
// node; a non-object, an absent key or a member without a span yields none.
std::optional<JsonNode> JsonNode::member(std::string_view key) const {
  if (!value_->is_object()) return std::nullopt;
  std::size_t index = 0;
  for (auto it = value_->begin(); it != value_->end(); ++it, ++index) {
    if (it.key() == key && index < span_->items.size()) {
      return JsonNode(text_, it.value(), span_->items[index], path_.empty() ? it.key() : path_ + "." + it.key());
    }
  }
  return std::nullopt;
}

// A non-object also ends up as a missing field here; callers wanting a type error must call
// `require_object` first.
Decoded<JsonNode> JsonNode::field(std::string_view key) const {
  if (auto found = member(key)) return std::move(*found);
  return std::unexpected(error(util::missing_field(key)));
}

// The zero-based index goes into each path, so the third element of "tags" reports as "tags[2]".
// An empty array gives an empty list, not an error.
Decoded<std::vector<JsonNode>> JsonNode::elements() const {
  if (!value_->is_array()) return std::unexpected(error(util::invalid_type(*value_, "a sequence")));
  std::vector<JsonNode> out;
  for (std::size_t i = 0; i < value_->size() && i < span_->items.size(); ++i) {
    out.emplace_back(text_, (*value_)[i], span_->items[i], path_ + "[" + std::to_string(i) + "]");
  }
  return out;
}

Decoded<std::string> JsonNode::string() const { return located(*this, util::read_string(*value_)); }
Decoded<bool> JsonNode::boolean() const { return located(*this, util::read_bool(*value_)); }
Decoded<std::int64_t> JsonNode::i64() const { return located(*this, util::read_i64(*value_)); }
Decoded<std::uint64_t> JsonNode::u64() const { return located(*this, util::read_u64(*value_)); }
Decoded<std::uint32_t> JsonNode::u32() const { return located(*this, util::read_u32(*value_)); }
Decoded<double> JsonNode::f64() const { return located(*this, util::read_f64(*value_)); }

shell::Task<GwResult<std::string>> read_body_text(GatewayRequest& request) {
  // A request without a body reads as empty text, not as an error.
  if (!request.body) co_return std::string();
  auto bytes = co_await request.body->read_all(BODY_LIMIT);
  if (!bytes) co_return std::unexpected(GatewayError::bad_request(std::string(BUFFER_FAILED) + bytes.error()));
  co_return std::move(*bytes);
}

shell::Task<GwResult<JsonBody>> read_json_body(GatewayRequest& request) {
  // Checked before the body is read, so a missing or unsuitable content type is refused without
  // buffering anything.
  const auto type = request.head.find(http::field::content_type);
  if (type == request.head.end() || !is_json_content_type(to_std(type->value()))) {
    co_return std::unexpected(GatewayError::bad_request(std::string(EXPECTED_JSON)));
  }
  JsonBody body;
  auto bytes = co_await read_body_text(request);
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // The text must be in its final place before the view below is taken. The parse reads through
  // that view, possibly on another thread, while `body` stays alive in the suspended coroutine.
  body.text = std::move(*bytes);
  auto parse = [text = std::string_view(body.text)] { return util::parse_located_prefix(text); };
  std::expected<util::LocatedJson, util::JsonReadError> parsed;
  // A large body (any client may send up to the limit before anything is refused) is parsed on the blocking
  // pool, so that it never holds a runtime worker that other requests and the desktop commands need.
  if (auto* runtime = shell::Runtime::current(); runtime != nullptr && body.text.size() > INLINE_PARSE_BYTES) {
    parsed = co_await runtime->spawn_blocking(std::move(parse));
  } else {
    // Without a current runtime there is no pool to use, so even a large body is parsed here.
    parsed = parse();
  }
  if (!parsed) {
    const auto& e = parsed.error();
    // A repeated key is a fault of content rather than of syntax, so it gets the same kind of
    // error and the same prefix as `content_rejection` gives.
    if (e.kind == util::JsonReadError::Kind::DuplicateKey) {
      co_return std::unexpected(GatewayError::invalid_request(std::string(DESERIALIZE_FAILED) +
                                                              with_path(e.path, e.message)));
    }
    co_return std::unexpected(GatewayError::bad_request(std::string(PARSE_FAILED) + with_path(e.path, e.message)));
  }
  body.json = std::move(*parsed);
  co_return body;
}

// For errors found after parsing, while values are read out of `JsonNode`s.
GatewayError content_rejection(const DecodeError& error) {
  return GatewayError::invalid_request(std::string(DESERIALIZE_FAILED) + error.text);
}

QueryFields::QueryFields(std::string_view query) : pairs_(util::parse_form_urlencoded(query)) {}

// The scan runs to the end instead of stopping at the first match, so "a=1&a=2" is refused rather
// than one value being picked. An absent name gives an empty optional, while "a=" gives an empty
// string.
std::expected<std::optional<std::string>, std::string> QueryFields::optional_string(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : pairs_) {
    if (key != name) continue;
    if (found) return std::unexpected("duplicate field `" + std::string(name) + "`");
    found = value;
  }
  return found;
}

// Only an absent name is missing; an empty value counts as present and is returned.
std::expected<std::string, std::string> QueryFields::required_string(std::string_view name) const {
  auto found = optional_string(name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::unexpected(util::missing_field(name));
  return std::move(**found);
}

// The match is exact, so "1", "True" and an empty value are errors and do not read as false.
std::expected<std::optional<bool>, std::string> QueryFields::optional_bool(std::string_view name) const {
  auto found = optional_string(name);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  if (**found == "true") return true;
  if (**found == "false") return false;
  return std::unexpected(std::string("provided string was not `true` or `false`"));
}

namespace {
// Takes the whole result of `optional_string`, so a duplicate stays an error and an absent field
// stays empty. An empty value, as in "limit=", is present and fails in `parse_integer`.
template <class T>
std::expected<std::optional<T>, std::string> optional_integer(
    const std::expected<std::optional<std::string>, std::string>& found) {
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  auto value = parse_integer<T>(**found);
  if (!value) return std::unexpected(value.error());
  return *value;
}
}  // namespace

std::expected<std::optional<std::int64_t>, std::string> QueryFields::optional_i64(std::string_view name) const {
  return optional_integer<std::int64_t>(optional_string(name));
}
std::expected<std::optional<std::uint64_t>, std::string> QueryFields::optional_u64(std::string_view name) const {
  return optional_integer<std::uint64_t>(optional_string(name));
}
std::expected<std::optional<std::uint32_t>, std::string> QueryFields::optional_u32(std::string_view name) const {
  return optional_integer<std::uint32_t>(optional_string(name));
}

// The cut is at the first question mark, and later ones stay in the query: "/x?a=1?b" gives
// "a=1?b". The result is a view into the request's target, still percent-encoded, and must not
// outlive it.
std::string_view query_of(const GatewayRequest& request) {
  const std::string_view target = to_std(request.head.target());
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

// Query faults are bad requests even when only a value's type is wrong, unlike the body errors of
// `content_rejection`.
GatewayError map_query_rejection(std::string_view text) {
  return GatewayError::bad_request(std::string(QUERY_FAILED) + std::string(text));
}

}  // namespace corvane::gateway
